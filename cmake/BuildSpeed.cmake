# Build-time settings; docs/development.md says why each is here.

# Debug information: "full" (-g, the default of the build type) or "lines"
# (-g1: line tables and function names, enough for backtraces and profiles).
# Line tables cut a third off the compile time of the coroutine-heavy units
# and most of the folder size; scripts/test and CI use them.
set(BACKEND_DEBUG_INFO "full" CACHE STRING "Debug information: full (-g) or lines (-g1)")
set_property(CACHE BACKEND_DEBUG_INFO PROPERTY STRINGS full lines)
if(BACKEND_DEBUG_INFO STREQUAL "lines")
  foreach(_lang C CXX)
    foreach(_config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${_lang}_FLAGS_${_config} "${CMAKE_${_lang}_FLAGS_${_config}}")
    endforeach()
  endforeach()
elseif(NOT BACKEND_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "BACKEND_DEBUG_INFO must be full or lines, not ${BACKEND_DEBUG_INFO}")
endif()

# A build made to run the tests rather than to ship (scripts/test and CI turn
# this on): libraries, programs, tests, benches and fuzz targets compile at -Og
# in place of the build type's -O2/-O3. About half of a unit's time is parsing
# and instantiating Asio and JSON templates, which no level changes; -Og drops
# the costly optimisation passes (0.71 of the -O2 CPU time on the heaviest
# units, where -O1 took 0.86 and -O0 0.74) and still runs the code at a sound
# speed. NDEBUG stays as the build type sets it, so the tests check the code
# paths that ship. Shipping builds leave it off and keep -O2.
option(BACKEND_TEST_BUILD "Build to run the tests, not to ship: -Og in place of -O2" OFF)
if(BACKEND_TEST_BUILD)
  foreach(_lang C CXX)
    foreach(_config RELWITHDEBINFO RELEASE MINSIZEREL)
      string(REGEX REPLACE "(^| )-O[0-3s]( |$)" "\\1-Og\\2" CMAKE_${_lang}_FLAGS_${_config} "${CMAKE_${_lang}_FLAGS_${_config}}")
    endforeach()
  endforeach()
endif()

# Unity batches for the unit-test binaries in a build made to run the tests:
# a batch of test files parses the GoogleTest, Asio and JSON headers once in
# place of once per file. Shipping builds, and any folder with the switch
# off, keep one unit per file, so an edit recompiles only that file. The
# build-time section of docs/development.md gives the figures and the rule
# for test files.
# A batch size of 0 puts all of a binary's files in one batch: a quick way to
# check that no two files of a binary clash, whatever batches they fall in.
# Sets <out> from the auto/on/off switch <var>: auto follows BACKEND_TEST_BUILD.
function(backend_unity_switch var out)
  string(TOLOWER "${${var}}" _value)
  if(_value STREQUAL "auto")
    set(_on ${BACKEND_TEST_BUILD})
  elseif(_value STREQUAL "on")
    set(_on ON)
  elseif(_value STREQUAL "off")
    set(_on OFF)
  else()
    message(FATAL_ERROR "${var} must be auto, on or off, not ${${var}}")
  endif()
  set(${out} ${_on} PARENT_SCOPE)
endfunction()

set(BACKEND_TEST_UNITY "auto" CACHE STRING "Unit-test files in unity batches: on, off, or auto (on with BACKEND_TEST_BUILD)")
set_property(CACHE BACKEND_TEST_UNITY PROPERTY STRINGS auto on off)
backend_unity_switch(BACKEND_TEST_UNITY BACKEND_TEST_UNITY_ON)
# Sixteen files a batch: every test binary's batches took 0.85 of the CPU
# time at 16 that they took at 8 (and 8 took 0.76 of 4); an edit of one test
# file then recompiles at most sixteen (-DBACKEND_TEST_UNITY=off for a loop
# on one file).
set(BACKEND_TEST_UNITY_BATCH 16 CACHE STRING "Test files per unity batch")

# Unity batches for the product libraries in a build made to run the tests:
# the same saving as for the test files (each batch parses Asio, Beast, JSON
# and the standard library once in place of once per file). Shipping and
# developer builds keep one unit per file. A file whose private names clash
# with another file of its library is kept out of the batches by name in
# BACKEND_UNITY_SKIP (cmake/UnitySkip.cmake) and compiles on its own; the
# build-time section of docs/development.md gives the rule and the figures.
set(BACKEND_LIBRARY_UNITY "auto" CACHE STRING "Library files in unity batches: on, off, or auto (on with BACKEND_TEST_BUILD)")
set_property(CACHE BACKEND_LIBRARY_UNITY PROPERTY STRINGS auto on off)
backend_unity_switch(BACKEND_LIBRARY_UNITY BACKEND_LIBRARY_UNITY_ON)
set(BACKEND_LIBRARY_UNITY_BATCH 8 CACHE STRING "Library files per unity batch (0: one batch per library)")
include(${CMAKE_CURRENT_LIST_DIR}/UnitySkip.cmake)

