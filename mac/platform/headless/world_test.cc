/*
 * Tests the world's JSON parser and the platform functions that answer from the current world.
 * Some tests only parse a text and inspect the result or its error; the others install the parsed
 * world with SetWorld() and query the platform, including while another thread keeps replacing it.
 * The current world is shared by the process, so tests that install one end by putting the default
 * back.
 */
#include "mac/platform/headless/world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "mac/platform/apps.h"
#include "mac/platform/audio.h"
#include "mac/platform/event_tap.h"
#include "mac/platform/programs.h"
#include "mac/platform/screens.h"
#include "mac/platform/system.h"
#include "mac/platform/window_list.h"
#include "mac/platform/workspace.h"

namespace kst::mac::headless {
namespace {

// One text exercises many members at once. The second process has no name, so the process listing
// is expected to show its executable path instead.
TEST(WorldTest, FeedsThePlatformInterfaces) {
  auto world = ParseWorld(R"({
    "self": {"pid": 100},
    "loginShell": "/tmp/fake-zsh",
    "screens": [{"x": 0, "y": 0, "w": 1920, "h": 1080},
                {"x": -1440, "y": -811, "w": 1440, "h": 2560}],
    "windows": [
      {"number": 10, "pid": 100, "layer": 0, "alpha": 1,
       "bounds": {"x": 100, "y": 100, "w": 760, "h": 520}, "owner": "Kestrine"},
      {"number": "11", "pid": 200, "bounds": {"x": 0, "y": 0, "w": 10},
       "name": "Start Page"},
      "not a window"
    ],
    "processes": [{"pid": 200, "name": "Safari"},
                  {"pid": 300, "executable": "/Applications/Code.app/Code"}],
    "commandLines": ["node /opt/homebrew/bin/claude --resume", "pi"],
    "events": [{"at": 5, "type": "clock", "advance": 1000}]
  })");
  ASSERT_TRUE(world) << world.error().message();
  SetWorld(*world);

  EXPECT_EQ(platform::ProcessId(), 100);
  EXPECT_EQ(platform::LoginShell(), "/tmp/fake-zsh");

  // AppKit's frames count from the bottom of the main display.
  std::vector<platform::Screen> screens = platform::Screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].frame, (platform::Rect{0, 0, 1920, 1080}));
  // Flipped against the main display's height of 1080: 1080 - (-811) - 2560 = -669. The x is the
  // same in both systems.
  EXPECT_EQ(screens[1].frame, (platform::Rect{-1440, -669, 1440, 2560}));

  auto windows = platform::OnScreenWindows();
  ASSERT_TRUE(windows);
  // Three entries went in, and the one that is a plain text was dropped. The list also puts the
  // app's own windows in front, so this count relies on none being open.
  ASSERT_EQ(windows->size(), 2u);
  const platform::WindowEntry& first = (*windows)[0];
  // The fields are optionals, and an empty one never equals a value, so these checks also prove
  // that the member was read.
  EXPECT_EQ(first.number, 10);
  EXPECT_EQ(first.pid, 100);
  EXPECT_EQ(first.layer, 0);
  EXPECT_EQ(first.alpha, 1.0);
  EXPECT_EQ(first.bounds, (platform::Rect{100, 100, 760, 520}));
  EXPECT_EQ(first.owner, "Kestrine");
  EXPECT_FALSE(first.name);
  // Members of another type, or incomplete, read as missing keys.
  const platform::WindowEntry& second = (*windows)[1];
  // The number was given as the text "11", which is not converted.
  EXPECT_FALSE(second.number);
  EXPECT_EQ(second.pid, 200);
  EXPECT_FALSE(second.layer);
  // The bounds lack "h"; a partial rectangle is dropped whole, not filled up with a zero.
  EXPECT_FALSE(second.bounds);
  EXPECT_FALSE(second.owner);
  EXPECT_EQ(second.name, "Start Page");

  ASSERT_EQ(CurrentWorld()->processes.size(), 2u);
  EXPECT_EQ(CurrentWorld()->processes[0].app.name, "Safari");
  // The listing: the applications, then the other processes.
  EXPECT_EQ(platform::ProcessListing(),
            "Safari\n/Applications/Code.app/Code\n"
            "node /opt/homebrew/bin/claude --resume\npi\n");
  ASSERT_EQ(CurrentWorld()->events.size(), 1u);
  SetWorld(World{});
}

