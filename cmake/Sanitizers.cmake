# Sanitizer builds: `SANITIZE=address,undefined scripts/test` (or -DBACKEND_SANITIZE=...)
# builds every library, program and test with the sanitizers named. Any report fails the run.
set(BACKEND_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
# Extra environment of the black-box tests, ";"-prefixed so that it can be appended.
set(BACKEND_E2E_ENV "")
if(BACKEND_SANITIZE)
  add_compile_options(-fsanitize=${BACKEND_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${BACKEND_SANITIZE})
  # Node is not built with a sanitizer, so it can load crewlink.node only with
  # the runtime preloaded; Node's own allocations at exit are not ours to report.
  set(_runtime "")
  if(BACKEND_SANITIZE MATCHES "address")
    set(_runtime asan)
  elseif(BACKEND_SANITIZE MATCHES "thread")
    set(_runtime tsan)
  endif()
  if(_runtime)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${_runtime}.so
                    OUTPUT_VARIABLE _runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(BACKEND_E2E_ENV ";LD_PRELOAD=${_runtime_path};ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()
