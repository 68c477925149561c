// boardsim run fits the board to the program: a 32-bit ARM program on a PC
// starts under qemu-arm with the ARM interposer and 16-byte touch records,
// what is missing for that is said in one line, and touch records of the
// wrong size are refused or reported, never silently lost.
#include <elf.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "board_process.h"
#include "emulation.h"
#include "model/machine.h"
#include "model/sim_board.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace boardsim;

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs a shell command line; its exit status and what it printed (both streams).
Outcome shell(const std::string &command)
{
    FILE *p = popen((command + " 2>&1 </dev/null").c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    const int st = p != nullptr ? pclose(p) : -1;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string boardsim_command()
{
    return launcher_command() + BOARDSIM_COMMAND;
}

// The identification and e_type/e_machine of an ELF header, the rest zero:
// enough for boardsim to tell the machine, never run.
void write_elf_header(const fs::path &path, unsigned char elf_class, uint16_t machine)
{
    unsigned char h[64] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, elf_class, ELFDATA2LSB, EV_CURRENT};
    h[16] = ET_EXEC;
    h[18] = static_cast<unsigned char>(machine & 0xFF);
    h[19] = static_cast<unsigned char>(machine >> 8);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(h), sizeof h);
    fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST(BoardsimHelp, UsageOnStandardOutput)
{
    for (const char *args : {"--help", "-h", "run --help", "run --script x --help"}) {
        const Outcome r = shell("(" + boardsim_command() + " " + args + " 2>/dev/null)");
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out.rfind("usage: boardsim run", 0), 0u) << args << ": " << r.out;
    }
    const Outcome wrong = shell("(" + boardsim_command() + " 2>&1 >/dev/null)");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out.rfind("usage: boardsim run", 0), 0u) << wrong.out;
}

TEST(BoardsimMachine, ElfHeaderNamesTheMachine)
{
    TempDir dir("boardsim-elf");
    write_elf_header(dir.path() / "arm", ELFCLASS32, EM_ARM);
    write_elf_header(dir.path() / "arm64", ELFCLASS64, EM_AARCH64);
    std::ofstream(dir.path() / "script") << "#!/bin/sh\n";
#if defined(__arm__)
    constexpr Machine arm_here = Machine::same;
#else
    constexpr Machine arm_here = Machine::arm32;
#endif
    EXPECT_EQ(program_machine((dir.path() / "arm").string()).machine, arm_here);
    EXPECT_EQ(program_machine((dir.path() / "arm").string()).event_size, 16u);
    EXPECT_EQ(program_machine((dir.path() / "arm64").string()).event_size, 24u);
    EXPECT_EQ(program_machine((dir.path() / "script").string()).machine, Machine::not_elf);
    // This build's own programs are its machine's, with its record size.
    EXPECT_EQ(program_machine(BOARD_PROBE).machine, Machine::same);
    EXPECT_EQ(program_machine(BOARD_PROBE).event_size, default_event_size());
    EXPECT_TRUE(program_machine(BOARD_PROBE).dynamic);
    EXPECT_FALSE(program_machine(STATIC_PROBE).dynamic);
    EXPECT_FALSE(program_machine((dir.path() / "arm").string()).dynamic) << "no program headers";
    EXPECT_THROW(program_machine((dir.path() / "none").string()), std::runtime_error);
}

// A static program would open the machine's own devices: it is refused with
// one line that points to the virtual board, and nothing runs.
TEST(BoardsimMachine, StaticProgramIsRefused)
{
    const Outcome r = shell(boardsim_command() + " run -- " + STATIC_PROBE);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, std::string("boardsim: cannot run ") + STATIC_PROBE +
                         ": it is linked statically, so the simulator cannot be loaded into it; run it on the "
                         "virtual board (boardsim run --vm)\n");
}

