/*
 * Runs a tool through RunProcess and gives back its trimmed output.
 */
#include "proc/run.h"

#include "base/subprocess.h"
#include "js/strings.h"
#include "js/value.h"

namespace kst::proc {

std::string Run(std::string_view dir, std::string_view program,
                const std::vector<std::string>& args,
                std::chrono::milliseconds limit) {
  RunOptions options;
  options.argv = {std::string(program)};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.dir = std::string(dir);
  options.timeout = limit;
  Result<ProcessResult> done = RunProcess(options);
  // Output counts only from a run that ended well: "echo partial; exit 3" gives an empty text, not
  // "partial".
  if (!done || !done->ok()) return "";
  return js::Trim(done->out);
}

}  // namespace kst::proc
