// The IR code store in a working directory of its own: the code files read
// at start (their formats, what may stand at their names, one file a slot)
// and written by the Learn page (atomic, durable, through links, with the
// old file's permission bits, and failures that leave file and slot alone).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "ir_fixture.h"

namespace fs = std::filesystem;

// Every fsync of this process passes here while a test watches: the test
// learns which file or folder was synced and what the code file held then.
struct SyncWatch {
    bool on = false;
    fs::path code_file;
    struct Synced {
        dev_t dev;
        ino_t ino;
        bool folder;
        std::string code_then;
    };
    std::vector<Synced> synced;
};
SyncWatch g_sync_watch;

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    if (g_sync_watch.on) {
        struct stat st { };
        if (fstat(fd, &st) == 0)
            g_sync_watch.synced.push_back(
                {st.st_dev, st.st_ino, S_ISDIR(st.st_mode), read_file(g_sync_watch.code_file)});
    }
    return real(fd);
}

namespace {

using IrStore = IrFixture;

// The learned flags of one table, as the store reports them.
using Flags = std::array<int, IR_KEY_COUNT>;
Flags learned(int recv)
{
    Flags flags{};
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        flags[static_cast<size_t>(k)] = ir_slot_learned(k, recv);
    return flags;
}

// ---- code files ----------------------------------------------------------

struct FileCase {
    const char *name;
    std::optional<std::string> content;  // nullopt: no file
    int loads;
    IrCode code;
};

TEST_F(IrStore, CodeFileFormats)
{
    const FileCase cases[] = {
        {"upper case", "A1 B2 C3\n", 1, {{0xA1, 0xB2, 0xC3}}},
        {"lower case", "a1 0f c3\n", 1, {{0xA1, 0x0F, 0xC3}}},
        {"fields run together", "A1B2C3", 1, {{0xA1, 0xB2, 0xC3}}},
        {"single digits", "1 2 3", 1, {{0x01, 0x02, 0x03}}},
        {"trailing text", "00 FF 7E and more\nnext line\n", 1, {{0x00, 0xFF, 0x7E}}},
        {"two fields", "A1 B2\n", 0, {}},
        {"not hex", "A1 ZZ C3\n", 0, {}},
        {"empty", "", 0, {}},
        {"missing", std::nullopt, 0, {}},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (int recv : {0, 1}) {
            const std::string name = std::string(recv ? "ir_recv_" : "ir_send_") + "3.txt";
            fs::remove(name);
            if (c.content)
                write_file(name, *c.content);
            IrCode code{{0xEE, 0xEE, 0xEE}};
            EXPECT_EQ(ir_load_cmd(3, &code, recv), c.loads);
            EXPECT_EQ(code, (c.loads ? c.code : IrCode{{0xEE, 0xEE, 0xEE}}));
        }
    }
}

TEST_F(IrStore, OnlyRegularCodeFilesAreRead)
{
    // What else can stand at a code file's name: a FIFO would block a plain
    // open for good (no writer) or deliver whatever a writer sends, a folder
    // opens but cannot be read. Links are followed to the end.
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    ASSERT_EQ(mkfifo("fed_pipe", 0644), 0);
    // A writer with a valid code already in the FIFO: still not a code file.
    const int writer = open("fed_pipe", O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "11 22 33\n", 9), 9);
    fs::create_directory("folder");
    write_file("real", "A1 B2 C3\n");
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
        int loads;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, 0},
        {"FIFO with a writer", [](const fs::path &p) { fs::create_symlink("fed_pipe", p); }, 0},
        {"link to a FIFO", [](const fs::path &p) { fs::create_symlink("pipe", p); }, 0},
        {"folder", [](const fs::path &p) { fs::create_directory(p); }, 0},
        {"link to a folder", [](const fs::path &p) { fs::create_symlink("folder", p); }, 0},
        {"dangling link", [](const fs::path &p) { fs::create_symlink("nowhere", p); }, 0},
        {"link to a regular file", [](const fs::path &p) { fs::create_symlink("real", p); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int recv : {0, 1}) {
            const fs::path name = std::string(recv ? "ir_recv_" : "ir_send_") + "1.txt";
            fs::remove_all(name);
            c.make(name);
            IrCode code{{0xEE, 0xEE, 0xEE}};
            EXPECT_EQ(ir_load_cmd(1, &code, recv), c.loads);
            EXPECT_EQ(code, (c.loads ? IrCode{{0xA1, 0xB2, 0xC3}} : IrCode{{0xEE, 0xEE, 0xEE}}));
        }
    }
    close(writer);

    // Every slot a FIFO at start-up: the same lines as with no files at all.
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        for (const char *kind : {"send", "recv"}) {
            const std::string name = "ir_" + std::string(kind) + "_" + std::to_string(k) + ".txt";
            fs::remove_all(name);
            ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
        }
    init();
    EXPECT_EQ(learned(0), Flags{});
    EXPECT_EQ(learned(1), Flags{});
}

