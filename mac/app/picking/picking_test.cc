// Black-box tests of the picker's accessibility, pick data and capture
// services: the built Kestrine.app runs a fixture world whose events put
// questions to it, and its effects are read back as JSON lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/subprocess.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/platform/json_lines.h"
#include "paths/paths.h"
#include "testkit/testkit.h"
#include "thumb/png_read.h"

namespace kst::mac {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class PickingTest : public ::testing::Test {
 protected:
  // Runs the app on `world` (whose events end with a quit) and returns its
  // effects in order.
  std::vector<js::Object> Run(const std::string& world) {
    testkit::KstOptions o;
    o.program = KestrineProgram();
    o.home = Home();
    o.env = {{"KESTRINE_WORLD", tmp_.Write("world.json", world)},
             {"KESTRINE_CLI", IdleCli(tmp_)},
             {"HOME", User()}};
    o.timeout = std::chrono::seconds(30);
    ProcessResult r = testkit::RunKst({}, o);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<js::Object> effects;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      auto effect = js::ParseObject(r.out.substr(start, nl - start));
      EXPECT_TRUE(effect) << r.out;
      if (effect) effects.push_back(*effect);
    }
    return effects;
  }

  // The effects of one type.
  static std::vector<js::Object> OfType(const std::vector<js::Object>& all,
                                        const std::string& type) {
    std::vector<js::Object> out;
    for (const js::Object& e : all) {
      if (e.Get("effect").AsString() == type) out.push_back(e);
    }
    return out;
  }

  static std::string Line(const js::Value& v) { return platform::JsonLine(v); }

  std::string Home() const { return tmp_.Sub("home"); }
  // The user's home, where setup is done: the launch neither asks for
  // screen recording nor warms a capture up, so the test's own lines are
  // the only ones of their kind.
  std::string User() {
    tmp_.Write("user/Library/Preferences/dev.kestrine.app.json",
               R"({"setup":{"pick":true}})");
    return tmp_.Sub("user");
  }
  std::string MacLog() const {
    return ReadFile(Home() + "/mac.log").value_or("");
  }

  testkit::TempDir tmp_;
};

// A desktop of five apps: this one (a setup window), a Chromium browser
// showing a page, an app whose tree appears once asked for, the iOS
// Simulator and the Android emulator.
constexpr const char* kDesktop = R"({
  "self": {"pid": 100},
  "processes": [
    {"pid": 300, "name": "Google Chrome", "bundleId": "com.google.Chrome",
     "frontmost": true},
    {"pid": 200, "name": "Slack", "bundleId": "com.tinyspeck.slackmacgap"},
    {"pid": 400, "name": "Simulator", "bundleId": "com.apple.iphonesimulator"},
    {"pid": 500, "name": "qemu-system-aarch64",
     "executable": "/sdk/emulator/qemu/darwin-aarch64/qemu-system-aarch64"}
  ],
  "accessibility": [
    {"pid": 100, "children": [
      {"AXRole": "AXWindow", "frame": {"x": 0, "y": 0, "w": 200, "h": 100},
       "children": [{"AXRole": "AXButton", "AXTitle": "Pick me",
                     "frame": {"x": 10, "y": 10, "w": 80, "h": 30}}]}]},
    {"pid": 300, "children": [
      {"AXRole": "AXWindow", "AXTitle": "Docs",
       "frame": {"x": 200, "y": 0, "w": 800, "h": 600}, "children": [
        {"AXRole": "AXWebArea", "AXURL": {"url": "https://example.com/docs"},
         "frame": {"x": 200, "y": 80, "w": 800, "h": 520}, "children": [
          {"AXRole": "AXLink", "AXTitle": "Read more",
           "frame": {"x": 300, "y": 100, "w": 120, "h": 20}}]}]}]},
    {"pid": 200, "manualAccessibility": {"children": [
      {"AXRole": "AXWindow", "frame": {"x": 1000, "y": 0, "w": 400, "h": 400},
       "children": [{"AXRole": "AXTextArea", "AXDescription": "Message",
                     "frame": {"x": 1010, "y": 300, "w": 380, "h": 40}}]}]},
     "children": [
      {"AXRole": "AXWindow", "frame": {"x": 1000, "y": 0, "w": 400, "h": 400}}]},
    {"pid": 400, "children": [
      {"AXRole": "AXWindow", "frame": {"x": 0, "y": 600, "w": 400, "h": 800},
       "children": [
        {"AXRole": "AXGroup", "frame": {"x": 20, "y": 660, "w": 360, "h": 720},
         "children": [
          {"AXRole": "AXButton", "AXLabel": "Log in",
           "frame": {"x": 40, "y": 700, "w": 120, "h": 44}}]}]}]},
    {"pid": 500, "children": [
      {"AXRole": "AXWindow", "AXTitle": "Android Emulator",
       "frame": {"x": 1400, "y": 0, "w": 400, "h": 800}}]}
  ],
  "events": [
    {"at": 0, "type": "hit", "x": 20, "y": 20},
    {"at": 10, "type": "hit", "x": 20, "y": 20, "own": true},
    {"at": 20, "type": "hit", "x": 310, "y": 105},
    {"at": 30, "type": "browsers", "count": 1},
    {"at": 40, "type": "hit", "x": 310, "y": 105},
    {"at": 50, "type": "area", "x": 900, "y": 500},
    {"at": 60, "type": "clock", "advance": 2900},
    {"at": 70, "type": "area", "x": 900, "y": 500},
    {"at": 80, "type": "clock", "advance": 100},
    {"at": 90, "type": "area", "x": 900, "y": 500},
    {"at": 100, "type": "hit", "x": 1100, "y": 310},
    {"at": 110, "type": "hit", "x": 1100, "y": 310},
    {"at": 120, "type": "hit", "x": 50, "y": 710},
    {"at": 130, "type": "hit", "x": 1500, "y": 400},
    {"at": 140, "type": "hit", "x": 1900, "y": 1000},
    {"at": 200, "type": "quit"}
  ]
})";

