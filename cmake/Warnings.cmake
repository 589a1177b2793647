# Warnings are kept at zero; CI turns them into errors.
add_library(backend_warnings INTERFACE)
target_compile_options(backend_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${BACKEND_WERROR}>>:-Werror>)
# g++ 12 reports the operator new/delete pair of Asio's coroutine frame
# allocator (awaitable_frame_base) as mismatched wherever a long coroutine is
# inlined; the pair is Asio's own and matches. Turned off here, once, rather
# than in every file that awaits.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(backend_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
