# Helpers that declare the project's libraries and tests.
#
# Every library that does not load WebKit is built twice: once plainly and,
# when KORVANE_SANITIZED_TESTS is on, once more as <name>_san with
# AddressSanitizer and UndefinedBehaviorSanitizer. Every unit test links the
# plain variant and, when available, a sanitized copy of itself links the
# sanitized ones, so a single ctest run covers both.

# A switch over an enum without a default names every value, or the build
# stops (the Startkit's table of item kinds relies on it).
set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers -Werror=switch)
set(KORVANE_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
# The sanitized twins are for finding faults, not for speed or stepping
# through in a debugger: -O1 (what the sanitizers' own guides suggest) and line
# tables only (-g1, enough for file:line in their reports) instead of the
# build type's -O2 -g: each sanitized file then compiles in about 40% less
# time, and they are half of the files the build compiles.
set(KORVANE_SAN_COMPILE_FLAGS -O1 -g1)

function(_korvane_common target)
  target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS})
  target_compile_definitions(${target} PUBLIC BOOST_PROCESS_USE_STD_FS
                             BOOST_ASIO_NO_DEPRECATED)
endfunction()

# korvane_library(<name> SOURCES ... [PUBLIC_INCLUDE dir...] [DEPS ...]
#                 [SAN_DEPS ...] [NO_SANITIZE])
# DEPS are linked to both variants; a dep that is itself a korvane library
# is linked as <dep>_san in the sanitized variant.
function(korvane_library name)
  cmake_parse_arguments(A "NO_SANITIZE" "" "SOURCES;PUBLIC_INCLUDE;DEPS;KORVANE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  _korvane_common(${name})
  target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_KORVANE_DEPS})
  if(KORVANE_SANITIZED_TESTS AND KORVANE_BUILD_TESTS AND NOT A_NO_SANITIZE)
    add_library(${name}_san STATIC EXCLUDE_FROM_ALL ${A_SOURCES})
    _korvane_common(${name}_san)
    target_compile_options(${name}_san PUBLIC ${KORVANE_SAN_FLAGS} ${KORVANE_SAN_COMPILE_FLAGS})
    target_link_options(${name}_san PUBLIC ${KORVANE_SAN_FLAGS})
    target_include_directories(${name}_san PUBLIC ${A_PUBLIC_INCLUDE})
    set(san_deps "")
    foreach(d IN LISTS A_KORVANE_DEPS)
      list(APPEND san_deps ${d}_san)
    endforeach()
    target_link_libraries(${name}_san PUBLIC ${A_DEPS} ${san_deps})
  endif()
  # Properties that later calls (embedding) need to mirror on both variants.
  set_property(GLOBAL APPEND PROPERTY KORVANE_LIBRARIES ${name})
endfunction()

# korvane_test(<name> SOURCES ... KORVANE_DEPS ... [DEPS ...] [NO_SANITIZE]
#              [LABELS ...] [ENVIRONMENT ...])
# Registers each GoogleTest case with ctest; the sanitized copy's cases are
# prefixed "san.".
function(korvane_test name)
  cmake_parse_arguments(A "NO_SANITIZE" "" "SOURCES;DEPS;KORVANE_DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT KORVANE_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _korvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_KORVANE_DEPS} ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KORVANE_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set(props "")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(props)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
  if(KORVANE_SANITIZED_TESTS AND NOT A_NO_SANITIZE)
    add_executable(${name}_san ${A_SOURCES})
    _korvane_common(${name}_san)
    set(san_deps "")
    foreach(d IN LISTS A_KORVANE_DEPS)
      list(APPEND san_deps ${d}_san)
    endforeach()
    target_link_libraries(${name}_san PRIVATE ${san_deps} ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_san PRIVATE KORVANE_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    gtest_discover_tests(${name}_san TEST_PREFIX "san." DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "sanitized;${A_LABELS}"
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1;${A_ENVIRONMENT}")
  endif()
endfunction()
