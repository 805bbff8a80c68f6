// Fuzz target for the agents' configuration files that the installer
// edits: a grouped-hooks JSON file (Claude Code's and Cursor's settings),
// Codex's TOML configuration and opencode's TUI configuration. The bytes
// are the file. Taking our hooks out leaves none of ours, touches a file
// that holds none of them not at all, and a second pass finds nothing
// more; taking our TOML table out twice gives what once gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "install/agent_dirs.h"
#include "install/agents.h"
#include "install/cleanup.h"
#include "js/json.h"
#include "js/value.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

const std::string& Dir() {
  static const std::string* dir = [] {
    char name[] = "/tmp/config_fuzz.XXXXXX";
    Check(mkdtemp(name) != nullptr);
    const std::string d = name;
    // The installer's notion of the user's folders, all inside this one.
    setenv("HOME", d.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
    setenv("CODEX_HOME", (d + "/codex").c_str(), 1);
    std::filesystem::create_directories(d + "/config/opencode");
    return new std::string(d);
  }();
  return *dir;
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  Check(out.good());
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool HasOurHook(const kst::js::Value& file) {
  const kst::js::Value& hooks = kst::js::Get(file, "hooks");
  if (!hooks.IsObject()) return false;
  for (const std::string& event : kst::js::Obj(hooks).Keys()) {
    const kst::js::Value& groups = kst::js::Get(hooks, event);
    if (!groups.IsArray()) continue;
    for (const kst::js::Value& group : groups.AsArray()) {
      for (const kst::js::Value& h :
           kst::js::Arr(kst::js::Get(group, "hooks"))) {
        if (kst::install::OurHook(h)) return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& dir = Dir();

  // Grouped hooks.
  const std::string hooks = dir + "/hooks.json";
  Write(hooks, text);
  const kst::install::RemovedHooks first =
      kst::install::RemoveGroupedHooks(hooks);
  const std::string after = Read(hooks);
  if (first.removed.empty()) {
    Check(after == text);
  } else {
    Check(first.written.has_value());
    kst::Result<kst::js::Value> written = kst::js::Parse(after);
    Check(written && written->IsObject());
    Check(!HasOurHook(*written));
  }
  Check(kst::install::RemoveGroupedHooks(hooks).removed.empty());
  Check(Read(hooks) == after);

  // Codex's TOML.
  const std::string once =
      kst::install::RemoveTomlTable(text, "mcp_servers.kestrine");
  Check(once.size() <= text.size());
  Check(kst::install::RemoveTomlTable(once, "mcp_servers.kestrine") == once);

  // opencode's TUI configuration, read as the installer reads it.
  Write(kst::install::OpencodeHome() + "/tui.json", text);
  const kst::install::TuiConfig tui = kst::install::OpencodeTuiConfig();
  if (tui.object) {
    for (const kst::js::Value& entry : kst::js::Arr(tui.object.Get("plugin"))) {
      (void)kst::install::IsOurTuiPlugin(entry);
    }
  }
  if (kst::Result<kst::js::Value> v = kst::js::Parse(text)) {
    (void)kst::install::IsOurServer(*v);
    (void)kst::install::OurHook(*v);
  }
  return 0;
}
