// The inputs that touchdesk parses from outside, each as one entry that takes
// an arbitrary byte string, runs it through the product code and checks what
// came out. Shared by the libFuzzer targets and the regression tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Each returns an empty string when the input was handled soundly, else what
// went wrong. The code-file entry reads and writes in the current directory.

// A BMP file image through bmp_decode, then drawn on a small framebuffer.
std::string fuzz_bmp(const uint8_t *data, size_t size);
// A learned-code file through ir_load_cmd; a loaded code is saved and re-read.
std::string fuzz_code_file(const uint8_t *data, size_t size);
// Input event records through ts_read and get_touch_dir on a simulated panel.
std::string fuzz_touch(const uint8_t *data, size_t size);
// Bytes from the IR module through the framing and matching of ir_poll.
std::string fuzz_ir(const uint8_t *data, size_t size);
