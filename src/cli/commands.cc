/*
 * Holds the table of kst commands and derives from it the dispatch of a command line, the help
 * text and the list exported to the registry. Dispatch looks at the removed words first, then
 * takes the first row that matches and hands it the remaining words as parsed options. HelpText
 * and RegisterModule walk the same rows, so a row added in BuildTable appears in all three, and
 * its place there sets its place in the help and in the export. The table is built on first use
 * and then shared, unchanged, until the process ends.
 */
#include "cli/commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/servers.h"
#include "bridge/registry.h"
#include "cli/account_cmds.h"
#include "cli/install_cmds.h"
#include "cli/internal.h"
#include "cli/link_cmds.h"
#include "cli/machine_cmds.h"
#include "cli/page_cmds.h"
#include "cli/share_cmds.h"
#include "cli/snapshot_cmd.h"
#include "cli/status_cmd.h"
#include "cli/watch_cmd.h"
#include "clierr/clierr.h"
#include "js/value.h"

namespace kst::cli {
namespace {

// Kept apart from the table so that neither the help nor the export lists these words. Both views
// must point to text that outlives the program's run, such as the literals below.
struct Removed {
  std::string_view word;
  std::string_view message;
};

// Dispatch searches this before the table, so a row that reuses one of these words can't be
// reached until its entry here is taken out.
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

// "read a share.example link as ...": the share server's host name, as
// the fetch row names it.
std::string ShareHost() {
  std::string_view host = kShareServer;
  // The scheme has to go first: the cut below stops at the first "/" or ":", and with the scheme
  // still there that would be its own colon, leaving just "https". For that scheme "://" is found
  // at 5, so 8 characters are dropped. An address without a scheme is left as it is.
  if (const size_t scheme = host.find("://"); scheme != host.npos) {
    host.remove_prefix(scheme + 3);
  }
  // Cuts off a port or a path. With neither, find_first_of gives npos and substr keeps the whole
  // rest.
  return std::string(host.substr(0, host.find_first_of("/:")));
}

// Names and aliases must differ between rows, since Dispatch stops at the first match and a later
// duplicate would never run. Each row needs a handler too: calling an empty std::function throws.
// The initializers have to keep the order in which Command declares its fields.
std::vector<Command> BuildTable() {
  // Ends in the middle of a sentence because the fetch row carries it on in its next description
  // line. Usage takes views but copies them into the string it returns, so this local only has to
  // live until the table is built.
  const std::string fetch_line =
      "read a " + ShareHost() +
      " link as an agent (markdown, JSON, or --html: the";
  // Usage pads a short synopsis to 26 characters: "kst status" has 10 and gets 16 spaces. HelpText
  // puts 2 more in front, so the description starts in column 29, level with the further lines,
  // which carry 28 spaces of their own. Rows that pass false have a synopsis too long to share its
  // line with text.
  return {
      {.name = "open",
       .usage =
           Usage("kst open <url>", {"open a tab assigned to this session"}),
       .run = OpenCmd},
      {.name = "tabs",
       .usage = Usage("kst tabs", {"tabs assigned to this session"}),
       .run = TabsCmd},
      {.name = "read",
       .usage = Usage("kst read <pick-id> [--json]",
                      {"what a picked element says: all its text in reading "
                       "order and its",
                       "form fields with their values and state, as it was "
                       "when picked"}),
       .run = ReadCmd},
      {.name = "snapshot",
       .usage = Usage("kst snapshot <pick-id | --selector <css> [--tab <id>]> "
                      "[-o file.html] [--text [--part <n>]] [--motion]",
                      {"save a picked element as one self-contained HTML file "
                       "(a pick's",
                       "stored snapshot is reused; --text: the agent's text "
                       "form, to stdout,",
                       "in parts of ~60 KB when big; --motion: captured fresh, "
                       "keeping the",
                       "page's animations moving)"},
                      false),
       .run = SnapshotCmd},
      {.name = "share",
       .usage = Usage("kst share [pick-id] [--selector <css> [--tab <id>]] "
                      "[--expires 1d|7d|30d|never] [--server <url>] [--json] "
                      "[--no-motion]",
                      {"publish a snapshot as a link for people and agents "
                       "(signed in);",
                       "it keeps the page's animations moving unless "
                       "--no-motion; anyone with",
                       "the link can open it"},
                      false),
       .run = ShareCmd},
      {.name = "fetch",
       .usage = Usage("kst fetch <link> [--json | --html] [--server <url>]",
                      {fetch_line,
                       "full snapshot, its HTML with the CSS applied, to "
                       "recreate a design);",
                       "links also answer curl with markdown"},
                      false),
       .run = FetchCmd},
      {.name = "sessions",
       .usage = Usage("kst sessions", {"connected agent sessions"}),
       .run = SessionsCmd},
      {.name = "status",
       .usage = Usage("kst status", {"hub / browser status"}),
       .run = StatusCmd},
      {.name = "watch",
       .usage = Usage("kst watch [--json]",
                      {"follow this session's picks as they arrive (the agent "
                       "plugins put each in the prompt as a chip)"}),
       .run = WatchCmd},
      {.name = "take",
       .usage = Usage("kst take --ids a,b",
                      {"those picks (the chips in a prompt) as prompt "
                       "context; prompt on stdin"}),
       .run = TakeCmd},
      {.name = "prompt",
       .usage = Usage("kst prompt [text]",
                      {"record this session's last prompt, for the chooser "
                       "(text or stdin)"}),
       .run = PromptCmd},
      {.name = "connect",
       .usage = Usage(
           "kst connect <host>",
           {"the agents on another machine (a dev box, a server: any ssh "
            "destination)",
            "pick from this browser: their sessions show here as \"<agent> "
            "· <folder> (<host>)\"",
            "Installs or updates kestrine there, hooks up its agents, and "
            "keeps",
            "the link up while kestrine runs (Settings → Other machines)"}),
       .run = ConnectCmd},
      {.name = "disconnect",
       .usage = Usage("kst disconnect <host>", {"stop linking that machine"}),
       .run = DisconnectCmd},
      {.name = "allow",
       .usage = Usage("kst allow <host | code>",
                      {"let a machine on your account pick from this browser "
                       "(kst status lists",
                       "who is asking), as the browser's Allow does; also "
                       "undoes a deny"}),
       .run = AllowCmd},
      {.name = "deny",
       .usage = Usage("kst deny <host | code>",
                      {"keep a machine out of this browser, as the browser's "
                       "Deny does; also takes back an allow"}),
       .run = DenyCmd},
      {.name = "login",
       .usage = Usage("kst login [--server <url>] [--no-browser]",
                      {"sign in to your kestrine account (GitHub / Google) in "
                       "the browser"},
                      false),
       .run = LoginCmd},
      {.name = "logout",
       .usage = Usage("kst logout", {"sign out on this computer"}),
       .run = LogoutCmd},
      {.name = "whoami",
       .usage =
           Usage("kst whoami [--json]", {"the account you're signed in as"}),
       .run = WhoamiCmd},
      {.name = "account",
       .usage = Usage("kst account",
                      {"open your account page in the browser (a one-time "
                       "link)"}),
       .run = AccountCmd},
      {.name = "install",
       .usage = Usage("kst install [--claude] [--pi] [--opencode] "
                      "[--all-agents] [--dir <dir>]\n"
                      "               [--ref <code> | --no-ref]",
                      {"--ref: keep the ad or creator code you came from and "
                       "count your install and",
                       "first pick against it; --no-ref, or "
                       "KESTRINE_NO_COUNTS=1 on any kst run, stores",
                       "and sends nothing, removes ~/.kestrine/ref and writes "
                       "~/.kestrine/no-counts so",
                       "the opt-out is remembered (delete that file to undo "
                       "it)"},
                      false),
       .flags = {"--claude", "--pi", "--opencode", "--all-agents", "--dir",
                 "--ref", "--no-ref"},
       .run = InstallCmd},
      {.name = "uninstall",
       .usage = Usage("kst uninstall",
                      {"remove the native host and kestrine's agent plugins "
                       "and hooks"}),
       .flags = {"--dir"},
       .run = UninstallCmd},
      {.name = "help",
       .aliases = {"--help", "-h"},
       .usage = Usage("kst help", {"this list"}),
       .run = HelpCmd},
      {.name = "--version",
       .usage = Usage("kst --version", {"print the version"}),
       .run = VersionCmd},
      {.name = "hook",
       .usage = Usage("kst hook [--start]"),
       .internal = true,
       .run = HookCmd},
      {.name = "uplink",
       .usage = Usage("kst uplink"),
       .internal = true,
       .run = UplinkCmd},
      {.name = "install-host",
       .usage = Usage("kst install-host"),
       .internal = true,
       .run = InstallHostCmd},
      {.name = "agents",
       .usage = Usage("kst agents [--connect [--except <agent,…>] | --off "
                      "<agent> | --on <agent>]"),
       .internal = true,
       .flags = {"--connect", "--except", "--off", "--on"},
       .run = AgentsCmd},
      {.name = "native",
       .usage = Usage("kst native"),
       .internal = true,
       .run = NativeCmd},
      {.name = "hub",
       .usage = Usage("kst hub"),
       .internal = true,
       .run = HubCmd},
      {.name = "stop",
       .usage = Usage("kst stop"),
       .internal = true,
       .run = StopCmd},
  };
}

}  // namespace

const std::vector<Command>& Commands() {
  // The static makes the first call build the table once, even with several threads calling. It is
  // never deleted, so references and views into the rows stay valid while other objects are
  // destroyed at exit.
  static const auto* table = new std::vector<Command>(BuildTable());
  return *table;
}

Status Dispatch(std::span<const std::string> words) {
  // The size is tested before words[0] is read. Asking for nothing counts as success, so the
  // caller gets an empty Status, not an error.
  if (words.empty() || words[0].empty()) {
    fmt::print("{}\n", HelpText());
    return {};
  }
  const std::string& word = words[0];
  for (const Removed& r : kRemoved) {
    // A plain error is printed without the "kst: " prefix, so the user sees the message as it is
    // written in kRemoved.
    if (word == r.word) return Fail(clierr::Plain(std::string(r.message)));
  }
  for (const Command& c : Commands()) {
    // The match is exact, with no prefixes and no change of case. "--help" and "-h" are ordinary
    // aliases of the help row and need no special handling.
    if (c.name == word ||
        std::ranges::find(c.aliases, word) != c.aliases.end()) {
      // The handler gets the words after its own name: for "read 7 --json" ParseOpts sees "7" and
      // "--json". subspan(1) is valid for a single word as well, and is then empty. The handler's
      // Status is returned unchanged.
      return c.run(ParseOpts(words.subspan(1)));
    }
  }
  // Unlike the removed words this isn't a plain error, so it is printed with the "kst: " prefix.
  return Failf("unknown command \"{}\" (kst help lists the commands)", word);
}

std::string HelpText() {
  std::string text =
      "kst — point at elements in your browser, hand them to your agent\n\n";
  // Views into the usage strings of the shared table, which outlives this call, so nothing is
  // copied before the join.
  std::vector<std::string_view> internal;
  for (const Command& c : Commands()) {
    if (c.internal) {
      internal.push_back(c.usage);
    } else {
      // The two spaces go before the first line of the row only. Any further line in a usage text
      // must bring its full indent itself, as Usage does for descriptions and the install synopsis
      // does by hand.
      text += "  " + c.usage + "\n";
    }
  }
  text +=
      "\n  pick-id: kst_7, or just 7, for [element #7]. Agents: run kst share "
      "only when asked.\n";
  // The internal rows share one closing line, in table order, without descriptions. No line feed
  // follows; Dispatch adds it when it prints.
  text +=
      fmt::format("  internal entry points: {}", fmt::join(internal, " | "));
  return text;
}

void RegisterModule() {
  js::Array rows;
  for (const Command& c : Commands()) {
    // Names and values alternate, and the order of the names becomes the order of the keys, which
    // the tests check. The handler is left out, as it is code and not data.
    rows.push_back(js::NewObject("name", c.name, "aliases", c.aliases, "usage",
                                 c.usage, "internal", c.internal, "flags",
                                 c.flags));
  }
  bridge::Register("kst.js", {{"COMMANDS", bridge::Value(std::move(rows))}});
}

}  // namespace kst::cli
