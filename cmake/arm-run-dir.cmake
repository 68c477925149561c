# The run directory of a cross build (armhf or armel), where tests start the
# programs under qemu-arm. A shell or script that such a program starts is
# the build machine's own, so two things differ from a native build:
# - the host's loader sees the guest's LD_PRELOAD. It names the interposer
#   through $LIB, which each loader expands to its own library folder, and a
#   host build of the interposer lies beside the ARM one;
# - the host shell cannot exec an ARM binary ("Exec format error"), so the game
#   lies there as corridor3d.ARCH and ./corridor3d is a host script that
#   starts it under qemu-arm.
if(NOT (CMAKE_CROSSCOMPILING AND BOARD_QEMU_ARM))
  return()
endif()

# Left out on purpose, said once instead of as failed package searches.
message(STATUS "${BOARD_ARCH} build: boardsim without screenshots (libpng) and without its window (SDL2): "
  "the board's libraries have neither, and the board needs neither")

if(TARGET boardsim_preload)
  find_program(BOARD_HOST_CC NAMES cc gcc REQUIRED)
  execute_process(COMMAND ${BOARD_HOST_CC} -print-multiarch OUTPUT_VARIABLE host_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(preload_dir "${CMAKE_BINARY_DIR}/preload")
  set(host_preload "${preload_dir}/lib/${host_lib}/libboardsim.so")
  set(guest_preload "${preload_dir}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libboardsim.so")
  boardsim_interposer_library("${host_preload}" ${BOARD_HOST_CC} "Interposer for the build machine's programs")
  add_custom_target(boardsim_preload_dir ALL
    DEPENDS "${host_preload}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${preload_dir}/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
    COMMAND ${CMAKE_COMMAND} -E create_symlink "$<TARGET_FILE:boardsim_preload>" "${guest_preload}"
    VERBATIM)
  add_dependencies(boardsim_preload_dir boardsim_preload)
  # Only targets made after this line (the tests) start with this emulator.
  list(PREPEND CMAKE_CROSSCOMPILING_EMULATOR env "BOARDSIM_LIBRARY=${preload_dir}/$LIB/libboardsim.so")
endif()

if(TARGET corridor3d)
  set_target_properties(corridor3d PROPERTIES OUTPUT_NAME corridor3d.${BOARD_ARCH})
  string(JOIN " " qemu_flags ${BOARD_QEMU_FLAGS})
  file(CONFIGURE OUTPUT "${BOARD_RUN_DIR}/corridor3d" @ONLY CONTENT [[
#!/bin/sh
# The game built for the board, started under emulation for the simulator.
exec "@BOARD_QEMU_ARM@" @qemu_flags@ -L "@BOARD_CROSS_SYSROOT@" "${0%/*}/corridor3d.@BOARD_ARCH@" "$@"
]])
  file(CHMOD "${BOARD_RUN_DIR}/corridor3d" PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
