/*
 * Takes earlier installers' entries out of the configuration of Claude Code, Codex, Muse Code and
 * Cursor, and deletes old skill folders and state files. Most entries are known by their command
 * text, which is matched against the pattern from paths::RunsKst. JSON files are parsed whole,
 * edited in memory and written back only when an entry to remove was found. These edits rely on a
 * js::Object sharing its contents with the document it was taken from: a change made through
 * `hooks` or `servers` is there when the whole document is written. RemoveOldCodex also needs the
 * positions that RemoveGroupedHooks reports, so it edits hooks.json before config.toml.
 */
#include "install/cleanup.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/env.h"
#include "install/agent_dirs.h"
#include "install/fs.h"
#include "install/runner.h"
#include "js/json.h"
#include "js/regex.h"
#include "js/strings.h"
#include "paths/paths.h"

namespace kst::install {
namespace {

using std::chrono::seconds;

// Splits at line feeds and leaves them out. A text that ends in a line feed gives an empty last
// line ("a\n" becomes "a" and ""), so JoinLines restores the text byte for byte when no line was
// dropped. The views point into `text`, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (true) {
    const size_t end = text.find('\n', at);
    if (end == text.npos) {
      lines.push_back(text.substr(at));
      return lines;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

std::string JoinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Matches both [name] and [[name]], with white space around the name and a comment after the
// brackets allowed. The name is captured without the surrounding white space.
const RE2& TomlHeader() {
  static const auto* re =
      js::MustCompile(R"(^\s*\[\[?\s*([^\]]+?)\s*\]\]?\s*(#.*)?$)").release();
  return *re;
}

const RE2& McpWord() {
  static const auto* re = new RE2(R"(\bmcp\b)");
  return *re;
}

// The name of the TOML table a header line opens, quotes removed; none
// when the line is no header.
std::optional<std::string> TableName(std::string_view line) {
  std::string name;
  if (!RE2::FullMatch(line, TomlHeader(), &name)) return std::nullopt;
  // With the quotes gone, the header [ "mcp_servers".'kestrine' ] gives mcp_servers.kestrine and
  // compares equal to the plain spelling.
  std::erase_if(name, [](char c) { return c == '"' || c == '\''; });
  return name;
}

// A missing, false or empty command becomes the empty text, so that the patterns never see the
// string form of some other value.
std::string CommandText(const js::Value& entry) {
  const js::Value& command = js::Get(entry, "command");
  return js::Str(js::Truthy(command) ? command : js::Value(""));
}

// The added alternative also accepts servers that were started as node with a path to kst.js,
// where the command alone says nothing about us.
bool ServerPatternMatches(std::string_view text) {
  return RE2::PartialMatch(text, *paths::RunsKst(R"(|kst\.js)"));
}

// "UserPromptSubmit" -> "user_prompt_submit".
std::string SnakeCase(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An underscore goes only between a lower-case letter and a capital right after it, so a run
    // of capitals stays together: "MCPServer" would become "mcpserver".
    if (c >= 'a' && c <= 'z' && i + 1 < name.size() && name[i + 1] >= 'A' &&
        name[i + 1] <= 'Z') {
      out += '_';
    }
  }
  return out;
}

Status RemoveOldCodex(Out& out) {
  // The path must be absolute because it becomes part of the state keys looked up in config.toml
  // below.
  const std::string hooks_file =
      Absolute(paths::Join({CodexHome(), "hooks.json"}));
  RemovedHooks removed = RemoveGroupedHooks(hooks_file);
  if (!removed.written) return removed.written;
  if (removed.removed.empty()) return {};
  out.Log(fmt::format("Codex: removed kestrine's hooks from {}.", hooks_file));
  std::vector<std::string> headers;
  for (const RemovedHook& r : removed.removed) {
    // The key names a handler by file, event and its places before the removal. Handler 1 of group
    // 0 under UserPromptSubmit in /h/.codex/hooks.json gives
    // [hooks.state."/h/.codex/hooks.json:user_prompt_submit:0:1"].
    const std::string key = fmt::format("{}:{}:{}:{}", hooks_file,
                                        SnakeCase(r.event), r.group, r.handler);
    headers.push_back("[hooks.state." + js::QuoteString(key) + "]");
  }
  const std::string config = paths::Join({CodexHome(), "config.toml"});
  Result<std::string> text = ReadText(config);
  // The hooks are already gone at this point, so a config.toml that cannot be read is no failure.
  if (!text) return {};
  static const auto* header = js::MustCompile(R"(^\s*\[)").release();
  std::vector<std::string_view> kept;
  bool dropping = false;
  for (std::string_view line : Lines(*text)) {
    // Each line that starts with a bracket decides anew whether it and the lines below it go.
    // Dropping therefore ends at the next table, and lines above the first table are kept.
    if (RE2::PartialMatch(line, *header)) {
      dropping = std::ranges::find(headers, js::Trim(line)) != headers.end();
    }
    if (!dropping) kept.push_back(line);
  }
  (void)WriteText(config, JoinLines(kept));
  return {};
}

Status RemoveOldMuse(Out& out) {
  const std::string file = paths::Join({XdgConfig(), "muse", "settings.json"});
  RemovedHooks removed = RemoveGroupedHooks(file);
  if (!removed.removed.empty() && removed.written) {
    out.Log(fmt::format("Muse Code: removed kestrine's hooks from {}.", file));
  }
  // When no handler was ours nothing was written, and this is still the default Status, a success.
  return removed.written;
}

// The first variable that is set wins, and one that holds only white space counts as unset.
std::string CursorConfigDir() {
  const std::string dir = js::Trim(GetEnvText("CURSOR_CONFIG_DIR"));
  if (!dir.empty()) return dir;
  const std::string xdg = GetEnvText("XDG_CONFIG_HOME");
  if (!js::Trim(xdg).empty()) return paths::Join({xdg, "cursor"});
  return paths::Join({paths::UserHome(), ".cursor"});
}

// A program named by the variable is returned without looking whether it exists. Otherwise the
// system's Applications folder is tried before the user's, and an empty result makes
// RemoveOldCursor skip the extension.
std::string CursorProgram() {
  std::string cli = GetEnvText("KESTRINE_CURSOR_CLI");
  if (!cli.empty()) return cli;
  constexpr std::string_view kBundled =
      "Applications/Cursor.app/Contents/Resources/app/bin/cursor";
  for (const std::string& path : {"/" + std::string(kBundled),
                                  paths::Join({paths::UserHome(), kBundled})}) {
    if (Exists(path)) return path;
  }
  return {};
}

// Cursor's hooks file lists the handlers directly under each event, without groups, so
// RemoveGroupedHooks cannot be used on it.
Status RemoveOldCursor(Out& out) {
  const std::string hooks_file =
      paths::Join({paths::UserHome(), ".cursor", "hooks.json"});
  const js::Value file = ReadJSON(hooks_file);
  bool dropped = false;
  if (js::Obj(file) && js::Obj(js::Get(file, "hooks"))) {
    js::Object hooks = js::Obj(js::Get(file, "hooks"));
    for (const std::string& event : hooks.Keys()) {
      const js::Value& list = hooks.Get(event);
      if (!list.IsArray()) continue;
      js::Array rest;
      for (const js::Value& handler : list.AsArray()) {
        if (!OurHook(handler)) rest.push_back(handler);
      }
      // Equal sizes mean that none of the handlers was ours. Such a list stays, even an empty one;
      // only a list that this removal empties loses its event.
      if (rest.size() == list.AsArray().size()) continue;
      dropped = true;
      if (rest.empty()) {
        hooks.Delete(event);
      } else {
        hooks.Set(event, std::move(rest));
      }
    }
    if (dropped) {
      if (Status w = WriteJSON(hooks_file, file); !w) return w;
      out.Log("Cursor: removed kestrine's hooks from " + hooks_file);
    }
  }

  const std::string cli_config =
      paths::Join({CursorConfigDir(), "cli-config.json"});
  const js::Value config = ReadJSON(cli_config);
  if (js::Obj(config) && js::Truthy(js::Get(config, "statusLine")) &&
      OurHook(js::Get(config, "statusLine"))) {
    js::Obj(config).Delete("statusLine");
    if (Status w = WriteJSON(cli_config, config); !w) return w;
    out.Log("Cursor: removed kestrine's cursor-agent status line");
  }

  // The extension's own state lived in the system's home directory.
  const std::string state = paths::Join({paths::Home(), "cursor"});
  const std::string program = CursorProgram();
  // Cursor's program is started only when there is a sign of an older install: a hook dropped just
  // now or the state folder. A failed uninstall is neither reported nor returned.
  if (!program.empty() && (dropped || Exists(state))) {
    Status removed =
        Run(Command(program, "",
                    {"--uninstall-extension", "qorbit.kestrine-cursor"}),
            nullptr, nullptr, seconds(60));
    if (removed) out.Log("Cursor: uninstalled kestrine's extension");
  }
  // The state folder goes last because it is one of the two signs checked above. If a write above
  // fails, the function returns early and the folder is still there for the next run.
  return RemoveAll(state);
}

// What older versions kept in the system's home directory.
Status RemoveOldState(Out& out) {
  const std::string config = paths::Join({paths::Home(), "config.json"});
  const js::Value settings = ReadJSON(config);
  if (js::Obj(settings) && js::Obj(settings).Has("cmuxSocketPassword")) {
    js::Obj(settings).Delete("cmuxSocketPassword");
    // This is the format of WriteJSON, spelled out because WriteJSON takes no mode. The file may
    // hold other private settings, so a newly created one gets 0600.
    if (Status w =
            WriteText(config, js::Stringify(settings, "  ") + "\n", 0600);
        !w) {
      return w;
    }
    out.Log("removed the cmux socket password from kestrine's settings");
  }
  // Reached also when there was no password to remove; the outcome of these deletions is ignored.
  for (const char* name : {"codex-chips.json", "cmux-queued.json"}) {
    (void)RemoveAll(paths::Join({paths::Home(), name}));
  }
  return {};
}

// An old prompt hook of Claude Code's settings: it ran the package's
// bin/kst.js with the word hook.
bool IsOldPromptHook(const js::Value& handler) {
  // Both the script's path under the package root and the closing word are required. With the root
  // /p, "node /p/bin/kst.js hook" matches, while the same command with an argument after "hook"
  // does not.
  const std::string command = CommandText(handler);
  const std::string script = paths::Join({paths::Root(), "bin", "kst.js"});
  return command.find(script) != std::string::npos &&
         js::Trim(command).ends_with(" hook");
}

}  // namespace

// The optional quote in the pattern lets a quoted program path match, as in '/h/my kestrine/kst'
// hook. The match is partial, so arguments may follow, as in "kst hook --format codex".
bool OurHook(const js::Value& entry) {
  return RE2::PartialMatch(CommandText(entry),
                           *paths::RunsKst(R"(['"]? hook)"));
}

// The arguments are searched as one JSON text, so "mcp" may stand in any of them. That word alone
// proves nothing: npx with ["mcp-thing","mcp"] passes the first test and fails the second, which
// looks for our program in the command and arguments together.
bool IsOurServer(const js::Value& entry) {
  const js::Value& args = js::Get(entry, "args");
  const std::string args_json =
      js::Stringify(js::Truthy(args) ? args : js::Value(js::Array{}));
  if (!RE2::PartialMatch(args_json, McpWord())) return false;
  return ServerPatternMatches(js::Str(js::Get(entry, "command")) + " " +
                              args_json);
}

// Works in two passes: the first finds the table and decides by its body whether it is ours, the
// second drops it together with its sub-tables. Until that decision is made, nothing is taken out.
std::string RemoveTomlTable(std::string_view text, std::string_view table) {
  const std::vector<std::string_view> lines = Lines(text);
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (TableName(lines[i]) == table) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) return std::string(text);
  std::string body;
  // The body ends at the next header of whatever kind, so the contents of a sub-table such as
  // mcp_servers.kestrine.env do not count towards recognising the server.
  for (size_t i = start + 1; i < lines.size() && !TableName(lines[i]); ++i) {
    body += lines[i];
    body += '\n';
  }
  if (!RE2::PartialMatch(body, McpWord()) || !ServerPatternMatches(body)) {
    return std::string(text);
  }
  // The dot keeps tables that merely begin alike: mcp_servers.kestrine.env is a sub-table,
  // mcp_servers.kestrine2 is not.
  const std::string prefix = std::string(table) + ".";
  std::vector<std::string_view> kept;
  bool dropping = false;
  for (std::string_view line : lines) {
    // The whole text is gone through again, so sub-tables are dropped wherever they stand. Lines
    // without a header share the fate of the last header above them, blank lines and comments
    // included.
    if (std::optional<std::string> name = TableName(line)) {
      dropping = *name == table || name->starts_with(prefix);
    }
    if (!dropping) kept.push_back(line);
  }
  return JoinLines(kept);
}

