// The fixture the IR link and store tests share: a fresh simulated board and
// a fresh working directory (where the code files live), with the code
// tables as at program start and the link without a port or a partial code.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "capture.h"
#include "ir_app.h"
#include "ir_link.h"
#include "ir_store.h"
#include "model/sim_root.h"
#include "temp_dir.h"

// Start-up ends with the screens' picture loads (none in these working
// folders), then its own line.
inline constexpr const char *kInitOutput = "bmp_load: cannot open icon/bg_page.bmp\n"
                                           "bmp_load: cannot open icon/bar_top.bmp\n"
                                           "IR app init OK\n";

// Two codes of the tests, with no byte a line discipline would change.
inline constexpr IrCode kCodeA{{0x11, 0x22, 0x33}};
inline constexpr IrCode kCodeB{{0x44, 0x55, 0x66}};

class IrFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.export_env();
        old_cwd_ = std::filesystem::current_path();
        ASSERT_FALSE(dir_.path().empty());
        std::filesystem::current_path(dir_.path());
        // No code file here yet, so every slot loads as unlearned.
        ir_store_init();
        ir_framing_reset();
    }

    void TearDown() override
    {
        close_port();
        std::filesystem::current_path(old_cwd_);
    }

    // The application's start-up, which must print its lines and open the port.
    void init()
    {
        ASSERT_EQ(stdout_of(ir_app_init), kInitOutput);
        ASSERT_GE(ir_link_fd(), 0);
    }

    // Closes the link's port, which the program itself never does.
    static void close_port()
    {
        if (ir_link_fd() >= 0)
            close(ir_link_fd());
        ir_link_attach(-1);
    }

    boardsim::SimRoot root_;
    std::filesystem::path old_cwd_;
    TempDir dir_{"ir"};
};
