// The engine's web view in this process, on small pages of the tests' own:
// what the WebView interface promises, kept by a real Chromium. The test
// thread is the main thread: it serves the main queue while it waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/env.h"
#include "js/json.h"
#include "mac/app/pages/drag_web_view.h"
#include "mac/app/pages/module_scheme.h"
#include "mac/pages_e2e/test_page.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/web/web_views.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/web_view.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/chromium.h"
#include "testkit/needs_chromium.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using platform::Rect;
using platform::ViewMouse;
using platform::WebView;

class WebEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KST_NEEDS_CHROMIUM(chromium::Network::kNone);
    const EnvChange engine{"KESTRINE_WEB_ENGINE", "chromium"};
    OverrideEnv(std::span(&engine, 1));
    headless::Driver::Shared().SetSink([this](const std::string& line) {
      auto effect = js::ParseObject(line);
      if (!effect) return;
      task::MutexLock lock(&mu_);
      effects_.push_back(*effect);
    });
  }
  void TearDown() override {
    headless::Driver::Shared().SetSink([](const std::string&) {});
  }

  // Serves the main queue until `done` holds, at most 30 s.
  static bool Serve(const std::function<bool()>& done) {
    return headless::RunMainUntil(done, std::chrono::seconds(30));
  }

  std::vector<js::Object> Effects(const std::string& type) {
    task::MutexLock lock(&mu_);
    std::vector<js::Object> out;
    for (const js::Object& e : effects_) {
      if (js::Str(e.Get("effect")) == type) out.push_back(e);
    }
    return out;
  }

  // The view `name` and a driver of its page, once the page is ready.
  std::shared_ptr<WebView> Make(const std::string& name,
                                platform::WebViewConfig config = {}) {
    config.name = name;
    return WebView::Make(std::move(config));
  }
  std::unique_ptr<PageDriver> Drive(const std::string& name) {
    std::string session;
    Serve([&] {
      for (const js::Object& e : Effects("webEngine")) {
        if (js::Str(e.Get("page")) == name) session = js::Str(e.Get("session"));
      }
      return !session.empty();
    });
    if (session.empty()) {
      ADD_FAILURE() << "the page " << name << " never got ready";
      return nullptr;
    }
    return PageDriver::InProcess(session);
  }
  // Runs `work` on a thread of its own while this one serves the main
  // queue (the page's loads wait on it), and returns what it returned.
  template <typename F>
  static auto OffMain(F work) {
    auto done = std::async(std::launch::async, std::move(work));
    headless::RunMainUntil(
        [&] {
          return done.wait_for(std::chrono::seconds(0)) ==
                 std::future_status::ready;
        },
        std::chrono::minutes(2));
    return done.get();
  }
  // Whether `expression` comes to be true in the page.
  static bool Until(PageDriver& page, const std::string& expression) {
    return OffMain([&] { return page.WaitFor(expression); });
  }

  task::Mutex mu_;
  std::vector<js::Object> effects_ GUARDED_BY(mu_);
  testkit::TempDir tmp_;
};

TEST_F(WebEngineTest, PostsReachTheirHandlerAndScriptsRunInThePage) {
  const std::string page = tmp_.Write("site/index.html", R"(<!doctype html>
<script>
  window.webkit.messageHandlers.host.postMessage(
      {hello: "page", list: [1, null, true, "ü"]});
  window.reply = (v) => { document.title = v; };
</script>)");
  auto view = Make("messages");
  std::vector<std::string> got;
  int finished = 0;
  view->AddMessageHandler("host", [&](const js::Value& body) {
    got.push_back(js::Stringify(body));
  });
  view->on_finish = [&] { ++finished; };
  view->LoadFile(page, tmp_.Sub("site"));
  auto driver = Drive("messages");
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(Serve([&] { return got.size() == 1 && finished == 1; }));
  EXPECT_EQ(got[0], R"({"hello":"page","list":[1,null,true,"ü"]})");

  // The app's reply comes back into the page, and the page posts again.
  view->Evaluate(
      "reply('from the app');"
      "window.webkit.messageHandlers.host.postMessage(document.title)");
  ASSERT_TRUE(Serve([&] { return got.size() == 2; }));
  EXPECT_EQ(got[1], R"("from the app")");

  // Only the handlers the app added are there.
  Result<js::Value> present = driver->Eval(
      "['host' in window.webkit.messageHandlers,"
      " window.webkit.messageHandlers.other === undefined]");
  ASSERT_TRUE(present);
  EXPECT_EQ(js::Stringify(*present), "[true,true]");

  // A removed handler hears nothing more: a post to it goes before one to
  // a handler added after, which does arrive.
  view->RemoveMessageHandler("host");
  std::vector<std::string> probe;
  view->AddMessageHandler("probe", [&](const js::Value& body) {
    probe.push_back(js::Stringify(body));
  });
  view->Evaluate(
      "window.webkit.messageHandlers.host.postMessage('lost');"
      "window.webkit.messageHandlers.probe.postMessage('kept')");
  ASSERT_TRUE(Serve([&] { return probe.size() == 1; }));
  EXPECT_EQ(probe[0], R"("kept")");
  EXPECT_EQ(got.size(), 2u);
}