RemovedHooks RemoveGroupedHooks(const std::string& path) {
  RemovedHooks result;
  const js::Value file = ReadJSON(path);
  js::Object hooks = js::Obj(js::Get(file, "hooks"));
  // A file that is missing, does not parse or has no hooks object gives an empty result whose
  // Status is a success.
  if (!js::Obj(file) || !hooks) return result;
  for (const std::string& event : hooks.Keys()) {
    const js::Value& groups = hooks.Get(event);
    if (!groups.IsArray()) continue;
    js::Array left;
    // `g` and `h` count every group and handler as they stood in the file, kept or not, because
    // RemoveOldCodex builds its state keys from these places.
    int g = 0;
    for (const js::Value& group : groups.AsArray()) {
      js::Array kept;
      int h = 0;
      for (const js::Value& handler : js::Arr(js::Get(group, "hooks"))) {
        if (OurHook(handler)) {
          result.removed.push_back({event, g, h});
        } else {
          kept.push_back(handler);
        }
        ++h;
      }
      if (!kept.empty()) {
        // The clone carries over the group's other members, such as its matcher, and leaves the
        // parsed group alone while its handlers are still referred to.
        js::Object copy = js::Obj(group).Clone();
        copy.Set("hooks", std::move(kept));
        left.emplace_back(std::move(copy));
      }
      ++g;
    }
    // The event is changed only after the loop, since `groups` refers to the very value that is
    // replaced or deleted here.
    if (left.empty()) {
      hooks.Delete(event);
    } else {
      hooks.Set(event, std::move(left));
    }
  }
  // So far only the parsed document has changed. Returning here keeps a file without handlers of
  // ours byte for byte, its formatting included.
  if (result.removed.empty()) return result;
  if (hooks.Len() == 0) js::Obj(file).Delete("hooks");
  result.written = WriteJSON(path, file);
  return result;
}

