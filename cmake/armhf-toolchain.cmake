# Cross build for the board (32-bit ARMv7, hard float) with Debian's cross
# compiler; test binaries run on the build machine under qemu-user.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
set(BOARD_ARCH armhf)
set(BOARD_CROSS_TRIPLE arm-linux-gnueabihf)
# qemu-arm's default CPU, which has every unit (graphics_tests_without_neon
# takes NEON away with QEMU_CPU).
set(BOARD_QEMU_FLAGS "")
include("${CMAKE_CURRENT_LIST_DIR}/arm-toolchain.cmake")
