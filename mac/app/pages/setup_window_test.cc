/*
 * Tests SetupWindow with fakes in place of the window, the web view and the app's services. The
 * fake window and the fake services write to one list, notes_, so a test can check the order of
 * steps across both. Tasks meant for the main queue wait in main_ until RunMain, which lets a test
 * look at the state between a close and the release of the closed window. The raw pointers view_
 * and window_ follow the newest objects made and own nothing, so they dangle once a closed window
 * has been released.
 */
#include "mac/app/pages/setup_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "js/json.h"
#include "mac/app/test_web_view.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using platform::Rect;

// A window that notes what is done to it; its frame is AppKit's.
class FakeWindow : public platform::TitledWindow {
 public:
  // Takes the fixture's list by reference, so the list has to outlive each window.
  FakeWindow(platform::WindowStyle style, std::vector<std::string>& notes)
      : style(std::move(style)), notes_(notes) {}
  // This shared pointer keeps the page alive for as long as the fake window exists, which the
  // closing test relies on.
  void SetContent(std::shared_ptr<platform::WebView> view) override {
    content = std::move(view);
  }
  void Center() override {
    // The origin is fixed: it centres 1100 × 720 on a 1920 × 1080 display, (1920 - 1100) / 2 = 410
    // and (1080 - 720) / 2 = 180.
    frame = {410, 180, style.content.w, style.content.h};
  }
  void MakeKeyAndOrderFront() override {
    visible = key = true;
    notes_.push_back("front");
  }
  void Close() override {
    if (!visible) return;
    // The callback moves ownership of this very object into closed_. Were it freed there, the
    // lines below would write to a dead window. "closed" is noted after the callback, so it
    // follows the notes of the close steps.
    if (on_will_close) on_will_close();
    visible = key = false;
    notes_.push_back("closed");
  }
  bool Visible() const override { return visible; }
  bool IsKey() const override { return key; }
  // Zero until the window has been brought to the front, so a note of "track 42" also proves that
  // tracking came after that.
  int64_t Number() const override { return visible ? 42 : 0; }
  Rect Frame() const override { return frame; }

  platform::WindowStyle style;
  std::shared_ptr<platform::WebView> content;
  Rect frame;
  bool visible = false, key = false;

 private:
  std::vector<std::string>& notes_;
};

class SetupWindowTest : public ::testing::Test {
 protected:
  SetupWindowTest() {
    actions_["copy"] = [this](const js::Object&, HostPage::Reply reply) {
      Note("drawer copy");
      reply(js::Value(true));
    };
    SetupWindow::Deps d;
    d.page.make_view = [this](platform::WebViewConfig config) {
      configs_.push_back(config);
      auto view = std::make_shared<TestWebView>();
      view_ = view.get();
      // A weak copy, so that the fixture can tell when the page is gone without keeping it alive
      // itself.
      view_alive_ = view;
      return view;
    };
    d.page.actions = [this]() -> const HostPage::Actions& { return actions_; };
    d.make_window = [this](platform::WindowStyle style) {
      auto window = std::make_unique<FakeWindow>(std::move(style), notes_);
      window_ = window.get();
      ++windows_made_;
      return window;
    };
    // Read at each Show, so a test can change root_ after the fixture is built.
    d.root = [this] { return root_; };
    d.set_policy = [this](platform::ActivationPolicy p) {
      Note(p == platform::ActivationPolicy::kRegular ? "regular" : "accessory");
    };
    d.activate = [this] { Note("activate"); };
    d.track = [this](std::optional<SetupTarget::Window> w) {
      Note(w ? "track " + std::to_string(w->number) + " " +
                   std::to_string(static_cast<int>(w->frame.x)) + "," +
                   std::to_string(static_cast<int>(w->frame.y))
             : "track none");
    };
    d.forget = [this] { Note("forget"); };
    d.badge = [this] { Note("badge"); };
    d.clear_resume = [this] { Note("clear resume"); };
    d.log = [this](std::string_view line) { Note("log " + std::string(line)); };
    // Queued, not run, so nothing handed to the main queue happens until a test calls RunMain.
    d.on_main = [this](std::function<void()> task) {
      main_.push_back(std::move(task));
    };
    setup_ = std::make_unique<SetupWindow>(std::move(d));
  }

  void Note(std::string line) { notes_.push_back(std::move(line)); }
  void RunMain() {
    while (!main_.empty()) {
      // Taken off the queue before it runs, so a task may queue another; the loop then runs that
      // one too.
      auto task = std::move(main_.front());
      main_.pop_front();
      task();
    }
  }
  // Posts a request from the page; the scripts it ran.
  std::vector<std::string> Ask(const std::string& body) {
    // Earlier scripts are cleared so the answer holds only what this request caused. The body must
    // be valid JSON, since the parse result is used unchecked.
    view_->scripts.clear();
    view_->Post(*js::Parse(body));
    return view_->scripts;
  }
  // The modifiers the page was sent since the last look.
  std::vector<std::string> ModsSent() {
    // Modifiers only queues its work, so the queue has to run before there is anything to see.
    RunMain();
    std::vector<std::string> sent;
    // Closing the window may have let its view go.
    if (view_ == nullptr || view_alive_.expired()) return sent;
    for (const std::string& s : view_->scripts) {
      if (s.find(R"("type":"mods")") != std::string::npos) sent.push_back(s);
    }
    // Cleared so that the next look finds only newer events.
    view_->scripts.clear();
    return sent;
  }

