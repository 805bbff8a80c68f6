/*
 * Tests how entries are recognised as ours and how they are taken out of TOML text and
 * grouped-hooks JSON. The TOML and recognition tests are tables of literal inputs, while the
 * grouped-hooks test works on real files in a temporary folder. KESTRINE_HOME is set for the tests
 * that depend on where the shim lies.
 */
#include "install/cleanup.h"

#include <gtest/gtest.h>

#include "install/fs.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::install {
namespace {

using testkit::ScopedEnv;

TEST(RemoveTomlTableTest, TakesOnlyOurServerTable) {
  // Has both things RemoveTomlTable asks for in the body: a command that runs the shim and the
  // word mcp.
  const std::string ours =
      "[mcp_servers.kestrine]\ncommand = \"/x/.kestrine/kst\"\nargs = "
      "[\"mcp\"]\n";
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"ours with a sub-table, then another table",
       "model = \"o3\"\n\n" + ours +
           "[mcp_servers.kestrine.env]\nA = \"1\"\n[other]\nb = 2\n",
       "model = \"o3\"\n\n[other]\nb = 2\n"},
      {"another command runs it: unchanged",
       "[mcp_servers.kestrine]\ncommand = \"npx\"\nargs = [\"mcp\"]\n",
       "[mcp_servers.kestrine]\ncommand = \"npx\"\nargs = [\"mcp\"]\n"},
      {"our old kst.js, quoted name and a comment",
       "top = 1\n[ \"mcp_servers\".'kestrine' ]  # old\ncommand = \"node\"\n"
       "args = [\"/p/bin/kst.js\", \"mcp\"]\n[z]\n",
       "top = 1\n[z]\n"},
      {"no such table", "[a]\nb = 1\n", "[a]\nb = 1\n"},
      {"the table last, no closing line feed",
       "x = 1\n" + ours.substr(0, ours.size() - 1), "x = 1"},
  };
  // The result is compared as a whole, so blank lines and line feeds count. In the last case the
  // table's lines go along with the line feed before them, which leaves "x = 1".
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveTomlTable(c.text, "mcp_servers.kestrine"), c.want)
        << c.name;
  }
}

TEST(OurEntriesTest, HooksAndServersAreKnownByTheShim) {
  // The space in the folder's name makes the quotes in the first hook necessary. The second hook
  // lies outside this folder and must be recognised all the same.
  ScopedEnv home("KESTRINE_HOME", "/h/my kestrine");
  const std::pair<std::string, bool> hooks[] = {
      {R"({"command":"'/h/my kestrine/kst' hook"})", true},
      {R"({"command":"/u/.kestrine/kst hook --format codex"})", true},
      {R"({"command":"/usr/bin/other hook"})", false},
      {R"({"command":false})", false},
      {R"({})", false},
  };
  for (const auto& [json, want] : hooks) {
    EXPECT_EQ(OurHook(*js::Parse(json)), want) << json;
  }
  const std::pair<std::string, bool> servers[] = {
      {R"({"command":"/u/.kestrine/kst","args":["mcp"]})", true},
      {R"({"command":"node","args":["/p/bin/kst.js","mcp"]})", true},
      {R"({"command":"/u/.kestrine/kst","args":["serve"]})", false},
      {R"({"command":"npx","args":["mcp-thing","mcp"]})", false},
  };
  for (const auto& [json, want] : servers) {
    EXPECT_EQ(IsOurServer(*js::Parse(json)), want) << json;
  }
}

TEST(RemoveGroupedHooksTest, KeepsTheUsersHandlersAndGroups) {
  testkit::TempDir tmp;
  ScopedEnv home("KESTRINE_HOME", tmp.Sub("k"));
  // Quoted as a JSON string because it is pasted unquoted into the documents below.
  const std::string ours = js::QuoteString(tmp.Sub("k") + "/kst hook");
  const std::string path = tmp.Write(
      "hooks.json",
      R"({"x":1,"hooks":{"UserPromptSubmit":[{"matcher":"*","hooks":[{"command":"mine"},{"command":)" +
          ours + R"(}]},{"hooks":[{"command":)" + ours +
          R"(}]}],"Stop":[{"hooks":[{"command":)" + ours + R"(}]}]}})");
  RemovedHooks removed = RemoveGroupedHooks(path);
  ASSERT_TRUE(removed.written);
  ASSERT_EQ(removed.removed.size(), 3u);
  EXPECT_EQ(removed.removed[0].event, "UserPromptSubmit");
  // The places are those in the original file: "mine" is handler 0 of group 0, so ours is handler
  // 1, and the next one is found in group 1.
  EXPECT_EQ(removed.removed[0].group, 0);
  EXPECT_EQ(removed.removed[0].handler, 1);
  EXPECT_EQ(removed.removed[1].group, 1);
  EXPECT_EQ(removed.removed[2].event, "Stop");
  // The group with "mine" keeps its matcher, while the second group and the Stop event, which held
  // only our handler, are gone. Keys stay in their order and the text is indented by two spaces.
  EXPECT_EQ(*ReadText(path),
            "{\n  \"x\": 1,\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n"
            "      {\n        \"matcher\": \"*\",\n        \"hooks\": [\n"
            "          {\n            \"command\": \"mine\"\n          }\n"
            "        ]\n      }\n    ]\n  }\n}\n");

  // Without handlers of ours the file is not written, even with an empty
  // group in it.
  const std::string theirs = tmp.Write(
      "theirs.json",
      R"({"hooks":{"Stop":[{"hooks":[]},{"hooks":[{"command":"a"}]}]}})");
  EXPECT_TRUE(RemoveGroupedHooks(theirs).removed.empty());
  EXPECT_EQ(*ReadText(theirs),
            R"({"hooks":{"Stop":[{"hooks":[]},{"hooks":[{"command":"a"}]}]}})");
}

}  // namespace
}  // namespace kst::install
