# Cross build for older boards (ARMv5TE and later, soft float: no FPU, no
# NEON) with Debian's g++-arm-linux-gnueabi; every test binary runs under
# qemu-arm on an ARM926, the oldest core this code is built for.
#   cmake -S . -B build/armel -DCMAKE_TOOLCHAIN_FILE=cmake/armel-toolchain.cmake
set(BOARD_ARCH armel)
set(BOARD_CROSS_TRIPLE arm-linux-gnueabi)
set(BOARD_QEMU_FLAGS -cpu arm926)
include("${CMAKE_CURRENT_LIST_DIR}/arm-toolchain.cmake")
