# The run directory of a cross build, where tests start the programs under
# qemu-arm. touchdesk starts the game through the shell, and under qemu-user
# that shell is the build machine's own, which cannot exec an ARM binary
# ("Exec format error"). So the game lies there as corridor3d.armhf, and
# ./corridor3d is a host script that starts it under qemu-arm.

if(CMAKE_CROSSCOMPILING AND BOARD_QEMU_ARM AND TARGET corridor3d)
  set_target_properties(corridor3d PROPERTIES OUTPUT_NAME corridor3d.armhf)
  file(CONFIGURE OUTPUT "${BOARD_RUN_DIR}/corridor3d" @ONLY CONTENT [[
#!/bin/sh
# The game built for the board, started under emulation for the simulator.
exec "@BOARD_QEMU_ARM@" -L "@BOARD_CROSS_SYSROOT@" "$(dirname "$0")/corridor3d.armhf" "$@"
]])
  file(CHMOD "${BOARD_RUN_DIR}/corridor3d" PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
