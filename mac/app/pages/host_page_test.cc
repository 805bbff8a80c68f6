#include "mac/app/pages/host_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "js/json.h"
#include "mac/app/test_web_view.h"

namespace kst::mac {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

js::Value J(std::string_view text) {
  auto v = js::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : js::Value();
}

Error Coded(std::string text, std::string code) {
  auto detail = std::make_shared<HubReplyError>();
  detail->code = std::move(code);
  return Error(std::move(text), std::move(detail));
}

class HostPageTest : public ::testing::Test {
 protected:
  HostPageTest() {
    actions_["echo"] = [](const js::Object& payload, HostPage::Reply reply) {
      reply(js::Value(payload));
    };
    actions_["nothing"] = [](const js::Object&, HostPage::Reply reply) {
      reply(js::Value());
    };
    actions_["nan"] = [](const js::Object&, HostPage::Reply reply) {
      reply(js::Value(js::NewObject("n", std::nan(""))));
    };
    actions_["refuse"] = [](const js::Object&, HostPage::Reply reply) {
      reply(Fail("couldn't copy"));
    };
    actions_["later"] = [this](const js::Object&, HostPage::Reply reply) {
      later_ = std::move(reply);
    };
    HostPage::Deps deps;
    deps.request = [this](const std::string& op, const js::Object& params,
                          Hub::Completion done) {
      sent_.push_back(op + " " + js::Stringify(params));
      hub_(std::move(done));
    };
    deps.open_in_browser = [this](const std::string& url) {
      opened_.push_back(url);
    };
    deps.make_view = [this](platform::WebViewConfig) {
      auto view = std::make_shared<TestWebView>();
      view_ = view.get();
      views_.push_back(view);  // as a window keeps its view
      return view;
    };
    deps.actions = [this]() -> const HostPage::Actions& { return actions_; };
    page_ = std::make_unique<HostPage>(std::move(deps));
  }

  HostPage::Actions actions_;
  std::function<void(Hub::Completion)> hub_ = [](Hub::Completion done) {
    done(js::Value(true));
  };
  HostPage::Reply later_;
  std::vector<std::string> sent_, opened_;
  TestWebView* view_ = nullptr;
  std::vector<std::shared_ptr<TestWebView>> views_;
  std::unique_ptr<HostPage> page_;
};

TEST_F(HostPageTest, AnswersEachRequestWithItsReplyScript) {
  page_->MakeWebView({});
  view_->Finish();
  struct Case {
    const char* body;
    std::vector<std::string> want;  // the scripts run, none for no reply
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"op":"app:drag_regions","payload":{"drag":[[0,0,300,28]],"skip":[[260,4,20,20],[1,2,3]]}})",
       {R"(hostReply(3, null, {"v":true}.v))"}},
      // Malformed requests are never answered.
      {R"({"id":"3","op":"app:echo"})", {}},
      {R"({"id":4})", {}},
      {R"({"id":4.5,"op":"app:echo"})", {}},
      {R"({"id":4,"op":7})", {}},
      {R"("app:echo")", {}},
      {R"([{"id":4,"op":"app:echo"}])", {}},
      {R"({"id":5,"op":"app:nope"})",
       {R"(hostReply(5, {"message":"no app action app:nope"}, null))"}},
      {R"({"id":6,"op":"app:echo","payload":{"text":"a \"b\" </script>","n":[1,2.5]}})",
       {R"(hostReply(6, null, {"v":{"text":"a \"b\" </script>","n":[1,2.5]}}.v))"}},
      // A payload that is no object counts as an empty one.
      {R"({"id":7,"op":"app:echo","payload":[1,2]})",
       {R"(hostReply(7, null, {"v":{}}.v))"}},
      {R"({"id":8,"op":"app:nothing"})",
       {R"(hostReply(8, null, {"v":null}.v))"}},
      {R"({"id":9,"op":"app:nan"})", {R"(hostReply(9, null, {"v":null}.v))"}},
      {R"({"id":10,"op":"app:refuse"})",
       {R"(hostReply(10, {"message":"couldn't copy"}, null))"}},
      // Anything else is the hub's.
      {R"({"id":11,"op":"sessions","payload":{"id":99,"x":1}})",
       {R"(hostReply(11, null, {"v":true}.v))"}},
  };
  for (const Case& c : cases) {
    view_->scripts.clear();
    page_->Receive(J(c.body));
    EXPECT_EQ(view_->scripts, c.want) << c.body;
  }
  ASSERT_EQ(page_->web()->drag.size(), 1u);
  EXPECT_EQ(page_->web()->drag[0], (platform::Rect{0, 0, 300, 28}));
  ASSERT_EQ(page_->web()->skip.size(), 1u);
  EXPECT_EQ(page_->web()->skip[0], (platform::Rect{260, 4, 20, 20}));
  // The hub gets the payload as it came; the link puts its own id and op
  // over it.
  EXPECT_THAT(sent_, ElementsAre(R"(sessions {"id":99,"x":1})"));
}

