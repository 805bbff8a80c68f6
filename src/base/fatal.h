#pragma once

#include <string_view>

namespace kst {

// Stops the process at once, for a misuse of the program's own code that
// would otherwise deadlock or corrupt state; never for outside input, which
// gets an error value. Writes `what` and a line feed to standard error in
// one write, then aborts (a core dump and the test runner's death tests
// both want the abort).
[[noreturn]] void Fatal(std::string_view what);

// As Fatal, with ": " and the text of the current errno after `what`.
[[noreturn]] void FatalErrno(std::string_view what);

}  // namespace kst
