# Every test ends within this many seconds or fails by name (ctest's own
# default is 10,000,000 s, so a hang would run until CI's limit).
set(TS_TEST_TIMEOUT 300)

# Each library gathers the sources of a list of module folders; the tests of
# those folders (*_test.cc) make one test binary. New files in a listed folder
# are picked up when the build is configured again (CONFIGURE_DEPENDS).

function(_ts_collect out pattern)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/${pattern}")
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The layout as declared: libraries in the order of their ts_library calls,
# lowest first, and test binaries; ts_write_layout writes it for the layout
# check (cmake/check_layout.cmake).
function(_ts_record kind name)
  set_property(GLOBAL APPEND PROPERTY TS_LAYOUT_${kind} ${name})
  set(i 2)
  while(i LESS ARGC)
    math(EXPR j "${i} + 1")
    set_property(GLOBAL PROPERTY TS_LAYOUT_${name}_${ARGV${i}} "${ARGV${j}}")
    math(EXPR i "${i} + 2")
  endwhile()
endfunction()

# ts_library(NAME [SHARED] DIRS <module folders> DEPS <targets>)
# SHARED makes a shared object (a library a host process loads) in place of
# an archive.
function(ts_library name)
  cmake_parse_arguments(A "SHARED" "" "DIRS;DEPS" ${ARGN})
  _ts_record(LIBS ${name} DIRS "${A_DIRS}" DEPS "${A_DEPS}")
  _ts_collect(srcs "*.cc" ${A_DIRS})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "_testutil\\.cc$")
  # Programs that tests start (ts_test_program) keep their main out.
  list(FILTER srcs EXCLUDE REGEX "_main\\.cc$")
  if(NOT srcs)
    # A layer whose folders hold only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
    return()
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# ts_test(NAME DIRS <module folders> DEPS <targets> [UTIL_DIRS <folders>] [LABELS <labels>])
# Test helpers (*_testutil.cc) of DIRS and of UTIL_DIRS are built into the binary.
function(ts_test name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;LABELS;UTIL_DIRS" ${ARGN})
  _ts_record(TESTS ${name} DIRS "${A_DIRS}" UTIL_DIRS "${A_UTIL_DIRS}" DEPS "${A_DEPS}")
  _ts_collect(srcs "*_test.cc" ${A_DIRS})
  _ts_collect(utils "*_testutil.cc" ${A_DIRS} ${A_UTIL_DIRS})
  list(APPEND srcs ${utils})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${TS_TEST_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# ts_test_program(NAME SOURCES <files under src> DEPS <targets> FOR <test binaries>)
# A program that test binaries start as a child process: built with each
# test, whose code finds it at the path TS_PROGRAM_<NAME> (NAME in capitals).
function(ts_test_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;FOR" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/src/")
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  ts_program_for(${name} ${A_FOR})
endfunction()

# Gives each test target after the program's name the program, built first,
# at TS_PROGRAM_<NAME>; for tests defined after the program.
function(ts_program_for name)
  string(TOUPPER "${name}" upper)
  foreach(test ${ARGN})
    add_dependencies(${test} ${name})
    target_compile_definitions(${test} PRIVATE "TS_PROGRAM_${upper}=\"$<TARGET_FILE:${name}>\"")
  endforeach()
endfunction()

# The time limit ctest gives a test that sets none of its own, for tests
# added with add_test directly: ctest reads it from this file.
function(ts_default_test_timeout)
  file(WRITE "${CMAKE_BINARY_DIR}/DartConfiguration.tcl" "TimeOut: ${TS_TEST_TIMEOUT}\n")
endfunction()

# Writes the layout that ts_library and ts_test recorded as a CMake script of
# set() lines: LAYOUT_LIBS in order, LAYOUT_TESTS, and for each of them
# LAYOUT_<name>_DIRS and _DEPS (tests also _UTIL_DIRS).
function(ts_write_layout file)
  get_property(libs GLOBAL PROPERTY TS_LAYOUT_LIBS)
  get_property(tests GLOBAL PROPERTY TS_LAYOUT_TESTS)
  set(out "# Written by ts_write_layout (cmake/modules.cmake).\n")
  string(APPEND out "set(LAYOUT_LIBS \"${libs}\")\nset(LAYOUT_TESTS \"${tests}\")\n")
  foreach(name ${libs} ${tests})
    foreach(key DIRS UTIL_DIRS DEPS)
      get_property(v GLOBAL PROPERTY TS_LAYOUT_${name}_${key})
      string(APPEND out "set(LAYOUT_${name}_${key} \"${v}\")\n")
    endforeach()
  endforeach()
  file(WRITE "${file}" "${out}")
endfunction()
