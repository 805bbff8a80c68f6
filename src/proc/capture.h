// Runs a short-lived tool and collects what it prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kst::proc {

struct Captured {
  std::string out;  // standard output, as printed
  bool ok = false;  // started, not killed, and exited with status 0
};

// Runs argv[0] (looked up on PATH) with argv in `dir` (the current
// directory when empty), standard input and standard error on /dev/null,
// a clean signal mask and default signal dispositions. With a `limit`, a
// child still running when it expires is killed and reaped, and `ok` is
// false. Blocks until the child has ended; never throws.
Captured Capture(const std::string& dir, const std::vector<std::string>& argv,
                 std::optional<std::chrono::milliseconds> limit);

}  // namespace kst::proc
