# Fails
#   - where a C++ file outside src/testkit skips a test by itself
#     (GTEST_SKIP) or reads KST_CI: every skip goes through the one rule
#     of src/testkit/skip.h, which names its cause and fails under CI;
#   - where CTest lists a helper process (a suite whose name ends in
#     Process, such as HelperProcess: bodies of processes that tests start
#     by running their own program again) as a test of its own, which it
#     would count, and skip, in every run.
# Run as: cmake -DSOURCE=... -DBUILD=... -DLISTING=... -DCTEST=... -P this
cmake_minimum_required(VERSION 3.25)
set(faults "")
set(roots src mac android bench)
set(globs)
foreach(root ${roots})
  list(APPEND globs ${SOURCE}/${root}/*.cc ${SOURCE}/${root}/*.h)
endforeach()
file(GLOB_RECURSE files ${globs})
list(FILTER files EXCLUDE REGEX "^${SOURCE}/src/testkit/")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "GTEST_SKIP|\"KST_CI\"")
  foreach(line ${lines})
    file(RELATIVE_PATH name ${SOURCE} ${file})
    string(STRIP "${line}" line)
    string(APPEND faults "  ${name}: ${line}\n")
  endforeach()
endforeach()
if(NOT faults STREQUAL "")
  message(SEND_ERROR "tests that skip, or read KST_CI, outside the rule of "
                     "src/testkit/skip.h (KST_SKIP, KST_SKIP_UNDER_SANITIZERS, "
                     "KST_NEEDS_PROGRAM):\n${faults}")
endif()

# The suite is listed from a copy of its test files in LISTING: `ctest -N`
# rewrites the Testing/Temporary/LastTest.log of the folder it lists,
# which is where the run this test is part of keeps its tests' output.
# The copy follows subdirs() from the top, as ctest does, so no other
# test's folder (which that test may be remaking) is read.
file(REMOVE_RECURSE ${LISTING})
set(queue ".")
while(queue)
  list(POP_FRONT queue dir)
  file(MAKE_DIRECTORY ${LISTING}/${dir})
  file(COPY_FILE ${BUILD}/${dir}/CTestTestfile.cmake
       ${LISTING}/${dir}/CTestTestfile.cmake)
  file(STRINGS ${BUILD}/${dir}/CTestTestfile.cmake subdirs
       REGEX "^subdirs\\(\"[^\"]+\"\\)$")
  foreach(line ${subdirs})
    string(REGEX REPLACE "^subdirs\\(\"([^\"]+)\"\\)$" "\\1" sub "${line}")
    list(APPEND queue ${dir}/${sub})
  endforeach()
endwhile()
execute_process(COMMAND ${CTEST} --test-dir ${LISTING} -N
                RESULT_VARIABLE rc OUTPUT_VARIABLE listed ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed:\n${err}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [A-Za-z0-9_]*Process\\.[^\n]*" helpers
       "${listed}")
if(helpers)
  list(JOIN helpers "\n  " helpers)
  message(SEND_ERROR "CTest lists helper processes as tests (leave their "
                     "suite out of gtest_discover_tests, as cmake/kst.cmake "
                     "does HelperProcess):\n  ${helpers}")
endif()
