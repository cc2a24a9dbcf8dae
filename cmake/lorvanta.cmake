# Project-wide compile settings and the helpers every module uses:
#   lv_module(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   lv_testing(NAME [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [FOR_FUZZ])
#   lv_test(NAME SOURCES ... DEPS ... [TIMEOUT s] [SHARDS n] [LABELS ...])
#   lv_fuzz(NAME SOURCES ... DEPS ...)
add_library(lv_options INTERFACE)
target_include_directories(lv_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
# Boost 1.74's Asio misses <utility> under C++20.
target_compile_options(lv_options INTERFACE -include utility -Wall -Wextra -Wno-unused-parameter)
# A Status or Result left unread is a fault; deliberate drops say IgnoreError().
target_compile_options(lv_options INTERFACE -Werror=unused-result)
target_compile_definitions(lv_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(lv_options INTERFACE -Wthread-safety -Werror=thread-safety)
  target_compile_definitions(lv_options INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()
target_link_libraries(lv_options INTERFACE Threads::Threads)
# Debug sections (line tables and names, most of a program's size) are
# written compressed: the test build's hundred programs fit a small disk.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zstd" LV_LINK_COMPRESSES_DEBUG)
if(LV_LINK_COMPRESSES_DEBUG)
  target_link_options(lv_options INTERFACE -Wl,--compress-debug-sections=zstd)
endif()
if(LV_TSAN)
  target_compile_options(lv_options INTERFACE -fsanitize=thread)
  target_link_options(lv_options INTERFACE -fsanitize=thread)
endif()
if(LV_FUZZ)
  # The whole fuzz build is instrumented so that coverage reaches the code
  # under test, not only the fuzz entry points.
  target_compile_options(lv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(lv_options INTERFACE -fsanitize=address,undefined)
endif()

# The programs name their own functions in stack texts (dladdr reads the
# dynamic symbol table), so they export the symbols of the modules'
# namespaces, one per folder of src/. The C++ library's and Boost's templates
# stay unexported: three in four of the program's symbols, whose table every
# library's symbol lookups searched, and paged in, at each start.
file(GLOB lv_module_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/src/*)
set(lv_symbol_list "{\n  main;\n")
foreach(dir ${lv_module_dirs})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${dir})
    string(LENGTH "${dir}" length)
    string(APPEND lv_symbol_list "  _ZN${length}${dir}*;\n  _ZNK${length}${dir}*;\n")
  endif()
endforeach()
string(APPEND lv_symbol_list "};\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/program_symbols.list CONTENT "${lv_symbol_list}")
set(LV_EXPORT_OWN_SYMBOLS -Wl,--dynamic-list=${CMAKE_BINARY_DIR}/program_symbols.list)

# Test and fuzz programs link with mold where it is installed: a hundred
# statically linked test programs are most of a build's link time with the
# default linker. The service itself links as before.
find_program(LV_MOLD mold)
function(lv_fast_link name)
  if(LV_MOLD)
    target_link_options(${name} PRIVATE -fuse-ld=mold)
  endif()
endfunction()

# The options of code that is compiled only to be run as a test or checked
# to build, not for speed. g++ also collects its garbage later (from 512 MB
# of its own heap on): a test unit's compile takes about a sixth less time
# for some 150 MB more memory.
set(LV_UNOPTIMISED -O0)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND LV_UNOPTIMISED --param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
endif()

function(lv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_link_libraries(${name} PUBLIC lv_options ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# lv_testing(NAME [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [FOR_FUZZ]):
# the test helpers of one module, kept in the module's testing/ folder and
# named lv_<module>_testing. Built only with the tests (FOR_FUZZ: with the
# fuzz targets too); helpers without sources make an interface target.
function(lv_testing name)
  cmake_parse_arguments(M "FOR_FUZZ" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT LV_TESTS AND NOT (M_FOR_FUZZ AND LV_FUZZ))
    return()
  endif()
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_link_libraries(${name} PUBLIC lv_options ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE lv_options ${M_PUBLIC_DEPS})
  endif()
endfunction()

# Tests run from the build folder; LV_SOURCE_DIR and LV_BINARY_DIR tell them
# where fixtures and the built program are.
function(lv_test name)
  if(NOT LV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE lv_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    LV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # A test program's own code is compiled without optimisation: it is half
  # of the test build's compile time, and the modules it drives keep theirs.
  # The ThreadSanitizer build keeps its level: its programs run several times
  # slower, their own code included.
  if(NOT LV_TSAN)
    target_compile_options(${name} PRIVATE ${LV_UNOPTIMISED})
  endif()
  lv_fast_link(${name})
  # SHARDS n: the program's cases are split into n tests that run side by
  # side (a program of a few long cases would otherwise end the run alone).
  set(tests ${name})
  if(T_SHARDS)
    set(tests)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_shard${i} COMMAND ${name})
      set_tests_properties(${name}_shard${i} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}_shard${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(T_TIMEOUT)
    # The tests given longer start first, so that none of them starts last.
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT})
  endif()
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

function(lv_fuzz name)
  if(NOT LV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE lv_options ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  lv_fast_link(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
