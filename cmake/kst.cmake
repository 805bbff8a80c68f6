# kst_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#             [LABEL <label>])
#
# Declares the package in the current source folder: a static library
# kst_<name> made of every *.cc there and in its family subfolders that is
# not a test, benchmark or fuzz target, and, when tests are on, one test
# program <name>_test made of every *_test.cc, registered with CTest, under
# the LABEL given if any (so that `ctest -L <label>` runs that suite by
# itself).
function(kst_package name)
  cmake_parse_arguments(P "" "LABEL" "DEPS;TEST_DEPS" ${ARGN})
  # For the test of what each package includes (kst_package_list).
  list(JOIN P_DEPS " " deps_text)
  set_property(GLOBAL APPEND PROPERTY KST_PACKAGES
               "${name} ${CMAKE_CURRENT_SOURCE_DIR} ${deps_text}")
  # A package's families may sit in subfolders of its own (hub/picks,
  # mac/app/voice): every subfolder without a CMakeLists.txt of its own
  # belongs to the package; one that has one is a package by itself.
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB subfolders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(sub ${subfolders})
    if(IS_DIRECTORY ${sub} AND NOT EXISTS ${sub}/CMakeLists.txt)
      file(GLOB sub_sources CONFIGURE_DEPENDS ${sub}/*.cc)
      list(APPEND all_sources ${sub_sources})
    endif()
  endforeach()
  set(lib_sources)
  set(test_sources)
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_(bench|fuzz)\\.cc$" OR src MATCHES "/main\\.cc$")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(kst_${name} STATIC ${lib_sources})
    target_include_directories(kst_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kst_${name} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    add_library(kst_${name} INTERFACE)
    target_include_directories(kst_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kst_${name} INTERFACE ${P_DEPS} Threads::Threads)
  endif()

  if(KST_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE kst_${name} ${P_TEST_DEPS}
                          GTest::gtest GTest::gmock kst_test_main)
    # A test's own code runs once per test and needs no optimisation, which
    # costs a third of compiling it, and two thirds once a sanitizer
    # instruments what the optimiser makes; what it tests keeps the
    # build's. Under clang every test file reads GoogleTest and GoogleMock
    # from one header compiled ahead, as each includes them anyway (GCC's
    # gains nothing measurable).
    target_compile_options(${name}_test PRIVATE -O0)
    # The fuzz targets' coverage counters are for the code they fuzz: a
    # test's own code needs none, and they cost a test file a quarter of
    # what compiling it does.
    if(KST_FUZZ)
      target_compile_options(${name}_test PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
    # kst and the app keep the system's linker: they are what ships, and
    # Debian 12's mold leaves out the version a packed-relocation program
    # must name for glibc's loader to start it.
    if(KST_MOLD)
      target_link_options(${name}_test PRIVATE -fuse-ld=mold)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # The header is compiled once, for the first test program, and the
      # others read that one: each compiling its own cost as much as a
      # package's sources.
      get_property(pch_owner GLOBAL PROPERTY KST_TEST_PCH_OWNER)
      if(pch_owner)
        target_precompile_headers(${name}_test REUSE_FROM ${pch_owner})
      else()
        target_precompile_headers(${name}_test PRIVATE <gtest/gtest.h>
                                  <gmock/gmock.h>)
        set_property(GLOBAL PROPERTY KST_TEST_PCH_OWNER ${name}_test)
      endif()
      # Without its time in the header, ccache can keep what reads it.
      target_compile_options(${name}_test PRIVATE
                             "SHELL:-Xclang -fno-pch-timestamp")
    endif()
    # KESTRINE_HOME names a folder that does not exist, so that code a test
    # reaches which still reads the home from the environment never
    # touches the real ~/.kestrine; tests that want one name their own.
    # (Each program's entry, src/testkit/main.cc, also takes out every
    # other KESTRINE_ variable the user's shell set.)
    # Each property value is a single item: a list (two variables in one
    # ENVIRONMENT) would be split apart on its way to the discovered tests,
    # and its second variable taken for a property name.
    set(test_properties
        ENVIRONMENT "KST_BINARY_DIR=${CMAKE_BINARY_DIR}"
        ENVIRONMENT_MODIFICATION "KESTRINE_HOME=set:/nonexistent/kestrine-test-home")
    if(P_LABEL)
      list(APPEND test_properties LABELS "${P_LABEL}")
    endif()
    # The suite HelperProcess holds the bodies of processes that tests
    # start by running their own program again (--gtest_filter=
    # HelperProcess.<name>): no test of its own, so CTest never lists it.
    gtest_discover_tests(${name}_test
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "-HelperProcess.*"
      PROPERTIES ${test_properties})
  endif()
endfunction()

# kst_fuzzer(<name> [SOURCE <file>] DEPS <targets>...): the libFuzzer
# target <name> made of <name>.cc in the current source folder (or of
# SOURCE, relative to it), its seed corpus the folder corpus/<name> beside
# that file. The program goes to <build>/fuzz. Built only with -DKST_FUZZ=ON (clang); every target and its
# corpus are listed in <build>/fuzz_targets.txt, one "<name> <corpus>" a
# line, for scripts/fuzz.sh.
function(kst_fuzzer name)
  cmake_parse_arguments(P "" "SOURCE" "DEPS" ${ARGN})
  if(NOT P_SOURCE)
    set(P_SOURCE ${name}.cc)
  endif()
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${P_SOURCE})
  if(KST_FUZZ)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${P_DEPS})
    # Not shipped, so mold links them as it links the test programs.
    if(KST_MOLD)
      target_link_options(${name} PRIVATE -fuse-ld=mold)
    endif()
    set_target_properties(${name} PROPERTIES
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    get_filename_component(dir ${source} DIRECTORY)
    set_property(GLOBAL APPEND PROPERTY KST_FUZZ_TARGETS
                 "${name} ${dir}/corpus/${name}")
  endif()
endfunction()

# Writes the list of fuzz targets that kst_fuzzer gathered.
function(kst_fuzz_list)
  if(KST_FUZZ)
    get_property(targets GLOBAL PROPERTY KST_FUZZ_TARGETS)
    list(SORT targets)
    list(JOIN targets "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${text}\n")
  endif()
endfunction()

# Writes every package kst_package declared, one "<name> <folder> <deps>"
# a line, to <build>/packages.txt, and with the tests on registers the
# test that each package includes only what its DEPS name
# (cmake/package_includes_test.cmake).
function(kst_package_list)
  get_property(packages GLOBAL PROPERTY KST_PACKAGES)
  list(JOIN packages "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/packages.txt "${text}\n")
  if(KST_TESTS)
    add_test(NAME package_includes
      COMMAND ${CMAKE_COMMAND} -DPACKAGES=${CMAKE_BINARY_DIR}/packages.txt
              -DSOURCE=${CMAKE_SOURCE_DIR}
              -P ${CMAKE_SOURCE_DIR}/cmake/package_includes_test.cmake)
  endif()
endfunction()
