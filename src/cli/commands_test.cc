#include "cli/commands.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "bridge/registry.h"
#include "cli/entry.h"
#include "clierr/clierr.h"

namespace kst::cli {
namespace {

TEST(UsageTest, LaysOutSynopsisAndDescription) {
  const std::string indent(28, ' ');
  struct Case {
    std::string got, want;
  };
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
      {Usage("kst x\n  kst →", {"d"}), "kst x\n  kst →" + std::string(19, ' ') + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HelpTest, ListsUserRowsThenTheInternalOnes) {
  const std::string help = HelpText();
  EXPECT_EQ(help,
            "kst — point at elements in your browser, hand them to your agent\n"
            "\n"
            "  kst allow <host | code>   let a machine on your account pick "
            "from this browser (kst status lists\n"
            "                            who is asking), as the browser's "
            "Allow does; also undoes a deny\n"
            "  kst deny <host | code>    keep a machine out of this browser, "
            "as the browser's Deny does; also takes back an allow\n"
            "  kst help                  this list\n"
            "  kst --version             print the version\n"
            "\n"
            "  pick-id: kst_7, or just 7, for [element #7]. Agents: run kst "
            "share only when asked.\n"
            "  internal entry points: kst hook [--start] | kst uplink | kst native | "
            "kst hub");
}

TEST(CommandsTest, TableIsExportedInOrder) {
  RegisterModule();
  const js::Value& rows =
      bridge::Modules().at("kst.js").at("COMMANDS").value;
  ASSERT_TRUE(rows.IsArray());
  ASSERT_EQ(rows.AsArray().size(), Commands().size());
  for (size_t i = 0; i < Commands().size(); ++i) {
    EXPECT_EQ(js::Get(rows.AsArray()[i], "name"), js::Value(Commands()[i].name));
  }
  EXPECT_EQ(js::Get(rows.AsArray()[0], "name"), js::Value("allow"));
  const js::Value& help = rows.AsArray()[2];
  EXPECT_EQ(js::Get(help, "name"), js::Value("help"));
  EXPECT_EQ(js::Get(help, "aliases"),
            js::Value(std::vector<std::string>{"--help", "-h"}));
  EXPECT_EQ(js::Get(help, "usage"), js::Value(Commands()[2].usage));
  EXPECT_EQ(js::Get(help, "internal"), js::Value(false));
  EXPECT_TRUE(js::Get(help, "flags").IsArray());
  EXPECT_EQ(js::Obj(help).Keys(),
            (std::vector<std::string>{"name", "aliases", "usage", "internal",
                                      "flags"}));
}

TEST(RegisterModulesTest, EveryModuleOfTheProgramIsThere) {
  RegisterModules();
  for (const char* module :
       {"paths.js", "hub.js", "format.js", "hook.js", "narrate.js",
        "snaptext.js", "relay.js", "kst.js"}) {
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
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(Finish(c.result, err), c.want_code);
    std::rewind(err);
    std::string printed;
    for (int ch; (ch = std::fgetc(err)) != EOF;) printed += static_cast<char>(ch);
    std::fclose(err);
    EXPECT_EQ(printed, c.want_err);
  }
  EXPECT_FALSE(clierr::IsPlain(Error::Wrap("x", clierr::Plain("y"))));
  EXPECT_TRUE(clierr::IsPlain(clierr::Plain("y")));
  EXPECT_EQ(clierr::Failed().message(), "");
}

}  // namespace
}  // namespace kst::cli