// A page loads files from its folder alone: not above it, not through a
// link that leads out of it, and not through a file URL with a host (which
// Chromium would load from this machine all the same).
TEST_F(WebEngineTest, FileLoadsStayInsideTheFolderTheyWereGiven) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)";
  tmp_.Write("site/inside.svg", svg);
  const std::string outside = tmp_.Write("outside.svg", svg);
  std::filesystem::create_symlink(outside, tmp_.Sub("site/leak.svg"));
  std::filesystem::create_symlink(tmp_.Sub(""), tmp_.Sub("site/up"));
  std::filesystem::create_symlink("inside.svg", tmp_.Sub("site/same.svg"));
  struct Case {
    std::string src;
    bool loads;
  };
  const Case cases[] = {
      {"inside.svg", true},
      {"same.svg", true},
      {"file://localhost" + tmp_.Sub("site/inside.svg"), true},
      {"../outside.svg", false},
      {"leak.svg", false},
      {"up/outside.svg", false},
      {"file://127.0.0.1" + outside, false},
      {"file://127.0.0.1" + tmp_.Sub("site/inside.svg"), false},
  };
  std::string images;
  for (const Case& c : cases) images += "<img src=\"" + c.src + "\">";
  const std::string page =
      tmp_.Write("site/index.html", "<!doctype html>" + images);
  auto view = Make("files");
  view->LoadFile(page, tmp_.Sub("site"));
  auto driver = Drive("files");
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(
      Until(*driver,
            "document.images.length === " + std::to_string(std::size(cases)) +
                " && document.readyState === 'complete' &&"
                " [...document.images].every(i => i.complete)"));
  Result<js::Value> widths = OffMain([&] {
    return driver->Eval("[...document.images].map(i => i.naturalWidth)");
  });
  ASSERT_TRUE(widths) << widths.error().message();
  std::string want;
  for (const Case& c : cases)
    want += std::string(want.empty() ? "" : ",") + (c.loads ? "10" : "0");
  EXPECT_EQ(js::Stringify(*widths), "[" + want + "]") << images;

  // Nor does the page itself go there: the load is refused, and what the
  // page shows then is no file of this machine.
  const std::string secret = tmp_.Write("secret.html", "<p>SECRET</p>");
  ASSERT_TRUE(OffMain([&] {
    return driver->Eval("location.href = 'file://127.0.0.1" + secret + "'");
  }));
  EXPECT_TRUE(Until(*driver, "!location.href.endsWith('/index.html')"));
  Result<js::Value> shown = OffMain([&] {
    return driver->Eval("[location.href, document.documentElement.innerText]");
  });
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(js::Stringify(*shown).find("SECRET"), std::string::npos)
      << js::Stringify(*shown);
}

