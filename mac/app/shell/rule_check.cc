#include "mac/app/shell/rule_check.h"

#include "mac/platform/json_lines.h"
#include "mac/platform/system.h"

namespace kst::mac {

int PrintVerdict(const PrintLine& print, int failed) {
  if (failed == 0) {
    print(js::NewObject("ok", true));
  } else {
    print(js::NewObject("ok", false, "failed", failed));
  }
  return failed;
}

void RunRuleCheck(const std::function<int(const PrintLine&)>& check) {
  const int failed = check(platform::PrintJsonLine);
  platform::Exit(failed == 0 ? 0 : 1);
}

}  // namespace kst::mac
