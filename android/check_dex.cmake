# cmake -DJAR=<kestrine-ui.jar> -DDEXDUMP=<dexdump> -DSCRATCH=<folder>
#       -P check_dex.cmake
# The dex inside the built jar, as dexdump reads it: its checksum holds, it
# is format 038 (API level 26's: an older one would mean the wrong level was
# asked for, a newer one does not load before API 28), and it defines one
# class, dev.qorbit.ui.UiServer, the launch line's.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${JAR}
                WORKING_DIRECTORY ${SCRATCH} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${SCRATCH}/classes.dex)
  message(FATAL_ERROR "${JAR} holds no classes.dex")
endif()
set(dex ${SCRATCH}/classes.dex)

execute_process(COMMAND ${DEXDUMP} -c ${dex} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Checksum verified")
  message(FATAL_ERROR "dexdump finds classes.dex's checksum wrong:\n${out}")
endif()

# dexdump verifies the file's structure before it prints it.
execute_process(COMMAND ${DEXDUMP} -f ${dex} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dexdump cannot read classes.dex:\n${out}${err}")
endif()
if(NOT out MATCHES "DEX version '([0-9]+)'")
  message(FATAL_ERROR "dexdump names no format version:\n${out}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "038")
  message(FATAL_ERROR "classes.dex is format ${CMAKE_MATCH_1}, not 038 "
                      "(API level 26)")
endif()
if(NOT out MATCHES "class_defs_size *: *([0-9]+)" OR
   NOT CMAKE_MATCH_1 EQUAL 1)
  message(FATAL_ERROR "classes.dex defines ${CMAKE_MATCH_1} classes, not one")
endif()
string(REGEX MATCHALL "Class descriptor *: '[^']*'" classes "${out}")
if(NOT classes MATCHES "'Ldev/qorbit/ui/UiServer;'$")
  message(FATAL_ERROR "classes.dex's class is not dev.qorbit.ui.UiServer: "
                      "${classes}")
endif()
