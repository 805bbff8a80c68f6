// Read first by every file of a clang build (CMakeLists.txt).
//
// libstdc++ 12's std::stable_sort and std::inplace_merge take their
// buffer from std::get_temporary_buffer, which the same library marks
// deprecated, and clang reports that inside the library's header wherever
// one of our types instantiates them (libstdc++ 13 calls a function of
// its own instead). The warning lies wholly inside that one header, so it
// is turned off there alone, where the header is first read: a deprecated
// function that our code calls, the library's or ours, still warns at the
// call.
#pragma once

#include <version>

#if defined(__clang__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
// What the header includes is read outside the exception.
#include <bits/stl_algobase.h>
#include <bits/stl_construct.h>
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
