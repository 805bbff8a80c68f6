#include "integrations/lib/run.h"

#include <algorithm>
#include <atomic>

#include "base/subprocess.h"

namespace kst::integrations::lib {
namespace {

std::atomic<int> timeout_scale{1};

}  // namespace

std::optional<std::string> Run(std::string_view program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
  RunOptions options;
  options.argv = {std::string(program)};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Zero would mean no limit at all.
  const int scale = timeout_scale.load(std::memory_order_relaxed);
  options.timeout = std::max(timeout, std::chrono::milliseconds(1)) * scale;
  // Stretched with the time-out: a child another thread forks meanwhile
  // holds this child's pipes until it execs, which a loaded machine (or a
  // sanitizer's large process, slow to fork) can draw out past 100 ms.
  options.drain_limit = std::chrono::milliseconds(100) * scale;
  Result<ProcessResult> done = RunProcess(options);
  if (!done || !done->ok()) return std::nullopt;
  return std::move(done->out);
}

void ScaleRunTimeouts(int factor) {
  timeout_scale.store(std::max(factor, 1), std::memory_order_relaxed);
}

}  // namespace kst::integrations::lib
