# Where the kernel's DRM UAPI headers (<drm/drm.h>, <drm/drm_mode.h>) come
# from. The display talks to the kernel with plain ioctls on these, so no
# library is linked and the static archives stay free of dependencies. The
# cross toolchains carry them in their own tree. The build machine's kernel
# headers may come without the drm/ folder; libdrm-dev ships the same UAPI
# copy under its own include folder, so a drm/ link to it is made in the build
# tree and searched after every system folder (-idirafter): a toolchain with
# its own headers still takes its own, and libdrm itself is never linked.
set(BOARD_DRM_UAPI_FLAGS)
set(drm_uapi_dir "${CMAKE_BINARY_DIR}/drm-uapi")
find_path(BOARD_LIBDRM_UAPI drm_mode.h PATHS /usr/include/libdrm NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(BOARD_LIBDRM_UAPI)
  file(MAKE_DIRECTORY "${drm_uapi_dir}")
  file(CREATE_LINK "${BOARD_LIBDRM_UAPI}" "${drm_uapi_dir}/drm" SYMBOLIC)
  set(BOARD_DRM_UAPI_FLAGS -idirafter "${drm_uapi_dir}")
  add_compile_options(${BOARD_DRM_UAPI_FLAGS})
endif()
include(CheckIncludeFileCXX)
string(JOIN " " CMAKE_REQUIRED_FLAGS ${BOARD_DRM_UAPI_FLAGS})
check_include_file_cxx(drm/drm_mode.h board_has_drm_uapi)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT board_has_drm_uapi)
  message(FATAL_ERROR "no <drm/drm_mode.h>: install the kernel's UAPI headers or libdrm-dev (.ci/deps build)")
endif()
