# Runs check_layout.cmake over small fixture trees, a good one and one for
# each fault it must name, and fails unless each passes or fails as it
# should with the file or folder named.
#
#   cmake -DCHECK=<check_layout.cmake> -DWORK=<scratch folder> -P check_layout_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${CHECK}" OR WORK STREQUAL "")
  message(FATAL_ERROR "usage: cmake -DCHECK=<check_layout.cmake> -DWORK=<scratch folder> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

set(failures 0)

# The good tree: library lo (folder lo) below library hi (folders hi and
# hi/sub); hi includes lo; each has a test binary; lo's test includes a
# test utility of hi that its own binary compiles in. The README's table
# lists both, hi's folders as one group.
function(write_good root)
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/src/lo/lo.h" "int Lo();\n")
  file(WRITE "${root}/src/lo/lo.cc" [=[#include "lo/lo.h"
#include <string>
#include "gtest/gtest.h"
int Lo() { return 1; }
]=])
  file(WRITE "${root}/src/lo/lo_test.cc" [=[#include "lo/lo.h"
#include "hi/hi_testutil.h"
]=])
  file(WRITE "${root}/src/hi/hi.h" [=[#include "lo/lo.h"
]=])
  file(WRITE "${root}/src/hi/hi_testutil.h" "\n")
  file(WRITE "${root}/src/hi/sub/sub.cc" [=[#include "hi/hi.h"
#include "lo/lo.h"
]=])
  file(WRITE "${root}/src/hi/sub/sub_test.cc" [=[#include "hi/hi_testutil.h"
]=])
  file(WRITE "${root}/layout.cmake" [=[
set(LAYOUT_LIBS "lo;hi")
set(LAYOUT_TESTS "lo_test;hi_test")
set(LAYOUT_lo_DIRS "lo")
set(LAYOUT_lo_DEPS "fmt::fmt")
set(LAYOUT_hi_DIRS "hi;hi/sub")
set(LAYOUT_hi_DEPS "lo;/usr/lib/libx.so")
set(LAYOUT_lo_test_DIRS "lo")
set(LAYOUT_lo_test_UTIL_DIRS "hi")
set(LAYOUT_lo_test_DEPS "lo")
set(LAYOUT_hi_test_DIRS "hi;hi/sub")
set(LAYOUT_hi_test_UTIL_DIRS "")
set(LAYOUT_hi_test_DEPS "hi")
]=])
  write_readme("${root}" "| `lo` | `lo` | the lower one; not `hi` |\n| `hi` | `hi{,/sub}` | the upper |\n")
endfunction()

# The README with rows as its library table, text around it.
function(write_readme root rows)
  file(WRITE "${root}/README.md" "# Tree\n\nText with | pipes |.\n\n| library | folders | what |\n|---|---|---|\n${rows}\nMore text.\n")
endfunction()

# Checks the tree at root; expect is empty for a pass, else a regular
# expression the failure's output must match.
function(expect_check name root expect)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSRC=${root}/src -DLAYOUT=${root}/layout.cmake
                          -DREADME=${root}/README.md -P "${CHECK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      message("FAIL ${name}: the check failed on a good tree:\n${out}")
      math(EXPR n "${failures} + 1")
      set(failures ${n} PARENT_SCOPE)
    endif()
  elseif(rc EQUAL 0)
    message("FAIL ${name}: the check passed; want a failure matching '${expect}'")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  elseif(NOT out MATCHES "${expect}")
    message("FAIL ${name}: want a failure matching '${expect}', got:\n${out}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

set(root "${WORK}/fixture")

write_good("${root}")
expect_check(good "${root}" "")

# A new folder that no library lists.
write_good("${root}")
file(WRITE "${root}/src/hi/extra/extra.h" "\n")
expect_check(unlisted_folder "${root}" "src/hi/extra/extra.h: its folder src/hi/extra is in no library")

# A folder two libraries list.
write_good("${root}")
file(APPEND "${root}/layout.cmake" "set(LAYOUT_hi_DIRS \"hi;hi/sub;lo\")\n")
expect_check(folder_listed_twice "${root}" "folder src/lo is listed by two libraries: lo and hi")

# A lower library's file includes a higher library's header.
write_good("${root}")
file(APPEND "${root}/src/lo/lo.cc" "#include \"hi/hi.h\"\n")
expect_check(upward_include "${root}" "src/lo/lo.cc \\(library lo\\) includes hi/hi.h of library hi")

# So does a test, and the header is no test utility.
write_good("${root}")
file(APPEND "${root}/src/lo/lo_test.cc" "#include \"hi/hi.h\"\n")
expect_check(upward_include_in_test "${root}" "src/lo/lo_test.cc \\(library lo\\) includes hi/hi.h")

# A test utility that the including test's binary does not compile.
write_good("${root}")
file(APPEND "${root}/layout.cmake" "set(LAYOUT_lo_test_UTIL_DIRS \"\")\n")
expect_check(foreign_test_utility "${root}" "src/lo/lo_test.cc \\(library lo\\) includes hi/hi_testutil.h")

# A folder's tests in a binary that does not link its library, and tests
# that no binary builds.
write_good("${root}")
file(APPEND "${root}/layout.cmake" "set(LAYOUT_lo_test_DIRS \"lo;hi/sub\")\nset(LAYOUT_hi_test_DIRS \"hi\")\n")
expect_check(tests_in_wrong_binary "${root}"
             "the tests of src/hi/sub build in lo_test, which does not link their library hi")
write_good("${root}")
file(APPEND "${root}/layout.cmake" "set(LAYOUT_hi_test_DIRS \"hi\")\n")
expect_check(tests_not_built "${root}" "src/hi/sub/sub_test.cc: no test binary builds the tests of src/hi/sub")

# A library that links one above it.
write_good("${root}")
file(APPEND "${root}/layout.cmake" "set(LAYOUT_lo_DEPS \"hi\")\n")
expect_check(upward_link "${root}" "library lo links hi, which is not below it")

# The README's library table drifted from the build, one way per case: the
# rows, and what the failure must name.
set(readme_cases
  no_table "" "README.md has no library table"
  library_missing "| `lo` | `lo` | |\n" "the library table lacks library hi, which src/CMakeLists.txt makes"
  library_unknown "| `lo` | `lo` | |\n| `mid` | `mid` | |\n| `hi` | `hi`, `hi/sub` | |\n"
    "the library table lists library mid, which src/CMakeLists.txt does not make"
  library_twice "| `lo` | `lo` | |\n| `lo` | `lo` | |\n| `hi` | `hi{,/sub}` | |\n"
    "the library table lists library lo twice"
  folder_elsewhere "| `lo` | `lo`, `hi/sub` | |\n| `hi` | `hi` | |\n"
    "the library table lists src/hi/sub under lo, but src/CMakeLists.txt puts it in hi"
  folder_missing "| `lo` | `lo` | |\n| `hi` | `hi` | |\n" "the library table's row of hi lacks src/hi/sub"
  folder_unknown "| `lo` | `lo`, `lo/gone` | |\n| `hi` | `hi{,/sub}` | |\n"
    "the library table lists src/lo/gone under lo, but src/CMakeLists.txt puts it in no library"
  out_of_order "| `hi` | `hi{,/sub}` | |\n| `lo` | `lo` | |\n"
    "the library table's order differs from src/CMakeLists.txt's: lo hi"
  no_name "| lo | `lo` | |\n| `hi` | `hi{,/sub}` | |\n" "does not begin with a library's name")
while(readme_cases)
  list(POP_FRONT readme_cases name rows expect)
  write_good("${root}")
  if(name STREQUAL "no_table")
    file(WRITE "${root}/README.md" "# Tree\n\nNo table.\n")
  else()
    write_readme("${root}" "${rows}")
  endif()
  expect_check(readme_${name} "${root}" "${expect}")
endwhile()

file(REMOVE_RECURSE "${root}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layout check case(s) failed")
endif()
message("layout check: every fixture case as expected")
