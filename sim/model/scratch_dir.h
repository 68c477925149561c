// A fresh folder under the temporary directory for the files a check writes
// on its way (screenshots), removed with all it holds when the check is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace boardsim {

class ScratchDir {
public:
    // Throws std::runtime_error when no folder can be made.
    explicit ScratchDir(const std::string &prefix)
          : path_((std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string())
    {
        std::string name = path_.string();
        if (!mkdtemp(name.data()))
            throw std::runtime_error("no folder for " + prefix);
        path_ = name;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace boardsim
