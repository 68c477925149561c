// The static board_count loads no shared library, but SDL2's dynamic API
// looks for one at its start. Its dlopen is wrapped at the link
// (-Wl,--wrap=dlopen) to this, which finds none: SDL2 goes on with its own
// functions, and the C library's warning about dlopen in a static program
// (its shared libraries needed at run time) no longer applies.
#include <cstddef>

extern "C" void *__wrap_dlopen(const char *, int)
{
    return nullptr;
}