TEST_F(WebEngineTest, PrivateSchemeIsAnsweredByItsHandler) {
  tmp_.Write("module/setup.html", R"(<!doctype html>
<link rel="stylesheet" href="style.CSS"><script src="app.js"></script>)");
  tmp_.Write("module/style.CSS", "body { color: rgb(1, 2, 3); }");
  tmp_.Write("module/data.json", R"({"answer": 42})");
  tmp_.Write("module/app.js", R"(
    Promise.all([
      fetch('data.json').then(r => Promise.all([r.headers.get('content-type'), r.json()])),
      fetch('missing.js').then(() => 'served', () => 'failed'),
    ]).then(([[type, data], missing]) => window.webkit.messageHandlers.host
        .postMessage({type, data, missing, path: location.pathname,
                      secure: window.isSecureContext}));)");
  platform::WebViewConfig config;
  config.schemes[std::string(ModuleScheme::kScheme)] =
      std::make_shared<ModuleScheme>(tmp_.Sub("module"), false);
  auto view = Make("scheme", config);
  std::vector<std::optional<std::string>> navigations;
  view->on_navigate = [&](const std::optional<std::string>& url) {
    navigations.push_back(url);
    return true;
  };
  std::vector<js::Value> got;
  view->AddMessageHandler("host",
                          [&](const js::Value& body) { got.push_back(body); });
  view->LoadUrl("kestrine-setup://app/setup.html");
  ASSERT_TRUE(Serve([&] { return !got.empty(); }));
  EXPECT_EQ(
      js::Stringify(got[0]),
      R"({"type":"application/json","data":{"answer":42},"missing":"failed",)"
      R"("path":"/setup.html","secure":true})");
  // The handler and the navigation policy see the scheme's own URLs.
  ASSERT_FALSE(navigations.empty());
  EXPECT_EQ(navigations[0], "kestrine-setup://app/setup.html");
  std::map<std::string, std::string> fetched;
  for (const js::Object& e : Effects("pageFetched")) {
    fetched[js::Str(e.Get("url"))] =
        e.Has("error") ? js::Str(e.Get("error"))
                       : js::Str(js::Get(e.Get("headers"), "Content-Type"));
  }
  EXPECT_EQ(fetched["kestrine-setup://app/setup.html"],
            "text/html; charset=utf-8");
  EXPECT_EQ(fetched["kestrine-setup://app/style.CSS"],
            "text/css; charset=utf-8");
  EXPECT_EQ(fetched["kestrine-setup://app/missing.js"], "fileDoesNotExist");
  // The stylesheet came with a type the page accepts.
  auto driver = Drive("scheme");
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(Until(
      *driver, "getComputedStyle(document.body).color === 'rgb(1, 2, 3)'"));
}

TEST_F(WebEngineTest, NavigationsTheViewRefusesDoNotHappen) {
  const std::string page = tmp_.Write("site/index.html", R"(<!doctype html>
<a id="web" href="https://example.com/" style="display:block;height:50px">web</a>
<a id="local" href="next.html" style="display:block;height:50px">next</a>)");
  tmp_.Write("site/next.html", "<!doctype html><title>next</title>");
  auto view = Make("links");
  view->on_navigate = [](const std::optional<std::string>& url) {
    return !url || !url->starts_with("https:");
  };
  view->LoadFile(page, tmp_.Sub("site"));
  auto driver = Drive("links");
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(Until(*driver, "document.getElementById('web')"));
  // The document the page is on now, told apart from any that follows.
  ASSERT_TRUE(OffMain([&] {
    return driver->Eval(
        "window.stayed = 'here'; sessionStorage.before = history.length");
  }));
  ASSERT_TRUE(Ok(OffMain([&] { return driver->Click("#web"); })));
  ASSERT_TRUE(Serve([&] {
    for (const js::Object& e : Effects("pageNavigation")) {
      if (js::Str(e.Get("url")) == "https://example.com/") {
        return e.Get("allowed") == js::Value(false);
      }
    }
    return false;
  }));
  // The page stayed: the same document, at the same place.
  EXPECT_TRUE(Until(*driver,
                    "window.stayed === 'here' &&"
                    " location.pathname.endsWith('/index.html')"));
  ASSERT_TRUE(Ok(OffMain([&] { return driver->Click("#local"); })));
  // The next document is the one entry its history gained: the refused
  // one never came in, not even as an error page.
  EXPECT_TRUE(Until(*driver,
                    "document.title === 'next' &&"
                    " history.length === Number(sessionStorage.before) + 1"));
}

