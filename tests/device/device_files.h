// Small helpers for the device tests: whole files of the simulated board and
// the messages a call prints.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

// The file's bytes, or "<missing>" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Printed {
    int result;
    std::string err;
};

// Calls an open function and keeps what it printed on standard error.
inline Printed with_stderr(int (*call)())
{
    testing::internal::CaptureStderr();
    const int result = call();
    return {result, testing::internal::GetCapturedStderr()};
}
