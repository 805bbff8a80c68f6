#include "integrations/lib/proc.h"

#include <re2/re2.h>

#include <chrono>

#include "integrations/lib/run.h"
#include "js/strings.h"
#include "js/value.h"
#include "paths/paths.h"
#include "proc/process.h"

namespace kst::integrations::lib {
namespace {

constexpr std::chrono::milliseconds kProbeLimit{800};

}  // namespace

std::string PsArgs(long long pid) {
  if (pid <= 0) return {};
  std::optional<std::string> out =
      Run("ps", {"-ww", "-o", "args=", "-p", std::to_string(pid)}, kProbeLimit);
  return out ? js::Trim(*out) : std::string();
}

std::string PsExe(long long pid) {
  if (pid <= 0) return {};
  std::string name = proc::CommandPath(pid, kProbeLimit);
  if (name.empty() || name.starts_with('/') ||
      name.find('/') == std::string::npos) {
    return name;
  }
  const std::string cwd = CwdOf(pid);
  if (cwd.empty()) return name;
  return paths::Join({cwd, name});
}

std::string CwdOf(long long pid) {
  if (pid <= 0) return {};
  return proc::ProcessCwd(pid, kProbeLimit);
}

std::string ArgValue(std::string_view args, std::string_view name) {
  // Built afresh for every call: the option name is part of the pattern.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 pattern("(?:^|\\s)" + RE2::QuoteMeta(name) + "(?:=|\\s+)(\\S+)",
                    options);
  std::string value;
  if (!RE2::PartialMatch(args, pattern, &value)) return {};
  return value;
}

}  // namespace kst::integrations::lib
