// Saves learned codes for ever in the current directory, as the Learn page
// does on each completed code: key 0's send file alternates between two
// codes. Writes one byte to standard output once the first save is done, so
// the killer knows the saves are under way.
#include <unistd.h>

#include "ir_store.h"

int main()
{
    constexpr IrCode codes[2] = {{{0x11, 0x22, 0x33}}, {{0x44, 0x55, 0x66}}};
    for (unsigned long i = 1;; ++i) {
        if (ir_save_cmd(0, codes[i % 2], 0, nullptr) != 0)
            return 1;
        if (i == 1 && write(STDOUT_FILENO, "s", 1) != 1)
            return 1;
    }
}