TEST_F(WebEngineTest, ThePageTakesTheWorldsTheme) {
  headless::World dark;
  dark.dark = true;
  headless::SetWorld(dark);
  const std::string page =
      tmp_.Write("site/index.html", "<!doctype html><title>theme</title>");
  auto view = Make("theme");
  view->LoadFile(page, tmp_.Sub("site"));
  auto driver = Drive("theme");
  headless::SetWorld(headless::World());
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(Until(*driver,
                    "document.title === 'theme' &&"
                    " matchMedia('(prefers-color-scheme: dark)').matches"));
  ASSERT_TRUE(Ok(driver->SetColorScheme("light")));
  EXPECT_TRUE(
      Until(*driver, "matchMedia('(prefers-color-scheme: light)').matches"));
}

// The page fills its window: a title bar (a drag region with a button
// that stays the page's) over a body that notes every press it gets.
constexpr const char* kPanelPage = R"(<!doctype html>
<style>html, body { margin: 0; height: 100%; }
#bar { height: 40px; background: #333; position: relative; }
#close { position: absolute; right: 10px; top: 10px; width: 20px; height: 20px; }
</style>
<div id="bar"><button id="close"></button></div>
<script>
  window.presses = [];
  addEventListener('mousedown', (e) => presses.push(
      [e.target.id || e.target.tagName, e.clientX, e.clientY, e.isTrusted]));
</script>)";

TEST_F(WebEngineTest, PressesGoThroughTheDragViewAndTheWindowSizesThePage) {
  const std::string page = tmp_.Write("site/panel.html", kPanelPage);
  auto view = Make("panel");
  DragWebView drag(view);
  drag.drag = {Rect{0, 0, 400, 40}};
  drag.skip = {Rect{360, 0, 40, 40}};
  drag.resizable = true;
  drag.min_size = {300, 200};
  std::vector<platform::Size> resized;
  drag.resized = [&](platform::Size s) { resized.push_back(s); };
  Rect frame{100, 100, 400, 300};
  headless::AttachWebView(view, {[&]() -> std::optional<Rect> { return frame; },
                                 [&](Rect r) { frame = r; }});
  view->LoadFile(page, tmp_.Sub("site"));
  auto driver = Drive("panel");
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(Until(
      *driver, "window.presses && innerWidth === 400 && innerHeight === 300"));

  auto press = [&](const std::string& events) {
    headless::Driver::Shared().Feed(*js::ParseObject(
        R"({"type": "pageMouse", "page": "panel", "events": )" + events + "}"));
  };
  // In the body, and on the bar's button: the page gets real presses.
  press(
      R"([{"kind": "down", "x": 200, "y": 150}, {"kind": "up", "x": 200, "y": 150}])");
  press(
      R"([{"kind": "down", "x": 380, "y": 20}, {"kind": "up", "x": 380, "y": 20}])");
  ASSERT_TRUE(Until(*driver, "presses.length === 2"));
  EXPECT_EQ(js::Stringify(*driver->Eval("presses")),
            R"([["BODY",200,150,true],["close",380,20,true]])");

  // On the bar: the window moves, the page hears nothing.
  press(
      R"([{"kind": "down", "x": 100, "y": 20}, {"kind": "up", "x": 100, "y": 20}])");
  EXPECT_EQ(Effects("windowDrag").size(), 1u);

  // At the right edge: the window grows with the pointer and the page
  // with it; the page hears nothing of the press.
  press(R"([{"kind": "down", "x": 397, "y": 150, "sx": 497, "sy": 250},
            {"kind": "dragged", "x": 420, "y": 150, "sx": 520, "sy": 250},
            {"kind": "dragged", "x": 447, "y": 150, "sx": 547, "sy": 250},
            {"kind": "up", "x": 447, "y": 150, "sx": 547, "sy": 250}])");
  EXPECT_EQ(frame.w, 450);
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_EQ(resized[0].w, 450);
  EXPECT_TRUE(Until(*driver, "innerWidth === 450"));
  EXPECT_EQ(js::Stringify(*driver->Eval("presses.length")), "2");

  // The window's own resize (not the view's) reaches the page too.
  frame = {100, 100, 500, 350};
  headless::WebViewFrameChanged(view);
  EXPECT_TRUE(Until(*driver, "innerWidth === 500 && innerHeight === 350"));
  ASSERT_TRUE(Ok(driver->Screenshot("web_engine_panel")));
}

}  // namespace
}  // namespace kst::mac