void RemoveMcp(Out& out) {
  Status claude = Run(
      Command("claude", "", {"mcp", "remove", "--scope", "user", "kestrine"}),
      nullptr, nullptr, seconds(20));
  if (claude) out.Log("Claude Code: removed the old kestrine MCP server.");

  const std::string toml = paths::Join({CodexHome(), "config.toml"});
  if (Result<std::string> text = ReadText(toml)) {
    const std::string changed = RemoveTomlTable(*text, "mcp_servers.kestrine");
    // The comparison comes first, so a configuration without our table is not rewritten.
    if (changed != *text && WriteText(toml, changed)) {
      out.Log(fmt::format("Codex: removed the old kestrine MCP server from {}.",
                          toml));
    }
  }

  const std::string cursor =
      paths::Join({paths::UserHome(), ".cursor", "mcp.json"});
  Result<std::string> text = ReadText(cursor);
  if (!text) return;
  Result<js::Value> parsed = js::Parse(*text);
  if (!parsed) return;
  js::Object servers = js::Obj(js::Get(*parsed, "mcpServers"));
  if (!servers || !js::Truthy(servers.Get("kestrine")) ||
      !IsOurServer(servers.Get("kestrine"))) {
    return;
  }
  servers.Delete("kestrine");
  if (WriteJSON(cursor, *parsed)) {
    out.Log(fmt::format("Cursor: removed the old kestrine MCP server from {}.",
                        cursor));
  }
}

