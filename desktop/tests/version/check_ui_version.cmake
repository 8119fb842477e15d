# Runs the build's front-end version check on one package file:
#   cmake -DKORVANE_CMAKE_DIR=<cmake/> -DPROJECT_VERSION=<x.y.z> -DPACKAGE=<file> -P check_ui_version.cmake
include(${KORVANE_CMAKE_DIR}/KorvaneVersion.cmake)
korvane_check_ui_version(${PACKAGE})
message(STATUS "versions agree")
