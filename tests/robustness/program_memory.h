// How much memory a program on the simulated board holds, for the leak
// checks. Natively that is the process's resident set. Under qemu-user the
// process is the emulator, whose translation cache and own heap grow with
// every path of the program it translates: its resident set says nothing
// about the program. The emulator keeps a 32-bit guest's whole address space
// in one reservation (at most 4 GiB from the guest's base, every page either
// a guest mapping or still reserved), the program's own file mapped inside
// it, and nothing of its own there. So the guest is the run of adjacent
// mappings around that file's, and the program's memory is their anonymous
// pages: heap, stacks and written data, what a leak grows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace robust {

// One mapping of /proc/PID/smaps, host addresses (64-bit even when the test
// itself runs as a 32-bit guest).
struct Mapping {
    uint64_t start = 0, end = 0;
    std::string path;  // empty for anonymous memory
    long anonymous_kib = 0;
};

inline std::vector<Mapping> read_smaps(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> maps;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        // A mapping's first line starts with its address range in lower-case
        // hex; its fields ("Rss:", "Anonymous:", ...) with a capital.
        const char c = line[0];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            std::istringstream words(line);
            std::string range, perms, offset, dev, inode;
            words >> range >> perms >> offset >> dev >> inode;
            Mapping m;
            const size_t dash = range.find('-');
            m.start = std::stoull(range.substr(0, dash), nullptr, 16);
            m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
            std::getline(words >> std::ws, m.path);
            maps.push_back(m);
        } else if (!maps.empty() && line.rfind("Anonymous:", 0) == 0) {
            maps.back().anonymous_kib = std::stol(line.substr(10));
        }
    }
    return maps;
}

// KiB of anonymous memory of the guest program in the qemu-user process pid,
// which runs the file program; -1 when no guest region holds that file.
inline long guest_anonymous_kib(pid_t pid, const std::string &program)
{
    std::error_code ec;
    const std::string file = std::filesystem::canonical(program, ec).string();
    const std::vector<Mapping> maps = read_smaps(pid);
    size_t at = 0;
    while (at < maps.size() && maps[at].path != file)
        ++at;
    if (ec || at == maps.size())
        return -1;
    size_t lo = at, hi = at;
    while (lo > 0 && maps[lo - 1].end == maps[lo].start)
        --lo;
    while (hi + 1 < maps.size() && maps[hi].end == maps[hi + 1].start)
        ++hi;
    // Shorter, and it is not the reservation (guest memory lies elsewhere
    // too); longer, and a mapping of the emulator's own adjoins it.
    const uint64_t span = maps[hi].end - maps[lo].start;
    if (span < (uint64_t(1) << 31) || span > (uint64_t(1) << 32))
        return -1;
    long kib = 0;
    for (size_t i = lo; i <= hi; ++i)
        kib += maps[i].anonymous_kib;
    return kib;
}

}  // namespace robust
