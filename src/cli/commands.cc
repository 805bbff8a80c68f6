#include "cli/commands.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bridge/registry.h"
#include "cli/internal.h"
#include "cli/link_cmds.h"
#include "clierr/clierr.h"
#include "js/value.h"

namespace kst::cli {
namespace {

struct Removed {
  std::string_view word;
  std::string_view message;
};

constexpr Removed kRemoved[] = {
    {"get",
     "kst get was removed: a pick reaches your agent as the [element #N] "
     "chip in its prompt (Claude Code, pi, opencode), or through the "
     "Clipboard to paste anywhere. With a pick id: kst read <pick-id>, kst "
     "snapshot <pick-id> --text."},
    {"statusline",
     "kst statusline was removed: picks no longer wait for the next "
     "message."},
    {"clear",
     "kst clear was removed: nothing waits to be cleared; a chip deleted "
     "from a message just goes nowhere."},
};

std::vector<Command> BuildTable() {
  return {
      {.name = "allow",
       .aliases = {},
       .usage = Usage("kst allow <host | code>",
                      {"let a machine on your account pick from this browser "
                       "(kst status lists",
                       "who is asking), as the browser's Allow does; also "
                       "undoes a deny"}),
       .internal = false,
       .flags = {},
       .run = AllowCmd},
      {.name = "deny",
       .aliases = {},
       .usage = Usage("kst deny <host | code>",
                      {"keep a machine out of this browser, as the browser's "
                       "Deny does; also takes back an allow"}),
       .internal = false,
       .flags = {},
       .run = DenyCmd},
      {.name = "help",
       .aliases = {"--help", "-h"},
       .usage = Usage("kst help", {"this list"}),
       .internal = false,
       .flags = {},
       .run = HelpCmd},
      {.name = "--version",
       .aliases = {},
       .usage = Usage("kst --version", {"print the version"}),
       .internal = false,
       .flags = {},
       .run = VersionCmd},
      {.name = "hook",
       .aliases = {},
       .usage = Usage("kst hook [--start]"),
       .internal = true,
       .flags = {},
       .run = HookCmd},
      {.name = "uplink",
       .aliases = {},
       .usage = Usage("kst uplink"),
       .internal = true,
       .flags = {},
       .run = UplinkCmd},
      {.name = "native",
       .aliases = {},
       .usage = Usage("kst native"),
       .internal = true,
       .flags = {},
       .run = NativeCmd},
      {.name = "hub",
       .aliases = {},
       .usage = Usage("kst hub"),
       .internal = true,
       .flags = {},
       .run = HubCmd},
  };
}

}  // namespace

const std::vector<Command>& Commands() {
  static const auto* table = new std::vector<Command>(BuildTable());
  return *table;
}

Status Dispatch(std::span<const std::string> words) {
  if (words.empty() || words[0].empty()) {
    fmt::print("{}\n", HelpText());
    return {};
  }
  const std::string& word = words[0];
  for (const Removed& r : kRemoved) {
    if (word == r.word) return Fail(clierr::Plain(std::string(r.message)));
  }
  for (const Command& c : Commands()) {
    if (c.name == word || std::ranges::find(c.aliases, word) != c.aliases.end()) {
      return c.run(ParseOpts(words.subspan(1)));
    }
  }
  return Failf("unknown command \"{}\" (kst help lists the commands)", word);
}

std::string HelpText() {
  std::string text =
      "kst — point at elements in your browser, hand them to your agent\n\n";
  std::vector<std::string_view> internal;
  for (const Command& c : Commands()) {
    if (c.internal) {
      internal.push_back(c.usage);
    } else {
      text += "  " + c.usage + "\n";
    }
  }
  text +=
      "\n  pick-id: kst_7, or just 7, for [element #7]. Agents: run kst share "
      "only when asked.\n";
  text += fmt::format("  internal entry points: {}",
                      fmt::join(internal, " | "));
  return text;
}

void RegisterModule() {
  js::Array rows;
  for (const Command& c : Commands()) {
    rows.push_back(js::NewObject("name", c.name, "aliases", c.aliases,
                                 "usage", c.usage, "internal", c.internal,
                                 "flags", c.flags));
  }
  bridge::Register("kst.js", {{"COMMANDS", bridge::Value(std::move(rows))}});
}

}  // namespace kst::cli
