# cmake -DROOT=<folder> -DTABLE=<file> -P check_layers.cmake
#
# Reads every #include of the layers' files against the layer table and fails,
# naming each wrong include, when a file includes a layer that is neither its
# own nor below it, or a path that climbs out of its folder ("../", "./").
#
# TABLE has one line per layer, "<folder>: <the folders it may include>", the
# folders relative to ROOT. A layer's files are the .cpp and .hpp files
# directly in its folder; an include is matched to the layer with the longest
# folder it starts with ("framework/gtk/..." is framework/gtk's, not
# framework's). Includes of no layer (the core library, system headers) are
# not this check's business.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT OR NOT DEFINED TABLE)
  message(FATAL_ERROR "usage: cmake -DROOT=<folder> -DTABLE=<file> -P check_layers.cmake")
endif()

file(STRINGS "${TABLE}" lines)
set(layers "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([^: ]+): *(.*)$")
    message(FATAL_ERROR "${TABLE}: not a layer line: ${line}")
  endif()
  set(folder "${CMAKE_MATCH_1}")
  separate_arguments(sees_${folder} UNIX_COMMAND "${CMAKE_MATCH_2}")
  list(APPEND layers "${folder}")
endforeach()

# The longest folders first, so that an include finds its deepest layer.
set(by_length "")
foreach(folder IN LISTS layers)
  string(LENGTH "${folder}" n)
  math(EXPR key "1000 - ${n}")
  list(APPEND by_length "${key} ${folder}")
endforeach()
list(SORT by_length COMPARE NATURAL)
list(TRANSFORM by_length REPLACE "^[0-9]+ " "")

set(faults "")
foreach(folder IN LISTS layers)
  file(GLOB files "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.hpp")
  list(SORT files)
  list(JOIN sees_${folder} ", " allowed)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown "${ROOT}" "${file}")
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" path "${line}")
      if(path MATCHES "^\\.\\.?/" OR path MATCHES "/\\.\\.?/")
        list(APPEND faults "${shown} includes ${path}: name the header from its layer's folder, never by climbing out of this one")
        continue()
      endif()
      foreach(layer IN LISTS by_length)
        string(FIND "${path}" "${layer}/" at)
        if(at EQUAL 0)
          if(NOT layer IN_LIST sees_${folder})
            list(APPEND faults "${shown} includes ${path}: of the program's layers, ${folder} may include only ${allowed}")
          endif()
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults n)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "${n} include(s) run against the program's layers:\n  ${text}\n(the layers: ${TABLE})")
endif()
