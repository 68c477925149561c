// The words the infrared parts of touchdesk share: a remote code as the
// module sends it, and the learnable keys that index the code tables.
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
