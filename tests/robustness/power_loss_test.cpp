// Power loss during a save: a process saving codes in a loop is killed with
// SIGKILL at random moments; the code file must always hold one of the two
// complete nine-byte lines, leftover temporary files must never be taken for
// a code file, and the next start-up removes them (and nothing else).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "ir_app.h"
#include "ir_link.h"
#include "ir_store.h"
#include "model/program.h"
#include "scale.h"
#include "model/sim_root.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string old_line = "11 22 33\n", new_line = "44 55 66\n";

class PowerLoss : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        old_cwd_ = fs::current_path();
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    // Starts the driver in dir_, waits for its first save, lets it run for
    // delay_us and kills it.
    void kill_during_saves(unsigned delay_us)
    {
        // Through the board model's launcher, so that under emulation the
        // driver runs under qemu (killing qemu kills the save as on a board).
        std::vector<std::string> args = boardsim::launcher_prefix();
        args.push_back(SAVE_DRIVER);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(ready[1], STDOUT_FILENO);
            if (chdir(dir_.path().c_str()) == 0)
                execvp(argv[0], argv.data());
            _exit(127);
        }
        close(ready[1]);
        char byte = 0;
        const bool started = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        usleep(delay_us);  // the power loss at a random moment of the saves: the point of the test
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "the driver ended before its first save";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    // The program's start-up in dir_ on a fresh board, its lines dropped.
    void start_up()
    {
        boardsim::SimRoot root;
        root.export_env();
        fs::current_path(dir_.path());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ir_app_init();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (ir_link_fd() >= 0)
            close(ir_link_fd());
        ir_link_attach(-1);
        fs::current_path(old_cwd_);
    }

    TempDir dir_{"powerloss"};
    fs::path old_cwd_;
};

}  // namespace

TEST_F(PowerLoss, KilledSavesLeaveTheOldOrTheNewCode)
{
    const int trials = robustness_scale(200, 1000);
    const fs::path code_file = dir_.path() / "ir_send_0.txt";
    std::ofstream(code_file, std::ios::binary) << old_line;

    std::mt19937 rng(20240611);
    std::uniform_int_distribution<unsigned> delay(0, 3000);
    int olds = 0, news = 0, bad = 0, leftovers = 0;
    for (int t = 0; t < trials; ++t) {
        kill_during_saves(delay(rng));
        const std::string text = read_file(code_file);
        if (text == old_line)
            ++olds;
        else if (text == new_line)
            ++news;
        else
            ADD_FAILURE() << "trial " << t << ": code file holds \"" << text << "\"" << (++bad, "");

        // The start-up load reads only the real name: whatever temporaries a
        // kill left, it gets the complete code.
        fs::current_path(dir_.path());
        IrCode code{};
        EXPECT_EQ(ir_load_cmd(0, &code, 0), 1);
        fs::current_path(old_cwd_);
        for (const auto &entry : fs::directory_iterator(dir_.path()))
            if (entry.path() != code_file) {
                ++leftovers;
                fs::remove(entry.path());
            }
    }
    std::cout << "[ figures  ] " << trials << " kills: " << olds << " old code, " << news << " new code, " << bad
              << " other; " << leftovers << " temporary files left behind\n";
    EXPECT_EQ(bad, 0);
    // Both outcomes happen, so the kills really landed between saves.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

TEST_F(PowerLoss, StartUpRemovesLeftoverTemporariesOnly)
{
    // Dead saves: no process has a pid beyond the kernel's limit (at most
    // 2^22), and our own pid's file is from an earlier life.
    const std::string ours = std::to_string(getpid()), running = std::to_string(getppid());
    const std::vector<std::string> stale = {"ir_send_0.txt." + ours + ".tmp", "ir_send_4.txt.4194304.tmp",
                                            "ir_recv_0.txt.9999999.tmp", "ir_recv_4.txt.8888888.tmp"};
    // Another instance in this folder may be saving (a running pid); near
    // misses: other keys, no pid, a pid that is not a number, other suffixes,
    // other files; and the code files themselves.
    const std::vector<std::string> kept = {"ir_send_1.txt." + running + ".tmp",
                                           "ir_recv_2.txt.1.tmp",
                                           "ir_send_5.txt.12.tmp",
                                           "ir_send_0.txt.tmp",
                                           "ir_send_0.txt..tmp",
                                           "ir_send_0.txt.12a.tmp",
                                           "ir_send_0.txt.-12.tmp",
                                           "ir_send_0.txt.12.tmp.bak",
                                           "ir_send_0.txt.12.TMP",
                                           "ir_sendx0.txt.12.tmp",
                                           "ir_send_00.txt.12.tmp",
                                           "xir_send_0.txt.12.tmp",
                                           "notes.12.tmp",
                                           "ir_send_0.txt",
                                           "ir_recv_3.txt"};
    for (const auto &name : stale)
        std::ofstream(dir_.path() / name) << "11 22";
    for (const auto &name : kept)
        std::ofstream(dir_.path() / name) << (name.ends_with(".txt") ? old_line : "11 22");
    fs::create_directory(dir_.path() / "ir_recv_1.txt.5.tmp");  // not a file: left alone

    start_up();

    std::vector<std::string> want = kept;
    want.push_back("ir_recv_1.txt.5.tmp");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dir_entries(dir_.path()), want);
    EXPECT_EQ(ir_slot_learned(0, 0) + ir_slot_learned(3, 1), 2) << "the code files still load";
}