TEST_F(PickingTest, HitPrintsTheElementItsHoverAndTheClaims) {
  std::vector<js::Object> effects = Run(kDesktop);
  std::vector<std::string> hits, areas;
  for (js::Object e : OfType(effects, "hit")) {
    e.Delete("effect");
    hits.push_back(Line(e));
  }
  for (const js::Object& e : OfType(effects, "area")) {
    areas.push_back(Line(e.Get("inExtensionArea")));
  }
  EXPECT_THAT(
      hits,
      ElementsAre(
          // This app's own window is only found when asked for.
          R"({"short":null})",
          R"({"claimed":false,"deepHover":false,"hover":{"frame":{"h":30,"w":80,"x":10,"y":10},"name":"Pick me","role":"AXButton","short":"button \"Pick me\""},"pid":100,"refineHover":false,"short":"button \"Pick me\"","simulatorScreen":{"h":30,"w":80,"x":10,"y":10}})",
          // A page of the browser is the extension's only while a
          // browser is connected to the hub.
          R"({"claimed":false,"deepHover":false,"hover":{"frame":{"h":20,"w":120,"x":300,"y":100},"name":"Read more","role":"AXLink","short":"link \"Read more\""},"pid":300,"refineHover":false,"short":"link \"Read more\"","simulatorScreen":{"h":520,"w":800,"x":200,"y":80}})",
          R"({"claimed":true,"deepHover":false,"hover":{"frame":{"h":20,"w":120,"x":300,"y":100},"name":"Read more","role":"AXLink","short":"link \"Read more\""},"pid":300,"refineHover":false,"short":"link \"Read more\"","simulatorScreen":{"h":520,"w":800,"x":200,"y":80}})",
          // The app's tree appears once it is asked for, and the first
          // hit-test is repeated on it.
          R"({"claimed":false,"deepHover":false,"hover":{"frame":{"h":40,"w":380,"x":1010,"y":300},"name":"Message","role":"AXTextArea","short":"textArea \"Message\""},"pid":200,"refineHover":false,"short":"textArea \"Message\"","simulatorScreen":{"h":40,"w":380,"x":1010,"y":300}})",
          R"({"claimed":false,"deepHover":false,"hover":{"frame":{"h":40,"w":380,"x":1010,"y":300},"name":"Message","role":"AXTextArea","short":"textArea \"Message\""},"pid":200,"refineHover":false,"short":"textArea \"Message\"","simulatorScreen":{"h":40,"w":380,"x":1010,"y":300}})",
          // The Simulator is refined by the hub, its device screen the
          // group below the window. The hover reads no label.
          R"({"claimed":false,"deepHover":false,"hover":{"frame":{"h":44,"w":120,"x":40,"y":700},"name":null,"role":"AXButton","short":"button"},"pid":400,"refineHover":true,"short":"button \"Log in\"","simulatorScreen":{"h":720,"w":360,"x":20,"y":660}})",
          R"({"claimed":false,"deepHover":true,"hover":{"frame":{"h":800,"w":400,"x":1400,"y":0},"name":"Android Emulator","role":"AXWindow","short":"window \"Android Emulator\""},"pid":500,"refineHover":false,"short":"window \"Android Emulator\"","simulatorScreen":{"h":800,"w":400,"x":1400,"y":0}})",
          R"({"short":null})"));
  // The page confirmed by the claim counts for 3 seconds.
  EXPECT_THAT(areas, ElementsAre("true", "true", "false"));

  // Each other process was asked once to show its tree, on first sight.
  std::vector<std::string> asked;
  for (const js::Object& e : OfType(effects, "axSet")) {
    asked.push_back(Line(e.Get("pid")) + " " + Line(e.Get("accepted")));
  }
  EXPECT_THAT(asked,
              ElementsAre("300 false", "200 true", "400 false", "500 false"));
}

