# Installs what runs on the board into one folder that is also the programs'
# working directory: the three programs, the device check boardcheck, the
# stand-in game, the pictures (icon/, images/), the start script and the
# init script. Learned code files appear there too.
#   cmake --install <build> [--prefix P]    -> P/touchdesk (default /opt/touchdesk)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt CACHE PATH "Install prefix" FORCE)
endif()
set(BOARD_INSTALL_DIR touchdesk CACHE STRING "Folder under the install prefix that the programs run in")

# The programs resolve every path against the working directory, so the game
# lies next to them under the name touchdesk starts it by (a cross build keeps
# the game under another name in its own run directory).
foreach(program ${board_programs})
  install(PROGRAMS "$<TARGET_FILE:${program}>" DESTINATION "${BOARD_INSTALL_DIR}" RENAME ${program})
  # Installed as files, not targets, so --strip (and the package) strips here.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BOARD_INSTALL_DIR}/${program}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
endforeach()

# The pictures as the build lays them out for the simulator; a missing folder
# is tolerated like a missing picture.
foreach(folder icon images)
  install(DIRECTORY "${BOARD_RUN_DIR}/${folder}" DESTINATION "${BOARD_INSTALL_DIR}" OPTIONAL)
endforeach()

# touchdesk.init: the start|stop|restart script for boards without systemd.
install(PROGRAMS "${CMAKE_CURRENT_LIST_DIR}/../deploy/touchdesk.sh" "${CMAKE_CURRENT_LIST_DIR}/../deploy/touchdesk.init"
  DESTINATION "${BOARD_INSTALL_DIR}")
