# The program's layers: one library per folder of desktop/src, each seeing
# only itself and the layers below it.
#
# korvane_layer(<folder> [BELOW <folder>...] [DEPS ...] [NO_SANITIZE])
#   Builds <folder>'s .cpp files (not those of its subfolders) into the
#   library korvane_<folder> (a "/" becomes "_"), linked to the layers BELOW.
#   The include path it hands to the layers above holds <folder> alone: a
#   folder of links under the build tree, so that a file of the framework
#   that asks for "shell/commands.hpp" is not compiled.
# korvane_check_layers(<target> <table>)
#   Writes the layer table and adds <target>, which reads every include of
#   every layer's files against it (check_layers.cmake) whenever one of them
#   changed; each layer's library waits for it. It also refuses what the
#   compiler cannot: a header no file of its own layer includes, and a path
#   that climbs out of its folder ("../").

set(KORVANE_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)

function(korvane_layer folder)
  cmake_parse_arguments(A "NO_SANITIZE" "" "BELOW;DEPS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)

  set(root ${CMAKE_CURRENT_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)

  set(below_targets "")
  set(sees ${folder})
  foreach(b IN LISTS A_BELOW)
    string(REPLACE "/" "_" b_name "${b}")
    list(APPEND below_targets korvane_${b_name})
    get_property(b_sees GLOBAL PROPERTY KORVANE_LAYER_SEES_${b_name})
    list(APPEND sees ${b_sees})
  endforeach()
  list(REMOVE_DUPLICATES sees)

  if(A_NO_SANITIZE)
    set(no_sanitize NO_SANITIZE)
  else()
    set(no_sanitize "")
  endif()
  korvane_library(korvane_${name} ${no_sanitize}
    SOURCES ${sources}
    PUBLIC_INCLUDE ${root}
    DEPS ${A_DEPS}
    KORVANE_DEPS korvane_core ${below_targets})

  set_property(GLOBAL PROPERTY KORVANE_LAYER_SEES_${name} ${sees})
  set_property(GLOBAL APPEND PROPERTY KORVANE_LAYERS ${folder})
  set_property(GLOBAL APPEND PROPERTY KORVANE_LAYER_FILES ${files})
endfunction()

function(korvane_check_layers target table)
  get_property(layers GLOBAL PROPERTY KORVANE_LAYERS)
  get_property(files GLOBAL PROPERTY KORVANE_LAYER_FILES)
  set(text "")
  foreach(folder IN LISTS layers)
    string(REPLACE "/" "_" name "${folder}")
    get_property(sees GLOBAL PROPERTY KORVANE_LAYER_SEES_${name})
    list(JOIN sees " " sees)
    string(APPEND text "${folder}: ${sees}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${table} CONTENT "${text}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR}/src -DTABLE=${table}
            -P ${KORVANE_LAYER_CHECK_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${table} ${KORVANE_LAYER_CHECK_SCRIPT}
    COMMENT "Checking that each layer includes only itself and the layers below it")
  add_custom_target(${target} DEPENDS ${stamp})
  foreach(folder IN LISTS layers)
    string(REPLACE "/" "_" name "${folder}")
    foreach(t korvane_${name} korvane_${name}_san)
      if(TARGET ${t})
        add_dependencies(${t} ${target})
      endif()
    endforeach()
  endforeach()
endfunction()