void RemoveSkills(Out& out) {
  // Both marks must be in SKILL.md, the name on a line of its own and a mention of "kst snapshot",
  // so a user's skill that only shares the name is kept. The optional \r accepts files with
  // Windows line ends.
  static const auto* named = new RE2(R"((?m)^name: kestrine\r?$)");
  static const auto* snapshot = new RE2(R"(\bkst snapshot\b)");
  const std::string home = paths::UserHome();
  for (const std::string& dir :
       {paths::Join({home, ".agents/skills/kestrine"}),
        paths::Join({CodexHome(), "skills/kestrine"}),
        paths::Join({home, ".cursor/skills/kestrine"}),
        paths::Join({OpencodeHome(), "skills/kestrine"})}) {
    Result<std::string> skill = ReadText(paths::Join({dir, "SKILL.md"}));
    if (!skill || !RE2::PartialMatch(*skill, *named) ||
        !RE2::PartialMatch(*skill, *snapshot)) {
      continue;
    }
    if (Status removed = RemoveAll(dir); !removed) {
      out.Error(fmt::format("Could not remove kestrine's old skill {}: {}", dir,
                            removed.error().message()));
    } else {
      out.Log("removed kestrine's old skill: " + dir);
    }
  }
}

void RemoveOldIntegrations(Out& out) {
  struct Step {
    const char* name;
    Status (*run)(Out&);
  };
  constexpr Step kSteps[] = {{"removeOldCodex", RemoveOldCodex},
                             {"removeOldMuse", RemoveOldMuse},
                             {"removeOldCursor", RemoveOldCursor},
                             {"removeOldState", RemoveOldState}};
  for (const Step& step : kSteps) {
    if (Status s = step.run(out); !s) {
      out.Error(fmt::format("Could not remove an old integration ({}): {}",
                            step.name, s.error().message()));
    }
  }
}

