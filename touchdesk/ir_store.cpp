// The learned-code tables and their files: loading, the atomic and durable
// save, the sweep of saves cut off in an earlier run, and the matching of a
// received code against the learned receive slots.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "ir_store.h"

namespace {

// Learned codes, indexed by RemoteKey; a code counts only while its flag is 1.
IrCode g_send_cmds[IR_KEY_COUNT];
int g_send_learned[IR_KEY_COUNT];
IrCode g_recv_cmds[IR_KEY_COUNT];
int g_recv_learned[IR_KEY_COUNT];

constexpr int kCodeLen = sizeof(IrCode::bytes);

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) { }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool valid_key(int index)
{
    return index >= 0 && index < IR_KEY_COUNT;
}

void learn_slot(int index, const IrCode &code, int recv)
{
    (recv ? g_recv_cmds : g_send_cmds)[index] = code;
    (recv ? g_recv_learned : g_send_learned)[index] = 1;
}

// Writes all of text to fd; false with errno set when any write fails.
bool write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Where a name leads when it is followed to its end: the name itself, or the
// final target of the chain of symbolic links it starts (also a target that
// does not exist yet). A save replaces that file, so a link stays a link.
// False with errno set when the chain is broken otherwise, loops or grows
// longer than a path.
bool final_target(const char *name, char (&target)[PATH_MAX])
{
    constexpr int max_links = 40;  // as the kernel allows when it follows a path
    if (snprintf(target, sizeof target, "%s", name) >= static_cast<int>(sizeof target)) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (int hop = 0; hop < max_links; ++hop) {
        char link[PATH_MAX];
        const ssize_t n = readlink(target, link, sizeof link);
        if (n < 0)
            return errno == EINVAL || errno == ENOENT;  // not a link, or nothing there yet
        if (n == static_cast<ssize_t>(sizeof link)) {
            errno = ENAMETOOLONG;
            return false;
        }
        // A relative link counts from the folder that holds it.
        const char *slash = strrchr(target, '/');
        const size_t keep = link[0] == '/' || !slash ? 0 : static_cast<size_t>(slash - target) + 1;
        if (keep + static_cast<size_t>(n) >= sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(target + keep, link, static_cast<size_t>(n));
        target[keep + static_cast<size_t>(n)] = '\0';
    }
    errno = ELOOP;
    return false;
}

// The folder that holds path ("." for a bare name).
void parent_folder(const char *path, char (&folder)[PATH_MAX])
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        snprintf(folder, sizeof folder, ".");
    else if (slash == path)
        snprintf(folder, sizeof folder, "/");
    else
        snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
}

// The name part of path, after its last '/'.
std::string_view base_name(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A save's temporary file for target: "<target>.<pid>.tmp".
using TempName = char[PATH_MAX + 32];

// Creates a fresh temporary file beside target. Our pid makes the name ours,
// so a leftover of that name can only come from an earlier run and is
// replaced. -1 with errno set when it cannot be made.
int create_temp(const char *target, TempName &tmp)
{
    if (snprintf(tmp, sizeof tmp, "%s.%ld.tmp", target, static_cast<long>(getpid())) >= static_cast<int>(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = open(tmp, flags, 0666);
    if (fd < 0 && errno == EEXIST && unlink(tmp) == 0)
        fd = open(tmp, flags, 0666);
    return fd;
}

// The pid digits in name when name is a save's temporary file for a file
// called base, "<base>.<pid>.tmp"; nothing otherwise.
std::optional<std::string_view> temp_pid(std::string_view name, std::string_view base)
{
    constexpr std::string_view end = ".tmp";
    if (!name.starts_with(base) || !name.ends_with(end))
        return std::nullopt;
    name.remove_prefix(base.size());
    name.remove_suffix(end.size());
    if (name.size() < 2 || name[0] != '.')
        return std::nullopt;
    name.remove_prefix(1);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return name;
}

// Whether the process pid may be running (a pid of ours from an earlier run
// is not: no save of this run has started yet).
bool may_be_saving(std::string_view digits)
{
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc() || end != digits.data() + digits.size())
        return true;  // no pid of ours: not our file
    return pid > 0 && pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM);
}

// The pid digits in name when it is a save's temporary file in the working
// directory, "ir_send_<k>.txt.<pid>.tmp" or "ir_recv_<k>.txt.<pid>.tmp" for a
// key k; nothing otherwise.
std::optional<std::string_view> save_temp_pid(std::string_view name)
{
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        for (int recv : {0, 1}) {
            char code_name[32];
            code_file_name(code_name, k, recv);
            if (const auto pid = temp_pid(name, code_name))
                return pid;
        }
    return std::nullopt;
}

// A save cut off between creating its temporary file and the rename (power
// pulled, process killed) leaves that file behind. Nothing ever reads one, but
// they would pile up. At start-up no save of ours is under way, but another
// instance in the same working directory may be saving: only a file whose
// pid is no running process other than ours is stale.
void remove_save_temps()
{
    {
        const std::unique_ptr<DIR, DirCloser> dir(opendir("."));
        if (!dir)
            return;
        while (const dirent *entry = readdir(dir.get()))
            if (const auto pid = save_temp_pid(entry->d_name); pid && !may_be_saving(*pid))
                unlink(entry->d_name);
    }
    // A code file that is a link was saved beside its target, in a folder
    // that may be shared (another working directory's links, another
    // program's files). There only what can be nothing but a leftover of a
    // save goes: a regular file of our user, named for that target, whose
    // pid is no running process other than ours.
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        for (int recv : {0, 1}) {
            char name[32], target[PATH_MAX], folder[PATH_MAX];
            code_file_name(name, k, recv);
            if (!final_target(name, target) || strcmp(name, target) == 0)
                continue;
            parent_folder(target, folder);
            const std::unique_ptr<DIR, DirCloser> dir(opendir(folder));
            if (!dir)
                continue;
            const std::string_view base = base_name(target);
            while (const dirent *entry = readdir(dir.get())) {
                const auto pid = temp_pid(entry->d_name, base);
                struct stat st { };
                if (!pid || fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(st.st_mode) || st.st_uid != geteuid() || may_be_saving(*pid))
                    continue;
                unlinkat(dirfd(dir.get()), entry->d_name, 0);
            }
        }
}

// Makes a completed rename survive a power cut: the new directory entry is
// only on the disk once the folder itself is synced.
void sync_folder_of(const char *path)
{
    char folder[PATH_MAX];
    parent_folder(path, folder);
    const Fd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0)
        fsync(dir.fd);
}

}  // namespace

