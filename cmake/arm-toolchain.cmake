# What the board's cross builds share; cmake/armhf-toolchain.cmake and
# cmake/armel-toolchain.cmake set BOARD_ARCH, BOARD_CROSS_TRIPLE and
# BOARD_QEMU_FLAGS (qemu-arm's words for the CPU) and include this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(BOARD_CROSS_SYSROOT /usr/${BOARD_CROSS_TRIPLE} CACHE PATH "Target libraries for the cross build and for qemu-arm -L")
set(CMAKE_C_COMPILER ${BOARD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BOARD_CROSS_TRIPLE}-g++)

# Debian's cross compiler already searches its own tree; passing it as
# --sysroot would move the header search to <sysroot>/usr/include and break
# it. The tree is only where CMake looks for target libraries and headers.
set(CMAKE_FIND_ROOT_PATH ${BOARD_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# 64-bit file offsets and time for every file: without them directory reads
# under qemu came back empty, and the board's clock must outlive 2038.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# -Wno-psabi: GCC's notes that the passing of some structures changed in GCC 7.1
# concern only code mixed with objects of older compilers, which the board's
# programs never are.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")

# ctest and GoogleTest's test discovery start every target binary through
# this. qemu looks up the guest's paths under -L first, so the sysroot must
# never get a dev/ folder. Programs that a test spawns get the same launcher
# through BOARDSIM_LAUNCHER; the sanitizer runtime needs its link-order check
# off under qemu, and its leak checker does not work there. Every wait of the
# board model gets four times its limit there (sim/model/wait.h).
find_program(BOARD_QEMU_ARM qemu-arm REQUIRED)
string(JOIN " " board_launcher ${BOARD_QEMU_ARM} ${BOARD_QEMU_FLAGS} -L ${BOARD_CROSS_SYSROOT})
set(CMAKE_CROSSCOMPILING_EMULATOR
  env "BOARDSIM_LAUNCHER=${board_launcher}" "BOARDSIM_WAIT_SCALE=4"
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
      ${BOARD_QEMU_ARM} ${BOARD_QEMU_FLAGS} -L ${BOARD_CROSS_SYSROOT})