TEST_F(PickingTest, PickDataOfAnElementInAPage) {
  // A button four levels into a page, in a window whose document the
  // page's own address outranks, on the second of two displays: unnamed
  // groups are passed over, the title is trimmed, the frame truncated, the
  // classes cut to 8.
  std::vector<js::Object> effects = Run(R"({
    "screens": [{"x": 0, "y": 0, "w": 1512, "h": 982},
                {"x": 1512, "y": -200, "w": 2560, "h": 1440}],
    "processes": [{"pid": 300, "name": "Google Chrome",
                   "bundleId": "com.google.Chrome"}],
    "accessibility": [{"pid": 300, "children": [
      {"AXRole": "AXWindow", "AXTitle": "Checkout", "AXDocument": "file:///tmp/x.html",
       "frame": {"x": 1600, "y": 0, "w": 1200, "h": 900}, "children": [
        {"AXRole": "AXGroup", "children": [
          {"AXRole": "AXWebArea", "AXTitle": "Checkout page",
           "AXURL": {"url": "https://shop.example/checkout?step=2"},
           "frame": {"x": 1600, "y": 80, "w": 1200, "h": 820}, "children": [
            {"AXRole": "AXGroup", "AXDescription": "Payment", "children": [
              {"AXRole": "AXGroup", "children": [
                {"AXRole": "AXButton", "AXTitle": "  Pay now\n",
                 "AXSubrole": "AXDefaultButton", "AXRoleDescription": "button",
                 "AXIdentifier": "pay", "AXHelp": "Charges your card",
                 "AXValue": 1, "AXDOMIdentifier": "pay-btn",
                 "AXDOMClassList": ["btn", "btn-primary", "a", "b", "c", "d", "e", "f", "g"],
                 "frame": {"x": 2000.9, "y": 500.5, "w": 120.2, "h": 30.7},
                 "children": [{"AXRole": "AXStaticText", "AXValue": "Pay now"},
                              {"AXRole": "AXImage"}]}]}]}]}]}]}]}],
    "events": [{"at": 0, "type": "pickdata", "x": 2001, "y": 501},
               {"at": 0, "type": "pickdata", "x": 5, "y": 5},
               {"at": 50, "type": "quit"}]
  })");
  std::vector<js::Object> picks = OfType(effects, "pickdata");
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(
      Line(picks[0].Get("data")),
      R"({"ancestors":["webArea \"Checkout page\"","group \"Payment\""],"app":{"bundleId":"com.google.Chrome","name":"Google Chrome","pid":300},"children":["staticText \"Pay now\"","image"],"dom":{"classes":["btn","btn-primary","a","b","c","d","e","f"],"id":"pay-btn"},"help":"Charges your card","identifier":"pay","kind":"app","name":"Pay now","rect":{"h":30,"w":120,"x":2000,"y":500},"role":"AXButton","roleDescription":"button","screen":{"h":1440,"w":2560},"subrole":"AXDefaultButton","tag":"button","title":"Checkout","url":"https:\/\/shop.example\/checkout?step=2","value":1,"window":"Checkout","windowRect":{"h":900,"w":1200,"x":1600,"y":0}})");
  EXPECT_EQ(Line(picks[1].Get("data")), "null");
}

