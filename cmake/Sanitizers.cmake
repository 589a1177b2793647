# Sanitizer builds: -DBACKEND_SANITIZE=address,undefined (any list that
# -fsanitize= takes) instruments every target of the build, programs and
# tests alike. Use a build folder of its own; undefined behaviour aborts
# instead of printing and going on. g++ 12 reports false "may be used
# uninitialized" warnings on instrumented std::variant code, so that one
# warning is off in these builds only.
set(BACKEND_SANITIZE "" CACHE STRING "Sanitizers for -fsanitize=, such as address,undefined (empty: none)")
if(BACKEND_SANITIZE)
  add_compile_options(-fsanitize=${BACKEND_SANITIZE} -fno-omit-frame-pointer)
  # After the warning list, so that -Wall does not turn it on again.
  target_compile_options(backend_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=${BACKEND_SANITIZE})
  if(BACKEND_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
