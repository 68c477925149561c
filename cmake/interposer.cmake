# The interposer's sources and flags, kept here for each of its builds so
# that none can miss a file or a flag: the simulator's library and object
# library, the ARM preload (sim/CMakeLists.txt), the build machine's preload
# of a cross build (cmake/arm-run-dir.cmake) and the fuzz targets.

set(boardsim_interposer_dir "${CMAKE_CURRENT_LIST_DIR}/../sim/interposer")
cmake_path(NORMAL_PATH boardsim_interposer_dir)
set(BOARDSIM_INTERPOSER_SOURCES core.c root.c fb.c drm.c handoff.c timeline.c clock.c sleeps.c waits.c open.c ioctl.c process.c)
list(TRANSFORM BOARDSIM_INTERPOSER_SOURCES PREPEND "${boardsim_interposer_dir}/")
set(BOARDSIM_INTERPOSER_HEADERS "${boardsim_interposer_dir}/internal.h" "${boardsim_interposer_dir}/../interposer.h")
# Only the wrappers, marked in the sources, are exported (internal.h says why).
set(BOARDSIM_INTERPOSER_FLAGS -fvisibility=hidden)

# boardsim_interposer_sources(TARGET): the interposer built into TARGET with
# the build's compiler, its flags on its own files only (the fuzz targets mix
# them with C++).
function(boardsim_interposer_sources target)
  target_sources(${target} PRIVATE ${BOARDSIM_INTERPOSER_SOURCES})
  set_source_files_properties(${BOARDSIM_INTERPOSER_SOURCES} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "${BOARDSIM_INTERPOSER_FLAGS}")
endfunction()

# boardsim_interposer_library(OUTPUT COMPILER COMMENT): libboardsim.so at
# OUTPUT, built with another compiler than the build's (the ARM one beside a
# host build, the build machine's beside a cross build).
function(boardsim_interposer_library output compiler comment)
  set(werror)
  if(BOARD_WERROR)
    set(werror -Werror)
  endif()
  get_filename_component(output_dir "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${output_dir}"
    COMMAND ${compiler} -shared -fPIC -O2 -Wall -Wextra ${werror} ${BOARDSIM_INTERPOSER_FLAGS} ${BOARD_DRM_UAPI_FLAGS}
            -o "${output}" ${BOARDSIM_INTERPOSER_SOURCES} -ldl
    DEPENDS ${BOARDSIM_INTERPOSER_SOURCES} ${BOARDSIM_INTERPOSER_HEADERS}
    COMMENT "${comment}"
    VERBATIM)
endfunction()