TEST(WorldTest, ReadersKeepTheWorldTheyRead) {
  // The driver replaces the world on its thread while the app reads it on
  // others (the recorder's queue makes its engine there): a world replaced
  // in the middle of a read lives on until that read is done.
  auto world = ParseWorld(R"({
    "windows": [{"number": 1, "pid": 200,
                 "bounds": {"x": 0, "y": 0, "w": 10, "h": 10}}],
    "processes": [{"pid": 200, "name": "Safari",
                   "bundleId": "com.apple.Safari"}],
    "permissions": {"eventTap": false},
    "audio": {"startError": "busy"}
  })");
  ASSERT_TRUE(world) << world.error().message();
  SetWorld(*world);
  // Atomic because the driver thread polls it while this thread sets it.
  std::atomic<bool> stop = false;
  // Installs a fresh copy each time round. The copies are equal, so the right answers never
  // change, and a wrong one means a reader lost the world it was reading.
  std::thread driver([&] {
    while (!stop) SetWorld(*world);
  });
  // Each reader returns true exactly when its answer fits the world above. They go through the
  // public platform functions, since it is those that must hold on to the world while they use it.
  const std::pair<const char*, std::function<bool()>> readers[] = {
      {"windows",
       [] {
         auto w = platform::OnScreenWindows();
         return w && w->size() == 1;
       }},
      {"running", [] { return platform::RunningApplications().size() == 1; }},
      {"regular", [] { return platform::RegularApplications().size() == 1; }},
      {"installed",
       [] { return platform::ApplicationInstalled("com.apple.Safari"); }},
      {"name",
       [] {
         return platform::ApplicationDisplayName("com.apple.Safari") ==
                "Safari";
       }},
      {"event tap", [] { return platform::CreateEventTap({}) == nullptr; }},
      {"microphone",
       [] { return !platform::MakeAudioEngine()->Start().has_value(); }},
  };
  bool all_read = true;
  // Repeated because a replacement hits the middle of a read only by chance; the first wrong
  // answer ends both loops.
  for (int i = 0; i < 500 && all_read; ++i) {
    for (const auto& [what, read] : readers) {
      all_read = read();
      if (!all_read) {
        // Records the failure without returning, unlike an ASSERT. Leaving the test here would
        // destroy a thread that is still joinable, and that terminates the program.
        ADD_FAILURE() << what << " read another world";
        break;
      }
    }
  }
  stop = true;
  // Joined before the reset below, or the driver could put its world back over the default.
  driver.join();
  SetWorld(World{});
}

// Only parses, so the process's current world is not touched and needs no reset.
TEST(WorldTest, DefaultsToOneDisplayAndNothingElse) {
  auto world = ParseWorld("{}");
  ASSERT_TRUE(world) << world.error().message();
  ASSERT_EQ(world->screens.size(), 1u);
  EXPECT_EQ(world->screens[0].frame, (platform::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(world->screens[0].scale, 1);
  EXPECT_TRUE(world->windows.empty());
  EXPECT_FALSE(world->pid);
  EXPECT_EQ(world->login_shell, "/bin/zsh");
}

// Compares whole messages, index and member name included, so rewording an error in ParseWorld()
// means changing its row here. Parsing stops at the first fault, which is why each text holds just
// one.
TEST(WorldTest, NamesWhatIsWrong) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"screen": []})", "unknown key \"screen\""},
      {R"({"screens": [{"x": 0, "y": 0, "w": 10}]})",
       "screens[0]: needs the numbers x, y, w and h"},
      {R"({"events": [{"at": 1}]})",
       "events[0]: an object with a \"type\" is needed"},
      {R"({"events": [{"type": "quit", "at": -1}]})",
       "events[0]: \"at\" is not a time after the start"},
      {R"({"self": {"pid": "me"}})", "self: no process id"},
      {R"({"now": "today"})", "now: not a number"},
      {R"({"screens": [{"x": 0, "y": 0, "w": 10, "h": 10, "scale": 0}]})",
       "screens[0]: scale is not a positive number"},
      {R"({"windows": [{"fill": "white"}]})",
       "windows[0]: fill is not #rrggbb"},
      {R"({"processes": [{"name": "Safari"}]})",
       "processes[0]: an object with a process id \"pid\" is needed"},
      {R"({"accessibility": [{"pid": 5, "children": [{"frame": {"x": 1}}]}]})",
       "accessibility[0].children[0].frame: needs the numbers x, y, w and h"},
      {R"({"accessibility": [{"children": []}]})",
       "accessibility[0]: an object with a process id \"pid\" is needed"},
      {R"({"capture": true})", "capture: not an object"},
      {R"({"pointer": {"x": 1}})", "pointer: needs the numbers x and y"},
      {R"({"dark": "yes"})", "dark: not a boolean"},
      {R"({"liveEvents": 1})", "liveEvents: not a boolean"},
      {R"({"webEngine": "webkit"})",
       "webEngine: takes \"chromium\" or \"recording\""},
      {R"({"commandLines": "pi"})", "commandLines: not a list"},
      {R"({"commandLines": ["pi", 3]})", "commandLines: not a list of texts"},
  };
  for (const Case& c : cases) {
    auto world = ParseWorld(c.json);
    // Must stop the test on success, as there would be no error to read below. The text is printed
    // to tell which row failed.
    ASSERT_FALSE(world) << c.json;
    EXPECT_EQ(world.error().message(), c.want);
  }
  // Valid JSON, but the top level has to be an object. Only the failure is checked, because this
  // message comes from the JSON reader and not from ParseWorld().
  EXPECT_FALSE(ParseWorld("[]"));
}

}  // namespace
}  // namespace kst::mac::headless
