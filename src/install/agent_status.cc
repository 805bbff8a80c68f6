#include "install/agent_status.h"

#include <algorithm>
#include <chrono>

#include "install/agent_dirs.h"
#include "install/agents.h"
#include "install/fs.h"
#include "install/runner.h"
#include "js/json.h"
#include "paths/paths.h"

namespace kst::install {
namespace {

using std::chrono::seconds;

std::string AgentsFile() { return paths::Join({paths::Home(), "agents.json"}); }

std::string ClaudePlugins() {
  return paths::Join({paths::UserHome(), ".claude", "plugins"});
}

bool ClaudePluginInstalled() {
  const js::Value file =
      ReadJSON(paths::Join({ClaudePlugins(), "installed_plugins.json"}));
  if (file.IsUndefined()) return false;
  const js::Value& plugins = js::Get(file, "plugins");
  return js::Stringify(js::Truthy(plugins) ? plugins : file)
             .find("\"kestrine@kestrine\"") != std::string::npos;
}

// Whether two paths resolve to the same existing place.
bool SamePlace(std::string_view a, std::string_view b) {
  const std::string real = Realpath(a);
  return !real.empty() && real == Realpath(b);
}

Status ClaudeOff(Out& out) {
  Status removed = Run(Command("claude", AgentPath(),
                               {"plugin", "uninstall", "kestrine@kestrine"}),
                       out.err(), out.err(), seconds(60));
  if (!removed && ClaudePluginInstalled()) {
    if (NotFound(removed.error())) {
      return Fail("Claude Code's `claude` command wasn't found");
    }
    return removed;
  }
  (void)Run(Command("claude", AgentPath(),
                    {"plugin", "marketplace", "remove", "kestrine"}),
            nullptr, nullptr, seconds(60));
  return {};
}

Status PiOff(Out& out) {
  const std::string link = PiLink();
  const std::string real = Realpath(link);
  // Only a link of ours goes; a folder of the user's own stays.
  if (IsLink(link) && !real.empty() && real.ends_with("/pi-extension")) {
    if (Status removed = RemoveFile(link); !removed) return removed;
    out.Log("removed " + link);
  }
  return {};
}

using Routine = Status (*)(Out&);

Routine SetupOf(std::string_view agent) {
  if (agent == "claude") return SetupClaude;
  if (agent == "pi") return SetupPi;
  return SetupOpencode;
}

Routine OffOf(std::string_view agent) {
  if (agent == "claude") return ClaudeOff;
  if (agent == "pi") return PiOff;
  return UninstallOpencode;
}

bool IsAgent(std::string_view name) {
  return std::ranges::find(kAgents, name) != std::end(kAgents);
}

}  // namespace

js::Object AgentStatus() {
  const std::string home = paths::UserHome();
  const std::string root = paths::Root();
  const std::vector<std::string> off = AgentsOff();
  auto entry = [&](const char* name, bool found_dir, bool installed,
                   bool current) {
    const bool command = OnPath(name);
    return js::NewObject("found", command || found_dir, "installed", installed,
                         "current", installed && current, "off",
                         std::ranges::find(off, name) != off.end(), "command",
                         command);
  };

  const bool claude_installed = ClaudePluginInstalled();
  const js::Value marketplaces =
      ReadJSON(paths::Join({ClaudePlugins(), "known_marketplaces.json"}));
  const js::Value& source_path =
      js::Get(marketplaces, "kestrine", "source", "path");
  const std::string marketplace =
      js::Str(js::Truthy(source_path) ? source_path : js::Value(""));

  const std::string pi_real = Realpath(PiLink());
  const std::string loader = OpencodeLoader();
  const bool loader_ours = IsOurLoader(loader);
  const Result<std::string> loader_text = ReadText(loader);
  const std::string server_url =
      FileURL(paths::Join({OpencodeSrc(), "server.js"}));

  return js::NewObject(
      "claude",
      entry("claude", Exists(paths::Join({home, ".claude"})), claude_installed,
            SamePlace(marketplace, root)),
      "pi",
      entry("pi", Exists(paths::Join({home, ".pi"})), !pi_real.empty(),
            SamePlace(PiLink(), PiTarget())),
      "opencode",
      entry("opencode", Exists(OpencodeHome()), loader_ours,
            loader_text && loader_text->find(server_url) != std::string::npos));
}

js::Object ConnectFound(const std::vector<std::string>& later) {
  const js::Object before = AgentStatus();
  js::Array connected, updated;
  js::Object failed = js::NewObject();
  js::Object skipped = js::NewObject();
  for (const char* agent : kAgents) {
    const js::Value& state = before.Get(agent);
    if (!js::Truthy(js::Get(state, "found")) ||
        js::Truthy(js::Get(state, "current"))) {
      continue;
    }
    if (js::Truthy(js::Get(state, "off"))) {
      skipped.Set(agent, "off");
    } else if (std::ranges::find(later, agent) != later.end()) {
      skipped.Set(agent, "later");
    } else if (std::string_view(agent) == "claude" &&
               !js::Truthy(js::Get(state, "command"))) {
      skipped.Set(agent, "no claude command");
    } else if (std::string why = Quietly(SetupOf(agent)); !why.empty()) {
      failed.Set(agent, why);
    } else if (js::Truthy(js::Get(state, "installed"))) {
      updated.emplace_back(agent);
    } else {
      connected.emplace_back(agent);
    }
  }
  return js::NewObject("connected", std::move(connected), "updated",
                       std::move(updated), "failed", std::move(failed),
                       "skipped", std::move(skipped), "agents", AgentStatus());
}

Result<js::Object> SetAgentOff(const js::Value& agent, bool off) {
  const std::string name = agent.IsString() ? agent.AsString() : "";
  if (!IsAgent(name)) {
    return Failf("unknown agent {} (claude, pi, opencode)", js::Str(agent));
  }
  std::vector<std::string> list = AgentsOff();
  std::erase(list, name);
  if (off) list.push_back(name);
  if (Status written = SetAgentsOff(list); !written) {
    return std::unexpected(std::move(written.error()));
  }
  js::Value error = js::null;
  if (off) {
    if (std::string why = Quietly(OffOf(name)); !why.empty()) error = why;
  }
  return js::NewObject("agent", name, "off", off, "error", std::move(error),
                       "agents", AgentStatus());
}

std::vector<std::string> AgentsOff() {
  std::vector<std::string> names;
  const js::Value file = ReadJSON(AgentsFile());
  for (const js::Value& entry : js::Arr(js::Get(file, "off"))) {
    if (entry.IsString() && IsAgent(entry.AsString())) {
      names.push_back(entry.AsString());
    }
  }
  return names;
}

Status SetAgentsOff(const std::vector<std::string>& names) {
  if (Status home = paths::MakeHome(); !home) return home;
  js::Object file = js::Obj(ReadJSON(AgentsFile()));
  if (!file) file = js::NewObject();
  std::vector<std::string> sorted = names;
  std::ranges::sort(sorted);
  const auto [first, last] = std::ranges::unique(sorted);
  sorted.erase(first, last);
  file.Set("off", sorted);
  return WriteJSON(AgentsFile(), file);
}

std::string Quietly(const std::function<Status(Out&)>& routine) {
  Out out(stderr, stderr);
  if (Status s = routine(out); !s) return s.error().message();
  if (!out.failed()) return {};
  for (auto it = out.errors().rbegin(); it != out.errors().rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return "failed";
}

}  // namespace kst::install
