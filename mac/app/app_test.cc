/*
 * Checks App against a fake set of hooks, with no real menu bar, hub or permissions. A test sets
 * the fake's fields to the state it wants, builds an App on its hooks, drives it, and compares the
 * recorded call lines with the expected ones. DidFinishLaunching hands the fake App's own
 * callbacks, so tests that click, open the menu, choose an item or change the hub launch first and
 * then clear the record. Delayed work is queued and runs only on RunLater(), which keeps the retry
 * and setup window tests free of real waiting.
 */
#include "mac/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "js/json.h"
#include "js/number.h"
#include "mac/app/shell/status_menu.h"
#include "mac/app/test_menu.h"

namespace kst::mac {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A world for App: what the hooks answer, and every call that does
// something, in order, as one line each. Delayed tasks wait in `later`
// until the test runs them.
struct Fake {
  // The defaults describe a Mac with the permissions granted, setup finished and the hub
  // connected, so a test changes only what it is about.
  bool trusted = true;
  bool screen = true;
  bool due = false;
  // What `picker_start` returns. It is separate from `trusted`, so a test that takes the
  // permission away sets both.
  bool picker_starts = true;
  platform::AudioAuth mic = platform::AudioAuth::kAuthorized;
  // Empty stands for an icon that could not be loaded.
  std::optional<std::string> mark = "<svg/>";
  bool image_ok = true;
  bool has_button = true;
  bool drawer_panel = false;
  bool connected = true;
  std::vector<Session> sessions;
  int64_t browsers = 0;
  // Starts false even though the permissions are granted: the `picker_start` hook turns it on, or
  // a test that skips the launch sets it.
  bool tap = false;
  Hotkeys keys;
  bool setup_visible = false;
  bool resume_pending = false;
  // A key that is not here reads as false.
  std::map<std::string, bool> marks;
  std::map<std::string, std::string> routes;
  std::map<pid_t, std::string> bundles;
  // The process that asked the app to quit; empty when there is none, as for the menu's own Quit.
  std::optional<pid_t> sender;

  std::vector<std::string> calls;
  struct Later {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  std::deque<Later> later;
  // This and the three below are App's callbacks, kept when it installs them. They are empty until
  // DidFinishLaunching has run, and calling an empty std::function throws.
  std::function<void()> hub_change;
  std::function<void(std::optional<platform::StatusClick>)> click;
  std::function<std::vector<platform::MenuItem>()> build;
  std::function<void(const platform::MenuItem&)> act;

  // Runs the delayed tasks that are waiting now (not those they add);
  // their delays, in order.
  std::vector<int64_t> RunLater() {
    std::vector<int64_t> delays;
    std::deque<Later> now;
    // Takes the waiting tasks out first. A retry tick queues its successor while it runs, and that
    // one must land in the emptied `later` and not in the deque being walked, where push_back
    // would invalidate the loop's iterators.
    now.swap(later);
    for (Later& l : now) {
      delays.push_back(l.delay.count());
      l.task();
    }
    return delays;
  }

