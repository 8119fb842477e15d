# The Startkit resource folder (the manifest and the platform scripts) lies
# next to the executable as resources/startkit, where the installer looks for
# its scripts. The build mirrors it into this directory's build folder (where
# the program and the tests are linked) and installs it beside the program.
set(KORVANE_STARTKIT_RESOURCES ${PROJECT_SOURCE_DIR}/resources/startkit)
file(GLOB_RECURSE KORVANE_STARTKIT_RESOURCE_FILES CONFIGURE_DEPENDS ${KORVANE_STARTKIT_RESOURCES}/*)
set(KORVANE_STARTKIT_STAMP ${CMAKE_CURRENT_BINARY_DIR}/resources/startkit.stamp)
add_custom_command(
  OUTPUT ${KORVANE_STARTKIT_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_CURRENT_BINARY_DIR}/resources/startkit
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${KORVANE_STARTKIT_RESOURCES}
          ${CMAKE_CURRENT_BINARY_DIR}/resources/startkit
  COMMAND ${CMAKE_COMMAND} -E touch ${KORVANE_STARTKIT_STAMP}
  DEPENDS ${KORVANE_STARTKIT_RESOURCE_FILES}
  COMMENT "Copying the Startkit resource folder next to the program")
add_custom_target(korvane_startkit_resources ALL DEPENDS ${KORVANE_STARTKIT_STAMP})
add_dependencies(korvane_startkit korvane_startkit_resources)

include(GNUInstallDirs)
install(DIRECTORY ${KORVANE_STARTKIT_RESOURCES} DESTINATION ${CMAKE_INSTALL_BINDIR}/resources
        USE_SOURCE_PERMISSIONS)
