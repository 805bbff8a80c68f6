#include "proc/run.h"

#include "js/value.h"
#include "proc/capture.h"

namespace kst::proc {

std::string Run(std::string_view dir, std::string_view program,
                const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  Captured c = Capture(std::string(dir), argv, kRunLimit);
  if (!c.ok) return "";
  return js::Trim(c.out);
}

}  // namespace kst::proc
