// Headless web views: the recording view, which runs no page: it prints
// what the app asks of the page and takes from the driver what a page
// would do; or, when chosen (web_views.h), the engine's view, which runs
// the page in Chromium (web_engine.cc) and takes the "pagePost" and
// "pageMouse" events below into the page.
//
// Effects, each with the view's "page" name:
//   {"effect": "pageLoad", "file" | "url"}   a load; it finishes at once,
//                                              on the main queue
//   {"effect": "pageScript", "script"}        a script run in the page
//   {"effect": "pageFetched", "url", "status", "headers", "body"} or
//   {"effect": "pageFetched", "url", "error"}  a pageFetch answered
//   {"effect": "pageNavigation", "url", "allowed"}
//   {"effect": "pageClick", "x", "y"}          a press the page got
//   {"effect": "windowDrag"}                   a press that moves the window
// Events:
//   {"type": "pagePost", "page", "body", "handler"?: "host"}
//        the page posts `body` to a script message handler
//   {"type": "pageFetch", "page", "url"}   the page loads a URL of a
//        private scheme
//   {"type": "pageNavigate", "page", "url"?}   the page follows a link
//   {"type": "pageMouse", "page", "events": [{"kind": "down" | "dragged" |
//        "up", "x", "y" (in the view, top left), "sx", "sy" (on screen,
//        AppKit coordinates)}]}   the first a press, the rest what follows
#include "mac/platform/web_view.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "base/env.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/json_fields.h"
#include "mac/platform/headless/web/web_views.h"
#include "mac/platform/headless/world.h"

namespace kst::mac::platform {
namespace {

// The live views. Main thread.
std::vector<std::weak_ptr<headless::DrivenWebView>>& Views() {
  static auto* views = new std::vector<std::weak_ptr<headless::DrivenWebView>>;
  return *views;
}

// A fetch's answer, printed when the handler is done with it.
class RecordingTask : public SchemeTask {
 public:
  RecordingTask(std::string page, std::optional<std::string> url)
      : page_(std::move(page)), url_(std::move(url)) {}
  std::optional<std::string> Url() const override { return url_; }
  bool Respond(int status, const std::string& version,
               const std::vector<std::pair<std::string, std::string>>& headers)
      override {
    status_ = status;
    version_ = version;
    headers_ = js::NewObject();
    for (const auto& [k, v] : headers) headers_.Set(k, v);
    return true;
  }
  void Data(std::string bytes) override { body_ += bytes; }
  void Finish() override {
    Print(js::NewObject("status", status_, "httpVersion", version_, "headers",
                        headers_, "body", body_));
  }
  void Fail(UrlError error) override {
    Print(js::NewObject("error", error == UrlError::kFileDoesNotExist
                                     ? "fileDoesNotExist"
                                     : "cannotParseResponse"));
  }

 private:
  void Print(js::Object members) {
    js::Object effect =
        js::NewObject("effect", "pageFetched", "page", page_, "url",
                      url_ ? js::Value(*url_) : js::null);
    for (const auto& [k, v] : members.Entries()) effect.Set(k, v);
    headless::Driver::Shared().Emit(effect);
  }