TEST_F(IrStore, StartUpLoadsEachSlotFromItsOwnFile)
{
    write_file("ir_send_0.txt", "01 02 03\n");
    write_file("ir_recv_0.txt", "04 05 06\n");
    write_file("ir_recv_4.txt", "07 08 09\n");
    // A slot that fails to load loses its flag but keeps its bytes: both
    // learned before, one file spoilt since and one gone.
    ASSERT_EQ(ir_save_cmd(2, kCodeB, 0, nullptr), 0);
    ASSERT_EQ(ir_save_cmd(3, kCodeA, 1, nullptr), 0);
    write_file("ir_send_2.txt", "01 02\n");
    fs::remove("ir_recv_3.txt");

    init();
    EXPECT_EQ(learned(0), (Flags{1, 0, 0, 0, 0}));
    EXPECT_EQ(learned(1), (Flags{1, 0, 0, 0, 1}));
    EXPECT_EQ(ir_slot_code(0, 0), (IrCode{{1, 2, 3}}));
    EXPECT_EQ(ir_slot_code(0, 1), (IrCode{{4, 5, 6}}));
    EXPECT_EQ(ir_slot_code(4, 1), (IrCode{{7, 8, 9}}));
    EXPECT_EQ(ir_slot_code(2, 0), kCodeB);
    EXPECT_EQ(ir_slot_code(3, 1), kCodeA);
}

TEST_F(IrStore, SaveWritesNineBytesAndReplacesOldFile)
{
    write_file("ir_recv_2.txt", "old content that is longer than nine bytes\n");
    // A temporary file left behind by an earlier run of this pid.
    write_file("ir_send_4.txt." + std::to_string(getpid()) + ".tmp", "stale");
    const char *error = "";
    ASSERT_EQ(ir_save_cmd(2, IrCode{{0x0A, 0xBC, 0x00}}, 1, &error), 0) << error;
    ASSERT_EQ(ir_save_cmd(4, kCodeA, 0, &error), 0) << error;

    EXPECT_EQ(read_file("ir_recv_2.txt"), "0A BC 00\n");
    EXPECT_EQ(read_file("ir_send_4.txt"), "11 22 33\n");
    EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"ir_recv_2.txt", "ir_send_4.txt"}));
    EXPECT_EQ(learned(1), (Flags{0, 0, 1, 0, 0}));
    EXPECT_EQ(ir_slot_code(2, 1), (IrCode{{0x0A, 0xBC, 0x00}}));
    EXPECT_EQ(learned(0), (Flags{0, 0, 0, 0, 1}));
    EXPECT_EQ(ir_slot_code(4, 0), kCodeA);

    // What was saved loads back.
    IrCode code{};
    EXPECT_EQ(ir_load_cmd(2, &code, 1), 1);
    EXPECT_EQ(code, (IrCode{{0x0A, 0xBC, 0x00}}));
}

