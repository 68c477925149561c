# The board's Debian package, touchdesk_VERSION_armhf.deb (make deb-armhf):
# the install rules of the archive, plus a systemd unit, the package's
# documents and its maintainer scripts, which only the package installs.
#   cmake -DBOARD_DEB=ON <armhf build>; cpack --config <build>/CPackConfig.cmake
option(BOARD_DEB "Configure the board's Debian package in the armhf cross build" OFF)
if(NOT BOARD_DEB)
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "BOARD_DEB: the package is for the board; configure the armhf cross build (make deb-armhf)")
endif()

# Without them CPack would make a package with no dependencies at all.
find_program(BOARD_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(BOARD_FILE file)
if(NOT BOARD_DPKG_SHLIBDEPS OR NOT BOARD_FILE)
  message(FATAL_ERROR "Debian package: dpkg-shlibdeps and file compute its runtime dependencies "
    "(.ci/deps deb installs dpkg-dev and file)")
endif()

set(BOARD_DEB_ARCH armhf CACHE STRING "Debian architecture of the board")
set(BOARD_DEB_MAINTAINER "touchdesk developers <touchdesk@example.org>" CACHE STRING
  "Maintainer field of the package: who answers for it on the boards")
set(deb_source "${CMAKE_SOURCE_DIR}/deploy/debian")
set(deb_stage "${CMAKE_BINARY_DIR}/deb")
set(board_dir "${CMAKE_INSTALL_PREFIX}/${BOARD_INSTALL_DIR}")

# dpkg-shlibdeps takes the C and C++ runtime versions the programs need from
# the symbols files of Debian's own armhf runtime packages; the cross
# toolchain's copies of the libraries carry none. Installing those packages
# would put their libraries into the build machine's loader cache, where
# qemu-arm mixes them with the cross toolchain's loader and the tests crash,
# so they are only downloaded and unpacked here, once per build folder.
set(runtime_dir "${CMAKE_BINARY_DIR}/deb-runtime")
set(runtime_lib_dirs "")
foreach(package libc6 libstdc++6 libgcc-s1)
  set(tree "${runtime_dir}/${package}")
  if(NOT EXISTS "${tree}/DEBIAN/symbols")
    set(download "${runtime_dir}/download")
    file(REMOVE_RECURSE "${download}" "${tree}")
    file(MAKE_DIRECTORY "${download}")
    execute_process(COMMAND apt-get download "${package}:${BOARD_DEB_ARCH}"
      WORKING_DIRECTORY "${download}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    file(GLOB fetched "${download}/*.deb")
    if(NOT rc EQUAL 0 OR NOT fetched)
      string(STRIP "${err}" err)
      message(FATAL_ERROR "Debian package: cannot download ${package}:${BOARD_DEB_ARCH} for its symbols file "
        "(.ci/deps deb adds the ${BOARD_DEB_ARCH} architecture to apt): ${err}")
    endif()
    execute_process(COMMAND dpkg-deb --extract ${fetched} "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND dpkg-deb --control ${fetched} "${tree}/DEBIAN" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${download}")
  endif()
  list(APPEND runtime_lib_dirs "${tree}/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "${tree}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endforeach()

# What only the package installs: component deb, left out of a plain
# `cmake --install` and so of the archive.
configure_file("${CMAKE_SOURCE_DIR}/deploy/touchdesk.service.in" "${deb_stage}/touchdesk.service" @ONLY)
install(FILES "${deb_stage}/touchdesk.service" DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
# The display and the panel as systemd devices, which the unit waits for; the
# board's names for a stock kernel only as an example, off until copied.
install(FILES "${deb_source}/udev.rules" DESTINATION /lib/udev/rules.d RENAME 60-touchdesk.rules
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${deb_source}/board-names.rules" DESTINATION /usr/share/doc/touchdesk/examples
  COMPONENT deb EXCLUDE_FROM_ALL)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${deb_source}/changelog")
execute_process(COMMAND gzip -9nc "${deb_source}/changelog" OUTPUT_FILE "${deb_stage}/changelog.gz"
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${deb_source}/copyright" "${deb_stage}/changelog.gz"
  DESTINATION /usr/share/doc/touchdesk COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${deb_source}/lintian-overrides" DESTINATION /usr/share/lintian/overrides
  RENAME touchdesk COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME touchdesk)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${BOARD_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
# Both components in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME touchdesk)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${BOARD_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BOARD_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "touch desktop and infrared remote for an 800x480 LCD board")
# CPack puts the summary on the Description line and this below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The user-facing software of a small ARM board with a framebuffer LCD, a touch
panel, a buzzer, five LEDs and an infrared transceiver: touchdesk, a touch
desktop with a photo album, a game launcher and an infrared remote
application that learns, sends and recognises codes, the two small test
programs slidetrial and gesturetrial, and boardcheck, which says whether the
board's devices are as the programs need them.
.
Everything lives in /opt/touchdesk, the programs' working directory, where
the learned codes are kept too; touchdesk.service starts the desktop at boot.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${runtime_lib_dirs})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${deb_source}/postinst" "${deb_source}/prerm" "${deb_source}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