  std::optional<std::string> root_ = "/App/module";
  HostPage::Actions actions_;
  std::vector<std::string> notes_;
  std::vector<platform::WebViewConfig> configs_;
  std::deque<std::function<void()>> main_;
  TestWebView* view_ = nullptr;
  std::weak_ptr<TestWebView> view_alive_;
  FakeWindow* window_ = nullptr;
  int windows_made_ = 0;
  // Declared last and so destroyed first, while the lists and maps its callbacks refer to still
  // exist.
  std::unique_ptr<SetupWindow> setup_;
};

TEST_F(SetupWindowTest, ShowOpensOneWindowAndASecondShowOnlyBringsItForward) {
  setup_->Show();
  ASSERT_NE(window_, nullptr);
  EXPECT_EQ(window_->style.title, "Get started with Kestrine");
  EXPECT_EQ(window_->style.content, (platform::Size{1100, 720}));
  EXPECT_TRUE(window_->style.closable && window_->style.full_size_content);
  EXPECT_FALSE(window_->style.resizable || window_->style.miniaturizable);
  EXPECT_EQ(window_->content.get(), view_);
  // The page from its root, over the private scheme.
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0].name, "setup");
  ASSERT_TRUE(configs_[0].schemes.contains("kestrine-setup"));
  EXPECT_EQ(view_->loads,
            std::vector<std::string>{"kestrine-setup://app/setup.html"});
  // Show changes the policy, activates, brings the window to the front, tracks it and then sets
  // the badge; 410,180 is the origin Center gave.
  EXPECT_EQ(notes_, (std::vector<std::string>{"regular", "activate", "front",
                                              "track 42 410,180", "badge"}));
  EXPECT_TRUE(setup_->visible() && setup_->key());

  notes_.clear();
  setup_->Show();
  EXPECT_EQ(windows_made_, 1);
  EXPECT_EQ(view_->loads.size(), 1u);  // not reloaded
  // No "regular", "track" or "badge" this time: the second Show returns early.
  EXPECT_EQ(notes_, (std::vector<std::string>{"activate", "front"}));
}

TEST_F(SetupWindowTest, WithoutAPageRootTheWindowOpensEmpty) {
  // Takes effect although the window object already exists, because the root is asked for at Show.
  root_.reset();
  setup_->Show();
  EXPECT_TRUE(setup_->visible());
  EXPECT_TRUE(view_->loads.empty());
  EXPECT_TRUE(configs_[0].schemes.empty());
  EXPECT_EQ(std::count(notes_.begin(), notes_.end(),
                       "log setup.html missing from the app bundle"),
            1);
}

TEST_F(SetupWindowTest, ThePageRootIsTheDevelopmentFolderWhateverItHolds) {
  testkit::TempDir empty;
  const char* saved = std::getenv("KESTRINE_MODULE_DIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  setenv("KESTRINE_MODULE_DIR", empty.path().c_str(), 1);
  // The folder has no setup.html in it, so this shows that the file check applies only to the
  // bundle's folder.
  EXPECT_EQ(SetupWindow::Root(), empty.path());
  if (saved) {
    setenv("KESTRINE_MODULE_DIR", restore.c_str(), 1);
  } else {
    unsetenv("KESTRINE_MODULE_DIR");
  }
}

TEST_F(SetupWindowTest, ClosingRunsItsStepsInOrderAndGoesBackToAccessory) {
  setup_->Show();
  view_->Finish();
  notes_.clear();
  // The user closes it.
  const std::weak_ptr<platform::WebView> page = window_->content;
  // Closes the window directly, not through SetupWindow::Close, so only the callback can set off
  // the teardown.
  window_->Close();
  EXPECT_EQ(setup_->window(), nullptr);
  EXPECT_EQ(setup_->web(), nullptr);
  EXPECT_FALSE(setup_->visible());
  EXPECT_TRUE(view_->handlers.empty());  // the bridge let go of the page
  EXPECT_EQ(notes_, (std::vector<std::string>{"clear resume", "forget", "badge",
                                              "accessory", "closed"}));
  // An event for a page that is gone is dropped.
  view_->scripts.clear();
  setup_->Emit(js::NewObject("type", "pick"));
  EXPECT_TRUE(view_->scripts.empty());
  // The closed window and its page are let go once the close is over, so
  // the page stops running; never under the window's own call.
  EXPECT_FALSE(page.expired());
  RunMain();
  EXPECT_TRUE(page.expired());
  // Both pointed into what RunMain has just released; Show sets them again.
  view_ = nullptr;
  window_ = nullptr;

  // Shown again: a new window and page, loaded afresh.
  setup_->Show();
  EXPECT_EQ(windows_made_, 2);
  // view_ is now the second page, so one load here is that page's own first load.
  EXPECT_EQ(view_->loads.size(), 1u);
  // Moving it tells the pointer test.
  notes_.clear();
  // The callbacks carry no position; Track reads the frame afresh, so the notes show 20,30.
  window_->frame = {20, 30, 1100, 720};
  window_->on_move();
  window_->on_screen_change();
  EXPECT_EQ(notes_,
            (std::vector<std::string>{"track 42 20,30", "track 42 20,30"}));
}

TEST_F(SetupWindowTest, SetupCloseClosesTheWindowAndAlwaysAnswersTrue) {
  setup_->Show();
  view_->Finish();
  // The window closes during this request, yet the scripts can still be read: the release is
  // queued and has not run.
  const std::vector<std::string> scripts =
      Ask(R"({"id": 4, "op": "app:setup_close"})");
  EXPECT_EQ(scripts,
            std::vector<std::string>{R"(hostReply(4, null, {"v":true}.v))"});
  EXPECT_FALSE(setup_->visible());
  EXPECT_EQ(std::count(notes_.begin(), notes_.end(), "accessory"), 1);

  // With the window gone the action still answers true.
  std::optional<HostPage::Action> close = setup_->ActionFor("setup_close");
  ASSERT_TRUE(close);
  std::optional<Result<js::Value>> answer;
  (*close)(js::NewObject(),
           [&](Result<js::Value> r) { answer = std::move(r); });
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, js::Value(true));
  // Still one: Close found no window, so the close steps did not run a second time.
  EXPECT_EQ(std::count(notes_.begin(), notes_.end(), "accessory"), 1);
}

