# cmake -DJAR_TOOL=<jar> -DSCRATCH=<folder> -P embed_jar_test.cmake
# Embedding takes a jar whose one entry is classes.dex, deflated, and
# refuses every other jar, so that kst never carries one a device cannot
# load (a jar of class files, say, which app_process cannot run).
cmake_policy(VERSION 3.25)
set(embed ${CMAKE_CURRENT_LIST_DIR}/embed_jar.cmake)
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/files/dev/qorbit/ui)
# The check reads the archive, not the dex: any bytes stand in for one.
file(WRITE ${SCRATCH}/files/classes.dex "dex\n038\n")
file(WRITE ${SCRATCH}/files/other.dex "dex\n038\n")
file(WRITE ${SCRATCH}/files/dev/qorbit/ui/UiServer.class "class")
file(WRITE ${SCRATCH}/not-a-zip.jar "classes.dex")

set(failures "")
function(make_jar name)
  execute_process(COMMAND ${JAR_TOOL} --create --file ${SCRATCH}/${name}.jar
                          ${ARGN}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "jar could not make ${name}.jar")
  endif()
endfunction()
make_jar(dex --no-manifest -C ${SCRATCH}/files classes.dex)
make_jar(stored --no-manifest --no-compress -C ${SCRATCH}/files classes.dex)
make_jar(two-dex --no-manifest -C ${SCRATCH}/files classes.dex
         -C ${SCRATCH}/files other.dex)
make_jar(renamed --no-manifest -C ${SCRATCH}/files other.dex)
make_jar(class-files --no-manifest -C ${SCRATCH}/files dev)
make_jar(manifest -C ${SCRATCH}/files classes.dex)

# jar name, the text its refusal holds ("" when it is taken)
set(cases
  "dex|"
  "stored|stored with method 0, not deflated"
  "two-dex|it has 2 entries"
  "renamed|its entry is \"other.dex\""
  "class-files|it has 4 entries"
  "manifest|it has 3 entries"
  "not-a-zip|it has no end record")
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 want)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DIN=${SCRATCH}/${name}.jar
            -DOUT=${SCRATCH}/${name}.cc -P ${embed}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # The message is wrapped at blanks; compare it unwrapped.
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  if(want STREQUAL "")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${SCRATCH}/${name}.cc)
      list(APPEND failures "${name}.jar was refused: ${out}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}.jar was embedded")
  elseif(NOT out MATCHES "${want}")
    list(APPEND failures "${name}.jar: want \"${want}\", got: ${out}")
  endif()
endforeach()
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
