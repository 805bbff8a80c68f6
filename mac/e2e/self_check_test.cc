// The app's self-check modes one after another on one home, as a user
// trying out an install would run them: the rule checks, then the kst
// check, which starts the bundled hub and keeps it when asked, and finds
// it again the next times; the menu-bar app then links to that same hub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/e2e/test_desktop.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

class SelfCheckRoadTest : public DesktopTest {
 protected:
  ProcessResult RunApp(const std::vector<std::string>& args) {
    testkit::KstOptions o;
    o.program = BundleDir() + "/Contents/MacOS/Kestrine";
    o.home = Home();
    o.env = {{"HOME", User()},
             {"KESTRINE_CLI", std::nullopt},
             {"KESTRINE_WORLD", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"KESTRINE_CLIPBOARD_FILE", Home() + "/clipboard.txt"}};
    o.timeout = kRoadWait;
    return testkit::RunKst(args, o);
  }

  // The pid the hub on the socket reports; 0 when none answers.
  double HubPid() {
    auto client = testkit::LineClient::Dial(Socket());
    if (!client) return 0;
    return js::Get(e2e::Ask(*client, R"({"id":1,"op":"status"})"), "pid")
        .AsNumber();
  }
};

TEST_F(SelfCheckRoadTest, TheModesInTurnShareOneHubWithTheApp) {
  struct Case {
    std::vector<std::string> args;
    size_t lines;      // printed
    std::string last;  // the last line; empty: not checked
    std::string hub;   // the hub line ("pid" left out); empty: none
  };
  const Case cases[] = {
      {{"--self-check-idle"}, 9, R"({"ok":true})", ""},
      {{"--self-check-setup-target"}, 15, R"({"ok":true})", ""},
      // No hub yet: the check starts the bundled one and leaves it running.
      {{"--self-check", "--keep-hub"}, 5, "", R"("started":true,"up":true)"},
      // From then on it finds that hub and leaves it alone.
      {{"--connect", "--self-check"}, 5, "", R"("started":false,"up":true)"},
      {{"--self-check"}, 5, "", R"("started":false,"up":true)"},
  };
  double kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProcessResult r = RunApp(c.args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), c.lines) << r.out;
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last);
    }
    if (c.hub.empty()) continue;
    // The bundled kst registered the native host and connected the agents
    // (none found here) before the hub line.
    EXPECT_TRUE(lines[1].starts_with(R"({"install-host":{"err":)")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(R"({"connect":{)")) << lines[2];
    EXPECT_TRUE(lines[4].starts_with(R"({"agents":{)")) << lines[4];
    const js::Value hub = js::Get(*js::Parse(lines[3]), "hub");
    if (js::Get(hub, "started") == js::Value(true)) {
      ASSERT_TRUE(js::Get(hub, "pid").IsNumber()) << lines[3];
      kept = js::Get(hub, "pid").AsNumber();
      EXPECT_EQ(lines[3],
                "{\"hub\":{\"pid\":" + js::Stringify(js::Get(hub, "pid")) +
                    "," + c.hub + "}}");
    } else {
      EXPECT_EQ(lines[3], R"({"hub":{"pid":null,)" + c.hub + "}}");
    }
    // The hub the first kst check started is the one answering.
    EXPECT_EQ(HubPid(), kept);
  }
  EXPECT_EQ(Lines(HubLog(), "hub listening "), 1) << HubLog();
  // The app log, shared with the menu-bar app, tells of that one start.
  EXPECT_EQ(Lines(MacLog(), "hub: started (bundled kst "), 1) << MacLog();

  // The menu-bar app links to the hub the checks kept, as one already
  // running, and starts none of its own.
  auto app = StartApp(R"({"liveEvents": true})");
  ASSERT_TRUE(WaitMacLog("hub: connected, 0 sessions (a hub already running)"))
      << MacLog();
  ASSERT_TRUE(WaitHubLog("mac app connected d")) << HubLog();
  EXPECT_EQ(HubPid(), kept);
  EXPECT_EQ(Lines(MacLog(), "hub: started"), 1) << MacLog();
}

}  // namespace
}  // namespace kst::mac
