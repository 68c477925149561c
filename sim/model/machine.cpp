// ELF headers and the pieces that start an ARM program under qemu-user.
#include "model/machine.h"

#include <elf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace boardsim {
namespace {

std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

bool executable(const std::string &path)
{
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// A path with $LIB in it, as the ARM loader expands it (Debian's multiarch).
std::string as_arm_loader_sees(std::string path)
{
    for (size_t at; (at = path.find("$LIB")) != std::string::npos;)
        path.replace(at, 4, "lib/arm-linux-gnueabihf");
    return path;
}

constexpr bool kBuiltForArm32 =
#if defined(__arm__)
    true;
#else
    false;
#endif

// The interposer built for ARM beside this simulator's own (BOARDSIM_ARM_PRELOAD
// is set when the build found the ARM cross compiler).
std::string built_arm_interposer()
{
#ifdef BOARDSIM_ARM_PRELOAD
    return BOARDSIM_ARM_PRELOAD;
#else
    return {};
#endif
}

// Whether the little-endian ELF file in has a PT_INTERP program header; Ehdr
// and Phdr are the layouts of its class.
template <typename Ehdr, typename Phdr>
bool has_interpreter(std::ifstream &in)
{
    Ehdr e{};
    in.clear();
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(&e), sizeof e) || e.e_phentsize != sizeof(Phdr))
        return false;
    for (unsigned i = 0; i < e.e_phnum; ++i) {
        Phdr ph{};
        in.seekg(static_cast<std::streamoff>(e.e_phoff + i * sizeof ph));
        if (!in.read(reinterpret_cast<char *>(&ph), sizeof ph))
            return false;
        if (ph.p_type == PT_INTERP)
            return true;
    }
    return false;
}

}  // namespace

ProgramMachine program_machine(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    unsigned char h[EI_NIDENT + 4] = {};
    in.read(reinterpret_cast<char *>(h), sizeof h);
    if (in.gcount() < static_cast<std::streamsize>(sizeof h) || h[EI_MAG0] != ELFMAG0 || h[EI_MAG1] != ELFMAG1 ||
        h[EI_MAG2] != ELFMAG2 || h[EI_MAG3] != ELFMAG3)
        return {Machine::not_elf, "not an ELF program"};
    const int elf_class = h[EI_CLASS];
    // e_machine follows e_type, right after the identification bytes.
    const unsigned e_machine = h[EI_DATA] == ELFDATA2MSB ? (h[EI_NIDENT + 2] << 8 | h[EI_NIDENT + 3])
                                                         : (h[EI_NIDENT + 3] << 8 | h[EI_NIDENT + 2]);
    std::ostringstream what;
    what << "ELF "
         << (elf_class == ELFCLASS32   ? "32"
             : elf_class == ELFCLASS64 ? "64"
                                       : "?")
         << "-bit machine " << e_machine;
    const bool arm32 = elf_class == ELFCLASS32 && e_machine == EM_ARM;
    if (arm32)
        what.str("ELF 32-bit ARM");
#if defined(__x86_64__)
    constexpr unsigned own_machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned own_machine = EM_AARCH64;
#elif defined(__arm__)
    constexpr unsigned own_machine = EM_ARM;
#elif defined(__i386__)
    constexpr unsigned own_machine = EM_386;
#else
    constexpr unsigned own_machine = EM_NONE;
#endif
    // Two time words, then type, code and value: 4-byte words on 32-bit
    // machines (also with 64-bit time, where the kernel keeps the layout).
    const size_t event_size = elf_class == ELFCLASS32 ? 16 : elf_class == ELFCLASS64 ? 24 : 0;
    const int own_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    // Both machines of interest are little-endian.
    const bool dynamic =
        h[EI_DATA] == ELFDATA2LSB && (elf_class == ELFCLASS64 ? has_interpreter<Elf64_Ehdr, Elf64_Phdr>(in)
                                                              : has_interpreter<Elf32_Ehdr, Elf32_Phdr>(in));
    if (elf_class == own_class && e_machine == own_machine)
        return {Machine::same, what.str(), event_size, dynamic};
    return {arm32 ? Machine::arm32 : Machine::other, what.str(), event_size, dynamic};
}

bool needs_arm_emulation(const std::string &path)
{
    return !kBuiltForArm32 && program_machine(path).machine == Machine::arm32;
}

std::string find_program(const std::string &argv0)
{
    if (argv0.find('/') != std::string::npos)
        return argv0;
    std::istringstream dirs(env_or("PATH", "/usr/bin:/bin"));
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (const std::string p = (dir.empty() ? "." : dir) + "/" + argv0; executable(p))
            return p;
    return {};
}

ArmRunner arm_runner()
{
    ArmRunner r;
    const std::string qemu = find_program(env_or("BOARDSIM_QEMU_ARM", "qemu-arm"));
    const std::string libs = env_or("QEMU_LD_PREFIX", "/usr/arm-linux-gnueabihf");
    r.library = env_or("BOARDSIM_ARM_LIBRARY", built_arm_interposer());
    if (!executable(qemu))
        r.missing = "qemu-arm is not installed (Debian's qemu-user has it)";
    else if (access((libs + "/lib/ld-linux-armhf.so.3").c_str(), R_OK) != 0)
        r.missing = "the ARM C library is not in " + libs +
                    " (Debian's libc6-armhf-cross has it; QEMU_LD_PREFIX names another folder)";
    else if (r.library.empty())
        r.missing = "this boardsim was built without an ARM interposer (install Debian's g++-arm-linux-gnueabihf and "
                    "build again, or set BOARDSIM_ARM_LIBRARY)";
    else if (access(as_arm_loader_sees(r.library).c_str(), R_OK) != 0)
        r.missing = "the ARM interposer " + as_arm_loader_sees(r.library) +
                    " is missing (build again, or set "
                    "BOARDSIM_ARM_LIBRARY)";
    if (r.missing.empty())
        r.launcher = {qemu, "-L", libs};
    return r;
}

}  // namespace boardsim
