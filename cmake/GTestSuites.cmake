# One CTest entry per GoogleTest suite: `<prefix><Suite>` runs the binary with
# --gtest_filter=<Suite>.*. A process per test cost more than the tests
# themselves (start-up, and CTest's own bookkeeping, for 1,700 entries); a
# process per binary would make one long entry out of many short suites and
# hide which of them failed in the list. A failing entry's output names the
# failing test.
#
# Used two ways: included by tests/CMakeLists.txt for backend_gtest_suites(),
# and run as a script after each link (-P) to list the binary's suites.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: TEST_EXECUTABLE, TEST_PREFIX, TEST_WORKING_DIR, TEST_TIMEOUT,
  # DISCOVERY_TIMEOUT, CTEST_FILE and TEST_COSTS ("<entry>=<seconds>" pairs
  # joined by commas) come from -D.
  execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT ${DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE _output
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${_result}):\n${_output}")
  endif()
  # Only the names are read: a parameterised test's "# GetParam() = ..."
  # comment is free text, and an unbalanced "[" in it would make CMake's list
  # split below keep every later line as one element, dropping their suites.
  string(REGEX REPLACE "  +#[^\n]*" "" _output "${_output}")
  string(REPLACE "[" "" _output "${_output}")
  string(REPLACE "]" "" _output "${_output}")
  string(REPLACE ";" "\\;" _output "${_output}")
  string(REPLACE "\n" ";" _lines "${_output}")
  set(_suite "")
  set(_suites "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
      set(_suite "${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^  ([A-Za-z0-9_/]+)( +#.*)?$" AND _suite)
      # A suite counts once it has a test that runs without being asked for.
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT _suite MATCHES "(^|/)DISABLED_")
        list(APPEND _suites "${_suite}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  string(REPLACE "," ";" _costs "${TEST_COSTS}")
  set(_script "")
  foreach(_suite IN LISTS _suites)
    set(_cost "")
    foreach(_entry IN LISTS _costs)
      if(_entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL "${TEST_PREFIX}${_suite}")
        set(_cost " COST ${CMAKE_MATCH_2}")
      endif()
    endforeach()
    string(APPEND _script
      "add_test([==[${TEST_PREFIX}${_suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${TEST_PREFIX}${_suite}]==] PROPERTIES"
      " WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] TIMEOUT ${TEST_TIMEOUT}${_cost})\n")
  endforeach()
  file(WRITE "${CTEST_FILE}" "${_script}")
  return()
endif()

# backend_gtest_suites(<target> PREFIX <text> [TIMEOUT <s>] [DISCOVERY_TIMEOUT <s>]
#                      [COSTS <entry>=<seconds>...])
# COSTS gives the CTest COST of suites that take long, so that a run with no
# timing history of its own (a clean build) still starts them early.
function(backend_gtest_suites target)
  cmake_parse_arguments(_arg "" "PREFIX;TIMEOUT;DISCOVERY_TIMEOUT" "COSTS" ${ARGN})
  if(NOT _arg_TIMEOUT)
    set(_arg_TIMEOUT 300)
  endif()
  if(NOT _arg_DISCOVERY_TIMEOUT)
    set(_arg_DISCOVERY_TIMEOUT 60)
  endif()
  set(_tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  string(REPLACE ";" "," _costs "${_arg_COSTS}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${_tests_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "TEST_PREFIX=${_arg_PREFIX}"
            -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "TEST_TIMEOUT=${_arg_TIMEOUT}"
            -D "DISCOVERY_TIMEOUT=${_arg_DISCOVERY_TIMEOUT}"
            -D "CTEST_FILE=${_tests_file}"
            -D "TEST_COSTS=${_costs}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    VERBATIM)
  # The listing is read after each link, so a change of this reader links again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  file(WRITE "${_include_file}"
    "if(EXISTS \"${_tests_file}\")\n"
    "  include(\"${_tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include_file}")
endfunction()
