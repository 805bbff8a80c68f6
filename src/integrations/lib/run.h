// Running a command-line tool to learn something about an app.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst::integrations::lib {

// Runs `program` (a bare name is looked up on PATH; no shell) with `args`
// and returns what it printed on standard output. None when it cannot
// start, exits with a non-zero status, outlives `timeout` (it is then
// killed), or its output cannot be collected in full: once it has ended,
// its pipes are read 100 ms more at most, so a background child it leaves
// holding them cannot hold the caller. Standard error is read and
// dropped. Blocks up to `timeout` and a little more.
std::optional<std::string> Run(std::string_view program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout);

// From now on every Run's time-out, and the wait for its pipes to close
// once it has ended, is `factor` times what it is (1 until set; below 1
// counts as 1). For tests: a fake tool on a
// loaded machine may take longer to answer than the limit the real one is
// given, while a test of a time-out itself sets 1 again.
void ScaleRunTimeouts(int factor);

}  // namespace kst::integrations::lib