  std::string page_;
  std::optional<std::string> url_;
  int status_ = 0;
  std::string version_;
  js::Object headers_ = js::NewObject();
  std::string body_;
};

class RecordingWebView : public headless::DrivenWebView,
                         public std::enable_shared_from_this<RecordingWebView> {
 public:
  explicit RecordingWebView(WebViewConfig config)
      : config_(std::move(config)) {}

  const std::string& name() const override { return config_.name; }

  void AddMessageHandler(
      const std::string& name,
      std::function<void(const js::Value&)> handler) override {
    handlers_[name] = std::move(handler);
  }
  void RemoveMessageHandler(const std::string& name) override {
    handlers_.erase(name);
  }
  void LoadFile(const std::string& file, const std::string&) override {
    Emit(js::NewObject("effect", "pageLoad", "file", file));
    Finished();
  }
  void LoadUrl(const std::string& url) override {
    Emit(js::NewObject("effect", "pageLoad", "url", url));
    Finished();
  }
  void Evaluate(const std::string& script) override {
    Emit(js::NewObject("effect", "pageScript", "script", script));
  }
  Size BoundsSize() const override {
    std::optional<Rect> frame = WindowFrame();
    return frame ? Size{frame->w, frame->h} : Size{};
  }
  std::optional<Rect> WindowFrame() const override {
    return window_.get ? window_.get() : std::nullopt;
  }
  void SetWindowFrame(Rect frame) override {
    if (window_.set) window_.set(frame);
  }
  std::optional<ViewMouse> NextMouse() override {
    if (mouse_.empty()) return std::nullopt;
    ViewMouse m = mouse_.front();
    mouse_.pop_front();
    return m;
  }
  void DragWindow(const ViewMouse&) override {
    Emit(js::NewObject("effect", "windowDrag"));
  }

  void Attach(headless::WindowFrameAccess window) override {
    window_ = std::move(window);
  }

  // The driver's events for this view.
  void Post(const js::Object& event) override {
    const js::Value& name = event.Get("handler");
    auto it = handlers_.find(name.IsString() ? name.AsString() : "host");
    if (it == handlers_.end()) return;  // nobody listens: the post is lost
    auto handler = it->second;
    handler(event.Get("body"));
  }
  void Fetch(const js::Object& event) override {
    const js::Value& url = event.Get("url");
    std::optional<std::string> u;
    if (url.IsString()) u = url.AsString();
    RecordingTask task(name(), u);
    const std::string scheme = u && u->find(':') != std::string::npos
                                   ? u->substr(0, u->find(':'))
                                   : "";
    auto it = config_.schemes.find(scheme);
    if (it == config_.schemes.end()) {
      task.Fail(UrlError::kFileDoesNotExist);
      return;
    }
    it->second->Start(task);
  }
  void Navigate(const js::Object& event) override {
    const js::Value& url = event.Get("url");
    std::optional<std::string> u;
    if (url.IsString()) u = url.AsString();
    const bool allowed = !on_navigate || on_navigate(u);
    Emit(js::NewObject("effect", "pageNavigation", "url",
                       u ? js::Value(*u) : js::null, "allowed", allowed));
  }
  void Mouse(const js::Object& event) override {
    std::vector<ViewMouse> events = headless::MouseEvents(event);
    if (events.empty()) return;
    mouse_.assign(events.begin() + 1, events.end());
    const ViewMouse down = events.front();
    if (!on_mouse_down || !on_mouse_down(down)) {
      Emit(js::NewObject("effect", "pageClick", "x", down.in_view.x, "y",
                         down.in_view.y));
    }
    mouse_.clear();
  }

 private:
  void Emit(js::Object effect) {
    effect.Set("page", config_.name);
    headless::Driver::Shared().Emit(effect);
  }
  void Finished() {
    std::weak_ptr<RecordingWebView> weak = weak_from_this();
    OnMain([weak] {
      auto self = weak.lock();
      if (self && self->on_finish) self->on_finish();
    });
  }

  WebViewConfig config_;
  std::map<std::string, std::function<void(const js::Value&)>> handlers_;
  headless::WindowFrameAccess window_;
  std::deque<ViewMouse> mouse_;
};

std::shared_ptr<headless::DrivenWebView> Find(const js::Value& page) {
  std::shared_ptr<headless::DrivenWebView> found;
  auto& views = Views();
  std::erase_if(views, [](const auto& w) { return w.expired(); });
  // The newest view of the name: a window made again replaces the old one.
  for (const auto& w : views) {
    auto v = w.lock();
    if (v && page.IsString() && v->name() == page.AsString()) found = v;
  }
  return found;
}

void Route(const std::string& type,
           void (headless::DrivenWebView::*method)(const js::Object&)) {
  headless::Driver::Shared().On(type, [method](const js::Object& event) {
    if (auto view = Find(event.Get("page"))) (view.get()->*method)(event);
  });
}

}  // namespace

std::shared_ptr<WebView> WebView::Make(WebViewConfig config) {
  static std::once_flag routes;
  std::call_once(routes, [] {
    Route("pagePost", &headless::DrivenWebView::Post);
    Route("pageFetch", &headless::DrivenWebView::Fetch);
    Route("pageNavigate", &headless::DrivenWebView::Navigate);
    Route("pageMouse", &headless::DrivenWebView::Mouse);
  });
  Result<headless::WebEngine> engine = headless::ChosenWebEngine();
  if (!engine) {
    // Said once, and shown to the harness; the app goes on with pages
    // that run nowhere rather than stopping half-started.
    static std::once_flag told;
    std::call_once(told, [&] {
      std::fprintf(stderr, "Kestrine: web engine: %s\n",
                   engine.error().message().c_str());
    });
    headless::Driver::Shared().Emit(
        js::NewObject("effect", "webEngineError", "page", config.name,
                      "message", engine.error().message()));
  }
  std::shared_ptr<headless::DrivenWebView> view;
  if (engine && *engine == headless::WebEngine::kChromium) {
    view = headless::MakeEngineWebView(std::move(config));
  } else {
    view = std::make_shared<RecordingWebView>(std::move(config));
  }
  Views().push_back(view);
  return view;
}

}  // namespace kst::mac::platform

namespace kst::mac::headless {

void AttachWebView(const std::shared_ptr<platform::WebView>& view,
                   WindowFrameAccess window) {
  if (auto* v = dynamic_cast<DrivenWebView*>(view.get())) {
    v->Attach(std::move(window));
  }
}

void WebViewFrameChanged(const std::shared_ptr<platform::WebView>& view) {
  if (auto* v = dynamic_cast<DrivenWebView*>(view.get())) v->FrameChanged();
}

std::vector<platform::ViewMouse> MouseEvents(const js::Object& event) {
  std::vector<platform::ViewMouse> out;
  for (const js::Value& e : js::Arr(event.Get("events"))) {
    platform::ViewMouse m;
    const std::string kind = js::Str(js::Get(e, "kind"));
    m.kind = kind == "down"      ? platform::ViewMouse::Kind::kDown
             : kind == "dragged" ? platform::ViewMouse::Kind::kDragged
                                 : platform::ViewMouse::Kind::kUp;
    m.in_view = {FiniteNumber(js::Get(e, "x")).value_or(0),
                 FiniteNumber(js::Get(e, "y")).value_or(0)};
    m.on_screen = {FiniteNumber(js::Get(e, "sx")).value_or(0),
                   FiniteNumber(js::Get(e, "sy")).value_or(0)};
    out.push_back(m);
  }
  return out;
}

Result<WebEngine> ChosenWebEngine() {
  std::string setting = "the world's \"webEngine\"";
  std::string value = CurrentWorld()->web_engine;
  if (std::optional<std::string> env = GetEnv("KESTRINE_WEB_ENGINE");
      env && !env->empty()) {
    setting = "KESTRINE_WEB_ENGINE";
    value = *env;
  }
  if (value.empty() || value == "recording") return WebEngine::kRecording;
  if (value == "chromium") return WebEngine::kChromium;
  return Fail(setting + " is \"" + value +
              "\"; it takes \"chromium\" or \"recording\"");
}

}  // namespace kst::mac::headless
