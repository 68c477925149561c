// The handheld remote the window's keyboard stands for: its keys and the
// NEC-style codes they send (address 00 FF, then the key's command byte).
#pragma once

#include <array>
#include <cstdint>

namespace boardsim {

using IrCode = std::array<uint8_t, 3>;

struct RemoteKey {
    const char *name;
    IrCode code;
};

inline constexpr RemoteKey kRemoteKeys[] = {
    {"Up", {0x00, 0xFF, 0x18}},    {"Down", {0x00, 0xFF, 0x52}},  {"Left", {0x00, 0xFF, 0x08}},
    {"Right", {0x00, 0xFF, 0x5A}}, {"Enter", {0x00, 0xFF, 0x1C}}, {"Escape", {0x00, 0xFF, 0x0D}},
    {"Space", {0x00, 0xFF, 0x16}}, {"0", {0x00, 0xFF, 0x19}},     {"1", {0x00, 0xFF, 0x45}},
    {"2", {0x00, 0xFF, 0x46}},     {"3", {0x00, 0xFF, 0x47}},     {"4", {0x00, 0xFF, 0x44}},
    {"5", {0x00, 0xFF, 0x40}},     {"6", {0x00, 0xFF, 0x43}},     {"7", {0x00, 0xFF, 0x07}},
    {"8", {0x00, 0xFF, 0x15}},     {"9", {0x00, 0xFF, 0x09}},
};

// The board's remote keys in the order of the programs' code files
// (ir_recv_0.txt is UP, ..., ir_recv_4.txt OK).
inline constexpr const char *kBoardKeys[] = {"UP", "DN", "LT", "RT", "OK"};

}  // namespace boardsim
