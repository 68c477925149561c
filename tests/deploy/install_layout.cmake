# Installs the build with DESTDIR into a temporary folder and checks the
# board's working-directory layout: the programs as built, the pictures, and a
# start script that runs touchdesk from that folder wherever it is called from.
#   cmake -DBUILD_DIR=.. -DINSTALL_DIR=.. -DRUN_DIR=.. -DPROGRAMS=name=file;.. -P install_layout.cmake

string(RANDOM LENGTH 8 tag)
set(stage "${BUILD_DIR}/install-test-${tag}")
set(dir "${stage}/opt/${INSTALL_DIR}")
set(problems "")

execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${stage}" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /opt
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  list(APPEND problems "cmake --install failed (${rc})")
endif()

# The installed programs are the built binaries under their board names (in
# a cross build the run directory's game is a wrapper: it must not land here).
foreach(entry ${PROGRAMS})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 built)
  if(NOT EXISTS "${dir}/${name}")
    list(APPEND problems "missing ${name}")
    continue()
  endif()
  file(SHA256 "${dir}/${name}" got)
  file(SHA256 "${built}" want)
  if(NOT got STREQUAL want)
    list(APPEND problems "${name} is not the built ${built}")
  endif()
endforeach()

foreach(folder icon images)
  file(GLOB built RELATIVE "${RUN_DIR}/${folder}" "${RUN_DIR}/${folder}/*.bmp")
  foreach(picture ${built})
    if(NOT EXISTS "${dir}/${folder}/${picture}")
      list(APPEND problems "missing ${folder}/${picture}")
    endif()
  endforeach()
endforeach()

# The start script, with a stand-in touchdesk that reports where it runs.
if(EXISTS "${dir}/touchdesk.sh")
  file(WRITE "${dir}/touchdesk" "#!/bin/sh\npwd -P\n")
  file(CHMOD "${dir}/touchdesk" PERMISSIONS OWNER_READ OWNER_EXECUTE)
  execute_process(COMMAND "${dir}/touchdesk.sh" WORKING_DIRECTORY "${BUILD_DIR}"
    OUTPUT_VARIABLE ran_in OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  file(REAL_PATH "${dir}" want)
  if(NOT rc EQUAL 0 OR NOT ran_in STREQUAL want)
    list(APPEND problems "touchdesk.sh ran touchdesk in '${ran_in}' (status ${rc}), not ${want}")
  endif()
else()
  list(APPEND problems "missing touchdesk.sh")
endif()

# The init script for boards without systemd lies beside it.
if(NOT EXISTS "${dir}/touchdesk.init")
  list(APPEND problems "missing touchdesk.init")
endif()

file(REMOVE_RECURSE "${stage}")
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "install layout:\n  ${text}")
endif()