TEST_F(HostPageTest, PassesTheHubsAnswersAndCodesOn) {
  page_->MakeWebView({});
  view_->Finish();
  struct Case {
    Result<js::Value> answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {js::Value(J(R"({"pid":12,"sessions":[]})")),
       R"(hostReply(1, null, {"v":{"pid":12,"sessions":[]}}.v))"},
      {js::Value("text"), R"(hostReply(1, null, {"v":"text"}.v))"},
      {js::Value(), R"(hostReply(1, null, {"v":null}.v))"},
      {std::unexpected(
           Coded("That narration is no longer waiting", "no_narration")),
       R"(hostReply(1, {"message":"That narration is no longer waiting","code":"no_narration"}, null))"},
      {Fail("Kestrine\u2019s hub isn\u2019t running"),
       "hostReply(1, {\"message\":\"Kestrine\u2019s hub isn\u2019t running\"}, "
       "null)"},
  };
  for (const Case& c : cases) {
    hub_ = [&](Hub::Completion done) { done(c.answer); };
    view_->scripts.clear();
    page_->Receive(
        J(R"({"id":1,"op":"narrate_retry","payload":{"narration":"nr1"}})"));
    EXPECT_THAT(view_->scripts, ElementsAre(c.want));
  }
}

TEST_F(HostPageTest, ScriptsWaitForTheLoadAndDieWithTheView) {
  // No web view: dropped.
  page_->Emit(js::NewObject("type", "lost"));
  page_->MakeWebView({});
  page_->Emit(js::NewObject("type", "hub", "connected", true, "browsers", 2));
  page_->Receive(J(R"({"id":1,"op":"app:later"})"));
  page_->Emit(js::NewObject("type", "agents"));
  later_(js::Value(false));
  EXPECT_THAT(view_->scripts, IsEmpty());
  view_->Finish();
  EXPECT_THAT(
      view_->scripts,
      ElementsAre(
          R"(window.hostEvent && hostEvent({"type":"hub","connected":true,"browsers":2}))",
          R"(window.hostEvent && hostEvent({"type":"agents"}))",
          R"(hostReply(1, null, {"v":false}.v))"));
  // Later navigations leave it ready.
  view_->Finish();
  page_->Emit(js::NewObject("type", "now"));
  EXPECT_EQ(view_->scripts.size(), 4u);

  // A reply that comes after the view went is lost, and so is the view's
  // handler.
  page_->Receive(J(R"({"id":2,"op":"app:later"})"));
  TestWebView* old = view_;
  page_->DropWebView();
  EXPECT_THAT(old->handlers, IsEmpty());
  later_(js::Value(true));
  page_->Emit(js::NewObject("type", "gone"));
  EXPECT_EQ(old->scripts.size(), 4u);

  // A new view starts out waiting again.
  page_->MakeWebView({});
  page_->Emit(js::NewObject("type", "again"));
  EXPECT_THAT(view_->scripts, IsEmpty());
  // The old view finishing a load does not make the new one ready.
  old->Finish();
  EXPECT_FALSE(page_->ready());

  // A reply to a page object that is gone does nothing.
  view_->Finish();
  page_->Receive(J(R"({"id":3,"op":"app:later"})"));
  HostPage::Reply reply = later_;
  const size_t before = view_->scripts.size();
  TestWebView* last = view_;
  page_.reset();
  reply(js::Value(true));
  EXPECT_EQ(last->scripts.size(), before);
}

