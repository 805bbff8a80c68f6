// Black-box tests of app integrations in a running hub: the real `kst hub`
// in a temporary home reads the desktop app's picks and answers its hover
// questions, unless KESTRINE_INTEGRATIONS switches that off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/hub_process.h"
#include "integrations/lib/fake_adb_test.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

TEST(IntegrationsE2E, AChromiumWindowBelongsToTheConnectedExtension) {
  struct Case {
    std::optional<std::string> integrations;
    bool read;
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{"false", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.integrations.value_or("(unset)"));
    testkit::TempDir home;
    HubProcess hub(home.path(), {{"KESTRINE_INTEGRATIONS", c.integrations}});
    ASSERT_TRUE(hub.WaitListening()) << hub.Log();

    // This test stands for the agent process.
    const std::string pid = std::to_string(getpid());
    auto agent = hub.Connect();
    const std::string session = js::Str(js::Get(
        Ask(*agent, R"({"id":1,"op":"ensure","pid":)" + pid + "}"), "id"));
    auto browser = hub.Connect();
    Ask(*browser, R"({"id":1,"op":"hello","role":"browser"})");
    auto desktop = hub.Connect();
    Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");

    // A click in a page of Chrome, as the menu-bar app reports it.
    const js::Value picked = Ask(
        *desktop,
        R"({"id":2,"op":"pick","session":")" + session +
            R"(","data":{"kind":"app","role":"AXButton","name":"Save","url":"https://example.com/","window":"Example","app":{"name":"Google Chrome","bundleId":"com.google.Chrome","pid":0},"point":{"x":120,"y":80}}})");
    ASSERT_EQ(js::Get(picked, "id"), js::Value("kst_1")) << hub.Log();
    // Taking the pick waits for its reading.
    const js::Value taken = Ask(
        *agent, R"({"id":2,"op":"take","pid":)" + pid + R"(,"ids":["kst_1"]})");
    ASSERT_EQ(js::Arr(js::Get(taken, "picks")).size(), 1u)
        << js::Stringify(taken);
    // The extension reads the page itself: nothing is stored on the pick.
    EXPECT_TRUE(js::Get(js::Arr(js::Get(taken, "picks"))[0], "integration")
                    .IsUndefined())
        << js::Stringify(taken);
    const std::string claimed = "integration kst_1 chromium-extension claimed";
    EXPECT_EQ(
        c.read ? hub.WaitLogLine(claimed) : HasLogLine(hub.Log(), claimed),
        c.read)
        << hub.Log();

    // Nothing that can hover knows a Finder window.
    for (
        const std::string& request :
        {std::string(
             R"({"id":3,"op":"inspect","data":{"app":{"name":"Finder","bundleId":"com.apple.finder","pid":1},"point":{"x":5,"y":5},"windowRect":{"x":0,"y":0,"w":800,"h":600}}})"),
         std::string(R"({"id":4,"op":"inspect"})")}) {
      EXPECT_EQ(js::Stringify(Ask(*desktop, request)), R"({"hit":null})")
          << request;
    }
  }
}

// An emulator behind a fake adb: one device, 1080 by 2400 pixels, whose
// screen shows a button; its window's content is a third of that, 100
// points from the corner below a title bar of 28. Dumps come from the
// device's uiautomator.
TEST(IntegrationsE2E, AnEmulatorIsReadThroughAdb) {
  integrations::lib::FakeAdb adb;
  const std::string serial = "emulator-5554";
  adb.Answer("", {"devices"},
             "List of devices attached\n" + serial + "\tdevice\n");
  adb.Answer(serial, {"shell", "wm", "size"}, "Physical size: 1080x2400\n");
  adb.Answer(serial, {"shell", "wm", "density"}, "Physical density: 480\n");
  adb.Answer(serial, {"shell", "dumpsys", "window"},
             "type=statusBars frame=[0,0][1080,63]\n");
  adb.Answer(serial, {"emu", "sensor", "get", "acceleration"},
             "acceleration = 0:9.81:0\nOK\n");
  adb.Answer(serial, {"shell", "dumpsys window displays | grep -m1 mRotation"},
             "mRotation=0\n");
  adb.Answer(
      serial, {"exec-out", "uiautomator", "dump", "/dev/tty"},
      "<?xml version='1.0' ?><hierarchy rotation=\"0\">"
      "<node class=\"android.widget.FrameLayout\" package=\"com.example\" "
      "bounds=\"[0,0][1080,2400]\"><node class=\"android.widget.Button\" "
      "text=\"Log in\" resource-id=\"com.example:id/login\" "
      "package=\"com.example\" bounds=\"[40,100][1040,260]\" />"
      "</node></hierarchy>");
  testkit::TempDir home;
  HubProcess hub(home.path(), {{"KESTRINE_ADB", adb.path()},
                               {"KESTRINE_ANDROID_SERVER", "0"}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto desktop = hub.Connect();
  Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");
  const std::string app =
      R"("app":{"name":"qemu-system-aarch64","pid":0},"point":{"x":280,"y":188},"windowRect":{"x":100,"y":100,"w":360,"h":828})";

  // The first hover may run out of time while the device is read for the
  // first time; the next ones answer from what that read.
  js::Value hit;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    hit = js::Get(
        Ask(*desktop, R"({"id":2,"op":"inspect","data":{)" + app + "}}"),
        "hit");
    return !hit.IsNull();
  })) << hub.Log();
  EXPECT_EQ(
      js::Stringify(hit),
      R"({"integration":"android","rect":{"x":113,"y":161,"w":333,"h":53},"role":"Button","name":"Log in"})");

  const std::string pid = std::to_string(getpid());
  auto agent = hub.Connect();
  const std::string session = js::Str(js::Get(
      Ask(*agent, R"({"id":1,"op":"ensure","pid":)" + pid + "}"), "id"));
  const js::Value picked =
      Ask(*desktop, R"({"id":3,"op":"pick","session":")" + session +
                        R"(","data":{"kind":"app",)" + app + "}}");
  const js::Value taken =
      Ask(*agent, R"({"id":2,"op":"take","pid":)" + pid + R"(,"ids":[)" +
                      js::Stringify(js::Get(picked, "id")) + "]}");
  ASSERT_EQ(js::Arr(js::Get(taken, "picks")).size(), 1u)
      << js::Stringify(taken);
  const js::Value& integration =
      js::Get(js::Arr(js::Get(taken, "picks"))[0], "integration");
  std::vector<std::string> lines;
  for (const js::Value& line : js::Arr(js::Get(integration, "lines"))) {
    lines.push_back(js::Str(line));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "stack: Android emulator  \u00b7  emulator-5554  \u00b7  "
                "1080\u00d72400 px",
                "android view: android.widget.Button  id "
                "com.example:id/login  text \"Log in\"  bounds "
                "[40,100][1040,260]  package com.example  \u00b7  at "
                "(540,180) px"}))
      << js::Stringify(taken);
}

}  // namespace
}  // namespace kst::e2e