// With its input ended at once (nothing typed, as a report like
// boardcheck's is run), the terminal lets a program that ends by itself
// finish and shows its lines and its exit; one that waits for the panel is
// stopped.
TEST(BoardsimTerminal, InputEndedAtOnceLetsTheProgramFinish)
{
#if defined(__arm__)
    GTEST_SKIP() << "this simulator is built for ARM, under qemu-arm: it does not start the build machine's shell";
#endif
    const Outcome ends = shell(boardsim_command() + " run -- /bin/sh -c 'echo first; echo second; exit 3'");
    EXPECT_EQ(ends.status, 0);
    EXPECT_NE(ends.out.find("first\nsecond\n"), std::string::npos) << ends.out;
    EXPECT_NE(ends.out.find("[exit 3]"), std::string::npos) << ends.out;
    const Outcome waits = shell(boardsim_command() + " run -- " + BOARD_PROBE);
    EXPECT_EQ(waits.status, 0) << waits.out;
    EXPECT_EQ(waits.out.find("[exit"), std::string::npos) << waits.out;
}

// What stops an ARM program from starting is named in one line; nothing runs.
TEST(BoardsimMachine, WhatIsMissingForAnArmProgramIsSaid)
{
#if defined(__arm__)
    GTEST_SKIP() << "this simulator is built for ARM: the board's programs are its own";
#else
    TempDir dir("boardsim-arm");
    const fs::path arm = dir.path() / "armprog", libs = dir.path() / "libs", other = dir.path() / "arm64prog";
    write_elf_header(arm, ELFCLASS32, EM_ARM);
    write_elf_header(other, ELFCLASS64, EM_AARCH64);
    fs::create_directories(libs / "lib");
    std::ofstream(libs / "lib/ld-linux-armhf.so.3") << "";
    const std::string run = " " + boardsim_command() + " run -- ";
    struct Case {
        std::string env, program, line;
    };
    const Case cases[] = {
        {"BOARDSIM_QEMU_ARM=/nonexistent/qemu-arm", arm.string(),
         "boardsim: cannot run " + arm.string() +
             ", a 32-bit ARM program: qemu-arm is not installed (Debian's "
             "qemu-user has it)\n"},
        {"BOARDSIM_QEMU_ARM=/bin/true QEMU_LD_PREFIX=/nonexistent", arm.string(),
         "boardsim: cannot run " + arm.string() +
             ", a 32-bit ARM program: the ARM C library is not in /nonexistent "
             "(Debian's libc6-armhf-cross has it; QEMU_LD_PREFIX names another folder)\n"},
        {"BOARDSIM_QEMU_ARM=/bin/true QEMU_LD_PREFIX=" + libs.string() + " BOARDSIM_ARM_LIBRARY=/nonexistent/lib.so",
         arm.string(),
         "boardsim: cannot run " + arm.string() +
             ", a 32-bit ARM program: the ARM interposer /nonexistent/lib.so is "
             "missing (build again, or set BOARDSIM_ARM_LIBRARY)\n"},
        {"", other.string(),
         "boardsim: " + other.string() +
             " is an ELF 64-bit machine 183 program: neither this machine's nor the "
             "board's\n"},
    };
    for (const Case &c : cases) {
        const Outcome r = shell("env " + c.env + run + c.program);
        EXPECT_EQ(r.status, 2) << c.env;
        EXPECT_EQ(r.out, c.line) << c.env;
    }
#endif
}

// Forced to the other size, records would never make a touch: boardsim
// refuses, and the interposer tells a program started otherwise.
TEST(BoardsimMachine, RecordSizeMismatchIsReported)
{
    const size_t own = default_event_size(), other = own == 16 ? 24 : 16;
    const Outcome r =
        shell("env BOARDSIM_EVENT_SIZE=" + std::to_string(other) + " " + boardsim_command() + " run -- " + BOARD_PROBE);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "boardsim: BOARDSIM_EVENT_SIZE=" + std::to_string(other) + " feeds " + std::to_string(other) +
                         "-byte touch records, but " + BOARD_PROBE + " reads " + std::to_string(own) +
                         "-byte ones (unset it)\n");

    SimBoard board;
    board.set_event_size(other);
    board.start({BOARD_PROBE});
    EXPECT_TRUE(board.wait_stderr("boardsim: the touch panel is fed " + std::to_string(other) +
                                  "-byte input records, but this program reads " + std::to_string(own) +
                                  "-byte ones: its touches are lost (BOARDSIM_EVENT_SIZE sets the size)"))
        << board.program().last_line(Stream::err);

    // Nothing said when the sizes fit: the whole of standard error, read
    // once the program has ended (its own reader could still be behind).
    SimBoard fitting;
    BoardProcess probe(fitting.root().path(), {BOARD_PROBE});
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(wait_for([&] { return probe.out().find("ready 800x480\n") != std::string::npos; }, Millis(5000)));
    fitting.tap(5, 5);  // the corner that ends the probe
    EXPECT_EQ(probe.exit_status(), 3) << probe.err();
    EXPECT_EQ(probe.err(), "");
}

