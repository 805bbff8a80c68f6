#include "install/agents.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "install/agent_dirs.h"
#include "install/cleanup.h"
#include "install/fs.h"
#include "install/host.h"
#include "install/runner.h"
#include "js/json.h"
#include "paths/paths.h"
#include "ref/choice.h"

namespace kst::install {
namespace {

using std::chrono::seconds;

Cmd Claude(std::vector<std::string> args) {
  return Command("claude", AgentPath(), std::move(args));
}

std::string TuiEntry() { return paths::Join({OpencodeSrc(), "tui.js"}); }

// `path` (the package root or something in it, `name` its name there) when
// it is there; otherwise why it isn't. A set-up never links, registers or
// points at what does not exist: without a package root the paths are
// relative, and a link to one would dangle while the agent read as
// connected.
Status InPackageRoot(const std::string& path, std::string_view name) {
  if (paths::Root().empty()) {
    return Failf("can't find {} in the package root: this kst has none", name);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Failf("can't find {} in the package root {}", name, paths::Root());
  }
  return {};
}

// The TUI configuration with our entry last among the plugins, $schema
// first.
js::Object WithOurTuiPlugin(const js::Object& old) {
  js::Object next = js::NewObject("$schema", kOpencodeTuiSchema);
  for (const std::string& key : old.Keys()) next.Set(key, old.Get(key));
  js::Array plugins;
  for (const js::Value& entry : js::Arr(old.Get("plugin"))) {
    if (!IsOurTuiPlugin(entry)) plugins.push_back(entry);
  }
  plugins.emplace_back(TuiEntry());
  next.Set("plugin", std::move(plugins));
  return next;
}

}  // namespace

std::string PiLink() {
  return paths::Join({paths::UserHome(), ".pi/agent/extensions/kestrine"});
}
std::string PiTarget() { return paths::Join({paths::Root(), "pi-extension"}); }
std::string OpencodeSrc() {
  return paths::Join({paths::Root(), "opencode-plugin"});
}
std::string OpencodeLoader() {
  return paths::Join({OpencodeHome(), "plugins", "kestrine.js"});
}

bool IsOurLoader(const std::string& path) {
  Result<std::string> text = ReadText(path);
  return text && text->find("opencode-plugin/server.js") != std::string::npos;
}

bool IsOurTuiPlugin(const js::Value& entry) {
  const js::Value& first =
      entry.IsArray() ? (entry.AsArray().empty() ? js::UndefinedValue()
                                                 : entry.AsArray().front())
                      : entry;
  return js::Str(first).ends_with("opencode-plugin/tui.js");
}

TuiConfig OpencodeTuiConfig() {
  TuiConfig config;
  config.path = paths::Join({OpencodeHome(), "tui.json"});
  const std::string jsonc = paths::Join({OpencodeHome(), "tui.jsonc"});
  if (!Exists(config.path) && Exists(jsonc)) config.path = jsonc;
  if (!Exists(config.path)) {
    config.object = js::NewObject();
  } else {
    config.object = js::Obj(ReadJSON(config.path));
  }
  return config;
}

Status SetupClaude(Out& out) {
  if (Status cleaned = RemoveLegacyHook(out); !cleaned) return cleaned;
  // The package root itself is the plugin marketplace.
  if (Status there = InPackageRoot(paths::Root(), "the plugin marketplace");
      !there) {
    out.Fail();
    out.Error("Could not install the Claude Code plugin: " +
              there.error().message());
    return {};
  }
  Status added = Run(Claude({"plugin", "marketplace", "add", paths::Root()}),
                     out.out(), out.err());
  if (added) {
    added = Run(Claude({"plugin", "install", "kestrine@kestrine"}), out.out(),
                out.err());
  }
  if (!added) {
    out.Fail();
    if (NotFound(added.error())) {
      out.Error(
          "Could not install the Claude Code plugin: Claude Code isn't "
          "installed (no `claude` command found).");
    } else {
      out.Error("Could not install the Claude Code plugin: " +
                added.error().message());
    }
    return {};
  }
  (void)Run(Claude({"plugin", "update", "kestrine@kestrine"}), nullptr, nullptr,
            seconds(60));
  out.Log(
      "Restart Claude Code sessions (or run /reload-plugins) to pick it up.");
  return {};
}

Status SetupPi(Out& out) {
  const std::string link = PiLink();
  const std::string target = PiTarget();
  Status linked = InPackageRoot(target, "pi-extension");
  if (linked) linked = MakeDirs(paths::Dir(link), 0755);
  if (linked && Exists(link)) {
    if (!IsLink(link)) {
      // A folder or file of the user's own: never ours to replace.
      out.Fail();
      out.Error(fmt::format(
          "Could not install the pi extension: {} isn't a link kestrine "
          "made, so it was left alone.",
          link));
      return {};
    }
    (void)RemoveFile(link);
  }
  if (linked && symlink(target.c_str(), link.c_str()) != 0) {
    linked = std::unexpected(LinkError(errno, target, link));
  }
  if (!linked) {
    out.Fail();
    out.Error("Could not install the pi extension: " +
              linked.error().message());
    return {};
  }
  out.Log(fmt::format("pi: linked {} -> {}. Restart pi or run /reload.", link,
                      target));
  return {};
}

Status SetupOpencode(Out& out) {
  const std::string loader = OpencodeLoader();
  auto failed = [&](const Error& e) -> Status {
    out.Fail();
    out.Error("Could not set up opencode: " + e.message());
    return {};
  };
  for (const char* part : {"server.js", "tui.js"}) {
    if (Status there = InPackageRoot(paths::Join({OpencodeSrc(), part}),
                                     std::string("opencode-plugin/") + part);
        !there) {
      return failed(there.error());
    }
  }
  bool wrote_loader = false;
  if (Exists(loader) && !IsOurLoader(loader)) {
    out.Error("Not replacing " + loader + ": it isn't kestrine's.");
  } else {
    if (Status made = MakeDirs(paths::Dir(loader), 0755); !made) {
      return failed(made.error());
    }
    const std::string text = fmt::format(
        "// kestrine: written by `kst install --opencode`, removed by `kst "
        "uninstall`.\nexport {{ default }} from {};\n",
        js::QuoteString(FileURL(paths::Join({OpencodeSrc(), "server.js"}))));
    if (Status w = WriteText(loader, text, 0644); !w) return failed(w.error());
    wrote_loader = true;
  }

  TuiConfig tui = OpencodeTuiConfig();
  std::string note;
  if (tui.object) {
    if (Status made = MakeDirs(paths::Dir(tui.path), 0755); !made) {
      return failed(made.error());
    }
    if (Status w = WriteJSON(tui.path, WithOurTuiPlugin(tui.object)); !w) {
      return failed(w.error());
    }
  } else {
    note = fmt::format(
        "\n  {} has comments, so kestrine didn't edit it. Add this to its "
        "\"plugin\" list for chips:\n    \"{}\"",
        tui.path, TuiEntry());
  }

  if (wrote_loader) {
    out.Log("");
    out.Log(fmt::format(
        "opencode: added kestrine's server plugin ({}){}.", loader,
        tui.object ? fmt::format(" and its TUI plugin (in {})", tui.path)
                   : ""));
    out.Log(
        "  Each pick's [element #N] chip appears in your prompt; only chips "
        "left in your message are sent,");
    out.Log("  with their screenshots as images." + note);
    out.Log("  Restart open opencode windows to pick it up.");
    out.Log("");
  } else if (tui.object) {
    // Somebody else's loader stays; only the TUI half is ours to add.
    out.Log(fmt::format("opencode: added kestrine's TUI plugin (in {}).",
                        tui.path));
  } else {
    out.Log("opencode:" + note);
  }
  return {};
}

Status UninstallOpencode(Out& out) {
  const std::string loader = OpencodeLoader();
  if (IsOurLoader(loader)) {
    if (Status removed = RemoveFile(loader); !removed) return removed;
    out.Log("removed " + loader);
  }
  TuiConfig tui = OpencodeTuiConfig();
  if (!tui.object || !Exists(tui.path)) return {};
  const js::Array& plugins = js::Arr(tui.object.Get("plugin"));
  js::Array rest;
  for (const js::Value& entry : plugins) {
    if (!IsOurTuiPlugin(entry)) rest.push_back(entry);
  }
  if (rest.size() == plugins.size()) return {};
  if (rest.empty()) {
    tui.object.Delete("plugin");
  } else {
    tui.object.Set("plugin", std::move(rest));
  }
  if (Status w = WriteJSON(tui.path, tui.object); !w) return w;
  out.Log("removed kestrine's TUI plugin from " + tui.path);
  return {};
}

Result<bool> Install(const InstallOptions& options) {
  Out out(stdout, stderr);
  Result<Registered> reg = RegisterHost(options.extra_dirs);
  if (!reg) return std::unexpected(std::move(reg.error()));
  out.Log(fmt::format("Native host registered for extension {}:",
                      fmt::join(reg->ids, " and ")));
  for (const std::string& path : reg->written) out.Log("  " + path);
  out.Log("");
  out.Log("Next:");
  out.Log(fmt::format("  1. Add the extension: {}{}", kWebStoreDetail,
                      kPublishedExtensionID));
  out.Log(fmt::format(
      "     (or from source: {} → Developer mode → Load unpacked → {})",
      kExtensionsPage, paths::ExtensionDir()));
  out.Log("");
  out.Log("  2. Connect your agent(s):");
  out.Log(
      "       kst install --claude    Claude Code plugin: picks land in your "
      "prompt as chips");
  out.Log(
      "       kst install --pi        pi extension: chips, like Claude Code");
  out.Log(
      "       kst install --opencode  opencode plugins: chips, like Claude "
      "Code");
  out.Log(
      "     Any other agent: pick to the Clipboard and paste, or have it run "
      "`kst read <pick-id>` (run `kst`)");
  out.Log("");

  RemoveMcp(out);
  RemoveSkills(out);
  if (options.claude) {
    if (Status s = SetupClaude(out); !s) return std::unexpected(s.error());
  }
  if (options.pi) (void)SetupPi(out);
  if (options.opencode) (void)SetupOpencode(out);
  ref::ApplyChoice(options.ref, options.no_ref);
  return !out.failed();
}

Status Uninstall(const std::vector<std::string>& extra_dirs) {
  Out out(stdout, stderr);
  for (const std::string& path : HostManifestPaths(extra_dirs)) {
    if (!Exists(path)) continue;
    if (Status removed = RemoveFile(path); !removed) return removed;
    out.Log("removed " + path);
  }
  (void)RemoveFile(HostScript());
  RemoveMcp(out);
  if (Status s = UninstallOpencode(out); !s) return s;
  RemoveOldIntegrations(out);
  RemoveSkills(out);
  out.Log(
      "Native host removed. (The Claude Code plugin: `claude plugin "
      "uninstall kestrine@kestrine`.)");
  return {};
}

std::string RemovedMessage(const std::vector<std::string>& names) {
  std::vector<std::string> flags;
  for (const std::string& name : names) flags.push_back("--" + name);
  return fmt::format(
      "{}: removed. kestrine now connects Claude Code (--claude), pi (--pi) "
      "and opencode (--opencode).\n"
      "Any other agent: pick to the Clipboard and paste, or have it run `kst "
      "read <pick-id>` / `kst snapshot <pick-id>` (run `kst`).\n"
      "`kst uninstall` removes what an older `kst install {}` set up.",
      fmt::join(flags, ", "), fmt::join(flags, " "));
}

}  // namespace kst::install
