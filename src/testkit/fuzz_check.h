// The check a fuzz target makes of a property that must hold for every
// input. A failed one stops the run at once, so that libFuzzer keeps the
// input, and names the file and line of the check, so that the log says
// which property broke without a debugger.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace kst::testkit {

inline void Check(
    bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace kst::testkit
