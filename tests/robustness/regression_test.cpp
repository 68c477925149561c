// Every input that ever made a fuzz target fail, and every seed of the fuzz
// corpora, run once more through the same entries the fuzzers use.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "entries.h"
#include "files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Entry = std::string (*)(const uint8_t *, size_t);

// One fuzz entry with the folders of inputs to replay through it. The name becomes the suffix of
// the test's name, so it must be unique and made of letters, digits and underscores.
struct Target {
    const char *name;
    Entry entry;
    std::vector<fs::path> folders;
};

// ctest's test names carry the parameter: its name, not its bytes.
void PrintTo(const Target &t, std::ostream *os)
{
    *os << t.name;
}

std::vector<Target> targets()
{
    const fs::path regressions = ROBUSTNESS_REGRESSIONS, seeds = FUZZ_SEEDS;
    return {
        {"bmp", fuzz_bmp, {regressions / "bmp", BMP_FIXTURES}},
        {"code_file", fuzz_code_file, {regressions / "code_file", seeds / "code_file"}},
        {"touch", fuzz_touch, {regressions / "touch", seeds / "touch"}},
        {"ir", fuzz_ir, {regressions / "ir", seeds / "ir"}},
    };
}

// The code-file entry works in the current directory: a fresh one per test.
class Regressions : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override
    {
        // Saved before the assertion, because gtest runs TearDown even when SetUp fails fatally
        // and would otherwise change to an empty path.
        old_ = fs::current_path();
        ASSERT_FALSE(dir_.path().empty());
        fs::current_path(dir_.path());
    }
    // TearDown runs before the members are destroyed, so the process has left the temporary
    // directory by the time dir_ goes.
    void TearDown() override { fs::current_path(old_); }
    fs::path old_;
    TempDir dir_{"robust"};
};

}  // namespace

TEST_P(Regressions, EveryKeptInputIsHandledSoundly)
{
    const Target &t = GetParam();
    int inputs = 0;
    for (const fs::path &folder : t.folders) {
        // A missing folder is no failure in itself; the count at the end fails the test only if
        // the target's folders together gave no input.
        if (!fs::is_directory(folder))
            continue;
        for (const auto &file : fs::directory_iterator(folder)) {
            if (!file.is_regular_file() || file.path().extension() == ".rgba")
                continue;
            const std::string bytes = read_file(file.path());
            testing::internal::CaptureStdout();
            const std::string fault = t.entry(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            testing::internal::GetCapturedStdout();
            // Not an ASSERT, so one failing input is reported by file name and the rest still run.
            EXPECT_EQ(fault, "") << file.path().filename();
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0) << "no inputs found for " << t.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, Regressions, ::testing::ValuesIn(targets()),
                         [](const auto &info) { return std::string(info.param.name); });
