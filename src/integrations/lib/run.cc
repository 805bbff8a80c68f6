#include "integrations/lib/run.h"

#include "base/subprocess.h"

namespace kst::integrations::lib {

std::optional<std::string> Run(std::string_view program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
  RunOptions options;
  options.argv = {std::string(program)};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Zero would mean no limit at all.
  options.timeout = std::max(timeout, std::chrono::milliseconds(1));
  options.drain_limit = std::chrono::milliseconds(100);
  Result<ProcessResult> done = RunProcess(options);
  if (!done || !done->ok()) return std::nullopt;
  return std::move(done->out);
}

}  // namespace kst::integrations::lib
