// Opening a device file of the board, inside the device module: a failure is
// reported once through perror and leaves the handle at -1.
#pragma once

#include <fcntl.h>

#include <cstdio>

// Returns the new handle, or -1 after perror(label).
inline int device_open(const char *path, int flags, const char *label)
{
    const int fd = open(path, flags);
    if (fd < 0)
        std::perror(label);
    return fd < 0 ? -1 : fd;
}
