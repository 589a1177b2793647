# Sanitizer builds: `SANITIZE=address,undefined scripts/test` (or -DBACKEND_SANITIZE=...)
# builds every library, program and test with the sanitizers named. Any report fails the run.
set(BACKEND_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
# Extra environment of the black-box tests, ";"-prefixed so that it can be appended,
# and changes to the caller's environment (CTest's ENVIRONMENT_MODIFICATION form):
# BACKEND_E2E_ENV and BACKEND_E2E_NODE_ENV_MODIFICATION for the entries whose Node
# loads crewlink.node, BACKEND_E2E_ENV_MODIFICATION for every entry.
set(BACKEND_E2E_ENV "")
set(BACKEND_E2E_ENV_MODIFICATION "")
set(BACKEND_E2E_NODE_ENV_MODIFICATION "")
if(BACKEND_SANITIZE)
  add_compile_options(-fsanitize=${BACKEND_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${BACKEND_SANITIZE})
  # g++ 12 reports false "may be used uninitialized" warnings on instrumented
  # std::variant code; after the warning list, so that -Wall does not turn it on again.
  # g++ only: clang knows no such option and warns about it in every unit.
  target_compile_options(backend_warnings INTERFACE
                         $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized>)
  if(BACKEND_SANITIZE MATCHES "thread")
    # g++ warns that ThreadSanitizer does not model the fences in Boost.Asio's
    # handler blocks; with warnings as errors no thread build would compile.
    target_compile_options(backend_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
  # Node is not built with a sanitizer, so it can load crewlink.node only with
  # the runtime preloaded.
  set(_runtime "")
  if(BACKEND_SANITIZE MATCHES "address")
    set(_runtime asan)
  elseif(BACKEND_SANITIZE MATCHES "thread")
    set(_runtime tsan)
  endif()
  if(_runtime)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${_runtime}.so
                    OUTPUT_VARIABLE _runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(BACKEND_E2E_ENV ";LD_PRELOAD=${_runtime_path}")
    # Node's own allocations at its exit (and those of the Node programs it
    # starts, which inherit the preload) are not ours to report: LeakSanitizer
    # is off there only. The daemons and tools the other entries start keep
    # it, and a leak fails the exit code a suite checks. Appended, so that the
    # caller's own options (a log_path, say) still hold.
    set(BACKEND_E2E_NODE_ENV_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
    if(_runtime STREQUAL "tsan")
      set(BACKEND_E2E_ENV_MODIFICATION
          "TSAN_OPTIONS=string_append: suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/e2e.tsan-suppressions")
    endif()
  endif()
endif()

# Coverage-guided fuzzing (scripts/fuzz): clang with libFuzzer. Every library
# gets the coverage instrumentation; tests/fuzz links the engine into each target.
set(BACKEND_FUZZ_ENGINE "" CACHE STRING "libfuzzer: build tests/fuzz targets for clang's libFuzzer")
if(BACKEND_FUZZ_ENGINE STREQUAL "libfuzzer")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  # libstdc++ 12 offers <expected> only when __cpp_concepts is 202002; clang 16
  # has what it needs (conditionally trivial special members) but reports 201907.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
