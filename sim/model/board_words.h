// The words every board of the model shares, apart from any one board: the
// program's two output streams, the two readers of the touch queue a held
// batch can be handed to, and the frames the program sends the IR module.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace boardsim {

enum class Stream { out, err };

// The product functions the interposer tells apart by the caller of a touch
// read; reader_name gives the name it matches (both come from interposer.h,
// the one place the product's reader names are spelled).
enum class Reader { ts_read, get_touch_dir };
const char *reader_name(Reader r);

// One transmit command's code: the three bytes after A1 F1.
struct TxFrame {
    std::array<uint8_t, 3> code;
};
// Splits the bytes written to the port into A1 F1 B0 B1 B2 frames, skipping
// anything between them.
std::vector<TxFrame> split_tx_frames(const std::vector<uint8_t> &raw);

}  // namespace boardsim
