# Checks cmake/GTestSuites.cmake's reading of a --gtest_list_tests listing:
# every suite with a test that runs by default gets one entry, whatever the
# "# GetParam() = ..." comments hold. Run with cmake -P; WORK_DIR is a scratch
# folder.
set(_lister "${WORK_DIR}/fake_tests")
set(_listing "${WORK_DIR}/listing.txt")
set(_out "${WORK_DIR}/suites.cmake")
file(MAKE_DIRECTORY "${WORK_DIR}")
# A parameter text with an unbalanced "[" before later suites, one with ";",
# a typed suite, and suites that must not count.
file(WRITE "${_listing}" [==[
Plain.
  One
  Two
Table/Json.
  Agrees/0  # GetParam() = "{\"a\":[[[1"
  Agrees/1  # GetParam() = "x;y]"
Typed/0.  # TypeParam = int
  Works
After.
  StillListed
OnlyDisabled.
  DISABLED_Skipped
DISABLED_Suite.
  Skipped
Last/Table.
  Decodes/Zero  # GetParam() = 16-byte object <00-01 [ 02>
]==])
file(WRITE "${_lister}" "#!/bin/sh\ncat '${_listing}'\n")
file(CHMOD "${_lister}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(
  COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=${_lister}" -D "TEST_PREFIX=fake." -D "TEST_WORKING_DIR=${WORK_DIR}"
          -D "TEST_TIMEOUT=30" -D "DISCOVERY_TIMEOUT=30" -D "CTEST_FILE=${_out}" -D "TEST_COSTS=fake.After=7"
          -P "${SCRIPT}"
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "the listing script failed: ${_result}")
endif()
file(READ "${_out}" _script)
string(REGEX MATCHALL "add_test\\(\\[==\\[[^]]+\\]==\\]" _added "${_script}")
string(REPLACE "add_test([==[" "" _added "${_added}")
string(REPLACE "]==]" "" _added "${_added}")
set(_expected "fake.Plain;fake.Table/Json;fake.Typed/0;fake.After;fake.Last/Table")
if(NOT _added STREQUAL _expected)
  message(FATAL_ERROR "entries: '${_added}'\nexpected: '${_expected}'")
endif()
if(NOT _script MATCHES "--gtest_filter=Table/Json\\.\\*")
  message(FATAL_ERROR "the parameterised suite's filter is missing:\n${_script}")
endif()
if(NOT _script MATCHES "fake\\.After\\]==\\] PROPERTIES [^\n]* COST 7")
  message(FATAL_ERROR "the listed cost did not reach its suite:\n${_script}")
endif()
message(STATUS "suites read: ${_added}")
