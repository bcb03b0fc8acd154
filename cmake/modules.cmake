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

# ts_library(NAME DIRS <module folders> DEPS <targets>)
function(ts_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  _ts_collect(srcs "*.cc" ${A_DIRS})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "_testutil\\.cc$")
  if(NOT srcs)
    # A layer whose folders hold only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# ts_test(NAME DIRS <module folders> DEPS <targets> [UTIL_DIRS <folders>] [LABELS <labels>])
# Test helpers (*_testutil.cc) of DIRS and of UTIL_DIRS are built into the binary.
function(ts_test name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;LABELS;UTIL_DIRS" ${ARGN})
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

# The time limit ctest gives a test that sets none of its own, for tests
# added with add_test directly: ctest reads it from this file.
function(ts_default_test_timeout)
  file(WRITE "${CMAKE_BINARY_DIR}/DartConfiguration.tcl" "TimeOut: ${TS_TEST_TIMEOUT}\n")
endfunction()
