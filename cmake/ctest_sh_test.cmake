# Runs scripts/ctest.sh on the small suite in ctest_sh_fixture/ and fails
# unless the run ends with each skipped test and its cause, both when
# ctest runs once and in the turns that CTEST_BUDGET makes, though a test
# of the suite rewrites ctest's log in the build folder as it lists the
# suite, and unless it still fails for the test that failed.
# Run as: cmake -DSOURCE=... -DBUILD=... -P this
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${BUILD})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/cmake/ctest_sh_fixture -B ${BUILD}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fixture did not configure:\n${err}")
endif()

set(want "skipped tests (2), each with its cause:
  Fixture.Test10_bare: no cause given
  Fixture.Test2_skip: node is not installed (nodejs)
      and a line of its own: <a> & \"b\" 'c'
")
foreach(budget "" 3600)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CTEST_JOBS=1 CTEST_BUDGET=${budget}
            ${SOURCE}/scripts/ctest.sh ${BUILD}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(run "scripts/ctest.sh (CTEST_BUDGET=${budget})")
  if(rc EQUAL 0)
    message(SEND_ERROR "${run} passed a suite with a failed test:\n${out}${err}")
  endif()
  string(LENGTH "${want}" want_length)
  string(LENGTH "${err}" err_length)
  set(tail "")
  if(err_length GREATER_EQUAL want_length)
    math(EXPR from "${err_length} - ${want_length}")
    string(SUBSTRING "${err}" ${from} -1 tail)
  endif()
  if(NOT tail STREQUAL want)
    message(SEND_ERROR "${run} does not end with the skipped tests and "
                       "their causes:\n${err}\nwant its end:\n${want}")
  endif()
endforeach()
