// Pictures for the benchmarks, made in memory: uncompressed BMP files in the
// two layouts that ordinary encoders write.
#pragma once

#include <string>
#include <vector>

// A w x h picture with a gradient and some noise. 24 bits: 40-byte info
// header, BI_RGB. 32 bits: 124-byte info header, BI_BITFIELDS with the plain
// blue, green, red, alpha masks, alpha varying but never 0.
std::vector<unsigned char> make_bmp(int w, int h, int bits);
// Writes bytes to path; throws on failure.
void write_file(const std::string &path, const std::vector<unsigned char> &bytes);