Status RemoveLegacyHook(Out& out) {
  const std::string settings =
      paths::Join({paths::UserHome(), ".claude", "settings.json"});
  // Read and parsed in two steps instead of with ReadJSON, which would hide a parse error as
  // undefined. The raw text is also needed for the backup.
  Result<std::string> text = ReadText(settings);
  if (!text) return {};
  Result<js::Value> parsed = js::Parse(*text);
  if (!parsed) {
    return Failf("Unexpected token in JSON ({} bytes)", text->size());
  }
  js::Object hooks = js::Obj(js::Get(*parsed, "hooks"));
  const js::Value& prompt_hooks = hooks.Get("UserPromptSubmit");
  if (!prompt_hooks.IsArray()) return {};
  js::Array left;
  bool changed = false;
  for (const js::Value& group : prompt_hooks.AsArray()) {
    const js::Value& handlers = js::Get(group, "hooks");
    // A group of the user's own without handlers stays as it is.
    if (js::Arr(handlers).empty()) {
      left.push_back(group);
      continue;
    }
    js::Array kept;
    for (const js::Value& handler : js::Arr(handlers)) {
      if (!IsOldPromptHook(handler)) kept.push_back(handler);
    }
    // Nothing in this group was ours, so the original is passed on instead of a copy.
    if (kept.size() == js::Arr(handlers).size()) {
      left.push_back(group);
      continue;
    }
    changed = true;
    if (kept.empty()) continue;
    js::Object copy = js::Obj(group).Clone();
    copy.Set("hooks", std::move(kept));
    left.emplace_back(std::move(copy));
  }
  // Without a change there is neither a backup nor a rewrite, so a later run does not replace the
  // backup with the already edited settings.
  if (!changed) return {};
  // The rewrite names its backup: without one, the file stays as it was.
  const std::string backup = settings + ".bak-kestrine";
  // The copy may hold what the settings hold (keys in `env`): it is as
  // private as they are.
  struct stat st;
  const mode_t mode =
      stat(settings.c_str(), &st) == 0 ? st.st_mode & 0777 : 0600;
  // A new file of our own: whatever stood at its name (an old backup, a
  // link planted to lead the copy elsewhere) is replaced, not written
  // through.
  if (Status saved = ReplaceFile(backup, *text, mode); !saved) {
    return Fail(Error::Wrap(
        fmt::format("Could not back up {}, so it was left as it was", settings),
        std::move(saved.error())));
  }
  // Containers emptied by the removal go as well: first the event, then the whole hooks object if
  // no other event is left.
  if (left.empty()) {
    hooks.Delete("UserPromptSubmit");
  } else {
    hooks.Set("UserPromptSubmit", std::move(left));
  }
  if (hooks.Len() == 0) js::Obj(*parsed).Delete("hooks");
  if (Status w = WriteJSON(settings, *parsed); !w) return w;
  out.Log(
      fmt::format("Removed the old Kestrine prompt hook from {} (backup: "
                  "settings.json.bak-kestrine)",
                  settings));
  return {};
}

}  // namespace kst::install
