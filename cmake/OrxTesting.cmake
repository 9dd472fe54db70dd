# Test and benchmark helpers shared by every area.
#
# orx_add_gtest(<name> SOURCES ... [LIBRARIES ...] [SANITIZE thread address] [LABELS ...] [TIMEOUT s] [COST s])
#   A GoogleTest binary registered with CTest. In a sanitizer build only binaries that name that
#   sanitizer are built and registered, so `cmake --build <dir> --target orx_sanitized_tests` stays short.
#   COST is about how many seconds its longest cases take: a clean build directory has no timings from an
#   earlier run, and without it CTest would start the minute-long cases last, where they decide the run's end.
# orx_add_benchmark(<name> SOURCES ... [LIBRARIES ...] [COST s])
#   A Google Benchmark binary; CTest runs it briefly (label "bench") so CI proves it still runs.

find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# The headers nearly every test source parses, GoogleTest's above all, cost several seconds of each test
# compile. They are precompiled once per build folder, by a small program built with the tests' own options,
# and every test binary reuses that: GCC refuses a precompiled header made with other options and parses the
# headers as usual, so a mismatch costs time, never a wrong build.
function(orx_test_precompiled_headers)
  if(TARGET orx_test_pch)
    return()
  endif()
  add_executable(orx_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch_anchor.cpp)
  target_link_libraries(orx_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(orx_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <chrono> <filesystem> <fstream> <functional> <future> <map> <optional> <sstream> <string> <thread> <vector>)
endfunction()

define_property(GLOBAL PROPERTY ORX_SANITIZED_TESTS
  BRIEF_DOCS "test targets built in a sanitizer build" FULL_DOCS "see orx_add_gtest")

function(orx_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;LIBRARIES;SANITIZE;LABELS" ${ARGN})
  if(ORX_SANITIZE AND NOT ORX_SANITIZE IN_LIST ARG_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main Threads::Threads)
  orx_test_precompiled_headers()
  target_precompile_headers(${name} REUSE_FROM orx_test_pch)
  if(TARGET orx_test_fixtures)
    target_link_libraries(${name} PRIVATE orx_test_fixtures)
  endif()
  include(GoogleTest)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Case tables are structs that GoogleTest prints as raw bytes, pointers included: their names would change
  # from build to build. The index keeps every test's name stable.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # Labels are set after discovery, from a file CTest reads once the discovered tests exist: a label list
  # handed through PROPERTIES is split into separate arguments on its way there, and every label after
  # the first is lost.
  set(properties "")
  if(ARG_LABELS)
    string(APPEND properties " LABELS \"${ARG_LABELS}\"")
  endif()
  if(ARG_COST)
    string(APPEND properties " COST ${ARG_COST}")
  endif()
  if(properties)
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORX_SANITIZED_TESTS ${name})
endfunction()

function(orx_add_benchmark name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT benchmark_FOUND)
    message(WARNING "Google Benchmark not found: ${name} skipped")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark Threads::Threads)
  add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.01)
  set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 300)
  if(ARG_COST)
    set_tests_properties(bench.${name} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

function(orx_finish_sanitized_tests)
  get_property(targets GLOBAL PROPERTY ORX_SANITIZED_TESTS)
  add_custom_target(orx_sanitized_tests)
  if(targets)
    add_dependencies(orx_sanitized_tests ${targets})
  endif()
endfunction()