// The width and height a PNG's header gives.
std::pair<int, int> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {-1, -1};
  auto be32 = [&](size_t at) {
    int v = 0;
    for (size_t i = at; i < at + 4; ++i)
      v = v * 256 + static_cast<uint8_t>(png[i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST_F(PickingTest, PickScreenshotOfAButtonAtScaleTwo) {
  std::vector<js::Object> effects = Run(R"({
    "screens": [{"x": 0, "y": 0, "w": 1512, "h": 982, "scale": 2}],
    "capture": {"takesMs": 300},
    "events": [{"at": 0, "type": "capture", "x": 500, "y": 300, "w": 100, "h": 40},
               {"at": 10, "type": "capture", "x": 0, "y": 0, "w": 100, "h": 40},
               {"at": 50, "type": "quit"}]
  })");
  std::vector<js::Object> shots = OfType(effects, "capture");
  ASSERT_EQ(shots.size(), 2u);
  auto png = DecodeBase64(shots[0].Get("png").AsString());
  ASSERT_TRUE(png);
  EXPECT_EQ(PngSize(*png), std::make_pair(232, 112));
  png = DecodeBase64(shots[1].Get("png").AsString());
  ASSERT_TRUE(png);
  EXPECT_EQ(PngSize(*png), std::make_pair(216, 96));
  // Each capture took 300 ms of the world's time, or more on a loaded
  // machine.
  std::vector<std::string> slow;
  const std::string log = MacLog();
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string line = log.substr(start, nl - start);
    if (!LinkMessage(line.substr(line.find(' ') + 1))) slow.push_back(line);
  }
  ASSERT_EQ(slow.size(), 2u) << log;
  const std::string at_least_300 = "([3-9][0-9][0-9]|[1-9][0-9][0-9][0-9]+)";
  for (const std::string& line : slow) {
    EXPECT_THAT(
        line,
        MatchesRegex("[-0-9T:]+Z slow screenshot: " + at_least_300 + "ms"));
  }
}

TEST_F(PickingTest, CaptureFailuresAndPermissionPromptsAreLogged) {
  struct Case {
    const char* world;
    std::vector<std::string> lines;  // the log's lines, times left out
    bool shot;
  };
  const char* kEvents = R"("events": [
      {"at": 0, "type": "capture", "x": 500, "y": 300, "w": 100, "h": 40},
      {"at": 10, "type": "ask"}, {"at": 20, "type": "warmUp"},
      {"at": 30, "type": "demoShot", "name": "demo-0.png"}])";
  const Case cases[] = {
      {R"("screens": [{"x": -1000, "y": 0, "w": 1000, "h": 800},
                      {"x": 0, "y": 0, "w": 640, "h": 480, "scale": 2}])",
       {"screen recording: asked (allowed)",
        "screen recording: warm-up capture done"},
       true},
      {R"("capture": {"contentError": "The operation couldn't be completed."})",
       {"screenshot failed: The operation couldn't be completed.",
        "screen recording: asked (allowed)",
        "screen recording: ScreenCaptureKit says The operation couldn't be "
        "completed."},
       false},
      {R"("capture": {"captureError": "Failed to start the stream"})",
       {"screenshot failed: Failed to start the stream",
        "screen recording: asked (allowed)",
        "screen recording: warm-up capture failed"},
       false},
      {R"("permissions": {"screenRecording": false})",
       {"screen recording: asked (not allowed yet)",
        "screen recording: ScreenCaptureKit says The user declined TCCs for "
        "application, window, display capture"},
       false},
  };
  // Written once: a case must not rewrite the script while the app of the
  // case before may still be running it.
  const std::string cli = IdleCli(tmp_);
  const std::string user = User();
  for (const Case& c : cases) {
    testkit::TempDir home;
    ProcessOptions o;
    o.argv = {KestrineProgram()};
    o.set_env = testkit::OwnHome(user);
    o.set_env.insert(o.set_env.end(),
                     {{"KESTRINE_HOME", home.path()},
                      {"KESTRINE_WORLD",
                       tmp_.Write("world.json", std::string("{") + c.world +
                                                    "," + kEvents + "}")},
                      {"KESTRINE_CLI", cli}});
    o.out = Stdio::Pipe();
    o.err = Stdio::Null();
    auto app = Subprocess::Start(o);
    ASSERT_TRUE(app) << app.error().message();
    // The prompts and the warm-up log from the background: wait for the
    // lines, then for the demo shot.
    auto lines = [&] {
      std::vector<std::string> out;
      std::string text = ReadFile(home.path() + "/mac.log").value_or("");
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        line = line.substr(line.find(' ') + 1);
        if (!LinkMessage(line)) out.push_back(line);
      }
      return out;
    };
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return lines().size() >= c.lines.size();
    })) << c.world;
    const std::string demo = home.path() + "/demo-0.png";
    if (c.shot) {
      EXPECT_TRUE(
          testkit::WaitUntil([&] { return ReadFile(demo).has_value(); }));
      // The display at (0, 0), one pixel per point.
      EXPECT_EQ(PngSize(ReadFile(demo).value_or("")), std::make_pair(640, 480));
    }
    app->Kill(SIGTERM);
    app->Wait();
    // Lines of the background tasks come in either order.
    std::vector<std::string> got = lines();
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.world;
    EXPECT_EQ(ReadFile(demo).has_value(), c.shot) << c.world;
  }
}

}  // namespace
}  // namespace kst::mac