  // The hooks point back at this Fake, so it must stay where it is and outlive the App. The tests
  // declare the Fake before the App, which destroys them in the right order.
  App::Hooks Hooks() {
    App::Hooks h;
    // The hooks below copy this lambda, but each copy holds the same `this`, so the lines land in
    // one list in the order they happen.
    auto call = [this](std::string line) { calls.push_back(std::move(line)); };
    h.make_item = [=] { call("make_item"); };
    h.set_image = [=, this](const std::string& svg, const std::string& d) {
      call("set_image " + svg + " " + d);
      // The attempt is recorded even when it is to fail, so the fallback test sees both the image
      // and the symbol.
      return image_ok;
    };
    h.set_symbol = [=](const std::string& name, const std::string& d) {
      call("set_symbol " + name + " " + d);
    };
    h.set_action = [=, this](auto action) {
      call("set_action");
      click = std::move(action);
    };
    h.set_menu = [=, this](auto b, auto a) {
      call("set_menu");
      build = std::move(b);
      act = std::move(a);
    };
    h.set_main_menu = [=](std::vector<platform::MenuItem> menu) {
      // Only the first title is recorded; at() throws if App passes an empty menu.
      call("set_main_menu " + menu.at(0).title);
    };
    // Hooks that merely answer a question, like this one, leave no line, so a test need not list
    // how often App looks at state.
    h.has_button = [this] { return has_button; };
    h.set_disabled = [=](bool d) { call(d ? "disabled" : "enabled"); };
    h.pop_up_menu = [=] { call("pop_up_menu"); };
    h.mark_svg = [this] { return mark; };
    h.overlay_start = [=] { call("overlay_start"); };
    h.set_hub_change = [=, this](std::function<void()> f) {
      call("set_hub_change");
      hub_change = std::move(f);
    };
    h.register_cli = [=] { call("register_cli"); };
    h.agent_watch_start = [=] { call("agent_watch_start"); };
    h.hub_connect = [=] { call("hub_connect"); };
    h.drawer_has_panel = [this] { return drawer_panel; };
    h.drawer_build = [=] { call("drawer_build"); };
    h.updater_start = [=] { call("updater_start"); };
    // An exception among the questions: it is recorded, which lets the launch test pin when setup
    // is consulted.
    h.setup_due = [=, this] {
      call("setup_due");
      return due;
    };
    h.picker_start = [=, this] {
      call("picker_start");
      // A successful start also turns the tap on, as `picker_state` then reports, so the icon
      // update that follows sees it. That is why a granted launch ends in "enabled" with no
      // further help from the test.
      if (picker_starts) tap = true;
      return picker_starts;
    };
    h.capture_ask = [=] { call("capture_ask"); };
    h.capture_warm_up = [=] { call("capture_warm_up"); };
    h.recorder_prepare = [=] { call("recorder_prepare"); };
    h.trusted = [this] { return trusted; };
    h.prompt_accessibility = [=] { call("prompt_accessibility"); };
    h.screen_recording = [this] { return screen; };
    h.mic = [this] { return mic; };
    h.hub_connected = [this] { return connected; };
    h.hub_sessions = [this] { return sessions; };
    h.hub_browsers = [this] { return browsers; };
    h.picker_state = [this] { return App::Tapping{tap, keys}; };
    h.setup_mark = [=](const std::string& key) { call("setup_mark " + key); };
    h.setup_marked = [this](const std::string& key) { return marks[key]; };
    h.setup_show = [=] { call("setup_show"); };
    h.setup_visible = [this] { return setup_visible; };
    h.setup_resume_pending = [this] { return resume_pending; };
    h.spawn = [=](const std::string& path,
                  const std::vector<std::string>& args) {
      std::string line = "spawn " + path;
      for (const std::string& a : args) line += " " + a;
      call(line);
    };
    h.open_again = [=](double s) { call("open_again " + js::NumberString(s)); };
    h.grant_accessibility = [=] { call("grant_accessibility"); };
    h.grant_mic = [=] { call("grant_mic"); };
    h.drawer_emit = [=](const js::Object& e) {
      call("drawer_emit " + js::Stringify(e));
    };
    h.drawer_show = [=](const js::Object& e) {
      call("drawer_show " + js::Stringify(e));
    };
    h.drawer_toggle = [=] { call("drawer_toggle"); };
    h.used = [=] { call("used"); };
    h.routes = [this] { return routes; };
    // Knows a single app and answers with the ".app" ending, which the menu test expects to be
    // gone from the title. Other ids have no name, which covers the case where the menu shows the
    // bundle id.
    h.app_name = [](const std::string& id) -> std::optional<std::string> {
      if (id == "com.apple.Notes") return "Notes.app";
      return std::nullopt;
    };
    h.routes_forget = [=](const std::string& id) {
      call("routes_forget " + id);
    };
    h.open_url = [=](const std::string& url) { call("open_url " + url); };
    h.updater_check = [=] { call("updater_check"); };
    h.terminate = [=] { call("terminate"); };
    h.quit_sender = [this] { return sender; };
    h.bundle_of = [this](pid_t pid) -> std::optional<std::string> {
      // Looks up without inserting, so a pid that is not in the map gives no bundle id rather than
      // an empty one.
      auto it = bundles.find(pid);
      if (it == bundles.end()) return std::nullopt;
      return it->second;
    };
    h.log = [=](std::string_view line) { call("log " + std::string(line)); };
    h.after = [this](std::chrono::milliseconds delay,
                     std::function<void()> task) {
      // Nothing runs here; the delay is kept so that tests can check it.
      later.push_back({delay, std::move(task)});
    };
    return h;
  }
};

// The calls of `calls` that are one of `names` (by their first word).
std::vector<std::string> Only(const std::vector<std::string>& calls,
                              const std::vector<std::string>& names) {
  // Keeps the order of `calls`, not of `names`, so a filtered list still shows what came before
  // what.
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    // A line without a space gives npos, and substr then takes the whole line: "enabled" stays
    // "enabled", while "spawn /usr/bin/pkill -f" becomes "spawn".
    const std::string first = c.substr(0, c.find(' '));
    for (const std::string& n : names) {
      if (first == n) out.push_back(c);
    }
  }
  return out;
}

// Pins the whole launch sequence, so a call added, dropped or moved in DidFinishLaunching fails
// here.
TEST(AppTest, StartUpBringsTheServicesUpInOrder) {
  Fake f;
  // A session is already there, yet no "setup_mark agent" is expected: marks are set when the hub
  // reports a change, which does not happen in this test.
  f.sessions = {{"s1", "claude · web", "claude"}};
  App app(f.Hooks());
  app.DidFinishLaunching();
  EXPECT_THAT(
      f.calls,
      ElementsAre(
          "make_item", "set_image <svg/> Kestrine", "set_action", "set_menu",
          "set_main_menu Edit", "overlay_start", "set_hub_change",
          "register_cli", "agent_watch_start", "hub_connect", "drawer_build",
          "updater_start",
          "log launched, accessibility granted, screen recording granted",
          "setup_due", "picker_start", "recorder_prepare", "enabled"));
  // The tap started at once: no retry, nothing later.
  EXPECT_FALSE(app.retrying());
  EXPECT_THAT(f.later, IsEmpty());

  // A drawer that already has its panel is not built again.
  Fake built;
  // Stands for a panel that was built before the launch finished.
  built.drawer_panel = true;
  App again(built.Hooks());
  again.DidFinishLaunching();
  EXPECT_THAT(built.calls, Not(Contains("drawer_build")));
}

// The symbol is used in two cases: there is no mark, where set_image is not even tried, or
// set_image refuses the mark it was given.
TEST(AppTest, TheIconFallsBackToTheViewfinder) {
  struct Case {
    std::optional<std::string> mark;
    bool image_ok;
    std::vector<std::string> want;
  } cases[] = {
      {"<svg/>", true, {"set_image <svg/> Kestrine"}},
      {std::nullopt, true, {"set_symbol viewfinder Kestrine"}},
      {"<svg",
       false,
       {"set_image <svg Kestrine", "set_symbol viewfinder Kestrine"}},
  };
  for (const Case& c : cases) {
    Fake f;
    f.mark = c.mark;
    f.image_ok = c.image_ok;
    App app(f.Hooks());
    app.DidFinishLaunching();
    EXPECT_EQ(Only(f.calls, {"set_image", "set_symbol"}), c.want);
  }
}

// What a launch asks for and starts, by its permissions and whether setup
// is due.
TEST(AppTest, LaunchPermissionsAndSetup) {
  using platform::AudioAuth;
  // Read the rows in pairs. Without Accessibility, App prompts only when setup is not due, and
  // capture_ask follows the same rule for Screen Recording; while setup is due neither request is
  // made at launch. The warm-up and the pkill show up with both permissions and setup due, and the
  // launch test above, with setup not due, has neither. The recorder is prepared only in the rows
  // where the microphone is authorized.
  struct Case {
    const char* name;
    bool trusted, screen, due;
    AudioAuth mic;
    std::vector<std::string> want;  // of the calls below
    std::vector<int64_t> later;     // delays of the tasks left waiting
  } cases[] = {
      {"first launch: setup due, no Accessibility",
       false,
       false,
       true,
       AudioAuth::kNotDetermined,
       {"log launched, accessibility not granted, screen recording not granted",
        "disabled"},
       {1000, 500}},
      {"setup finished, no Accessibility",
       false,
       true,
       false,
       AudioAuth::kAuthorized,
       {"log launched, accessibility not granted, screen recording granted",
        "prompt_accessibility", "recorder_prepare", "disabled"},
       {1000}},
      {"Screen Recording missing, setup not due",
       true,
       false,
       false,
       AudioAuth::kDenied,
       {"log launched, accessibility granted, screen recording not granted",
        "capture_ask", "enabled"},
       {}},
      {"Screen Recording missing, setup due",
       true,
       false,
       true,
       AudioAuth::kRestricted,
       {"log launched, accessibility granted, screen recording not granted",
        "enabled"},
       {500}},
      {"Screen Recording granted, setup due",
       true,
       true,
       true,
       AudioAuth::kAuthorized,
       {"log launched, accessibility granted, screen recording granted",
        "spawn /usr/bin/pkill -f universalAccessAuthWarn", "capture_warm_up",
        "recorder_prepare", "enabled"},
       {500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.trusted = c.trusted;
    // Ties the tap to the permission, so `retrying` and the icon both follow from `trusted`.
    f.picker_starts = c.trusted;
    f.screen = c.screen;
    f.due = c.due;
    f.mic = c.mic;
    App app(f.Hooks());
    app.DidFinishLaunching();
    // The filter leaves out calls that do not depend on the row. It includes "setup_show", which
    // is in no expected list, so a setup window shown during the launch itself would fail.
    EXPECT_EQ(Only(f.calls, {"log", "prompt_accessibility", "capture_ask",
                             "spawn", "capture_warm_up", "recorder_prepare",
                             "enabled", "disabled", "setup_show"}),
              c.want);
    EXPECT_EQ(app.retrying(), !c.trusted);
    std::vector<int64_t> delays;
    // Without Accessibility the 1000 ms retry is queued before the 500 ms setup window, hence
    // {1000, 500} in the first row.
    for (const auto& l : f.later) delays.push_back(l.delay.count());
    EXPECT_EQ(delays, c.later);
    // The setup window comes half a second after launch, when due.
    f.calls.clear();
    // The retry tick runs here too when the permission is missing; counting only "setup_show"
    // keeps it out of the result.
    f.RunLater();
    EXPECT_EQ(Only(f.calls, {"setup_show"}).size(), c.due ? 1u : 0u);
  }
}

TEST(AppTest, ThePermissionRetryStopsOnceThePickerStarts) {
  Fake f;
  f.trusted = false;
  f.picker_starts = false;
  // Queues the setup window next to the retry, so the first run has two tasks.
  f.due = true;
  App app(f.Hooks());
  app.DidFinishLaunching();
  ASSERT_TRUE(app.retrying());
  f.calls.clear();
  // Two ticks without the permission: each tries, nothing else, and asks
  // for the next one a second later.
  EXPECT_THAT(f.RunLater(),
              ElementsAre(1000, 500));  // the tick, the setup window
  // One task now: the window's ran once, while the tick queued itself again.
  EXPECT_THAT(f.RunLater(), ElementsAre(1000));
  EXPECT_THAT(f.calls,
              ElementsAre("picker_start", "setup_show", "picker_start"));
  // The second tick has left a third one waiting, which is the one that succeeds below.
  ASSERT_EQ(f.later.size(), 1u);

  // Granted, with the setup window on screen: the tap starts, the retry
  // ends, the icon follows, the window comes forward and the system's
  // leftover warning is closed.
  f.calls.clear();
  // `trusted` stays false throughout: what ends the retry is picker_start returning true.
  f.picker_starts = true;
  f.setup_visible = true;
  f.RunLater();
  EXPECT_THAT(f.calls,
              ElementsAre("picker_start", "enabled", "setup_show",
                          "spawn /usr/bin/pkill -f universalAccessAuthWarn"));
  EXPECT_FALSE(app.retrying());
  EXPECT_THAT(f.later, IsEmpty());

  // Without the window on screen nothing is shown.
  Fake g;
  g.trusted = false;
  g.picker_starts = false;
  App other(g.Hooks());
  other.DidFinishLaunching();
  g.picker_starts = true;
  g.calls.clear();
  // Setup is not due for `g`, so the queue holds the tick alone.
  g.RunLater();
  EXPECT_THAT(g.calls,
              ElementsAre("picker_start", "enabled",
                          "spawn /usr/bin/pkill -f universalAccessAuthWarn"));
}

// Each change repeats the whole reaction: icon, marks, then the drawer event. The marks depend on
// the counts and not on the connection, so the last row looks disabled and still marks both
// "agent" and "chrome".
TEST(AppTest, HubChanges) {
  Fake f;
  App app(f.Hooks());
  app.DidFinishLaunching();
  // Stops the test if App installed no listener, because calling the empty function would throw.
  ASSERT_TRUE(f.hub_change);
  struct Case {
    bool connected;
    size_t sessions;
    int64_t browsers;
    std::vector<std::string> want;
  } cases[] = {
      {true,
       2,
       0,
       {"enabled", "setup_mark agent",
        R"(drawer_emit {"type":"hub","connected":true,"browsers":0})"}},
      {true,
       0,
       3,
       {"enabled", "setup_mark chrome",
        R"(drawer_emit {"type":"hub","connected":true,"browsers":3})"}},
      {false,
       1,
       1,
       {"disabled", "setup_mark agent", "setup_mark chrome",
        R"(drawer_emit {"type":"hub","connected":false,"browsers":1})"}},
  };
  for (const Case& c : cases) {
    // The launch above started the picker, so the tap is on and the icon follows `connected`
    // alone.
    f.connected = c.connected;
    // The entries are identical on purpose: what counts is whether there are sessions at all, and
    // two give one mark, just as one does.
    f.sessions.assign(c.sessions, Session{"s", "s", "claude"});
    f.browsers = c.browsers;
    f.calls.clear();
    f.hub_change();
    EXPECT_EQ(f.calls, c.want);
  }
}

// The answer is true in each row; only the side effects differ. The sender's pid is turned into a
// bundle id, and only com.apple.systempreferences schedules a new start.
TEST(AppTest, QuitAlwaysQuitsAndComesBackOnlyForSystemSettings) {
  struct Case {
    std::optional<pid_t> sender;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {}},  // the menu's Quit
      {42, {}},            // another app
      {77, {}},            // a process that is no app
      {7, {"log quit by System Settings, opening again", "open_again 1.5"}},
  };
  for (const Case& c : cases) {
    Fake f;
    // 77 is left out, so its lookup finds no bundle id.
    f.bundles = {{42, "com.apple.finder"}, {7, "com.apple.systempreferences"}};
    f.sender = c.sender;
    App app(f.Hooks());
    // No launch is needed: the decision reads only the sender and its bundle id.
    EXPECT_TRUE(app.ShouldTerminate());
    EXPECT_EQ(f.calls, c.want);
  }
}

// The rows show which rule wins. A visible window or a screen to resume beats "hidden", and
// "hidden" beats missing permissions. After that a "pick" mark keeps the window away only with
// both permissions granted; with either one missing, or with nothing marked, it is shown.
TEST(AppTest, ReopenShowsTheSetupWindowUnlessSetupIsDoneOrHidden) {
  struct Case {
    const char* name;
    bool visible, resume;
    std::map<std::string, bool> marks;
    bool trusted, screen;
    bool shown;
  } cases[] = {
      {"window on screen", true, false, {{"hidden", true}}, true, true, true},
      {"a screen to resume", false, true, {{"hidden", true}}, true, true, true},
      {"hidden", false, false, {{"hidden", true}}, false, false, false},
      {"picked with both permissions",
       false,
       false,
       {{"pick", true}},
       true,
       true,
       false},
      {"picked, no Screen Recording",
       false,
       false,
       {{"pick", true}},
       true,
       false,
       true},
      {"picked, no Accessibility",
       false,
       false,
       {{"pick", true}},
       false,
       true,
       true},
      {"nothing done", false, false, {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.setup_visible = c.visible;
    f.resume_pending = c.resume;
    f.marks = c.marks;
    f.trusted = c.trusted;
    f.screen = c.screen;
    App app(f.Hooks());
    // The result is false whether or not the window is shown, so only the calls tell the rows
    // apart.
    EXPECT_FALSE(app.ShouldHandleReopen(false));
    EXPECT_EQ(f.calls, c.shown ? std::vector<std::string>{"setup_show"}
                               : std::vector<std::string>{});
  }
}

TEST(AppTest, TheIconLooksDisabledUnlessTheHubAndTheTapAreUp) {
  struct Case {
    bool button, connected, tap;
    std::vector<std::string> want;
  } cases[] = {
      {true, true, true, {"enabled"}},
      {true, false, true, {"disabled"}},
      {true, true, false, {"disabled"}},
      {false, false, false, {}},
  };
  for (const Case& c : cases) {
    Fake f;
    f.has_button = c.button;
    f.connected = c.connected;
    // Set by hand, since this test calls UpdateIcon() without a launch that would start the
    // picker.
    f.tap = c.tap;
    App app(f.Hooks());
    app.UpdateIcon();
    EXPECT_EQ(f.calls, c.want);
  }
}

// The menu opens for the right button, or for Option or Control with the left one. Shift and
// Command together do not count, and a missing click is treated as a plain one.
TEST(AppTest, StatusClicks) {
  struct Case {
    std::optional<platform::StatusClick> click;
    const char* want;
  } cases[] = {
      {std::nullopt, "drawer_toggle"},
      {platform::StatusClick{false, 0}, "drawer_toggle"},
      {platform::StatusClick{false, kShift | kCommand}, "drawer_toggle"},
      {platform::StatusClick{true, 0}, "pop_up_menu"},
      {platform::StatusClick{false, kOption}, "pop_up_menu"},
      {platform::StatusClick{false, kControl}, "pop_up_menu"},
  };
  for (const Case& c : cases) {
    Fake f;
    App app(f.Hooks());
    // Needed so that `f.click` holds App's handler; the launch's own calls are cleared after it.
    app.DidFinishLaunching();
    f.calls.clear();
    f.click(c.click);
    // Each click counts as a use of the app.
    EXPECT_THAT(f.calls, ElementsAre("used", c.want));
  }
}

TEST(AppTest, TheMenuIsBuiltFromLiveState) {
  Fake f;
  f.trusted = false;
  // Keeps `tap` false through the launch, which is what makes the menu say that picking needs
  // Accessibility.
  f.picker_starts = false;
  f.connected = false;
  f.screen = false;
  f.mic = platform::AudioAuth::kDenied;
  App app(f.Hooks());
  app.DidFinishLaunching();
  f.calls.clear();
  EXPECT_THAT(
      MenuLines(f.build()),
      ElementsAre(
          "Open Kestrine  ⌥⇧S -> openModule", "Get started… -> openSetup",
          "---", "[Picking needs Accessibility]",
          "[Hub not running (starting…)]", "---",
          "Grant Accessibility… -> grantAX",
          "Allow screenshots (Screen Recording)… -> grantCapture",
          "Allow microphone… -> grantMic", "---",
          "Check for Updates… -> checkForUpdates", "Quit Kestrine -> quit"));
  EXPECT_THAT(f.calls, ElementsAre("used"));  // opening it is a use

  // Granted and connected, with chords of the user's and two routes.
  f.tap = true;
  // Only the pick chord is changed, so the narrate line below still shows the default ⌃⌥.
  f.keys.pick = kOption | kShift;
  f.connected = true;
  f.sessions = {{"s1", "claude · web", "claude"}, {"s2", "pi · api", "pi"}};
  f.browsers = 1;
  f.screen = true;
  // The microphone item goes away here, though access is not granted: it is offered for kDenied
  // above but not for kNotDetermined.
  f.mic = platform::AudioAuth::kNotDetermined;
  // The map sorts by bundle id, so the menu lists com.b.code before com.x.gone although it is
  // written last. "s2" is found among the sessions and shows as "pi · api", "s9" is not and shows
  // as gone, and "clipboard" has a title of its own.
  f.routes = {{"com.apple.Notes", "clipboard"},
              {"com.x.gone", "s9"},
              {"com.b.code", "s2"}};
  // App is not launched again between the two builds, so the difference comes from reading the
  // hooks anew. `trusted` is still false, yet the Accessibility item is gone: the menu goes by
  // `tap`.
  EXPECT_THAT(
      MenuLines(f.build()),
      ElementsAre(
          "Open Kestrine  ⌥⇧S -> openModule", "Get started… -> openSetup",
          "---", "[Hold ⌥⇧ and click anything to pick it]",
          "[Hold ⌃⌥ to talk while you click (narrate)]",
          "[Hub running · 2 agent sessions]",
          "[Chrome web pages: picked by the extension]", "---",
          "[Apps → sessions]",
          "  Notes → Clipboard  (click to forget) -> forget com.apple.Notes",
          "  com.b.code → pi · api  (click to forget) -> forget com.b.code",
          "  com.x.gone → (session gone)  (click to forget) -> forget "
          "com.x.gone",
          "---", "Check for Updates… -> checkForUpdates",
          "Quit Kestrine -> quit"));
}

// Makes an item as the menu would pass it back, with just the two fields that App::Act reads.
platform::MenuItem Chosen(
    const char* action, std::optional<std::string> represented = std::nullopt) {
  platform::MenuItem item;
  item.action = action;
  item.represented = std::move(represented);
  return item;
}

// Goes through the callback App gave to set_menu, so the test covers both that hand-over and the
// choice of handler.
TEST(AppTest, TheMenuActions) {
  struct Case {
    platform::MenuItem item;
    std::vector<std::string> want;
  } cases[] = {
      {Chosen(kOpenModule), {R"(drawer_show {"type":"module_open"})"}},
      {Chosen(kOpenSetup), {"setup_show"}},
      {Chosen(kGrantAX), {"grant_accessibility"}},
      {Chosen(kGrantCapture),
       {"capture_ask",
        "open_url x-apple.systempreferences:com.apple.preference.security?"
        "Privacy_ScreenCapture"}},
      {Chosen(kGrantMic), {"grant_mic"}},
      {Chosen(kForget, "com.b.code"), {"routes_forget com.b.code"}},
      {Chosen(kForget), {}},  // nothing to forget
      {Chosen(kCheckForUpdates), {"updater_check"}},
      {Chosen(kQuit), {"terminate"}},
  };
  for (const Case& c : cases) {
    Fake f;
    App app(f.Hooks());
    app.DidFinishLaunching();
    f.calls.clear();
    f.act(c.item);
    // Names the action on failure, as the rows have no name of their own.
    EXPECT_EQ(f.calls, c.want) << c.item.action;
  }
}

TEST(AppTest, TheEditMenu) {
  // Static, so neither an App nor a Fake is needed.
  const std::vector<platform::MenuItem> menu = App::EditMenu();
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].title, "Edit");
  std::vector<std::string> items;
  for (const auto& item : menu[0].submenu) {
    // The flag is checked first because a separator has no title, action or key to print.
    items.push_back(item.separator
                        ? "---"
                        : item.title + " " + item.action + " " + item.key);
  }
  EXPECT_THAT(items, ElementsAre("Undo undo: z", "Redo redo: Z", "---",
                                 "Cut cut: x", "Copy copy: c", "Paste paste: v",
                                 "Select All selectAll: a"));
}

}  // namespace
}  // namespace kst::mac