// Every entry below dir, with a link's text after "->", sorted.
std::vector<std::string> tree(const fs::path &dir)
{
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string line = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink())
            line += " -> " + fs::read_symlink(entry.path()).string();
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(IrStore, SaveThroughLinksReplacesTheirFinalTarget)
{
    // The code file as a link, the way a board keeps its codes elsewhere: the
    // link stays and the file at its end gets the code, also when that file
    // does not exist yet; the temporary file was made beside it.
    const TempDir store("irlink-store");
    const fs::path &elsewhere = store.path();
    ASSERT_FALSE(elsewhere.empty());
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;  // name, text
        std::string target;  // relative to the working directory
        bool exists;
    };
    const std::string abs_target = (elsewhere / "codes0").string();
    const Case cases[] = {
        {"relative link into a folder", {{"ir_send_0.txt", "store/codes0"}}, "store/codes0", true},
        {"absolute link", {{"ir_send_0.txt", abs_target}}, abs_target, true},
        // The second link is relative to its own folder, not to ours.
        {"chain of links", {{"ir_send_0.txt", "store/link"}, {"store/link", "codes0"}}, "store/codes0", true},
        {"link to a file not there yet", {{"ir_send_0.txt", "store/codes0"}}, "store/codes0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        fs::remove(abs_target);
        fs::create_directory("store");
        if (c.exists)
            write_file(c.target, "11 22 33\n");
        for (const auto &[name, text] : c.links)
            fs::create_symlink(text, name);
        const auto before = tree(".");

        const char *error = "";
        ASSERT_EQ(ir_save_cmd(0, kCodeB, 0, &error), 0) << error;
        EXPECT_EQ(read_file(c.target), "44 55 66\n");
        EXPECT_EQ(ir_slot_code(0, 0), kCodeB);
        auto want = before;
        if (!c.exists && c.target.starts_with("store/")) {
            want.push_back(c.target);
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(tree("."), want) << "links kept, nothing left beside the target";
        const auto want_elsewhere =
            c.target == abs_target ? std::vector<std::string>{"codes0"} : std::vector<std::string>{};
        EXPECT_EQ(dir_entries(elsewhere), want_elsewhere);
        IrCode code{};
        EXPECT_EQ(ir_load_cmd(0, &code, 0), 1);
        EXPECT_EQ(code, kCodeB);
    }

    // Links that loop: the save fails, the slot stays as it was.
    for (const auto &entry : fs::directory_iterator("."))
        fs::remove_all(entry.path());
    ASSERT_EQ(ir_save_cmd(0, kCodeA, 0, nullptr), 0);
    fs::remove("ir_send_0.txt");
    fs::create_symlink("ir_recv_0.txt", "ir_send_0.txt");
    fs::create_symlink("ir_send_0.txt", "ir_recv_0.txt");
    const char *error = "";
    EXPECT_EQ(ir_save_cmd(0, kCodeB, 0, &error), -1);
    EXPECT_STREQ(error, strerror(ELOOP));
    EXPECT_EQ(ir_slot_code(0, 0), kCodeA);
    EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"ir_recv_0.txt", "ir_send_0.txt"}));
}

