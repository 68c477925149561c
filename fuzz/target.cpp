// One libFuzzer target: FUZZ_ENTRY names the entry of entries.h it drives.
// Progress lines of the product go to /dev/null; a wrong result aborts with
// its description, which libFuzzer records as a crash with the input.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "entries.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

namespace {

// The code-file entry works in the current directory: it gets its own, made
// at the first input (libFuzzer has read its corpus and started its jobs by
// then, with the paths it was given).
void enter_scratch_dir()
{
    static std::string made;
    if (!made.empty())
        return;
    made = (std::filesystem::temp_directory_path() / "fuzz-work-XXXXXX").string();
    if (!mkdtemp(made.data()) || chdir(made.c_str()) != 0)
        abort();
    atexit([] { std::filesystem::remove_all(made); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    enter_scratch_dir();
    const std::string fault = FUZZ_ENTRY(data, size);
    if (!fault.empty()) {
        fprintf(stderr, "%s\n", fault.c_str());
        abort();
    }
    return 0;
}
