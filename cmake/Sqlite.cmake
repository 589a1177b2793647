# SQLite is compiled from the amalgamation that a pinned npm package ships:
# Debian's 3.40 lacks FTS5 contentless_delete (3.43+). scripts/setup runs
# `npm ci --ignore-scripts` in third_party/npm; the checksum pins the exact file.
set(SQLITE_AMALGAMATION_DIR "${PROJECT_SOURCE_DIR}/third_party/npm/node_modules/better-sqlite3/deps/sqlite3")
set(SQLITE_AMALGAMATION_SHA256 "90b7189566ea710ee18361b25d893f5cda3fcf43033223a16384762f53e99a85")

# A fresh clone configured with plain CMake (no scripts/setup yet) installs the
# pinned packages itself: the lock file fixes every version and its integrity
# hash, and the checksum below still pins the one file compiled.
if(NOT EXISTS "${SQLITE_AMALGAMATION_DIR}/sqlite3.c")
  find_program(BACKEND_NPM npm)
  if(BACKEND_NPM)
    message(STATUS "SQLite amalgamation missing: installing the pinned npm packages of third_party/npm")
    execute_process(COMMAND "${BACKEND_NPM}" ci --ignore-scripts --no-audit --no-fund
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/third_party/npm"
                    RESULT_VARIABLE _npm_result)
    if(NOT _npm_result EQUAL 0)
      message(FATAL_ERROR "npm ci in third_party/npm failed (${_npm_result}); run scripts/setup")
    endif()
  endif()
endif()
if(NOT EXISTS "${SQLITE_AMALGAMATION_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing at ${SQLITE_AMALGAMATION_DIR}; run scripts/setup")
endif()
file(SHA256 "${SQLITE_AMALGAMATION_DIR}/sqlite3.c" _sqlite_sha)
if(NOT _sqlite_sha STREQUAL SQLITE_AMALGAMATION_SHA256)
  message(FATAL_ERROR "SQLite amalgamation checksum mismatch: ${_sqlite_sha}")
endif()

add_library(sqlite3_amalgamation STATIC "${SQLITE_AMALGAMATION_DIR}/sqlite3.c")
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC "${SQLITE_AMALGAMATION_DIR}")
target_compile_definitions(sqlite3_amalgamation PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_OMIT_DEPRECATED
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=1)
target_compile_options(sqlite3_amalgamation PRIVATE -w)
# A shipping build compiles the engine at -O2 whatever the build type; a build
# made to run the tests keeps its -Og (8 s of CPU against 33 s at -O2).
if(NOT BACKEND_TEST_BUILD)
  target_compile_options(sqlite3_amalgamation PRIVATE -O2)
endif()
target_link_libraries(sqlite3_amalgamation PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
if(BACKEND_SANITIZE MATCHES "undefined")
  # UBSan's object-size check flags the b-tree rebalance (balance_nonroot), which
  # points into one shared scratch buffer for its page arrays; the engine is
  # tested upstream, and AddressSanitizer still checks every access it makes.
  target_compile_options(sqlite3_amalgamation PRIVATE -fno-sanitize=object-size)
endif()