#if defined(ARM_BOARD_PROBE)
namespace {

bool arm_tools_missing(std::string &why)
{
    const ArmRunner arm = arm_runner();
    why = arm.missing;
    return !arm.missing.empty();
}

}  // namespace

// The board's build of the probe on the PC: taps arrive (16-byte records), a
// tone and an LED are in the timelines, the transmit frame comes back.
TEST(BoardsimArm, ArmProgramRunsUnderQemuByItself)
{
    std::string why;
    if (arm_tools_missing(why))
        GTEST_SKIP() << why;
    TempDir dir("boardsim-armrun");
    std::ofstream(dir.path() / "s.txt") << "wait-line ready 800x480\n"
                                           "tap 200 100\n"
                                           "wait-line touch 200 100\n"
                                           "expect-pixel 200 100 0x00FF00\n"
                                           "ir 01 02 03\n"
                                           "expect-tx 01 02 03\n"
                                           "expect-tones 50\n"
                                           "ir 0A 0B 0C\n"
                                           "expect-led 2 on\n"
                                           "tap 5 5\n"
                                           "expect-exit 3\n";
    const Outcome r =
        shell(boardsim_command() + " run --script " + (dir.path() / "s.txt").string() + " -- " + ARM_BOARD_PROBE);
    EXPECT_EQ(r.status, 0) << r.out;
}

// The build machine's shell, started by an ARM program, starts an ARM program
// in turn (the desktop's game from the board's folder).
TEST(BoardsimArm, ShellStartsAnArmProgramThroughTheLauncher)
{
    std::string why;
    if (arm_tools_missing(why))
        GTEST_SKIP() << why;
    const ArmRunner arm = arm_runner();
    std::string launcher;
    for (const std::string &w : arm.launcher)
        launcher += (launcher.empty() ? "" : " ") + w;
    setenv("BOARDSIM_ARM_LAUNCHER", launcher.c_str(), 1);
    setenv("BOARDSIM_LIBRARY", ARM_PRELOAD, 1);
    SimBoard board;
    board.set_event_size(16);
    board.start({"sh", "-c", std::string(ARM_BOARD_PROBE) + "; echo status $?"});
    unsetenv("BOARDSIM_ARM_LAUNCHER");
    unsetenv("BOARDSIM_LIBRARY");
    ASSERT_TRUE(board.wait_line("ready 800x480")) << board.program().last_line(Stream::err);
    board.tap(300, 200);
    EXPECT_TRUE(board.wait_line("touch 300 200"));
    board.tap(5, 5);
    EXPECT_TRUE(board.wait_line("status 3"));
}
#endif

