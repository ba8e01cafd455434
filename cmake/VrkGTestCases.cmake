# Run by ctest, not by the configure step: lists a test program's cases as
# tests of their own (vrk_test), and leaves their skip to the program's exit
# code.
#
# GoogleTest's discovery (GoogleTestAddTests.cmake, VRK_GTEST_ADD_TESTS) marks
# a case skipped wherever "[  SKIPPED ]" appears in its output, and ctest
# takes that over the exit code: a case that failed while it printed another
# run's output (a test run again in a PID namespace of its own, a child
# program's words) read as skipped. Our main ends a run whose cases all
# skipped with 77 (tests/support/qt_gtest_main.cpp), and each case takes
# that code, and nothing it printed, as its skip.
include("${VRK_GTEST_ADD_TESTS}")

# vrk_list_gtest_cases(<tests file> <target> <gtest_discover_tests_impl arguments
# but CTEST_FILE>): writes the cases' tests to <tests file>, whole or not at
# all, for ctest to include.
function(vrk_list_gtest_cases tests_file target)
  # Names of this run's own: two ctest runs may list at once.
  string(RANDOM LENGTH 12 run)
  set(listed "${tests_file}.${run}.listed")
  gtest_discover_tests_impl(${ARGN} CTEST_FILE "${listed}")
  file(READ "${listed}" script)
  file(REMOVE "${listed}")
  string(REPLACE "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]" "SKIP_RETURN_CODE 77" script "${script}")
  if(script MATCHES "SKIP_REGULAR_EXPRESSION")
    # Another CMake writes the pattern otherwise: one failing test says so,
    # rather than cases that may read a failure as a skip.
    set(script "add_test(${target}_SKIPS_BY_WHAT_IT_PRINTS ${target}_SKIPS_BY_WHAT_IT_PRINTS)\n")
  endif()
  file(WRITE "${tests_file}.${run}" "${script}")
  file(RENAME "${tests_file}.${run}" "${tests_file}")
endfunction()