TEST_F(HostPageTest, EventsThatCannotBeWrittenArriveAsNull) {
  EXPECT_EQ(HostPage::EventScript(js::NewObject("type", "x", "n", INFINITY)),
            "window.hostEvent && hostEvent(null)");
  EXPECT_EQ(HostPage::ReplyScript(4, std::unexpected(Error("bad \xff"))),
            "hostReply(4, null, null)");
}

TEST_F(HostPageTest, WebLinksOpenInTheBrowserAndTheRestLoadInPlace) {
  page_->MakeWebView({});
  struct Case {
    std::optional<std::string> url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://kestrine.dev/docs", false},
      {"http://localhost:3000/", false},
      {"file:///Applications/Kestrine.app/Contents/Resources/module/"
       "module.html",
       true},
      {"kestrine-setup://app/setup.html", true},
      {"about:blank", true},
      {std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view_->on_navigate(c.url), c.allowed) << c.url.value_or("none");
  }
  EXPECT_THAT(opened_, ElementsAre("https://kestrine.dev/docs",
                                   "http://localhost:3000/"));
}

TEST(DragWebViewTest, PressesResizeDragOrReachThePage) {
  using K = platform::ViewMouse::Kind;
  struct Case {
    const char* name;
    platform::Point at;                  // in the view
    std::vector<platform::Point> moves;  // pointer on screen while dragging
    bool handled;
    platform::Rect want;  // the window's frame after
    int drags;
    int resized;
  };
  const platform::Rect f{100, 100, 400, 500};
  const platform::Point s{600, 300};
  const std::vector<Case> cases = {
      {"right edge, wider",
       {397, 250},
       {{620, 300}, {650, 300}},
       true,
       {100, 100, 450, 500},
       0,
       1},
      {"right edge, never under the minimum",
       {397, 250},
       {{200, 300}},
       true,
       {100, 100, 340, 500},
       0,
       1},
      {"left edge keeps the right edge",
       {2, 250},
       {{550, 300}},
       true,
       {50, 100, 450, 500},
       0,
       1},
      {"bottom edge keeps the top edge",
       {200, 497},
       {{600, 250}},
       true,
       {100, 50, 400, 550},
       0,
       1},
      {"bottom right corner",
       {398, 498},
       {{650, 350}},
       true,
       {100, 150, 450, 450},
       0,
       1},
      {"bottom edge, never under the minimum height",
       {200, 497},
       {{600, 900}},
       true,
       {100, 240, 400, 360},
       0,
       1},
      {"drag region", {50, 10}, {}, true, f, 1, 0},
      {"drag region under a skip region", {270, 10}, {}, false, f, 0, 0},
      {"outside every region", {50, 100}, {}, false, f, 0, 0},
  };
  for (const Case& c : cases) {
    auto view = std::make_shared<TestWebView>();
    view->window = f;
    DragWebView web(view);
    web.resizable = true;
    web.min_size = {340, 360};
    web.drag = {{0, 0, 400, 28}};
    web.skip = {{260, 4, 20, 20}};
    int resized = 0;
    platform::Size last;
    web.resized = [&](platform::Size size) {
      ++resized;
      last = size;
    };
    for (platform::Point m : c.moves)
      view->mouse.push_back({K::kDragged, {}, m});
    view->mouse.push_back({K::kUp, {}, s});
    view->mouse.push_back({K::kDragged, {}, {0, 0}});  // after the release
    EXPECT_EQ(view->on_mouse_down({K::kDown, c.at, s}), c.handled) << c.name;
    EXPECT_EQ(*view->window, c.want) << c.name;
    EXPECT_EQ(view->drags, c.drags) << c.name;
    EXPECT_EQ(resized, c.resized) << c.name;
    if (c.resized) {
      EXPECT_EQ(last, (platform::Size{c.want.w, c.want.h})) << c.name;
    }
  }

  // Not resizable, or without a window: the edges are the page's.
  auto view = std::make_shared<TestWebView>();
  DragWebView web(view);
  web.drag = {{0, 0, 400, 28}};
  EXPECT_FALSE(view->on_mouse_down({K::kDown, {50, 10}, s}));
  view->window = f;
  EXPECT_FALSE(view->on_mouse_down({K::kDown, {397, 250}, s}));
  EXPECT_EQ(view->frames_set, 0);
}

}  // namespace
}  // namespace kst::mac
