// The infrared remote application of touchdesk: the serial link to the IR
// module, the learned-code tables with their files, and the screens that
// learn, send and show codes.
#pragma once

// One remote code: three opaque bytes in the order the module sends them.
struct IrCode {
    unsigned char bytes[3];
    bool operator==(const IrCode &) const = default;
};

// The five learnable keys; the value indexes both code tables, the code file
// names and the direction buttons. (KEY_UP and KEY_OK clash with the macros of
// <linux/input.h>: don't include both in one file.)
enum RemoteKey : int { KEY_UP = 0, KEY_DN = 1, KEY_LT = 2, KEY_RT = 3, KEY_OK = 4 };
constexpr int IR_KEY_COUNT = 5;

// Opens the serial port, loads the learned codes and sets up the screens;
// failures are reported and tolerated. Call once after device_init.
void ir_app_init();
// Runs the infrared application until its BACK button is tapped.
void ir_app_run();
// One non-blocking step: 1 (and the key through key, unless null) when a code
// learned for a receive slot has just arrived, else 0.
int ir_poll(int *key);
// Discards everything waiting on the port and any partly received code.
void ir_flush();
