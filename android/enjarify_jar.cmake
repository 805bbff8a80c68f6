# cmake -DJAR=<kestrine-ui.jar> -DOUT=<jvm jar> -DENJARIFY=<enjarify>
#       -DPYTHON=<python3> -P enjarify_jar.cmake
# Translates the classes.dex inside the built jar into JVM class files, so
# that the tests run the very bytes a device gets. enjarify reports a class
# it could not translate only in its output, and exits 0 all the same.
set(scratch ${OUT}.dex)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${JAR}
                WORKING_DIRECTORY ${scratch} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${scratch}/classes.dex)
  message(FATAL_ERROR "${JAR} holds no classes.dex")
endif()
file(REMOVE ${OUT})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHON=${PYTHON}
          ${ENJARIFY} --force -o ${OUT} ${scratch}/classes.dex
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(listing "")
if(rc EQUAL 0 AND EXISTS ${OUT})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${OUT}
                  OUTPUT_VARIABLE listing ERROR_QUIET)
endif()
if(NOT listing STREQUAL "dev/qorbit/ui/UiServer.class\n")
  file(REMOVE ${OUT})
  message(FATAL_ERROR "enjarify did not translate classes.dex into "
                      "dev/qorbit/ui/UiServer.class alone:\n${out}")
endif()
file(REMOVE_RECURSE ${scratch})
