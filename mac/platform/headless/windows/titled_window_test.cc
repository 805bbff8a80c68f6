/*
 * Checks a headless titled window from the outside: the state it reports, its place in the
 * on-screen window list, the lines the driver emits and the callbacks it fires. The fixture
 * installs a small world and diverts the driver's output into `lines_`; the tests then call the
 * window directly or feed the driver JSON events that stand for the user's actions. The world and
 * the driver's sink are shared by the whole process, so the destructor puts both back before the
 * next test.
 */
#include "mac/platform/titled_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "js/json.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/window_list.h"

namespace kst::mac::platform {
namespace {

class TitledWindowTest : public ::testing::Test {
 protected:
  TitledWindowTest() {
    // The main display 1920 x 1080; a second one to its right; one window
    // of another app.
    auto world = headless::ParseWorld(R"({
      "self": {"pid": 77},
      "screens": [{"x": 0, "y": 0, "w": 1920, "h": 1080},
                  {"x": 1920, "y": 0, "w": 1280, "h": 800}],
      "windows": [{"number": 3, "pid": 300, "layer": 0, "alpha": 1,
                   "owner": "Notes", "bounds": {"x": 0, "y": 0, "w": 50, "h": 50}}]
    })");
    EXPECT_TRUE(world) << world.error().message();
    headless::SetWorld(*world);
    headless::Driver::Shared().SetSink(
        [this](const std::string& line) { lines_.push_back(line); });
  }
  // The sink set in the constructor captures `this`, so it has to be replaced before `lines_` is
  // destroyed; a line emitted later would otherwise be written to a dead object.
  ~TitledWindowTest() override {
    headless::Driver::Shared().SetSink([](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
    });
    headless::SetWorld(headless::World{});
  }

  static std::unique_ptr<TitledWindow> Make() {
    return TitledWindow::Make(
        {.name = "setup", .title = "Get started", .content = {1100, 720}});
  }

  // The window list's numbers, front to back.
  static std::vector<int64_t> Listed() {
    std::vector<int64_t> numbers;
    // Held in a local because a range-for directly over `.value()` of the temporary could outlive
    // the list it refers to.
    const std::vector<WindowEntry> list = OnScreenWindows().value();
    // Dereferences without a check, so each listed window needs a number; the fixture's window 3
    // has one.
    for (const WindowEntry& e : list) numbers.push_back(*e.number);
    return numbers;
  }

  void Feed(const std::string& event) {
    headless::Driver::Shared().Feed(js::ParseObject(event).value());
  }

  std::vector<std::string> lines_;
};

TEST_F(TitledWindowTest, ShownCentredInFrontOfTheWindowListAndPrinted) {
  auto window = Make();
  EXPECT_FALSE(window->Visible());
  EXPECT_LT(window->Number(), 1);
  EXPECT_EQ(Listed(), std::vector<int64_t>{3});

  window->Center();
  window->MakeKeyAndOrderFront();
  EXPECT_TRUE(window->Visible() && window->IsKey());
  const int64_t number = window->Number();
  ASSERT_GE(number, 1);
  // Centred on the main display: (1920 - 1100) / 2 = 410 and (1080 - 720) / 2 = 180. With equal
  // margins above and below, y is 180 whether counted from the bottom or the top.
  EXPECT_EQ(window->Frame(), (Rect{410, 180, 1100, 720}));
  EXPECT_EQ(Listed(), (std::vector<int64_t>{number, 3}));
  const WindowEntry own = OnScreenWindows()->front();
  EXPECT_EQ(own.pid, 77);
  EXPECT_EQ(own.layer, 0);
  EXPECT_EQ(own.bounds, (Rect{410, 180, 1100, 720}));  // top-left as listed
  // One line in all: neither making nor centring the hidden window printed anything.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(
      lines_[0],
      R"({"effect":"window","frame":{"h":720,"w":1100,"x":410,"y":180},"key":true,"name":"setup","number":)" +
          std::to_string(number) +
          R"(,"title":"Get started","visible":true})"
          "\n");

  window->Close();
  EXPECT_FALSE(window->Visible());
  EXPECT_EQ(Listed(), std::vector<int64_t>{3});
  EXPECT_EQ(lines_.size(), 2u);
  window->Close();  // a closed window stays closed, quietly
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(TitledWindowTest, TheUsersMovesResizesAndCloseReachTheCallbacks) {
  auto window = Make();
  std::vector<std::string> calls;
  window->on_move = [&] { calls.push_back("move"); };
  window->on_resize = [&] { calls.push_back("resize"); };
  window->on_screen_change = [&] { calls.push_back("screen"); };
  window->on_will_close = [&] {
    // The window is still on screen while it is told.
    calls.push_back(window->Visible() ? "closing" : "closed already");
  };
  // Nothing happens to a window that is not on screen.
  Feed(R"({"type": "windowMove", "name": "setup", "x": 0, "y": 0})");
  EXPECT_TRUE(calls.empty());

  window->Center();
  window->MakeKeyAndOrderFront();
  Feed(R"({"type": "windowMove", "name": "setup", "x": 100, "y": 200})");
  EXPECT_EQ(window->Frame(), (Rect{100, 200, 1100, 720}));
  // The frame's y counts from the bottom and the list's from the top of the main display: 1080 -
  // 200 - 720 = 160.
  EXPECT_EQ(OnScreenWindows()->front().bounds, (Rect{100, 160, 1100, 720}));
  // Onto the second display.
  Feed(R"({"type": "windowMove", "name": "setup", "x": 2000, "y": 200})");
  Feed(R"({"type": "windowResize", "name": "setup", "w": 1000, "h": 700})");
  // The top edge was at 200 + 720 = 920, so the lower height puts the bottom at 920 - 700 = 220.
  EXPECT_EQ(window->Frame(), (Rect{2000, 220, 1000, 700}));  // top edge kept
  // Events find their window by name, so closing "other" must leave this one open.
  Feed(R"({"type": "windowClose", "name": "other"})");
  EXPECT_TRUE(window->Visible());
  Feed(R"({"type": "windowClose", "name": "setup"})");
  EXPECT_FALSE(window->Visible());
  // Only the second move crosses to another display, hence one "screen", after its "move".
  // Center() adds no "move" of its own.
  EXPECT_EQ(calls, (std::vector<std::string>{"move", "move", "screen", "resize",
                                             "closing"}));
}

TEST_F(TitledWindowTest, TheActivationPolicyIsPrinted) {
  SetActivationPolicy(ActivationPolicy::kRegular);
  SetActivationPolicy(ActivationPolicy::kAccessory);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        R"({"effect":"activationPolicy","policy":"regular"})"
                        "\n",
                        R"({"effect":"activationPolicy","policy":"accessory"})"
                        "\n"}));
}

}  // namespace
}  // namespace kst::mac::platform
