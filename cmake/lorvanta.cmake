# Project-wide compile settings and the helpers every module uses:
#   lv_module(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   lv_testing(NAME [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [FOR_FUZZ])
#   lv_test(NAME SOURCES ... DEPS ... [TIMEOUT s] [SHARDS n] [LABELS ...])
#   lv_fuzz(NAME SOURCES ... DEPS ...)
#   lv_unity_builds(): called once, after every module is added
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

# Unity builds: the sources of each library and test program are compiled
# a few at a time as one unit (LV_UNITY_BATCH of them; 1 turns it off), so
# that the headers they share are parsed, and their templates instantiated
# and generated, once per batch rather than once per file: a library's
# batched files compile in about half the time they take alone. The
# generated unit names its sources by their path under src/, found through
# the include path, so that it is the same text in every checkout and
# ccache's hits carry across worktrees.
# A source with options of its own, marked LV_OWN_UNIT (a unit heavy
# enough to compile alone) or named in LV_OWN_UNITS (its file-local names
# clash with a neighbour's) keeps a unit of its own.
set(LV_UNITY_BATCH 8 CACHE STRING "Sources compiled together as one unit (1: each alone)")
# The sources (under src/) whose file-local names clash with a neighbour's.
set(LV_OWN_UNITS
  api/redact.cc
  mapdecode/keys.cc
  mapdecode/path_test.cc
  models/plays_test.cc
  repos/db/plays_db.cc
  repos/db/plays_db_sync.cc
  repos/db/plays_db_test.cc
  routes/lan_event_handlers.cc
  routes/lan_media_handlers.cc
  routes/play_handlers.cc
  routes/trade_handlers.cc
  routes/event_socket_handlers_test.cc
  routes/lan_heartbeat_handlers_test.cc
  routes/settings_handlers_test.cc
  services/download_service.cc)
set_property(GLOBAL PROPERTY LV_UNITY_TARGETS "")
function(lv_unity name)
  set_property(GLOBAL APPEND PROPERTY LV_UNITY_TARGETS ${name})
endfunction()

function(lv_unity_builds)
  if(LV_UNITY_BATCH LESS 2)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY LV_UNITY_TARGETS)
  foreach(target ${targets})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    get_target_property(sources ${target} SOURCES)
    set(kept)
    set(batches)
    set(batch)
    set(count 0)
    foreach(source ${sources})
      set(path ${source})
      if(NOT IS_ABSOLUTE "${path}" AND NOT path MATCHES "\\$<")
        set(path ${dir}/${source})
      endif()
      set(alone TRUE)
      string(FIND "${path}" "${CMAKE_SOURCE_DIR}/src/" at)
      if(path MATCHES "\\.cc$" AND at EQUAL 0)
        set(alone FALSE)
        foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES LV_OWN_UNIT)
          get_source_file_property(value ${path} DIRECTORY ${dir} ${property})
          if(value)
            set(alone TRUE)
          endif()
        endforeach()
      endif()
      if(alone)
        list(APPEND kept ${source})
        continue()
      endif()
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR}/src ${path})
      if(relative IN_LIST LV_OWN_UNITS)
        list(APPEND kept ${source})
        continue()
      endif()
      list(APPEND batch ${relative})
      math(EXPR count "${count} + 1")
      if(count EQUAL LV_UNITY_BATCH)
        list(JOIN batch "|" joined)
        list(APPEND batches ${joined})
        set(batch)
        set(count 0)
      endif()
    endforeach()
    if(batch)
      list(JOIN batch "|" joined)
      list(APPEND batches ${joined})
    endif()
    set(units)
    set(index 0)
    foreach(joined ${batches})
      string(REPLACE "|" ";" members "${joined}")
      list(LENGTH members length)
      if(length EQUAL 1)
        list(APPEND kept ${CMAKE_SOURCE_DIR}/src/${members})
        continue()
      endif()
      set(text "// Generated by lv_unity_builds: ${length} sources of ${target}.\n")
      foreach(member ${members})
        string(APPEND text "#include \"${member}\"\n")
      endforeach()
      set(unit ${binary_dir}/lv_unity/${target}_${index}.cc)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text}")
      list(APPEND units ${unit})
      math(EXPR index "${index} + 1")
    endforeach()
    if(units)
      set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
    endif()
  endforeach()
endfunction()

function(lv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  lv_unity(${name})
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
    lv_unity(${name})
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
  lv_unity(${name})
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
