# How kst links the libraries it depends on. A process pays for every
# shared library at start (the loader's symbol lookups, relocations and
# page faults) whether or not its role uses it, and the hook, the browser's
# native host and watch start often; a static archive costs nothing until
# its code runs. So the libraries are linked from the static archives
# Debian ships beside the shared ones, fmt is built here from the source
# it installs (Debian ships no archive of it), and kst carries the C++
# library itself (src/cli). libcurl, which only some roles need, is loaded
# by the first request instead (src/http/curl_lib.h).
# bench/startup_bench.cc measures the difference.

# kst_tell_archive(<path>): one line of the configure output naming the
# archive and the Debian package (with its version) it came from. A fix to
# an archive reaches kst only when kst is linked again, so the build's log
# says which release of each it holds; printed at every configure.
function(kst_tell_archive path)
  set(from "")
  find_program(KST_DPKG_QUERY dpkg-query)
  if(KST_DPKG_QUERY)
    execute_process(COMMAND ${KST_DPKG_QUERY} -S ${path}
                    OUTPUT_VARIABLE owner ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "^[^:]+" package "${owner}")
    if(package)
      execute_process(COMMAND ${KST_DPKG_QUERY} -W -f=\${Version} ${package}
                      OUTPUT_VARIABLE version ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(from " from ${package} ${version}")
    endif()
  endif()
  message(STATUS "kst links ${path}${from}")
endfunction()

# kst_use_archive(<imported target> <archive> [<link item>...]): links the
# static archive <archive> (a file name, looked up as find_library does) in
# place of <imported target>'s shared library, with the link items the
# archive needs besides.
function(kst_use_archive target archive)
  string(MAKE_C_IDENTIFIER "KST_ARCHIVE_${archive}" found)
  find_library(${found} NAMES ${archive} REQUIRED)
  kst_tell_archive(${${found}})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY
                 INTERFACE_LINK_LIBRARIES ${${found}} ${ARGN})
    return()
  endif()
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE
                   IMPORTED_LOCATION_DEBUG)
    get_target_property(location ${target} ${property})
    if(location)
      set_property(TARGET ${target} PROPERTY ${property} ${${found}})
    endif()
  endforeach()
  if(ARGN)
    set_property(TARGET ${target} APPEND PROPERTY
                 INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

kst_use_archive(OpenSSL::Crypto libcrypto.a Threads::Threads ${CMAKE_DL_LIBS})
kst_use_archive(OpenSSL::SSL libssl.a)
kst_use_archive(PkgConfig::RE2 libre2.a Threads::Threads)
kst_use_archive(ZLIB::ZLIB libz.a)
kst_use_archive(PNG::PNG libpng16.a m)
kst_use_archive(JPEG::JPEG libjpeg.a)
if(TARGET PkgConfig::ACL)
  kst_use_archive(PkgConfig::ACL libacl.a)
endif()

add_library(kst_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt/format.cc)
add_library(fmt::fmt ALIAS kst_fmt)
