#include "mac/app/pages/module_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/host.h"
#include "js/json.h"
#include "mac/app/test_web_view.h"

namespace kst::mac {
namespace {

using platform::Rect;
using platform::RunningApp;
using platform::Size;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakePanel : public platform::KeyPanel {
 public:
  void SetContent(std::shared_ptr<platform::WebView> view) override {
    content = std::move(view);
  }
  Rect Frame() const override { return frame; }
  void SetFrame(Rect f) override { frame = f; }
  bool Visible() const override { return visible; }
  bool IsKey() const override { return visible; }
  void MakeKeyAndOrderFront() override { visible = true; }
  void OrderOut() override { visible = false; }
  std::shared_ptr<platform::WebView> content;
  Rect frame;
  bool visible = false;
};

TEST(ModulePanelPlaceTest, OpensBesideThePointerInsideTheVisibleFrame) {
  struct Case {
    const char* name;
    platform::Point p;
    Rect v;
    std::optional<Size> size;
    Rect want;
  };
  const Rect wide{0, 0, 1440, 900};
  const std::vector<Case> cases = {
      {"right of and below the pointer",
       {300, 700},
       wide,
       std::nullopt,
       {312, 168, 360, 520}},
      {"100 points from the right edge: left of it",
       {1340, 700},
       wide,
       std::nullopt,
       {968, 168, 360, 520}},
      {"near the bottom: above the pointer",
       {300, 200},
       wide,
       std::nullopt,
       {312, 212, 360, 520}},
      {"a low display: the visible height less 20",
       {300, 250},
       {0, 0, 1440, 500},
       std::nullopt,
       {312, 10, 360, 480}},
      {"a saved size", {300, 700}, wide, Size{400, 600}, {312, 88, 400, 600}},
      {"a second display left of the main one",
       {-700, 500},
       {-1440, 0, 1440, 900},
       std::nullopt,
       {-688, 370, 360, 520}},
      {"above the pointer, held under the top",
       {300, 100},
       {0, 0, 1440, 560},
       std::nullopt,
       {312, 30, 360, 520}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModulePanel::Place(c.p, c.v, c.size), c.want) << c.name;
  }
}

TEST(ModulePanelPlaceTest, SizesReadAsTheSystemWritesThem) {
  EXPECT_EQ(ModulePanel::SizeText({360, 520}), "{360, 520}");
  EXPECT_EQ(ModulePanel::SizeText({400.5, 600}), "{400.5, 600}");
  struct Case {
    std::string text;
    Size want;
  };
  const std::vector<Case> cases = {
      {"{360, 520}", {360, 520}}, {"{400.5,600}", {400.5, 600}},
      {"{-1, 2e2}", {-1, 200}},   {"{300}", {300, 0}},
      {"garbage", {0, 0}},        {"", {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModulePanel::ParseSize(c.text), c.want) << c.text;
  }
}

class ModulePanelTest : public ::testing::Test {
 protected:
  ModulePanelTest() {
    ModulePanel::Deps d;
    d.page.request = [this](const std::string& op, const js::Object& params,
                            Hub::Completion done) {
      sent_.push_back(op + " " + js::Stringify(params));
      if (!hub_up_) {
        done(Fail("Kestrine\u2019s hub isn\u2019t running"));
      } else {
        hub_answers_.push_back(std::move(done));
      }
    };
    d.page.open_in_browser = [this](const std::string& url) {
      Note("browser " + url);
    };
    d.page.make_view = [this](platform::WebViewConfig) {
      auto view = std::make_shared<TestWebView>();
      view_ = view.get();
      return view;
    };
    d.now = [this] { return now_; };
    d.used = [this] { ++used_; };
    d.log = [this](std::string_view line) { Note("log " + std::string(line)); };
    d.hub_up = [this] { return hub_up_; };
    d.browsers = [this] { return browsers_; };
    d.version = "1.4.0";
    d.setup_finished = [this] { return setup_finished_; };
    d.setup_show = [this] { Note("setup show"); };
    d.setup_emit = [this](const js::Object& m) {
      Note("setup " + js::Stringify(m));
    };
    d.setup_is_key = [] { return false; };
    d.agents_check = [this](const std::string& why) {
      Note("agents check " + why);
    };
    d.agent_watch_enabled = [] { return true; };
    d.agents = [](std::function<void(js::Object)> done) {
      done(js::NewObject("claude",
                         js::NewObject("found", true, "installed", false)));
    };
    d.make_panel = [this] {
      auto panel = std::make_unique<FakePanel>();
      panel_ = panel.get();
      return panel;
    };
    d.mouse = [this] { return mouse_; };
    d.screens = [] {
      return std::vector<platform::Screen>{
          {{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}};
    };
    d.page_file = [] {
      return std::optional<std::string>("/App/module/module.html");
    };
    d.self = 100;
    d.frontmost = [this] { return front_; };
    d.open_apps = [this] { return apps_; };
    d.icon = [](const RunningApp& app) {
      return std::optional<std::string>("icon:" + *app.bundle_id);
    };
    d.activate_self = [this] { Note("activate self"); };
    d.activate = [this](pid_t pid) {
      Note("activate " + std::to_string(pid));
      return true;
    };
    d.copy = [this](const std::string& text) {
      Note("copy " + text);
      return copy_ok_;
    };
    d.defaults_get = [this](std::string_view key) {
      return defaults_.Get(key);
    };
    d.defaults_set = [this](std::string_view key, const js::Value& v) {
      defaults_.Set(key, v);
    };
    panel_obj_ = std::make_unique<ModulePanel>(std::move(d));
  }

  void Note(std::string line) { notes_.push_back(std::move(line)); }

  // Posts a request from the page and returns the scripts it ran.
  std::vector<std::string> Ask(const std::string& body) {
    if (view_ == nullptr) panel_obj_->Build();
    view_->Finish();
    view_->scripts.clear();
    view_->Post(*js::Parse(body));
    return view_->scripts;
  }

  ModulePanel& drawer() { return *panel_obj_; }

  ModulePanel::Clock::time_point now_{std::chrono::hours(1)};
  bool hub_up_ = true, setup_finished_ = true, copy_ok_ = true;
  int64_t browsers_ = 0;
  int used_ = 0;
  platform::Point mouse_{300, 700};
  std::optional<RunningApp> front_ =
      RunningApp{200, "com.apple.dt.Xcode", "Xcode", std::nullopt};
  std::vector<RunningApp> apps_;
  js::Object defaults_ = js::NewObject();
  std::vector<std::string> notes_, sent_;
  std::vector<Hub::Completion> hub_answers_;
  TestWebView* view_ = nullptr;
  FakePanel* panel_ = nullptr;
  std::unique_ptr<ModulePanel> panel_obj_;
};

TEST_F(ModulePanelTest, OpensHidesAndGivesTheFocusBack) {
  drawer().Show(js::NewObject("type", "module_open", "tab", "settings"));
  ASSERT_NE(panel_, nullptr);
  EXPECT_TRUE(panel_->visible);
  EXPECT_EQ(panel_->frame, (Rect{312, 168, 360, 520}));
  EXPECT_EQ(view_->loads,
            (std::vector<std::string>{"/App/module/module.html /App/module"}));
  EXPECT_THAT(notes_,
              ElementsAre("agents check drawer opened", "activate self",
                          R"(setup {"type":"module_open","tab":"settings"})"));
  view_->Finish();
  EXPECT_THAT(
      view_->scripts,
      ElementsAre(
          R"(window.hostEvent && hostEvent({"type":"module_open","tab":"settings"}))"));

  // Shown again while open (a choose push): placed by the pointer again,
  // the app to go back to kept.
  front_ = RunningApp{100, "dev.kestrine.app", "Kestrine", std::nullopt};
  mouse_ = {1340, 700};
  drawer().Show(js::NewObject("type", "module_open"));
  EXPECT_EQ(panel_->frame, (Rect{968, 168, 360, 520}));

  // Escape: hidden, module_closed, the focus back to Xcode.
  notes_.clear();
  view_->scripts.clear();
  panel_->on_escape();
  EXPECT_FALSE(panel_->visible);
  EXPECT_THAT(notes_, ElementsAre("activate 200"));
  EXPECT_THAT(
      view_->scripts,
      ElementsAre(
          R"(window.hostEvent && hostEvent({"type":"module_closed"}))"));

  // A toggle right after the hide (the status item's click that caused
  // it) does nothing; 0.3 s later it opens.
  now_ += std::chrono::milliseconds(299);
  drawer().Toggle();
  EXPECT_FALSE(panel_->visible);
  now_ += std::chrono::milliseconds(1);
  drawer().Toggle();
  EXPECT_TRUE(panel_->visible);
  // This app in front without the setup window: nothing to go back to.
  notes_.clear();
  drawer().Toggle();
  EXPECT_FALSE(panel_->visible);
  EXPECT_THAT(notes_, IsEmpty());
  EXPECT_GE(used_, 5);
}

TEST_F(ModulePanelTest, OpeningBeforeSetupIsDoneShowsSetup) {
  setup_finished_ = false;
  drawer().Show(js::NewObject("type", "module_open"));
  EXPECT_EQ(panel_, nullptr);
  EXPECT_THAT(notes_,
              ElementsAre("log drawer: setup isn't finished, showing setup",
                          "setup show"));
  // Other messages open the drawer regardless.
  drawer().Show(js::NewObject("type", "choose", "id", "ch1"));
  ASSERT_NE(panel_, nullptr);
  EXPECT_TRUE(panel_->visible);
}

TEST_F(ModulePanelTest, ALocalChoiceIsAnsweredByThePageOrByHiding) {
  std::vector<std::string> answers;
  auto record = [&](std::optional<std::string> s) {
    answers.push_back(s.value_or("none"));
  };
  drawer().Choose("Xcode", "data:image/png;base64,AA", record);
  view_->Finish();
  EXPECT_EQ(
      view_->scripts.back(),
      R"(window.hostEvent && hostEvent({"type":"choose","id":"app-1","local":true,"where":{"kind":"app","title":"Xcode","icon":"data:image/png;base64,AA"}}))");
  EXPECT_TRUE(drawer().choosing());
  // Choosing: losing the key focus leaves the drawer open.
  panel_->on_resign_key();
  EXPECT_TRUE(panel_->visible);

  EXPECT_THAT(
      Ask(R"({"id":1,"op":"app:chosen","payload":{"choice":"app-1","session":"s_42"}})"),
      ElementsAre(R"(hostReply(1, null, {"v":true}.v))"));
  // Answered already, never asked, or no id: false, and nothing runs.
  EXPECT_THAT(
      Ask(R"({"id":2,"op":"app:chosen","payload":{"choice":"app-1","session":"s_1"}})"),
      ElementsAre(R"(hostReply(2, null, {"v":false}.v))"));
  EXPECT_THAT(Ask(R"({"id":3,"op":"app:chosen","payload":{"choice":"ch7"}})"),
              ElementsAre(R"(hostReply(3, null, {"v":false}.v))"));
  EXPECT_THAT(answers, ElementsAre("s_42"));

  // A dismissal in the page: no session.
  drawer().Choose("this app", std::nullopt, record);
  Ask(R"({"id":4,"op":"app:chosen","payload":{"choice":"app-2"}})");
  EXPECT_THAT(answers, ElementsAre("s_42", "none"));

  // Hiding the drawer answers what still waits, with no session, once.
  drawer().Choose("Xcode", std::nullopt, record);
  drawer().Choose("Safari", std::nullopt, record);
  EXPECT_EQ(drawer().pending_choices(), 2u);
  panel_->on_escape();
  EXPECT_THAT(answers, ElementsAre("s_42", "none", "none", "none"));
  EXPECT_EQ(drawer().pending_choices(), 0u);
  EXPECT_FALSE(drawer().choosing());
  EXPECT_THAT(
      Ask(R"({"id":5,"op":"app:chosen","payload":{"choice":"app-3","session":"s_1"}})"),
      ElementsAre(R"(hostReply(5, null, {"v":false}.v))"));
  EXPECT_EQ(answers.size(), 4u);

  // Not choosing: losing the key focus hides it.
  drawer().Show(js::NewObject("type", "module_open"));
  panel_->on_resign_key();
  EXPECT_FALSE(panel_->visible);
}

TEST_F(ModulePanelTest, ActionsAnswerThePage) {
  apps_ = {RunningApp{300, "com.google.Chrome", "Google Chrome", std::nullopt},
           RunningApp{301, std::nullopt, "daemon", std::nullopt}};
  struct Case {
    std::string op, payload, want;
  };
  const std::vector<Case> cases = {
      {"copy", R"({"text":"hello"})", R"({"v":true}.v)"},
      {"copy", R"({"text":5})", R"({"v":true}.v)"},
      {"open", R"({"url":"https://kestrine.dev/a b"})",
       R"(err:not a web link)"},
      {"open", R"({"url":"HTTPS://kestrine.dev/"})", R"({"v":true}.v)"},
      {"open", R"({"url":"file:///etc/passwd"})", R"(err:not a web link)"},
      {"open", R"({"url":7})", R"(err:not a web link)"},
      {"open", R"({})", R"(err:not a web link)"},
      {"state", R"({})",
       R"({"v":{"hubUp":true,"browsers":0,"version":"1.4.0"}}.v)"},
      {"agents", R"({})",
       R"({"v":{"claude":{"found":true,"installed":false},"_auto":{"on":true}}}.v)"},
      {"setup_do", R"({"step":"fly"})", R"(err:no setup step fly)"},
      {"setup_do", R"({})", R"(err:no setup step )"},
      {"route", R"({})", R"(err:which app?)"},
      {"route", R"({"bundleId":""})", R"(err:which app?)"},
      {"route", R"({"bundleId":"com.apple.dt.Xcode","session":"s_1"})",
       R"({"v":{"tabs":1}}.v)"},
      {"route", R"({"all":true,"session":"clipboard"})",
       R"({"v":{"tabs":1}}.v)"},
      {"route", R"({"bundleId":"com.google.Chrome"})", R"({"v":{"tabs":1}}.v)"},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    std::string want =
        c.want.starts_with("err:")
            ? "hostReply(" + std::to_string(id) + ", {\"message\":\"" +
                  c.want.substr(4) + "\"}, null)"
            : "hostReply(" + std::to_string(id) + ", null, " + c.want + ")";
    EXPECT_THAT(Ask(R"({"id":)" + std::to_string(id) + R"(,"op":"app:)" + c.op +
                    R"(","payload":)" + c.payload + "}"),
                ElementsAre(want))
        << c.op << " " << c.payload;
  }
  EXPECT_EQ(js::Stringify(defaults_.Get("routes")),
            R"({"com.apple.dt.Xcode":"s_1"})");
  EXPECT_THAT(notes_, ElementsAre("copy hello", "copy ",
                                  "browser HTTPS://kestrine.dev/"));

  // A refused pasteboard, and all apps when none runs.
  copy_ok_ = false;
  apps_.clear();
  EXPECT_THAT(
      Ask(R"({"id":20,"op":"app:copy","payload":{"text":"x"}})"),
      ElementsAre(R"(hostReply(20, {"message":"couldn't copy"}, null))"));
  EXPECT_THAT(Ask(R"({"id":21,"op":"app:route","payload":{"all":true}})"),
              ElementsAre(R"(hostReply(21, null, {"v":{"tabs":0}}.v))"));
  // A stored value that is not all strings reads as no routes.
  defaults_.Set("routes", *js::Parse(R"({"a":"s_1","b":2})"));
  Ask(R"({"id":22,"op":"app:route","payload":{"bundleId":"c","session":"s_2"}})");
  EXPECT_EQ(js::Stringify(defaults_.Get("routes")), R"({"c":"s_2"})");
  // close hides the drawer.
  drawer().Show(js::NewObject("type", "module_open"));
  EXPECT_THAT(Ask(R"({"id":23,"op":"app:close"})").back(),
              R"(hostReply(23, null, {"v":true}.v))");
  EXPECT_FALSE(panel_->visible);
}

TEST_F(ModulePanelTest, TheChromeStepOpensTheExtensionsStorePage) {
  EXPECT_THAT(
      Ask(R"({"id":1,"op":"app:setup_do","payload":{"step":"chrome"}})"),
      ElementsAre(R"(hostReply(1, null, {"v":true}.v))"));
  // The page the installer names too.
  EXPECT_THAT(notes_,
              ElementsAre("browser " + std::string(install::kWebStoreDetail) +
                          std::string(install::kPublishedExtensionID)));
}

TEST_F(ModulePanelTest, TargetsNameTheAppInFrontAndTheAppsToRoute) {
  front_ = RunningApp{300, "com.google.Chrome", "Google Chrome", std::nullopt};
  apps_ = {RunningApp{400, "com.apple.Safari", std::nullopt, std::nullopt},
           RunningApp{300, "com.google.Chrome", "Google Chrome", std::nullopt},
           RunningApp{401, std::nullopt, "helper", std::nullopt}};
  defaults_.Set("routes", js::NewObject("com.google.Chrome", "s_9"));
  drawer().Show(js::NewObject("type", "module_open"));
  struct Case {
    const char* name;
    int64_t browsers;
    std::optional<std::string> tab;  // the hub's answer; none: a failure
    std::string want;
  };
  const std::string apps =
      R"("apps":[{"bundleId":"com.apple.Safari","name":"com.apple.Safari","icon":"icon:com.apple.Safari","owner":null},)"
      R"({"bundleId":"com.google.Chrome","name":"Google Chrome","icon":"icon:com.google.Chrome","owner":"s_9"}])";
  const std::vector<Case> cases = {
      {"a browser and an injectable tab", 1,
       R"({"tabId":4,"injectable":true,"recent":{"tabs":[4],"apps":[]}})",
       R"({"tabId":4,"injectable":true,"recent":{"tabs":[4],"apps":[]},"front":"tab","bundleId":"com.google.Chrome",)" +
           apps + "}"},
      {"no browser connected", 0, R"({"tabId":null})",
       R"({"tabId":null,"front":"app","bundleId":"com.google.Chrome",)" + apps +
           "}"},
      {"a tab that takes no script", 1, R"({"tabId":4,"injectable":false})",
       R"({"tabId":4,"injectable":false,"front":"app","bundleId":"com.google.Chrome",)" +
           apps + "}"},
      {"the hub failing", 1, std::nullopt,
       R"({"front":"app","bundleId":"com.google.Chrome",)" + apps + "}"},
  };
  int id = 0;
  for (const Case& c : cases) {
    browsers_ = c.browsers;
    hub_answers_.clear();
    sent_.clear();
    Ask(R"({"id":)" + std::to_string(++id) + R"(,"op":"app:targets"})");
    EXPECT_THAT(sent_, ElementsAre(R"(active_tab {"tabs":true})")) << c.name;
    ASSERT_EQ(hub_answers_.size(), 1u) << c.name;
    view_->scripts.clear();
    if (c.tab) {
      hub_answers_[0](*js::Parse(*c.tab));
    } else {
      hub_answers_[0](Fail("browser timed out"));
    }
    EXPECT_THAT(view_->scripts,
                ElementsAre("hostReply(" + std::to_string(id) +
                            ", null, {\"v\":" + c.want + "}.v)"))
        << c.name;
  }

  // Nothing in front: no front and no bundle.
  drawer().Hide(false);
  front_.reset();
  apps_.clear();
  drawer().Show(js::NewObject("type", "module_open"));
  Ask(R"({"id":9,"op":"app:targets"})");
  view_->scripts.clear();
  hub_answers_.back()(js::Value(js::null));
  EXPECT_THAT(
      view_->scripts,
      ElementsAre(
          R"(hostReply(9, null, {"v":{"front":null,"bundleId":null,"apps":[]}}.v))"));
}

}  // namespace
}  // namespace kst::mac
