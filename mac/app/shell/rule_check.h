// The shape the built-in rule checks share (--self-check-idle,
// --self-check-setup-target): one JSON line per case, then a verdict line,
// and the process ends with 0 when every case passed, else 1.
#pragma once

#include <functional>

#include "js/value.h"

namespace kst::mac {

using PrintLine = std::function<void(const js::Value&)>;

// Prints the verdict line, {"ok":true} or {"ok":false,"failed":N}, and
// returns `failed`.
int PrintVerdict(const PrintLine& print, int failed);

// Runs `check` with standard output as its printer, then ends the process
// with 0 when it reports no failed case, else 1.
[[noreturn]] void RunRuleCheck(
    const std::function<int(const PrintLine&)>& check);

}  // namespace kst::mac
