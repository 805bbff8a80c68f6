// Taking away what older installers set up: MCP servers, prompt hooks,
// skills, a Cursor extension and status line, and state files. Only what
// can be shown to be ours is touched; everything else stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/out.h"
#include "js/value.h"

namespace kst::install {

// Claude Code's (through `claude mcp remove`), Codex's and Cursor's old
// `kestrine` MCP servers. Best effort: failures are silent.
void RemoveMcp(Out& out);
// The old skill folders whose SKILL.md is ours. Failures are error lines;
// the run is never marked failed.
void RemoveSkills(Out& out);
// The old prompt hook in Claude Code's settings.json. The file is
// rewritten only after a backup copy of it was written beside it
// (settings.json.bak-kestrine); fails, leaving the file as it was, when
// it does not parse or the backup cannot be written, and fails when the
// rewrite does.
Status RemoveLegacyHook(Out& out);
// The old Codex, Muse Code and Cursor hooks, Cursor's extension and status
// line, and the old state files in the home directory; each routine's
// failure is an error line and the next one runs. Never marks the run
// failed.
void RemoveOldIntegrations(Out& out);

// `text` without the TOML table `table` and its sub-tables when the table
// runs our MCP server; otherwise `text` unchanged.
std::string RemoveTomlTable(std::string_view text, std::string_view table);

// A hook handler taken out of a grouped-hooks file, by its places before
// anything was removed.
struct RemovedHook {
  std::string event;
  int group = 0;
  int handler = 0;
};
struct RemovedHooks {
  std::vector<RemovedHook> removed;
  Status written;  // the rewrite's outcome, when there was one
};
// Takes our handlers out of the grouped-hooks JSON file at `path`
// ({hooks: {<event>: [{hooks: [handler...]}...]}}), writing it only when
// there were any.
RemovedHooks RemoveGroupedHooks(const std::string& path);

// Whether a hook handler runs our shim's `hook` command.
bool OurHook(const js::Value& entry);
// Whether an MCP server entry runs our old MCP server.
bool IsOurServer(const js::Value& entry);

}  // namespace kst::install