TEST_F(PowerLoss, StartUpRemovesOnlyDeadSavesTemporariesBesideALinkTarget)
{
    // The code file is a link into a folder that others may use too. A save
    // killed there left "<target>.<pid>.tmp" beside the target; the start-up
    // removes such a file only when nothing else can own it: a regular file of
    // our user, for that target, from a process that is not running (or from
    // this one's pid in an earlier life).
    const TempDir store("powerloss-store");
    ASSERT_FALSE(store.path().empty());
    fs::create_symlink(store.path() / "codes", dir_.path() / "ir_send_0.txt");
    fs::create_symlink("../" + store.path().filename().string() + "/codes", dir_.path() / "ir_recv_2.txt");
    std::ofstream(store.path() / "codes") << old_line;

    const std::string ours = std::to_string(getpid()), running = std::to_string(getppid());
    // No process has a pid beyond the kernel's limit (at most 2^22).
    const std::vector<std::string> stale = {"codes.9999999.tmp", "codes." + ours + ".tmp"};
    const std::vector<std::string> kept = {"codes." + running +
                                               ".tmp",  // a running process may be saving through a link of its own
                                           "codes.1.tmp",
                                           "codes.tmp",
                                           "codes.99x.tmp",
                                           "codes.9999999.tmp.bak",
                                           "other.9999999.tmp",
                                           "codes.99999999999999999999.tmp",  // no pid at all
                                           "codes"};
    for (const auto &name : stale)
        std::ofstream(store.path() / name) << "11 22";
    for (const auto &name : kept)
        if (name != "codes")
            std::ofstream(store.path() / name) << "11 22";
    fs::create_directory(store.path() / "codes.9999998.tmp");  // a folder
    fs::create_symlink("codes", store.path() / "codes.9999997.tmp");  // a link
    std::vector<std::string> want = kept;
    want.insert(want.end(), {"codes.9999998.tmp", "codes.9999997.tmp"});
    if (geteuid() == 0) {
        // Another user's file is never ours.
        std::ofstream(store.path() / "codes.9999996.tmp") << "11 22";
        ASSERT_EQ(chown((store.path() / "codes.9999996.tmp").c_str(), 65534, 65534), 0);
        want.push_back("codes.9999996.tmp");
    }

    start_up();

    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());  // the parent may be pid 1
    EXPECT_EQ(dir_entries(store.path()), want);
    EXPECT_TRUE(fs::is_symlink(dir_.path() / "ir_send_0.txt"));
    EXPECT_EQ(ir_slot_learned(0, 0) + ir_slot_learned(2, 1), 2) << "both links still load";
}