// The unpacked deploy archive, as its folder holds it, on the virtual board
// without a C library (its programs are static, so the simulator refuses
// them): touchdesk starts, its game through the guest's shell, and the IR
// menu opens. CI names the archive it built in BOARDSIM_DEPLOY_ARCHIVE.
TEST(BoardsimDeploy, UnpackedArchiveRunsWithItsGame)
{
    const char *archive = std::getenv("BOARDSIM_DEPLOY_ARCHIVE");
    if (archive == nullptr || *archive == '\0')
        GTEST_SKIP() << "no deploy archive named in BOARDSIM_DEPLOY_ARCHIVE";
    TempDir dir("boardsim-deploy");
    ASSERT_EQ(shell("tar -xzf '" + std::string(archive) + "' -C '" + dir.path().string() + "'").status, 0);
    const fs::path folder = dir.path() / "touchdesk";
    std::ofstream(dir.path() / "s.txt") << "timeout 20000\n"
                                           "wait-line Desktop: touch Photo(left) or IR(right) icon\n"
                                           "tap 400 260\n"
                                           "wait-line → Game\n"
                                           "wait-line corridor3d: started\n"
                                           "tap 700 20\n"
                                           "wait-line corridor3d: ended\n"
                                           "wait-read\n"
                                           "tap 640 260\n"
                                           "wait-line → IR\n"
                                           "wait-read\n"
                                           "tap 700 470\n"
                                           "wait-line [Send] [Recv] [Learn] [Back]\n"
                                           "stop\n";
    const Outcome r = shell("BOARDSIM_VM_GUEST=nolibc " + boardsim_command() + " run --vm --script " +
                            (dir.path() / "s.txt").string() + " --workdir " + folder.string() + " -- " +
                            (folder / "touchdesk").string());
    EXPECT_EQ(r.status, 0) << r.out;
}

// boardsim run --script honours the file's "#>" lines: it lays out a fresh
// working folder (removed afterwards) with the stock pictures, the game and
// the files they name, starts the program there and checks the after lines,
// so a scenario that failed in any runner reproduces with this one command.
TEST(BoardsimScript, SetUpLinesLayOutTheFolderAndCheckItAfterwards)
{
#if defined(__arm__)
    GTEST_SKIP() << "this simulator is built for ARM, under qemu-arm: it does not start the build machine's shell";
#endif
    TempDir dir("boardsim-setup");
    ASSERT_FALSE(dir.path().empty());
    const fs::path stock = dir.path() / "stock", game = dir.path() / "game", where = dir.path() / "where";
    fs::create_directories(stock / "icon");
    fs::create_directories(stock / "images");
    std::ofstream(stock / "icon" / "a.bmp") << "a\n";
    std::ofstream(stock / "images" / "b.bmp") << "b\n";
    std::ofstream(game) << "the game\n";
    // The program is a shell script that tells where it runs and what it
    // finds.
    const fs::path program = dir.path() / "program";
    std::ofstream(program) << "#!/bin/sh\npwd > '" << where.string()
                           << "'\ncat note.txt corridor3d images/b.bmp\ntest -e icon/a.bmp || echo no a\n"
                              "echo done > made.txt\n";
    fs::permissions(program, fs::perms::owner_all);
    const std::string setup = "#> program sh\n#> stock\n#> remove icon/a.bmp\n#> file note.txt hello\n#> game\n"
                              "#> after made.txt done\n#> after-missing icon/a.bmp\n";
    const std::string body = "wait-line hello\nwait-line the game\nwait-line b\nwait-line no a\nexpect-exit 0\n";
    struct Case {
        std::string extra;  // one more set-up line
        int status;
        std::string out;
        bool ran;  // whether the program started
    };
    const Case cases[] = {
        {"", 0, "every expectation held", true},
        {"#> after made.txt other\n", 1, "after the run: made.txt holds \"done\n\", not \"other\n\"", true},
        {"#> after-missing note.txt\n", 1, "after the run: note.txt should not be there", true},
        {"#> remove nothing.bmp\n", 2, "s.scn:8: no file nothing.bmp to remove", false},
        {"#> frobnicate\n", 2, "s.scn:8: unknown set-up word \"frobnicate\"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        fs::remove(where);
        std::ofstream(dir.path() / "s.scn") << setup << c.extra << body;
        const Outcome r = shell(boardsim_command() + " run --script " + (dir.path() / "s.scn").string() + " --game " +
                                game.string() + " --stock " + stock.string() + " -- " + program.string());
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        ASSERT_EQ(fs::exists(where), c.ran) << r.out;
        if (!c.ran)
            continue;
        std::string folder;
        std::getline(std::ifstream(where), folder);
        EXPECT_NE(fs::path(folder).parent_path(), dir.path()) << "a folder of its own";
        EXPECT_FALSE(fs::exists(folder)) << folder << " is left behind";
    }
}