int ir_load_cmd(int index, IrCode *code, int recv)
{
    char name[32];
    code_file_name(name, index, recv);
    unsigned v[kCodeLen] = {};
    {
        // Non-blocking, so a FIFO or a device in the file's place cannot hold
        // up the start-up in open; only a regular file (the end of any links)
        // is read.
        Fd fd(open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st { };
        if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
            return 0;
        std::unique_ptr<FILE, FileCloser> file(fdopen(fd.fd, "r"));
        if (!file)
            return 0;
        fd.fd = -1;  // the stream closes it now
        if (fscanf(file.get(), "%02X %02X %02X", &v[0], &v[1], &v[2]) < kCodeLen)
            return 0;
    }
    std::transform(v, v + kCodeLen, code->bytes, [](unsigned x) { return static_cast<unsigned char>(x & 0xFF); });
    return 1;
}

int ir_save_cmd(int index, const IrCode &code, int recv, const char **error)
{
    const auto fail = [error](int err) {
        if (error)
            *error = strerror(err);
        return -1;
    };
    if (!valid_key(index))
        return fail(EINVAL);

    char name[32];
    code_file_name(name, index, recv);
    char text[16];
    const int len = snprintf(text, sizeof text, "%02X %02X %02X\n", code.bytes[0], code.bytes[1], code.bytes[2]);

    // The new content goes to a temporary file beside the file it replaces
    // (the end of the links, so they stay), which takes the old file's
    // permission bits and replaces it only when complete and on the disk, so
    // a failure never leaves a half-written code file.
    char target[PATH_MAX];
    if (!final_target(name, target))
        return fail(errno);
    struct stat old { };
    const bool replaces = stat(target, &old) == 0;
    // The rename would replace a file its permission bits forbid us to
    // write: someone made that code read-only to keep it.
    if (replaces && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0)
        return fail(errno);
    TempName tmp;
    const int fd = create_temp(target, tmp);
    if (fd < 0)
        return fail(errno);
    bool ok = write_all(fd, text, static_cast<size_t>(len)) &&
              (!replaces || fchmod(fd, old.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) == 0) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp, target) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp);
        return fail(err);
    }
    // The file now holds the new code whatever the sync says, so the table
    // follows it; a folder that cannot be synced (some file systems refuse)
    // only loses the guarantee for a power cut in the next moments.
    sync_folder_of(target);

    learn_slot(index, code, recv);
    return 0;
}

void code_file_name(char (&name)[32], int index, int recv)
{
    snprintf(name, sizeof name, recv ? "ir_recv_%d.txt" : "ir_send_%d.txt", index);
}

int ir_recv_match(const IrCode &code)
{
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        if (g_recv_learned[k] && g_recv_cmds[k] == code)
            return k;
    return -1;
}

int ir_slot_learned(int index, int recv)
{
    return valid_key(index) ? (recv ? g_recv_learned : g_send_learned)[index] : 0;
}

IrCode ir_slot_code(int index, int recv)
{
    return valid_key(index) ? (recv ? g_recv_cmds : g_send_cmds)[index] : IrCode{};
}

void ir_store_init()
{
    remove_save_temps();
    // A slot whose file does not load loses only its flag.
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        for (int recv : {0, 1}) {
            IrCode code{};
            if (ir_load_cmd(k, &code, recv))
                learn_slot(k, code, recv);
            else
                (recv ? g_recv_learned : g_send_learned)[k] = 0;
        }
}
