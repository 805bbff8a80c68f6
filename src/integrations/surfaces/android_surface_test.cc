#include "integrations/surfaces/android_surface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.h"
#include "base/file.h"
#include "bridge/decode.h"
#include "integrations/lib/as_text_test.h"
#include "integrations/lib/fake_adb_test.h"
#include "integrations/lib/ui_server.h"
#include "integrations/server.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::integrations {
namespace {

using lib::FakeAdb;

TEST(AndroidSurfaceTest, RecognisingEmulators) {
  const struct {
    std::string name, exe, args;
    bool want;
  } cases[] = {
      {"qemu-system-aarch64", "", "", true},
      {"Android Emulator", "", "", true},
      {"java", "/sdk/emulator/qemu/darwin-aarch64/qemu-system-aarch64", "",
       true},
      {"x", "/bin/x", "/bin/x -netdelay none -avd Pixel_7", true},
      {"x", "/bin/x", "/bin/x --avd-dir y -avdx", false},
      {"Android Studio",
       "/Applications/Android Studio.app/Contents/MacOS/studio", "studio",
       false},
  };
  for (const auto& c : cases) {
    App app;
    app.name = c.name;
    app.exe = c.exe;
    app.args = c.args;
    EXPECT_EQ(IsEmulator(app), c.want) << c.name << " " << c.args;
  }
}

TEST(AndroidSurfaceTest, DensityAndNames) {
  EXPECT_EQ(ParseDensity("Physical density: 420\nOverride density: 480\n"), 3);
  EXPECT_EQ(ParseDensity("Physical density: 440"), 2.75);
  EXPECT_EQ(ParseDensity("error"), std::nullopt);

  lib::UINode n;
  const struct {
    std::string text, desc, id;
    std::vector<std::string> contains;
    std::optional<std::string> want;
  } names[] = {
      {"Go", "go button", "a:id/go", {"x"}, "Go"},
      {"", "go button", "a:id/go", {"x"}, "go button"},
      {"", "", "a:id/go", {"x", "y"}, "x"},
      {"", "", "com.example:id/login_button", {}, "login_button"},
      {"", "", "plain_id", {}, "plain_id"},
      {"", "", "", {}, std::nullopt},
  };
  for (const auto& c : names) {
    n.text = c.text;
    n.desc = c.desc;
    n.resource_id = c.id;
    n.contains = c.contains;
    EXPECT_EQ(ShortName(n), c.want) << c.id;
  }
}

TEST(AndroidSurfaceTest, LinesLabelsAndHints) {
  const Surface s = AndroidSurface();
  EXPECT_EQ(s.id, "android");
  EXPECT_EQ(s.name, "Android emulator");
  EXPECT_EQ(s.locate_timeout, std::chrono::milliseconds(4500));

  Target t;
  t.surface = "android";
  t.serial = "emulator-5554";
  t.avd = "Pixel_7";
  t.size = lib::Size{1080, 2400};
  t.front = "com.example";
  EXPECT_EQ(s.label(t, ""),
            "Android emulator (Pixel_7)  \u00b7  com.example  (a phone app, "
            "picked through adb)");
  Target bare = t;
  bare.avd = "";
  bare.front.reset();
  EXPECT_EQ(
      s.label(bare, "x"),
      "Android emulator (emulator-5554)  (a phone app, picked through adb)");

  const std::string stack =
      "stack: Android emulator  \u00b7  emulator-5554 (Pixel_7)  \u00b7  "
      "1080\u00d72400 px";
  // Not placed: the lines say so and name the package in front.
  EXPECT_EQ(s.format(t, false),
            (std::vector<std::string>{
                stack,
                "android view: not found (couldn't place the point on the "
                "device's display)",
                "android package: com.example"}));
  // Placed on no node: only the activity.
  Target missed = t;
  missed.mapped = true;
  missed.activity = "com.example/.Main";
  EXPECT_EQ(
      s.format(missed, false),
      (std::vector<std::string>{stack, "android activity: com.example/.Main"}));
  EXPECT_TRUE(s.format(missed, true).empty());
  // On a node.
  Target hit = t;
  hit.mapped = true;
  hit.point = lib::Point{540, 180.5};
  hit.node.emplace();
  hit.node->class_name = "android.widget.Button";
  hit.node->text = "Log in";
  EXPECT_EQ(s.format(hit, false),
            (std::vector<std::string>{
                stack,
                "android view: android.widget.Button  text \"Log in\""
                "  \u00b7  at (540,180.5) px"}));
  EXPECT_EQ(s.format(hit, true),
            (std::vector<std::string>{
                "android view: android.widget.Button  text \"Log in\""}));

  EXPECT_EQ(s.hint("no-adb"),
            "install Android platform-tools (adb) to get the Android view "
            "under the pointer");
  EXPECT_EQ(s.hint("no-device"),
            "adb sees no running device; start the emulator from Android "
            "Studio or `emulator -avd <name>`");
  EXPECT_EQ(s.hint("other"), "");
}

// An emulator whose display (1080 by 2400 pixels, density 480, a status
// bar 63 pixels high) shows one button, in a window whose content is a
// third of its size, 100 points from the screen's corner below a title
// bar of 28.
class EmulatorTest : public ::testing::Test {
 protected:
  EmulatorTest() {
    static int n = 0;
    serial_ = "emulator-" + std::to_string(5554 + 2 * n++);
    adb_.Answer("", {"devices"},
                "List of devices attached\n" + serial_ + "\tdevice\n");
    adb_.Answer(serial_, {"shell", "wm", "size"}, "Physical size: 1080x2400\n");
    adb_.Answer(serial_, {"shell", "wm", "density"},
                "Physical density: 420\nOverride density: 480\n");
    adb_.Answer(serial_, {"shell", "dumpsys", "window"},
                "  InsetsSource type=statusBars frame=[0,0][1080,63] "
                "visible=true\n");
    adb_.Answer(serial_, {"emu", "sensor", "get", "acceleration"},
                "acceleration = 0:9.81:0\nOK\n");
    adb_.Answer(serial_,
                {"shell", "dumpsys window displays | grep -m1 mRotation"},
                "mRotation=0\n");
    adb_.Answer(
        serial_, {"shell", "dumpsys", "activity", "activities"},
        "mResumedActivity: ActivityRecord{1 u0 com.example/.Main t1}\n");
    adb_.Ui(serial_,
            "view android.widget.FrameLayout|||com.example||0,0,1080,2400|\n"
            "view   android.widget.Button|Log in|com.example:id/login|"
            "com.example||40,100,1040,260|clickable\n");
    // The same screen for uiautomator.
    adb_.Answer(
        serial_, {"exec-out", "uiautomator", "dump", "/dev/tty"},
        "<?xml version='1.0' ?><hierarchy rotation=\"0\">"
        "<node class=\"android.widget.FrameLayout\" package=\"com.example\" "
        "bounds=\"[0,0][1080,2400]\"><node class=\"android.widget.Button\" "
        "text=\"Log in\" resource-id=\"com.example:id/login\" "
        "package=\"com.example\" bounds=\"[40,100][1040,260]\" />"
        "</node></hierarchy>");
    app_.name = "qemu-system-aarch64";
    app_.args = "qemu-system-aarch64 -avd Pixel_" + serial_;
    app_.window_rect = lib::Rect{100, 100, 360, 828};
    lib::SetServerTimings(
        lib::ServerTimings{.start = std::chrono::milliseconds(60000)});
  }
  ~EmulatorTest() override {
    lib::StopServers();
    lib::SetServerTimings(lib::ServerTimings{});
    ClearEnvOverrides();
  }

