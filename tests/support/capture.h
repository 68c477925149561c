// What a call prints, through GoogleTest's capture of the standard streams.
#pragma once

#include <string>

#include <gtest/gtest.h>

// Runs f and returns what it wrote to standard output.
template <class F>
std::string stdout_of(F &&f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}
