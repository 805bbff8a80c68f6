/*
 * Maps the options of the installer's commands onto calls to the install package and turns their
 * results into output and a status. Errors from that package are handed up with their message for
 * the caller to print. A failure that needs no more words comes back as clierr::Failed instead,
 * which ends the run with status 1 and prints nothing further.
 */
#include "cli/install_cmds.h"

#include <fmt/format.h>

#include "clierr/clierr.h"
#include "install/agent_status.h"
#include "install/agents.h"
#include "install/host.h"
#include "js/json.h"
#include "js/strings.h"

namespace kst::cli {
namespace {

// Integrations that older installers set up and this one no longer does.
constexpr const char* kRemovedIntegrations[] = {"codex", "cursor", "muse",
                                                "cmux"};

void PrintJSON(const js::Value& value) {
  fmt::print("{}\n", js::Stringify(value));
  std::fflush(stdout);
}

}  // namespace

Status InstallCmd(const Opts& o) {
  std::vector<std::string> removed;
  for (const char* name : kRemovedIntegrations) {
    // Names come out in the table's order, not as typed: --muse --codex gives codex, muse.
    if (o.Has(std::string("--") + name)) removed.emplace_back(name);
  }
  if (!removed.empty()) {
    return Fail(clierr::Plain(install::RemovedMessage(removed)));
  }
  install::InstallOptions options;
  options.extra_dirs = o.Values("--dir");
  const bool all = o.Has("--all-agents");
  options.claude = all || o.Has("--claude");
  options.pi = all || o.Has("--pi");
  options.opencode = all || o.Has("--opencode");
  options.no_ref = o.Has("--no-ref");
  if (o.Has("--ref")) options.ref = o.Value("--ref").value_or("");
  Result<bool> ok = install::Install(options);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return Fail(clierr::Failed());
  return {};
}

Status UninstallCmd(const Opts& o) {
  return install::Uninstall(o.Values("--dir"));
}

Status InstallHostCmd(const Opts&) {
  Result<install::Registered> reg = install::RegisterHost({});
  if (!reg) return std::unexpected(std::move(reg.error()));
  PrintJSON(js::NewObject("written", reg->written));
  return {};
}

Status AgentsCmd(const Opts& o) {
  js::Object result;
  // With both options given, --off decides the name and the direction. Without a name, the
  // undefined value is passed on for SetAgentOff to refuse.
  if (o.Has("--off") || o.Has("--on")) {
    std::optional<std::string> name = o.Value("--off");
    if (!name) name = o.Value("--on");
    Result<js::Object> switched = install::SetAgentOff(
        name ? js::Value(*name) : js::Value(), o.Has("--off"));
    if (!switched) return std::unexpected(std::move(switched.error()));
    result = std::move(*switched);
  } else if (o.Has("--connect")) {
    std::vector<std::string> later;
    const std::string except = o.Value("--except").value_or("");
    size_t at = 0;
    // For "claude, pi" the pieces are 0 to 6 and 7 to 10, the second trimmed to "pi"; then at is
    // 11 and the loop ends. Empty pieces are dropped.
    while (at <= except.size()) {
      const size_t end = std::min(except.find(',', at), except.size());
      std::string piece = js::Trim(except.substr(at, end - at));
      if (!piece.empty()) later.push_back(std::move(piece));
      at = end + 1;
    }
    result = install::ConnectFound(later);
  } else {
    result = install::AgentStatus();
  }
  PrintJSON(result);
  if (js::Truthy(result.Get("error"))) return Fail(clierr::Failed());
  return {};
}

}  // namespace kst::cli