TEST_F(SetupWindowTest, OtherActionsAreTheDrawers) {
  setup_->Show();
  view_->Finish();
  EXPECT_EQ(Ask(R"({"id": 1, "op": "app:copy", "payload": {"text": "x"}})"),
            std::vector<std::string>{R"(hostReply(1, null, {"v":true}.v))"});
  EXPECT_EQ(notes_.back(), "drawer copy");
  // A name that neither the window nor the drawer knows gets an error naming the whole op, not
  // silence.
  EXPECT_EQ(Ask(R"({"id": 2, "op": "app:nope"})"),
            std::vector<std::string>{
                R"(hostReply(2, {"message":"no app action app:nope"}, null))"});
}

TEST_F(SetupWindowTest, OnlyChangesOfControlOptionAndShiftReachThePage) {
  // Nothing reaches a closed page, and nothing is remembered for it.
  setup_->Modifiers(kControl);
  EXPECT_TRUE(ModsSent().empty());
  EXPECT_EQ(setup_->mods(), SetupWindow::Mods{});

  setup_->Show();
  view_->Finish();
  struct Case {
    ModifierFlags flags;
    std::vector<std::string> sent;
  };
  const std::string ctrl =
      R"(window.hostEvent && hostEvent({"type":"mods","ctrl":true,"alt":false,"shift":false}))";
  const std::string ctrl_alt_shift =
      R"(window.hostEvent && hostEvent({"type":"mods","ctrl":true,"alt":true,"shift":true}))";
  const std::string none =
      R"(window.hostEvent && hostEvent({"type":"mods","ctrl":false,"alt":false,"shift":false}))";
  // The cases share one window and run in order, each judged against the state the one before
  // left. Command alone maps to all false, which equals the starting state, so nothing is sent;
  // the last case goes from all three held to none, which is a change.
  const Case cases[] = {
      {kCommand, {}},                   // Command alone: nothing
      {kControl, {ctrl}},               // Control: ctrl only
      {kControl, {}},                   // still held: nothing
      {kControl | kCommand | 0x1, {}},  // other flags are not reported
      {kControl | kOption | kShift, {ctrl_alt_shift}},
      {0, {none}},
  };
  for (const Case& c : cases) {
    setup_->Modifiers(c.flags);
    EXPECT_EQ(ModsSent(), c.sent) << c.flags;
  }

  // The page last heard Control; a new window starts from nothing held,
  // so Control is sent again to the new page.
  setup_->Modifiers(kControl);
  EXPECT_EQ(ModsSent(), std::vector<std::string>{ctrl});
  // The release of this window is queued ahead of the Shift change, so the page is gone by the
  // time that change is looked at.
  window_->Close();
  setup_->Modifiers(kShift);  // dropped while closed
  EXPECT_TRUE(ModsSent().empty());
  // Closing leaves mods_ as it was, with Control held; it is the next Show that clears it.
  EXPECT_TRUE(setup_->mods().ctrl);
  setup_->Show();
  view_->Finish();
  EXPECT_EQ(setup_->mods(), SetupWindow::Mods{});
  setup_->Modifiers(kControl);
  // Sent although the old page had already heard Control, because Show went back to nothing held.
  EXPECT_EQ(ModsSent(), std::vector<std::string>{ctrl});
}

}  // namespace
}  // namespace kst::mac
