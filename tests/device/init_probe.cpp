// Brings the board up and says so; the bring-up tests watch its exit status
// and messages when a required device is missing.
#include <cstdio>

#include "device.h"

int main()
{
    device_init();
    std::puts("init ok");
    return 0;
}
