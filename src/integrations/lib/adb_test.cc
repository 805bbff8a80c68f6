/*
 * Checks the adb helpers with temporary folders, literal tool output and a fake adb program, so no
 * device is needed. Tests that run the fake register answers by serial and arguments, call the
 * helper, then look at the recorded calls as well as the result, which also shows what was not
 * asked. Many parsed results are compared as JSON text, so field names, order and nulls are
 * checked along with the values.
 */
#include "integrations/lib/adb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "bridge/decode.h"
#include "integrations/lib/as_text_test.h"
#include "integrations/lib/fake_adb_test.h"
#include "integrations/lib/run.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

using std::chrono::milliseconds;

class AdbEnv : public ::testing::Test {
 protected:
  // Clearing in the destructor also covers a test that stops early, so its overrides do not reach
  // the next one.
  ~AdbEnv() override { ClearEnvOverrides(); }
};

TEST_F(AdbEnv, FindingAdb) {
  testkit::TempDir tmp;
  // A check by name alone would return this folder in every case that has a on its PATH.
  std::filesystem::create_directories(tmp.Sub("a/adb"));  // a folder
  const std::string in_b = tmp.Write("b/adb", "");
  const std::string in_sdk = tmp.Write("sdk/platform-tools/adb", "");
  const std::string in_home =
      tmp.Write("home/Library/Android/sdk/platform-tools/adb", "");
  const struct {
    std::vector<EnvChange> env;
    std::string want;
  } cases[] = {
      // The setting is taken as it is, even when nothing is there.
      {{{"KESTRINE_ADB", "/no/such/adb"}}, "/no/such/adb"},
      // A folder named adb is no program; an empty PATH entry is skipped.
      {{{"PATH", ":" + tmp.Sub("a") + ":" + tmp.Sub("b")}}, in_b},
      {{{"PATH", tmp.Sub("a")}, {"ANDROID_SDK_ROOT", tmp.Sub("sdk")}}, in_sdk},
      {{{"PATH", tmp.Sub("a")}, {"HOME", tmp.Sub("home")}}, in_home},
      {{{"PATH", tmp.Sub("a")}}, ""},
  };
  for (const auto& c : cases) {
    // Drops what the previous case set, since each case names only its own variables.
    ClearEnvOverrides();
    // Hides the settings of the machine running the test. The case's entries are appended after
    // these, and the HOME case relies on the later of two entries winning. PATH is missing here
    // because the one case that does not set it is answered by KESTRINE_ADB before PATH is read.
    std::vector<EnvChange> env = {{"KESTRINE_ADB", std::nullopt},
                                  {"ANDROID_HOME", std::nullopt},
                                  {"ANDROID_SDK_ROOT", std::nullopt},
                                  {"HOME", tmp.Sub("nohome")}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    OverrideEnv(env);
    EXPECT_EQ(ADBPath(), c.want) << c.want;
  }
}

TEST(AdbTest, ParsingToolOutput) {
  // The R58M line has blanks in front, a third field and a carriage return, and still gives its
  // first two fields. "lonely" has one field and is dropped, as is the empty line.
  EXPECT_EQ(Json(ParseDevices("List of devices attached\n"
                              "emulator-5554\tdevice\n"
                              "  R58M  unauthorized usb:1-1 \r\n"
                              "lonely\n\n")),
            R"([{"serial":"emulator-5554","state":"device"},)"
            R"({"serial":"R58M","state":"unauthorized"}])");
  // The only line counts as the header, even though it looks like a device.
  EXPECT_EQ(Json(ParseDevices("emulator-5554 device")), "[]");

  // In the first text the override stands second and must still win.
  const struct {
    std::string text, want;
  } sizes[] = {
      {"Physical size: 1080x2400\nOverride size: 720x1600\n",
       R"({"w":720,"h":1600})"},
      {"Physical size: 1080x2400", R"({"w":1080,"h":2400})"},
      {"error: no devices", "null"},
  };
  for (const auto& c : sizes) EXPECT_EQ(Json(ParseWmSize(c.text)), c.want);

  EXPECT_EQ(ParseResumed("  mResumedActivity: ActivityRecord{6d1 u0 "
                         "com.example/.MainActivity t12}\n"),
            "com.example/.MainActivity");
  // The form with an equals sign, and with the closing brace directly after the name.
  EXPECT_EQ(ParseResumed("topResumedActivity=ActivityRecord{1 u0 a.b/.C}"),
            "a.b/.C");
  EXPECT_EQ(ParseResumed("nothing resumed"), std::nullopt);
}

TEST(AdbTest, ChoosingTheDeviceOfAnEmulator) {
  const std::string header = "List of devices attached\n";
  // `names` holds each emulator's answer to the name query, and `name_queries` how often that
  // query must run; 0 marks the cases where the choice is made without asking.
  const struct {
    std::string name, devices, args;
    std::vector<std::pair<std::string, std::string>> names;
    std::string want;
    int name_queries;
  } cases[] = {
      {"an offline emulator is no candidate",
       header + "emulator-5554\tdevice\nemulator-5556\toffline\n",
       "qemu -avd Pixel_7",
       {},
       R"({"serial":"emulator-5554","avd":"Pixel_7"})",
       0},
      {"the emulator whose name matches",
       header + "emulator-5554\tdevice\nemulator-5556\tdevice\n",
       "/sdk/emulator/qemu-system-aarch64 -netdelay none -avd Pixel_7",
       {{"emulator-5554", "Other\r\nOK\n"}, {"emulator-5556", "Pixel_7\nOK\n"}},
       R"({"serial":"emulator-5556","avd":"Pixel_7"})",
       2},
      {"no name matches: the first, with the name read",
       header + "emulator-5554\tdevice\nemulator-5556\tdevice\n",
       "qemu -avd Pixel_7",
       {{"emulator-5554", "A\n"}},
       R"({"serial":"emulator-5554","avd":"Pixel_7"})",
       2},
      {"several and no name: the first, unasked",
       header + "emulator-5554\tdevice\nemulator-5556\tdevice\n",
       "qemu",
       {},
       R"({"serial":"emulator-5554","avd":null})",
       0},
      {"a physical device when no emulator runs",
       header + "R58M\tdevice\n",
       "qemu -avd Pixel_7",
       {},
       R"({"serial":"R58M","avd":"Pixel_7"})",
       0},
      {"emulators before physical devices",
       header + "R58M\tdevice\nemulator-5554\tdevice\n",
       "qemu",
       {},
       R"({"serial":"emulator-5554","avd":null})",
       0},
      {"nothing online",
       header + "R58M\tunauthorized\n",
       "qemu",
       {},
       R"({"avd":null,"reason":"no-device"})",
       0},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that answers and call counts start afresh.
    FakeAdb adb;
    adb.Answer("", {"devices"}, c.devices);
    for (const auto& [serial, name] : c.names) {
      // Where only emulator-5554 has an answer, neither query yields a matching name: the first
      // device is chosen, and both queries count.
      adb.Answer(serial, {"emu", "avd", "name"}, name);
    }
    EXPECT_EQ(Json(PickDevice(adb.path(), c.args)), c.want) << c.name;
    // The result alone would not show a needless query, since the first device is also the
    // fallback.
    EXPECT_EQ(adb.Count("emu avd name"), c.name_queries) << c.name;
  }
  // adb that cannot run: no device.
  EXPECT_EQ(PickDevice("/no/such/adb", "").reason, "no-device");
}

TEST(AdbTest, AdbRunsWithoutAShellAndUnderItsTimeOut) {
  FakeAdb adb;
  // The command is one argument. A shell on this side would expand $HOME and split at the
  // semicolon, and the fake would then no longer see the arguments registered here.
  adb.Answer("emulator-5554", {"shell", "echo $HOME; rm -rf x"}, "ran\n");
  EXPECT_EQ(ADB(adb.path(), "emulator-5554", {"shell", "echo $HOME; rm -rf x"},
                milliseconds(5000)),
            "ran\n");
  EXPECT_EQ(adb.Calls().back(), "-s emulator-5554 shell echo $HOME; rm -rf x");
  // Exit status 3: the output already printed must be dropped, not returned in part.
  adb.Answer("s", {"fails"}, "partial", 3);
  EXPECT_EQ(ADB(adb.path(), "s", {"fails"}, milliseconds(5000)), std::nullopt);
  adb.Hang("s", {"hangs"});
  ScaleRunTimeouts(1);  // the limit as the caller names it
  // The fake does not answer, so the call can end only through the 200 ms limit.
  EXPECT_EQ(ADB(adb.path(), "s", {"hangs"}, milliseconds(200)), std::nullopt);
}

TEST(AdbTest, DumpingThroughUiautomator) {
  const std::string xml =
      "<?xml version='1.0' ?><hierarchy rotation=\"0\"><node /></hierarchy>";
  // These lists must match the arguments in DumpUI word for word, because the fake finds its
  // answers by them.
  const std::vector<std::string> direct = {"exec-out", "uiautomator", "dump",
                                           "/dev/tty"};
  const std::vector<std::string> to_file = {"shell", "uiautomator", "dump",
                                            "/sdcard/kestrine-ui.xml"};
  const std::vector<std::string> cat = {"exec-out", "cat",
                                        "/sdcard/kestrine-ui.xml"};
  {
    FakeAdb adb;  // the notice after the XML is cut off
    adb.Answer("d", direct,
               "junk " + xml + "\nUI hierchary dumped to: /dev/tty\n");
    EXPECT_EQ(DumpUI(adb.path(), "d", milliseconds(5000)), xml);
    // Shows that a good direct dump leaves the file on the device alone.
    EXPECT_EQ(adb.Count("/sdcard"), 0);
  }
  {
    FakeAdb adb;  // no XML straight out: through the file
    adb.Answer("d", direct, "ERROR: could not get idle state.\n");
    adb.Answer("d", to_file,
               "UI hierchary dumped to: /sdcard/kestrine-ui.xml\n");
    adb.Answer("d", cat, xml + "\n");
    // The file's text comes back whole, with its last line break; only direct output is cut to the
    // XML.
    EXPECT_EQ(DumpUI(adb.path(), "d", milliseconds(5000)), xml + "\n");
  }
  {
    FakeAdb adb;  // the file cannot be written
    // Both markers are there but in the wrong order, so the direct output is refused and the file
    // is tried.
    adb.Answer("d", direct, "</hierarchy> before <?xml");
    adb.Answer("d", to_file, "", 1);
    adb.Answer("d", cat, xml);
    EXPECT_EQ(DumpUI(adb.path(), "d", milliseconds(5000)), std::nullopt);
    // cat has a good answer waiting, so this shows that the failed dump ended the attempt before
    // it.
    EXPECT_EQ(adb.Count("exec-out cat"), 0);
  }
}

TEST(AdbTest, DecodingAttributeValues) {
  // The first two cases fix the order and the number of passes: &amp;#65; is decoded by both
  // passes into A, while &amp;amp; loses just one level and stays &amp;.
  const struct {
    std::string in, want;
  } cases[] = {
      {"&amp;#65;", "A"},
      {"&amp;amp;", "&amp;"},
      {"a&#13;b", "ab"},
      {"line&#10;feed", "line\nfeed"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#128512;", "\xef\x98\x80"},  // U+1F600 taken as the unit U+F600
      {"&#55357;", "\xef\xbf\xbd"},   // a lone surrogate
      {"&#233; &#; &#x41; & &bogus;", "\xc3\xa9 &#; &#x41; & &bogus;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Unescape(c.in), c.want) << c.in;
}

TEST(AdbTest, ParsingADump) {
  // The last node gathers the odd input: class is given twice and the later C stays, clickable is
  // "yes" and so not true, and bounds has one corner and becomes null. Its depth is 0 again
  // because the closing tag before it ended the first node.
  const std::vector<UINode> nodes = ParseUIXML(
      "<?xml version='1.0'?><hierarchy rotation=\"1\">"
      "<node index=\"0\" class=\"android.widget.FrameLayout\" "
      "package=\"com.example\" bounds=\"[0,0][1080,2400]\">"
      "<node class=\"A\" text=\"Tom &amp; Jerry\" "
      "resource-id=\"com.example:id/t\" "
      "content-desc=\"d\" clickable=\"true\" bounds=\"[-5,10][20,30]\" />"
      "</node>"
      "<node class=\"B\" clickable=\"yes\" bounds=\"[1,2]\" class=\"C\"/>"
      "</hierarchy>");
  EXPECT_EQ(
      Json(nodes),
      R"([{"depth":0,"class":"android.widget.FrameLayout","resourceId":"","text":"","desc":"","package":"com.example","clickable":false,"bounds":{"x1":0,"y1":0,"x2":1080,"y2":2400}},)"
      R"({"depth":1,"class":"A","resourceId":"com.example:id/t","text":"Tom & Jerry","desc":"d","package":"","clickable":true,"bounds":{"x1":-5,"y1":10,"x2":20,"y2":30}},)"
      R"({"depth":0,"class":"C","resourceId":"","text":"","desc":"","package":"","clickable":false,"bounds":null}])");
  EXPECT_EQ(Json(ParseUIXML("no nodes here")), "[]");
}

TEST(AdbTest, StrayClosingTagsKeepNodesAtTheTop) {
  // Without the floor at 0 the two leading closing tags would put A at -2. With it A is 0, B is 1,
  // and after A's own closing tag the extra one changes nothing, so C is 0.
  const std::vector<UINode> nodes = ParseUIXML(
      "</node></node><node class=\"A\"><node class=\"B\"/></node>"
      "</node><node class=\"C\"/>");
  // Stops the test here if nodes are missing, as the lines below index into the list.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].depth, 0);
  EXPECT_EQ(nodes[1].depth, 1);
  EXPECT_EQ(nodes[2].depth, 0);
}

// Builds a node with bounds always set; a test that needs none resets them afterwards.
UINode N(int depth, std::string cls, Box b, std::string text = "",
         std::string desc = "") {
  UINode n;
  n.depth = depth;
  n.class_name = std::move(cls);
  n.bounds = b;
  n.text = std::move(text);
  n.desc = std::move(desc);
  return n;
}

TEST(AdbTest, TheNodeUnderAPixel) {
  // At (15, 15) the three "same" nodes, each of area 100, beat root with 10000. Depth 2 then beats
  // depth 1, and same-later, equal in both, does not replace same-deeper. At (55, 50) tall wins
  // with 10 by 50, or 500.
  const std::vector<UINode> nodes = {
      N(0, "root", {0, 0, 100, 100}),
      N(1, "same-a", {10, 10, 20, 20}),
      N(2, "same-deeper", {10, 10, 20, 20}),
      N(2, "same-later", {10, 10, 20, 20}),
      N(1, "flat", {50, 50, 90, 50}),
      N(1, "tall", {50, 40, 60, 90}),
  };
  const struct {
    double x, y;
    std::string want;
  } cases[] = {
      {15, 15, "same-deeper"},  // deeper wins, then the earlier
      {19.9, 10, "same-deeper"},
      {20, 15, "root"},  // the right edge lies outside
      {15, 20, "root"},  // so does the bottom edge
      {55, 50, "tall"},  // a node without area never wins
      {100, 100, ""},
  };
  for (const auto& c : cases) {
    std::optional<UINode> n = NodeAt(nodes, c.x, c.y);
    // No node is written as an empty class name, which is what the case at (100, 100) expects:
    // that point lies on root's outer edges.
    EXPECT_EQ(n ? n->class_name : "", c.want) << c.x << "," << c.y;
  }
}

TEST(AdbTest, WhatAContainerHolds) {
  std::vector<UINode> nodes = {N(0, "list", {0, 0, 100, 100})};
  // The empty entry gets a description instead of text. The distinct labels are then one, two,
  // desc, three, four and five, and the limit of four keeps the first four.
  for (std::string t : {"one", "two", "one", "", "three", "four", "five"}) {
    nodes.push_back(N(1, "item", {0, 0, 10, 10}, t, t.empty() ? "desc" : ""));
  }
  // Its right edge at 101 passes the list's 100 by one pixel, so it is not inside.
  nodes.push_back(N(1, "outside", {0, 0, 101, 10}, "far"));
  std::optional<UINode> list = WithContents(nodes[0], nodes);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->contains,
            (std::vector<std::string>{"one", "two", "desc", "three"}));
  // Labelled, unbounded or absent nodes come back as they are.
  EXPECT_TRUE(WithContents(nodes[1], nodes)->contains.empty());
  UINode unbounded = nodes[0];
  unbounded.bounds.reset();
  EXPECT_TRUE(WithContents(unbounded, nodes)->contains.empty());
  EXPECT_EQ(WithContents(std::nullopt, nodes), std::nullopt);
  // No node of the list lies within this box, so there is nothing to add.
  EXPECT_TRUE(WithContents(N(0, "empty", {200, 200, 300, 300}), nodes)
                  ->contains.empty());
}

TEST(AdbTest, OneLinePerNode) {
  // The fraction 0.5 must be printed as it is and whole numbers without a decimal point. The
  // quotes in the text must come out escaped, and the depth of 3 does not appear.
  UINode full = N(3, "android.widget.Button", {0.5, 10, 1080, 2400},
                  "Log \"in\"", "log in");
  full.resource_id = "com.example:id/login";
  full.package = "com.example";
  EXPECT_EQ(NodeLine(full),
            "android.widget.Button  id com.example:id/login  text \"Log "
            "\\\"in\\\"\"  desc \"log in\"  bounds [0.5,10][1080,2400]  "
            "package com.example");
  // With every field empty only the class part is left, and it falls back to "view".
  UINode bare;
  EXPECT_EQ(NodeLine(bare), "view");
  UINode holder;
  // The letters fill 119 of the 120 units and the emoji needs two, so the cut keeps half of it,
  // which is written as U+FFFD (EF BF BD).
  holder.text = std::string(119, 'a') + "\xf0\x9f\x98\x80";  // cut mid-pair
  // The first label is cut from 45 to 40 letters; the second is short enough to stay whole.
  holder.contains = {std::string(45, 'b'), "c"};
  EXPECT_EQ(NodeLine(holder), "view  text \"" + std::string(119, 'a') +
                                  "\xef\xbf\xbd\"  contains \"" +
                                  std::string(40, 'b') + "\" \"c\"");
}

}  // namespace
}  // namespace kst::integrations::lib
