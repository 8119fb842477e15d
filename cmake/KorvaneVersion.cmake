# The program's version is written once, in the top-level project(VERSION ...).
#
# korvane_version_header(<target> <template>)
#   Generates version.hpp from <template> with the project's version and puts
#   its folder on <target>'s (and its sanitized twin's) include path; an
#   interface library hands it on to whatever links it.
# korvane_check_ui_version(<package.json> [<package-lock.json>])
#   Fails the build when the front end's package files carry another version.
#   CMake runs again whenever they change, so an edit is caught by the next
#   build.

function(korvane_version_header target template)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  configure_file("${template}" "${dir}/version.hpp" @ONLY)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${dir}")
    return()
  endif()
  target_include_directories(${target} PUBLIC "${dir}")
  if(TARGET ${target}_san)
    target_include_directories(${target}_san PUBLIC "${dir}")
  endif()
endfunction()

function(_korvane_json_version file out)
  set(${out} "" PARENT_SCOPE)
  file(READ "${file}" text)
  string(JSON version ERROR_VARIABLE error GET "${text}" version)
  if(error)
    message(FATAL_ERROR "${file} has no readable \"version\": ${error}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

function(korvane_check_ui_version package_json)
  set(files "${package_json}" ${ARGN})
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  endif()
  foreach(file IN LISTS files)
    _korvane_json_version("${file}" version)
    if(NOT version STREQUAL PROJECT_VERSION)
      message(FATAL_ERROR
        "Version mismatch: ${file} says \"${version}\", but the program's version is ${PROJECT_VERSION} "
        "(project(VERSION ...) in the top-level CMakeLists.txt, the one place it is kept). "
        "Set \"version\" in the front end's package files to ${PROJECT_VERSION}.")
    endif()
  endforeach()
endfunction()
