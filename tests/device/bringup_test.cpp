// Device bring-up and tear-down: in process for the tolerated failures, and
// in a spawned probe program for the ones that end the process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.h"
#include "device_files.h"
#include "fb_state.h"
#include "model/program.h"
#include "sim_root.h"

using boardsim::SimRoot;

namespace {

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

// Runs the init probe on the given board under the preloaded simulator.
ProbeRun run_probe(const SimRoot &root)
{
    const std::string out_path = root.path() + "/probe.out";
    const std::string err_path = root.path() + "/probe.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // The board model's environment and launcher: a cross build's probe only
    // starts under the emulator, with the preload handed to the guest.
    std::vector<std::string> env = boardsim::board_environment(root.path());
    std::vector<std::string> args = boardsim::launcher_prefix();
    args.push_back(DEVICE_INIT_PROBE);
    std::vector<char *> envp, argv;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    ProbeRun run;
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return run;
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

TEST(Bringup, RequiredDevicesEndTheProcess)
{
    const std::string fb_msg = "open /dev/fb0: No such file or directory\n";
    const std::string ts_msg = "open /dev/input/event0: No such file or directory\n";
    const struct {
        std::vector<std::string> removed;
        const char *fail;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, "", 0, "init ok\n", ""},
        {{"/dev/fb0"}, "", 1, "", fb_msg},
        // The touch panel is not even tried once the framebuffer failed.
        {{"/dev/fb0", "/dev/input/event0"}, "", 1, "", fb_msg},
        {{"/dev/input/event0"}, "", 1, "", ts_msg},
        {{}, "fscreeninfo", 1, "", "FBIOGET_FSCREENINFO: Input/output error\n"},
        {{"/sys/kernel/tarn_ctrl/beep"}, "", 0, "init ok\n",
         "open /sys/kernel/tarn_ctrl/beep: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SimRoot root;
        for (const auto &path : c.removed)
            root.remove(path);
        if (*c.fail)
            root.fail_requests(c.fail);
        const ProbeRun run = run_probe(root);
        const std::string what = c.removed.empty() ? c.fail : c.removed.front();
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_EQ(run.out, c.out) << what;
        EXPECT_EQ(run.err, c.err) << what;
    }
}

TEST(Bringup, InitAndDeinitInProcess)
{
    SimRoot root;
    root.export_env();
    EXPECT_EQ(device_init(), 0);
    EXPECT_NE(fb_map, nullptr);
    fb_fill(0, 0, 800, 480, 0xFFFFFF);
    beep_on();
    led_on(4);
    device_deinit();
    EXPECT_EQ(fb_fd, -1);
    EXPECT_EQ(fb_map, nullptr);
    const std::string screen = read_file(root.host("/dev/fb0"));
    EXPECT_EQ(screen.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(read_file(root.host("/sys/kernel/tarn_ctrl/beep")), std::string(4, '\0'));
    // LEDs keep their state.
    EXPECT_EQ(read_file(root.host("/sys/class/leds/led4/brightness")), "1");
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
    device_deinit();
}

TEST(Bringup, MissingLedOneIsTheResult)
{
    SimRoot root;
    root.export_env();
    root.remove("/sys/class/leds/led1/brightness");
    const auto [result, err] = with_stderr(device_init);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "/sys/class/leds/led1/brightness: No such file or directory\n");
    device_deinit();
}

}  // namespace