# Batches a library's files when BACKEND_LIBRARY_UNITY is on; files named in
# BACKEND_UNITY_SKIP stay units of their own. Called from the folder that
# made the target, since source properties belong to that folder.
function(backend_library_unity target)
  if(NOT BACKEND_LIBRARY_UNITY_ON)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${BACKEND_LIBRARY_UNITY_BATCH})
  # As for the test batches: g++ takes every file a batch includes for a
  # header and warns about each file's own anonymous-namespace types held by
  # members (coroutine frames, handlers). Files compiled alone keep it.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(_srcs ${target} SOURCES)
  foreach(_src IN LISTS _srcs)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}/src" "${_src}")
    if(_rel IN_LIST BACKEND_UNITY_SKIP)
      set_source_files_properties("${_src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Bench programs: "build" links them, "check" only compiles each of their
# units for errors (no code generation, no link; cmake/compile-check), "auto"
# checks in a build made to run the tests and builds otherwise. Nothing runs
# the benches in CI, so a test build pays for a check only; the `benches`
# target builds them in any folder. The build-time section of
# docs/development.md gives the figures.
set(BACKEND_BENCHES "auto" CACHE STRING "Bench programs: build, check (compile-check only) or auto (check with BACKEND_TEST_BUILD)")
set_property(CACHE BACKEND_BENCHES PROPERTY STRINGS auto build check)
string(TOLOWER "${BACKEND_BENCHES}" _benches)
if(_benches STREQUAL "auto")
  if(BACKEND_TEST_BUILD)
    set(BACKEND_BENCHES_BUILD OFF)
  else()
    set(BACKEND_BENCHES_BUILD ON)
  endif()
elseif(_benches STREQUAL "build")
  set(BACKEND_BENCHES_BUILD ON)
elseif(_benches STREQUAL "check")
  set(BACKEND_BENCHES_BUILD OFF)
else()
  message(FATAL_ERROR "BACKEND_BENCHES must be auto, build or check, not ${BACKEND_BENCHES}")
endif()

# g++'s garbage collector runs each time its heap has grown by a share of
# itself, from a floor of a few MiB; on the template-heavy units it ran
# often and took about a tenth of the compile. With a floor of
# BACKEND_GCC_HEAP_MB the collector waits until the heap is that large and
# then lets it double. 0 keeps g++'s own figures. The build-time section of
# docs/development.md gives the measurements and the memory it costs.
set(BACKEND_GCC_HEAP_MB 1024 CACHE STRING "g++ garbage collector heap floor in MiB (0: g++'s default)")
if(BACKEND_GCC_HEAP_MB GREATER 0)
  math(EXPR _gcc_heap_kb "${BACKEND_GCC_HEAP_MB} * 1024")
  set(_gcc_heap "--param=ggc-min-heapsize=${_gcc_heap_kb};--param=ggc-min-expand=100")
  add_compile_options("$<$<COMPILE_LANG_AND_ID:C,GNU>:${_gcc_heap}>" "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:${_gcc_heap}>")
endif()

# A faster linker when one is installed (scripts/setup installs mold):
# mold, then lld, else the default one.
option(BACKEND_FAST_LINKER "Link with mold or lld when present" ON)
if(BACKEND_FAST_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=mold" BACKEND_HAVE_MOLD)
  if(BACKEND_HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
  else()
    check_linker_flag(CXX "-fuse-ld=lld" BACKEND_HAVE_LLD)
    if(BACKEND_HAVE_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
  endif()
endif()

# ccache when present and no launcher was chosen, so a second build of the
# same sources is near-instant; CCACHE_DISABLE=1 in the environment turns it
# off for one build (scripts/build-report does). It runs in depend mode
# (CCACHE_DEPEND=1): the cache key comes from the headers listed in the
# compiler's own dependency file instead of a second preprocessor run. On an
# empty cache, as on a new CI machine, the default mode cost a unity batch
# 41.8 s in place of 35.2 s without ccache (the preprocessor run, and hashing
# its 9 MB of output); depend mode 35.8 s.
option(BACKEND_CCACHE "Compile through ccache when present" ON)
if(BACKEND_CCACHE)
  find_program(BACKEND_CCACHE_PROGRAM ccache)
  if(BACKEND_CCACHE_PROGRAM)
    foreach(_lang C CXX)
      if(NOT CMAKE_${_lang}_COMPILER_LAUNCHER)
        set(CMAKE_${_lang}_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_DEPEND=1;${BACKEND_CCACHE_PROGRAM}")
      endif()
    endforeach()
  endif()
endif()