  void Env(std::optional<std::string> server) {
    const EnvChange env[] = {{"KESTRINE_ADB", adb_.path()},
                             {"KESTRINE_ANDROID_SERVER", server}};
    OverrideEnv(env);
  }

  FakeAdb adb_;
  std::string serial_;
  App app_;
};

// The replies of a bridge server with the Android surface to `input`.
std::string Serve(const std::string& input) {
  testkit::TempDir tmp;
  const std::string in_path = tmp.Write("in", input);
  const std::vector<Surface> surfaces = {AndroidSurface()};
  const int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(tmp.Sub("out").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  BridgeServer server(surfaces, {});
  Status served = server.Serve(in, out);
  EXPECT_TRUE(served) << served.error().message();
  close(in);
  close(out);
  return ReadFile(tmp.Sub("out")).value_or("");
}

TEST(AndroidModulesTest, TheBridgeModules) {
  const struct {
    std::string call, want;
  } cases[] = {
      {R"("lib/adb.js.parseUiXml","args":["<node text=\"a&amp;b\" bounds=\"[0,0][5,5]\"/>"])",
       R"([{"depth":0,"class":"","resourceId":"","text":"a&b","desc":"","package":"","clickable":false,"bounds":{"x1":0,"y1":0,"x2":5,"y2":5}}])"},
      {R"("lib/adb.js.nodeAt","args":[[{"class":"a","bounds":{"x1":0,"y1":0,"x2":5,"y2":5}}],2,2])",
       R"({"depth":0,"class":"a","resourceId":"","text":"","desc":"","package":"","clickable":false,"bounds":{"x1":0,"y1":0,"x2":5,"y2":5}})"},
      {R"("lib/adb.js.nodeAt","args":[[],2,2])", "null"},
      {R"("lib/adb.js.nodeLine","args":[{"class":"a","text":"b"}])",
       R"("a  text \"b\"")"},
      {R"("lib/adb.js.parseResumed","args":["none"])", "null"},
      {R"("lib/adb.js.parseWmSize","args":["Physical size: 1x2"])",
       R"({"w":1,"h":2})"},
      {R"("lib/adb.js.parseDevices","args":["List\nx\tdevice\n"])",
       R"([{"serial":"x","state":"device"}])"},
      {R"("lib/adb.js.mapToDevice","args":[{"w":1080,"h":2400},{"point":{"x":280,"y":188},"windowRect":{"x":100,"y":100,"w":360,"h":828}},{"turn":0,"rotation":0}])",
       R"({"x":540,"y":180,"sure":true,"size":{"w":1080,"h":2400},"area":{"x":100,"y":128,"w":360,"h":800},"theta":0})"},
      {R"("lib/adb.js.dumpUi","args":["/no/such/adb","s",100])", "null"},
      {R"("lib/adb.js.cachedTree","args":["/no/such/adb","bridge-serial"])",
       "null"},
      {R"("lib/uiserver.js.serverUp","args":["bridge-serial"])", "false"},
      {R"("lib/uiserver.js.stopServers")", "null"},
      {R"("surfaces/android.js.parseDensity","args":["Physical density: 320"])",
       "2"},
      {R"("surfaces/android.js.isEmulator","args":[{"name":"qemu-system-x86_64"}])",
       "true"},
  };
  std::string input, want;
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    input += R"({"id":)" + std::to_string(id) + R"(,"call":)" + c.call + "}\n";
    want += R"({"id":)" + std::to_string(id) + R"(,"value":)" + c.want + "}\n";
  }
  EXPECT_EQ(Serve(input), want);
}

