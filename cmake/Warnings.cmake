# Warnings are kept at zero; CI turns them into errors.
add_library(backend_warnings INTERFACE)
target_compile_options(backend_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${BACKEND_WERROR}>>:-Werror>)
