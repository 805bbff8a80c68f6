// Connecting the coding agents: Claude Code through its plugin system, pi
// through a link in its extensions folder, opencode through a loader file
// and an entry of its TUI configuration. The plugins themselves live in
// the package root; the installer only links, registers or points at them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/out.h"
#include "js/value.h"

namespace kst::install {

// Where opencode's TUI configuration schema is published.
inline constexpr std::string_view kOpencodeTuiSchema =
    "https://opencode.ai/tui.json";

// ~/.pi/agent/extensions/kestrine: our link to the package's pi extension.
std::string PiLink();
// <package root>/pi-extension, the link's target.
std::string PiTarget();
// <package root>/opencode-plugin.
std::string OpencodeSrc();
// <opencode home>/plugins/kestrine.js.
std::string OpencodeLoader();

// Whether the file at `path` can be read and names our server plugin.
bool IsOurLoader(const std::string& path);
// Whether an entry of a TUI `plugin` list is ours (an array by its first
// element).
bool IsOurTuiPlugin(const js::Value& entry);

// opencode's TUI configuration: tui.json, or tui.jsonc when only that
// exists. `object` is the object to edit (a new one for a missing file),
// null when the file is there but is no JSON object (comments, say).
struct TuiConfig {
  std::string path;
  js::Object object;
};
TuiConfig OpencodeTuiConfig();

// The set-up of each agent. Claude Code's fails only when its old prompt
// hook cannot be cleaned up; every other failure, and pi's and opencode's
// always, is an error line on `out` and `out`'s failed mark. A source
// missing from the package root (or no package root at all) is such a
// failure, before anything is linked, registered or written.
Status SetupClaude(Out& out);
Status SetupPi(Out& out);
Status SetupOpencode(Out& out);
// Takes our loader and TUI entry out of opencode's configuration. Fails
// when either cannot be removed.
Status UninstallOpencode(Out& out);

struct InstallOptions {
  std::vector<std::string> extra_dirs;  // further browser folders (--dir)
  bool claude = false, pi = false, opencode = false;
  std::optional<std::string> ref;  // --ref's value; none without --ref
  bool no_ref = false;
};
// `kst install`, reporting on standard output and error. Fails when the
// host cannot be registered (before printing anything) or when Claude
// Code's set-up fails; otherwise whether no step failed.
Result<bool> Install(const InstallOptions& options);
// `kst uninstall`: the host manifests and script, old MCP servers,
// opencode's files, older integrations and skills. Leaves the shim, the pi
// link, the Claude Code plugin and agents.json. Fails at a manifest that
// cannot be removed or when opencode's files cannot be.
Status Uninstall(const std::vector<std::string>& extra_dirs);

// What `kst install` says when asked for integrations that are gone
// (`names` among codex, cursor, muse and cmux).
std::string RemovedMessage(const std::vector<std::string>& names);

}  // namespace kst::install
