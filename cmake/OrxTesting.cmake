# Test and benchmark helpers shared by every area.
#
# orx_add_gtest(<name> SOURCES ... [LIBRARIES ...] [SANITIZE thread address] [LABELS ...] [TIMEOUT s])
#   A GoogleTest binary registered with CTest. In a sanitizer build only binaries that name that
#   sanitizer are built and registered, so `cmake --build <dir> --target orx_sanitized_tests` stays short.
# orx_add_benchmark(<name> SOURCES ... [LIBRARIES ...])
#   A Google Benchmark binary; CTest runs it briefly (label "bench") so CI proves it still runs.

find_package(GTest REQUIRED)
find_package(benchmark QUIET)

define_property(GLOBAL PROPERTY ORX_SANITIZED_TESTS
  BRIEF_DOCS "test targets built in a sanitizer build" FULL_DOCS "see orx_add_gtest")

function(orx_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES;SANITIZE;LABELS" ${ARGN})
  if(ORX_SANITIZE AND NOT ORX_SANITIZE IN_LIST ARG_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main Threads::Threads)
  if(TARGET orx_test_fixtures)
    target_link_libraries(${name} PRIVATE orx_test_fixtures)
  endif()
  include(GoogleTest)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # Labels are set after discovery, from a file CTest reads once the discovered tests exist: a label list
  # handed through PROPERTIES is split into separate arguments on its way there, and every label after
  # the first is lost.
  if(ARG_LABELS)
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORX_SANITIZED_TESTS ${name})
endfunction()

function(orx_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT benchmark_FOUND)
    message(WARNING "Google Benchmark not found: ${name} skipped")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark Threads::Threads)
  add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.01)
  set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 300)
endfunction()

function(orx_finish_sanitized_tests)
  get_property(targets GLOBAL PROPERTY ORX_SANITIZED_TESTS)
  add_custom_target(orx_sanitized_tests)
  if(targets)
    add_dependencies(orx_sanitized_tests ${targets})
  endif()
endfunction()
