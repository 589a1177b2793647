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
# g++ 12 at -O3 reports -Wrestrict on std::string's operator+ with a literal
# and a temporary, inside libstdc++'s own copy (a false positive that later
# releases no longer give); dozens of ordinary concatenations would otherwise
# need rewriting for one compiler version.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(backend_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
