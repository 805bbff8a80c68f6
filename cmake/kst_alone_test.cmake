# Configures the tree as `./build.sh run` does (kst alone: no app, tests or
# benchmarks) in BUILD and fails when the configuration looked for a
# package that only those need: the run set of scripts/deps.sh leaves such
# packages out, so a machine without them could not build kst.
# Run as: cmake -DSOURCE=... -DBUILD=... -DGENERATOR=... -DCXX=... -P this
cmake_policy(SET CMP0007 NEW)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX}
          -DKST_APP=OFF -DKST_TESTS=OFF -DKST_BENCH=OFF
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kst alone does not configure:\n${err}")
endif()
file(STRINGS ${BUILD}/CMakeCache.txt cache)
# What the app, the tests and the benchmarks look for.
set(only_theirs GTest_DIR benchmark_DIR ICU_INCLUDE_DIR SOXR_FOUND
    GRAPHICS_FOUND KST_DEXDUMP KST_ENJARIFY)
foreach(entry ${only_theirs})
  set(found ${cache})
  list(FILTER found INCLUDE REGEX "^${entry}:")
  if(found)
    message(FATAL_ERROR "configuring kst alone looked for ${entry}")
  endif()
endforeach()