TEST_F(EmulatorTest, LocatingThroughTheBridge) {
  // Dumps come from the device program through the fake adb.
  const std::string app = js::Stringify(bridge::Encode(app_));
  const std::string env = R"(,"env":{"KESTRINE_ADB":)" +
                          js::Stringify(js::Value(adb_.path())) + "}}";
  EXPECT_EQ(
      Serve(
          R"({"id":1,"call":"surface:android.locate","args":[)" + app +
          R"(,{"x":280,"y":188},{}])" + env + "\n" +
          R"({"id":2,"call":"$fn","args":[0,{"x1":40,"y1":100,"x2":1040,"y2":260}]})" +
          env + "\n"),
      R"({"id":1,"value":{"surface":"android","serial":")" + serial_ +
          R"(","avd":"Pixel_)" + serial_ +
          R"(","size":{"w":1080,"h":2400},"point":{"x":540,"y":180},"mapped":true,)"
          R"("node":{"depth":1,"class":"android.widget.Button","resourceId":"com.example:id/login","text":"Log in","desc":"","package":"com.example","clickable":true,"bounds":{"x1":40,"y1":100,"x2":1040,"y2":260}},)"
          R"("front":"com.example","density":3,"insetTop":63,"toScreen":{"$fn":0}}})"
          "\n"
          R"({"id":2,"value":{"x":113,"y":161,"w":333,"h":53}})"
          "\n");
  EXPECT_EQ(adb_.Count("shell CLASSPATH="), 1);
  // The bridge's end stopped the server it started.
  EXPECT_FALSE(lib::ServerUp(serial_));
}

