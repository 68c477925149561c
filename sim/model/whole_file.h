// A whole file's bytes in one call, for the board model's readers of what the
// program or the guest left behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace boardsim {

// The file's bytes; empty when it is missing or unreadable.
inline std::string read_whole(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace boardsim
