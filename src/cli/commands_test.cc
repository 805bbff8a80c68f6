/*
 * Checks the command table from the layout of a single row to the exit code of a finished command.
 * Usage is tried on small samples, the complete help is compared with a copy written by hand, and
 * the exported rows are read back from the registry by position. The last tests check that
 * start-up registers the expected modules and that Finish turns a Status into the right code and
 * message. Tests that read the registry fill it themselves first, since nothing else here does.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "bridge/registry.h"
#include "cli/entry.h"
#include "clierr/clierr.h"

namespace kst::cli {
namespace {

TEST(UsageTest, LaysOutSynopsisAndDescription) {
  // 28 is the 26 characters of the padded synopsis plus the two spaces that HelpText puts before a
  // row.
  const std::string indent(28, ' ');
  struct Case {
    std::string got, want;
  };
  // "kst open <url>" has 14 characters and gets 12 spaces; "kst read <pick-id> [--json]" has 27,
  // over the limit, and gets 2. In the last case "  kst →" is 7 characters and gets 19 spaces;
  // counted in bytes it would be 9, as the arrow takes 3 in UTF-8, and the description would start
  // two columns too early.
  const Case cases[] = {
      {Usage("kst open <url>", {"open a tab assigned to this session"}),
       "kst open <url>            open a tab assigned to this session"},
      // 26 characters or more: two spaces.
      {Usage("kst read <pick-id> [--json]", {"what a picked", "form fields"}),
       "kst read <pick-id> [--json]  what a picked\n" + indent + "form fields"},
      {Usage("kst login [--server <url>]", {"sign in"}, false),
       "kst login [--server <url>]\n" + indent + "sign in"},
      {Usage("kst hub"), "kst hub"},
      // Padding counts characters, and only the last synopsis line.
      {Usage("kst x\n  kst →", {"d"}),
       "kst x\n  kst →" + std::string(19, ' ') + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The help as a user sees it, written out by hand: every description
// starts in the 29th column, long synopses put theirs on the next line.
constexpr std::string_view kHelp =
    R"help(kst — point at elements in your browser, hand them to your agent

  kst open <url>            open a tab assigned to this session
  kst tabs                  tabs assigned to this session
  kst read <pick-id> [--json]  what a picked element says: all its text in reading order and its
                            form fields with their values and state, as it was when picked
  kst snapshot <pick-id | --selector <css> [--tab <id>]> [-o file.html] [--text [--part <n>]] [--motion]
                            save a picked element as one self-contained HTML file (a pick's
                            stored snapshot is reused; --text: the agent's text form, to stdout,
                            in parts of ~60 KB when big; --motion: captured fresh, keeping the
                            page's animations moving)
  kst share [pick-id] [--selector <css> [--tab <id>]] [--expires 1d|7d|30d|never] [--server <url>] [--json] [--no-motion]
                            publish a snapshot as a link for people and agents (signed in);
                            it keeps the page's animations moving unless --no-motion; anyone with
                            the link can open it
  kst fetch <link> [--json | --html] [--server <url>]
                            read a share.kestrine.dev link as an agent (markdown, JSON, or --html: the
                            full snapshot, its HTML with the CSS applied, to recreate a design);
                            links also answer curl with markdown
  kst sessions              connected agent sessions
  kst status                hub / browser status
  kst watch [--json]        follow this session's picks as they arrive (the agent plugins put each in the prompt as a chip)
  kst take --ids a,b        those picks (the chips in a prompt) as prompt context; prompt on stdin
  kst prompt [text]         record this session's last prompt, for the chooser (text or stdin)
  kst connect <host>        the agents on another machine (a dev box, a server: any ssh destination)
                            pick from this browser: their sessions show here as "<agent> · <folder> (<host>)"
                            Installs or updates kestrine there, hooks up its agents, and keeps
                            the link up while kestrine runs (Settings → Other machines)
  kst disconnect <host>     stop linking that machine
  kst allow <host | code>   let a machine on your account pick from this browser (kst status lists
                            who is asking), as the browser's Allow does; also undoes a deny
  kst deny <host | code>    keep a machine out of this browser, as the browser's Deny does; also takes back an allow
  kst login [--server <url>] [--no-browser]
                            sign in to your kestrine account (GitHub / Google) in the browser
  kst logout                sign out on this computer
  kst whoami [--json]       the account you're signed in as
  kst account               open your account page in the browser (a one-time link)
  kst install [--claude] [--pi] [--opencode] [--all-agents] [--dir <dir>]
               [--ref <code> | --no-ref]
                            --ref: keep the ad or creator code you came from and count your install and
                            first pick against it; --no-ref, or KESTRINE_NO_COUNTS=1 on any kst run, stores
                            and sends nothing, removes ~/.kestrine/ref and writes ~/.kestrine/no-counts so
                            the opt-out is remembered (delete that file to undo it)
  kst uninstall             remove the native host and kestrine's agent plugins and hooks
  kst help                  this list
  kst --version             print the version

  pick-id: kst_7, or just 7, for [element #7]. Agents: run kst share only when asked.
  internal entry points: kst hook [--start] | kst uplink | kst install-host | kst agents [--connect [--except <agent,…>] | --off <agent> | --on <agent>] | kst native | kst hub | kst stop)help";

TEST(HelpTest, ListsUserRowsThenTheInternalOnes) {
  // The whole text is compared, so a change to a usage text, to the order of the rows or to the
  // closing lines must be made in kHelp as well. The fetch row also ties this to the host name in
  // kShareServer.
  EXPECT_EQ(HelpText(), kHelp);
}

TEST(CommandsTest, TableIsExportedInOrder) {
  // The export doesn't happen by itself; without this call, at() below would throw for the missing
  // module.
  RegisterModule();
  const js::Value& rows = bridge::Modules().at("kst.js").at("COMMANDS").value;
  std::vector<std::string> names;
  for (const js::Value& row : js::Arr(rows)) {
    names.push_back(js::Str(js::Get(row, "name")));
    // Compared as a list, so the order of the keys counts as well as their names.
    EXPECT_EQ(js::Obj(row).Keys(),
              (std::vector<std::string>{"name", "aliases", "usage", "internal",
                                        "flags"}));
  }
  // A new row has to be added here at its place in the table, and the positions used below move up
  // by one for each row put before them.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "open",         "tabs",     "read",       "snapshot", "share",
                "fetch",        "sessions", "status",     "watch",    "take",
                "prompt",       "connect",  "disconnect", "allow",    "deny",
                "login",        "logout",   "whoami",     "account",  "install",
                "uninstall",    "help",     "--version",  "hook",     "uplink",
                "install-host", "agents",   "native",     "hub",      "stop"}));
  const js::Array& all = js::Arr(rows);
  // Counted from 0 in the list above: 21 is help, 19 install, 20 uninstall, 26 agents, 29 stop and
  // 0 open.
  const js::Value& help = all[21];
  EXPECT_EQ(js::Get(help, "aliases"),
            js::Value(std::vector<std::string>{"--help", "-h"}));
  // "kst help" has 8 characters and 18 spaces follow. The two leading spaces seen in the help are
  // missing, because HelpText adds them and the table doesn't hold them.
  EXPECT_EQ(js::Get(help, "usage"),
            js::Value("kst help                  this list"));
  EXPECT_EQ(js::Get(help, "internal"), js::Value(false));
  EXPECT_EQ(js::Get(all[19], "flags"),
            js::Value(std::vector<std::string>{"--claude", "--pi", "--opencode",
                                               "--all-agents", "--dir", "--ref",
                                               "--no-ref"}));
  EXPECT_EQ(js::Get(all[20], "flags"),
            js::Value(std::vector<std::string>{"--dir"}));
  // These names are documentation that the export carries along; they repeat by hand what the
  // usage text of the row says.
  EXPECT_EQ(js::Get(all[26], "flags"),
            js::Value(std::vector<std::string>{"--connect", "--except", "--off",
                                               "--on"}));
  EXPECT_EQ(js::Get(all[26], "internal"), js::Value(true));
  // Without a description Usage returns the bare synopsis, with no padding at the end.
  EXPECT_EQ(js::Get(all[29], "usage"), js::Value("kst stop"));
  // A row without aliases exports an empty array, not null, so a reader can loop over it without a
  // check.
  EXPECT_EQ(js::Get(all[0], "aliases"), js::Value(js::Array{}));
}

TEST(RegisterModulesTest, EveryModuleOfTheProgramIsThere) {
  // This registers the modules of the whole program, unlike RegisterModule above, which adds
  // kst.js alone.
  RegisterModules();
  for (const char* module :
       {"paths.js", "hub.js", "format.js", "hook.js", "narrate.js",
        "snaptext.js", "relay.js", "account.js", "share.js", "kst.js"}) {
    // EXPECT lets the loop go on, so one run names all the modules that are missing.
    EXPECT_TRUE(bridge::Modules().contains(module)) << module;
  }
  EXPECT_TRUE(bridge::Modules().at("hub.js").contains("HUB_OPS"));
}

TEST(FinishTest, PrintsWhatTheErrorAsksFor) {
  struct Case {
    Status result;
    int want_code;
    std::string want_err;
  };
  // Success prints nothing and gives 0; the errors here give 1 and differ only in what is printed.
  // An empty failure stays silent, a plain one appears as written, and others get "kst: " in
  // front.
  const Case cases[] = {
      {Status(), 0, ""},
      {Fail(clierr::Failed()), 1, ""},
      {Fail(clierr::Plain("usage: kst open <url>")), 1,
       "usage: kst open <url>\n"},
      // A plain error wrapped in another one is printed like any other.
      {Fail(Error::Wrap("open", clierr::Plain("bad url"))), 1,
       "kst: open: bad url\n"},
      {Fail("hub connection closed"), 1, "kst: hub connection closed\n"},
  };
  for (const auto& c : cases) {
    // A temporary file takes the place of standard error, so the output can be read back. A null
    // file has to stop the test here, before Finish and rewind use it.
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(Finish(c.result, err), c.want_code);
    // The file position stands after what Finish wrote, and C requires a reposition between
    // writing a stream and reading it.
    std::rewind(err);
    std::string printed;
    // `ch` is an int so that EOF stays distinct from a byte of value 255; a char could mix the two
    // up.
    for (int ch; (ch = std::fgetc(err)) != EOF;)
      printed += static_cast<char>(ch);
    std::fclose(err);
    EXPECT_EQ(printed, c.want_err);
  }
  // Wrapping drops the plain mark, which is why the wrapped "bad url" case above is printed with
  // the prefix and the outer context.
  EXPECT_FALSE(clierr::IsPlain(Error::Wrap("x", clierr::Plain("y"))));
  EXPECT_TRUE(clierr::IsPlain(clierr::Plain("y")));
  // The empty message goes with the silent case above: it suits a handler that has already told
  // the user what happened and only needs the exit code.
  EXPECT_EQ(clierr::Failed().message(), "");
}

}  // namespace
}  // namespace kst::cli