TEST_F(EmulatorTest, TheServerThroughTheBridge) {
  const std::string env = R"(,"env":{"KESTRINE_ADB":)" +
                          js::Stringify(js::Value(adb_.path())) + "}}";
  const std::string args = R"(,"args":[)" +
                           js::Stringify(js::Value(adb_.path())) + ",\"" +
                           serial_ + "\"";
  const std::string replies =
      // A cold JVM may take its time over the first dump.
      Serve(R"({"id":1,"call":"lib/uiserver.js.serverDump")" + args +
            ",60000]" + env + "\n" +  //
            R"({"id":2,"call":"lib/uiserver.js.serverUp","args":[")" + serial_ +
            "\"]" + env + "\n" + R"({"id":3,"call":"lib/adb.js.cachedTree")" +
            args + "]" + env + "\n");
  EXPECT_NE(replies.find(R"(text=\"Log in\")"), std::string::npos) << replies;
  EXPECT_NE(replies.find(R"({"id":2,"value":true})"), std::string::npos)
      << replies;
  EXPECT_NE(replies.find(R"({"id":3,"value":{"nodes":[{"depth":0,)"),
            std::string::npos)
      << replies;
  EXPECT_NE(
      replies.find(R"("size":{"w":1080,"h":2400},"rotation":0,"turn":0}})"),
      std::string::npos)
      << replies;
  EXPECT_EQ(adb_.Count("shell CLASSPATH="), 1);
  EXPECT_FALSE(lib::ServerUp(serial_));
}

TEST_F(EmulatorTest, LocatingOffTheDisplay) {
  Env("0");
  const Surface s = AndroidSurface();
  // Above the window's content: no sure mapping.
  Located off = s.locate(app_, lib::Point{280, 110}, Ctx{});
  ASSERT_TRUE(off.target) << off.reason;
  EXPECT_FALSE(off.target->mapped);
  EXPECT_FALSE(off.target->node);
  EXPECT_FALSE(off.target->to_screen);
  EXPECT_EQ(off.target->front, "com.example");
  EXPECT_EQ(off.target->activity, "com.example/.Main");

  // No device, no adb.
  adb_.Answer("", {"devices"}, "List of devices attached\n");
  App other = app_;
  other.args += " -gpu host";
  EXPECT_EQ(s.locate(other, lib::Point{280, 188}, Ctx{}).reason, "no-device");
  EXPECT_FALSE(s.hover(other, lib::Point{280, 188}));
  const EnvChange no_adb[] = {{"KESTRINE_ADB", std::nullopt},
                              {"PATH", "/nonexistent"},
                              {"ANDROID_HOME", std::nullopt},
                              {"ANDROID_SDK_ROOT", std::nullopt},
                              {"HOME", "/nonexistent"}};
  OverrideEnv(no_adb);
  EXPECT_EQ(s.locate(app_, lib::Point{280, 188}, Ctx{}).reason, "no-adb");
}

TEST_F(EmulatorTest, HoveringReadsDensityBehindItself) {
  Env("0");
  const Surface s = AndroidSurface();
  std::optional<Hover> first = s.hover(app_, lib::Point{280, 188});
  ASSERT_TRUE(first);
  EXPECT_EQ(Json(first->rect), R"({"x":113,"y":161,"w":333,"h":53})");
  EXPECT_EQ(first->role, "Button");
  EXPECT_EQ(first->name, "Log in");
  ASSERT_TRUE(first->target);
  EXPECT_EQ(first->target->density, std::nullopt);
  EXPECT_TRUE(first->target->hover);
  // A later hover finds what the first one started reading.
  std::optional<Hover> later;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    later = s.hover(app_, lib::Point{280, 188});
    return later && later->target && later->target->density &&
           later->target->inset_top == 63;
  }));
  EXPECT_EQ(later->target->density, 3);
  // Over the root only: the class's last part as role, and the name of
  // what it holds.
  std::optional<Hover> root = s.hover(app_, lib::Point{280, 700});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->role, "FrameLayout");
  EXPECT_EQ(root->name, "Log in");
  // Off the display: no answer.
  EXPECT_FALSE(s.hover(app_, lib::Point{50, 50}));
}

}  // namespace
}  // namespace kst::integrations