TEST_F(IrStore, SaveKeepsThePermissionBitsOfTheFileItReplaces)
{
    // The mask would give a new file other bits than the old one had.
    struct Case {
        mode_t mode, mask;
    };
    const Case cases[] = {{0600, 022}, {0644, 077}, {0640, 0}, {0444, 022}};
    const mode_t old_mask = umask(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << ", mask " << c.mask);
        for (const char *name : {"ir_recv_4.txt", "target"})
            fs::remove(name);
        umask(c.mask);
        // Once the file itself, once the target of a link.
        write_file("ir_recv_4.txt", "11 22 33\n");
        ASSERT_EQ(chmod("ir_recv_4.txt", c.mode), 0);
        write_file("target", "11 22 33\n");
        ASSERT_EQ(chmod("target", c.mode), 0);
        fs::create_symlink("target", "ir_send_4.txt");

        for (const char *name : {"ir_recv_4.txt", "target"}) {
            SCOPED_TRACE(name);
            const char *error = "";
            ASSERT_EQ(ir_save_cmd(4, kCodeB, name[0] == 'i', &error), 0) << error;
            struct stat st { };
            ASSERT_EQ(stat(name, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(read_file(name), "44 55 66\n");
        }
        fs::remove("ir_send_4.txt");
    }
    umask(old_mask);

    // A first save makes the file as a plain create would.
    umask(027);
    const char *error = "";
    ASSERT_EQ(ir_save_cmd(1, kCodeB, 1, &error), 0) << error;
    umask(old_mask);
    struct stat st { };
    ASSERT_EQ(stat("ir_recv_1.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IrStore, SaveSyncsTheFileAndThenItsFolder)
{
    // Without a sync of the folder after the rename, a power cut soon after
    // the save can bring back the old file (or none). The folder synced is the
    // one the rename was in: the link's target's.
    fs::create_directory("store");
    write_file("store/codes2", "11 22 33\n");
    fs::create_symlink("store/codes2", "ir_recv_2.txt");
    struct stat folder { };
    ASSERT_EQ(stat("store", &folder), 0);

    g_sync_watch = {};
    g_sync_watch.code_file = "store/codes2";
    g_sync_watch.on = true;
    const char *error = "";
    const int rc = ir_save_cmd(2, kCodeB, 1, &error);
    g_sync_watch.on = false;
    ASSERT_EQ(rc, 0) << error;

    const auto &synced = g_sync_watch.synced;
    const auto file_sync = std::find_if(synced.begin(), synced.end(), [](const auto &s) { return !s.folder; });
    ASSERT_NE(file_sync, synced.end()) << "the new file was not synced";
    EXPECT_EQ(file_sync->code_then, "11 22 33\n") << "synced after it replaced the old one";
    const auto folder_sync = std::find_if(synced.begin(), synced.end(), [&](const auto &s) {
        return s.folder && s.dev == folder.st_dev && s.ino == folder.st_ino;
    });
    ASSERT_NE(folder_sync, synced.end()) << "the target's folder was not synced";
    EXPECT_EQ(folder_sync->code_then, "44 55 66\n") << "the folder was synced before the rename";
}

TEST_F(IrStore, SaveFailureLeavesFileAndSlotAlone)
{
    ASSERT_EQ(ir_save_cmd(1, kCodeB, 0, nullptr), 0);  // "44 55 66\n" in ir_send_1.txt
    fs::create_directory("ir_recv_1.txt");  // a name that cannot become a file

    struct Case {
        const char *name;
        int index;
        int recv;
        bool limit_size;  // a file size limit makes the fifth byte's write fail (EFBIG)
    };
    const Case cases[] = {
        {"final name is a directory", 1, 1, false}, {"writes cut short", 1, 0, true}, {"no such key", 5, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *error = "";
        int rc = 0;
        if (c.limit_size) {
            rlimit old{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
            rlimit tiny = old;
            tiny.rlim_cur = 4;
            const auto old_handler = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
            rc = ir_save_cmd(c.index, kCodeA, c.recv, &error);
            setrlimit(RLIMIT_FSIZE, &old);
            signal(SIGXFSZ, old_handler);
        } else {
            rc = ir_save_cmd(c.index, kCodeA, c.recv, &error);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_STRNE(error, "");
        EXPECT_EQ(read_file("ir_send_1.txt"), "44 55 66\n");
        EXPECT_TRUE(fs::is_directory("ir_recv_1.txt"));
        EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"ir_recv_1.txt", "ir_send_1.txt"}));
        EXPECT_EQ(ir_slot_code(1, 0), kCodeB);
        EXPECT_EQ(ir_slot_learned(1, 0), 1);
        EXPECT_EQ(ir_slot_learned(1, 1), 0);
    }
    EXPECT_EQ(ir_save_cmd(1, kCodeA, 1, nullptr), -1);  // no error text wanted
}

// A code made read-only to keep it is not replaced by Learn: for a user its
// bits forbid, the save fails like any other (file, table and folder as they
// were), while a writable code beside it is replaced as always. Run as a
// user who is not root (root may write any file and replaces it, as before).
TEST_F(IrStore, ReadOnlyCodeFileIsKept)
{
    write_file("ir_send_2.txt", "44 55 66\n");
    write_file("ir_send_3.txt", "44 55 66\n");
    ASSERT_EQ(chmod("ir_send_2.txt", 0444), 0);
    const bool root = geteuid() == 0;
    constexpr uid_t nobody = 65534;
    if (root) {
        ASSERT_EQ(chmod(".", 0777), 0);
        ASSERT_EQ(chown("ir_send_2.txt", nobody, nobody), 0);
        ASSERT_EQ(chown("ir_send_3.txt", nobody, nobody), 0);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (root && (setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(2);
        const char *error = "";
        const bool kept = ir_save_cmd(2, kCodeA, 0, &error) == -1 && strcmp(error, strerror(EACCES)) == 0 &&
                          ir_slot_learned(2, 0) == 0;
        const bool replaced = ir_save_cmd(3, kCodeA, 0, nullptr) == 0 && ir_slot_learned(3, 0) == 1;
        _exit(kept && replaced ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not become another user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read-only save did not fail with EACCES, or the writable one failed";
    EXPECT_EQ(read_file("ir_send_2.txt"), "44 55 66\n");
    EXPECT_EQ(fs::status("ir_send_2.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(read_file("ir_send_3.txt"), "11 22 33\n");
    EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"ir_send_2.txt", "ir_send_3.txt"})) << "nothing left behind";
    if (root) {
        EXPECT_EQ(ir_save_cmd(2, kCodeA, 0, nullptr), 0);
        EXPECT_EQ(read_file("ir_send_2.txt"), "11 22 33\n");
    }
}

}  // namespace
