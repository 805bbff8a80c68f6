# Configures a folder as `./build.sh run` does (scripts/configure.sh run),
# then as `./build.sh test` does after it, and fails
#   - when configuring kst alone looked for a package that only the app,
#     the tests or the benchmarks need: the run set of scripts/deps.sh
#     leaves such packages out, so a machine without them could not build
#     kst;
#   - when the second configuration would compile any of kst's files again:
#     each must keep its command and, for a unity build's sources, its
#     text, so that the test build reuses every object the run build made;
#   - where ccache is installed, when either build would not go through
#     it, a folder made before ccache was there included.
# Run as: cmake -DSOURCE=... -DBUILD=... -DCXX=... -P this
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${BUILD})

function(configure mode folder)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CXX=${CXX}
            ${SOURCE}/scripts/configure.sh ${mode} ${folder}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/configure.sh ${mode} failed:\n${err}")
  endif()
endfunction()

# Every compile command of `folder`, as "<hash> <file>": the hash of the
# file, the command and, for a file the configuration made (a unity
# build's sources), its text.
function(compile_commands folder out_var)
  file(READ ${folder}/compile_commands.json json)
  string(JSON count LENGTH "${json}")
  math(EXPR last "${count} - 1")
  set(entries)
  foreach(i RANGE ${last})
    string(JSON source GET "${json}" ${i} file)
    string(JSON command GET "${json}" ${i} command)
    set(text "")
    # Those the build makes later (android's) are the same either way.
    if(source MATCHES "^${folder}/" AND EXISTS ${source})
      file(READ ${source} text)
    endif()
    string(SHA256 key "${source}\n${command}\n${text}")
    list(APPEND entries "${key} ${source}")
  endforeach()
  set(${out_var} ${entries} PARENT_SCOPE)
endfunction()

function(expect_ccache folder)
  find_program(ccache ccache)
  if(NOT ccache)
    return()
  endif()
  file(STRINGS ${folder}/CMakeCache.txt launcher
       REGEX "^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=.*ccache")
  if(NOT launcher)
    message(FATAL_ERROR "${folder} does not compile through ccache")
  endif()
endfunction()

configure(run ${BUILD})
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
expect_ccache(${BUILD})
compile_commands(${BUILD} alone)

configure(test ${BUILD})
expect_ccache(${BUILD})
compile_commands(${BUILD} everything)
set(changed)
foreach(entry ${alone})
  if(NOT entry IN_LIST everything)
    string(REGEX REPLACE "^[^ ]* " "" source "${entry}")
    list(APPEND changed "${source}")
  endif()
endforeach()
if(changed)
  list(JOIN changed "\n  " changed)
  message(FATAL_ERROR
          "the test build compiles these again, differently:\n  ${changed}")
endif()

# A folder configured before ccache was installed takes it up.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD}
          -DCMAKE_CXX_COMPILER_LAUNCHER=
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the tree does not configure without ccache:\n${err}")
endif()
configure(test ${BUILD})
expect_ccache(${BUILD})
