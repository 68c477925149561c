// Small helpers for the device tests: whole files of the simulated board.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

// The file's bytes, or "<missing>" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
