// The engine's web view: the page runs in a page target of this process's
// Chromium (chromium.h), driven over the DevTools protocol. What the
// WebView interface promises, and how it is kept:
//  - script message handlers: every document gets
//    window.webkit.messageHandlers, whose entry for each handler name posts
//    through a DevTools binding of that name; the binding's calls come back
//    as events and reach the handler on the main queue. A removed
//    handler's posts are dropped.
//  - Evaluate: Runtime.evaluate in the main frame; result and errors
//    dropped.
//  - file loads: file URLs. Every file load of the page is paused and goes
//    ahead only inside the folder the load gave read access to, where it
//    is, not where a symbolic link in it leads; a file URL with a host
//    other than localhost loads nothing.
//  - private schemes: Chromium loads no scheme it does not know, so a URL
//    "<scheme>://<host>/<path>" of a registered scheme is loaded as
//    "https://<host>.<scheme>.invalid/<path>", and every load of that
//    address is paused and answered by the scheme's handler. The handler,
//    on_navigate and the effects see the scheme's own URL; the page's
//    location shows the https form (a secure context, like the app's own
//    scheme on the Mac).
//  - navigations: each document load is paused and goes ahead when
//    on_navigate allows it.
//  - size: the window's frame size is the page's viewport.
//  - mouse: a "pageMouse" event's press goes to on_mouse_down first (the
//    drag view); a press it leaves to the page is dispatched into the page
//    as real input, with the drags and release that follow it.
//  - appearance: transparent where the page paints nothing; the page's
//    prefers-color-scheme follows the world's "dark".
// Until the browser and the page's target are ready, what the app asks is
// kept and done then, in order. When there is no browser, nothing the page
// is asked happens and the error is shown once per view.
//
// Effects, each with the view's "page":
//   {"effect": "webEngine", "target", "session", "profile"}
//        the page's target is ready, as a session of the browser's pipe
//   {"effect": "pageDevTools", "id", "result" | "error"}
//        (no "page") the answer to a "pageDevTools" event
//   {"effect": "webEngineError", "message"}   no browser to be had, or
//        the page lost it (it ended, or let go of the page)
//   {"effect": "pageLoad", "file" | "url"}     a load asked for
//   {"effect": "pageLoadFailed", "url", "error"}
//   {"effect": "pageFetched", "url", "status", "headers"} or
//   {"effect": "pageFetched", "url", "error"}  a load of a private scheme,
//        as its handler answered it (the body goes to the page only)
//   {"effect": "pageNavigation", "url", "allowed"}   a document load
//   {"effect": "pageClick", "x", "y"}          a press the page got
//   {"effect": "windowDrag"}                   a press that moves the window
//   {"effect": "pageError", "message"}         an exception the page threw
//        and did not catch (a promise rejected with no handler among
//        them), an error it logged (console.error, console.assert), or an
//        error the browser logged for it (a load that failed)
// Driver events: "pagePost" posts its body from inside the page, and
// "pageMouse" is the pointer (web_view.cc); "pageFetch" and "pageNavigate"
// are the page's own doing here and are ignored. {"type": "pageDevTools",
// "target", "id", "method", "params"} sends a DevTools command to that
// page over the app's own pipe, for the page tests (mac/pages_e2e/
// test_page.h): the browser has no port they could use instead, and only
// whoever started the app feeds it events.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/percent.h"
#include "js/json.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/web/chromium.h"
#include "mac/platform/headless/web/web_views.h"
#include "mac/platform/headless/world.h"

namespace kst::mac::headless {
namespace {

using platform::Rect;
using platform::SchemeTask;
using platform::UrlError;
using platform::ViewMouse;

constexpr std::string_view kBindingPrefix = "__kestrinePost_";

// Installed in every document before its own scripts.
constexpr const char* kMessageHandlers = R"((() => {
  const prefix = '__kestrinePost_';
  const post = (name) =>
      typeof name === 'string' ? globalThis[prefix + name] : undefined;
  const handlers = new Proxy({}, {
    get(_, name) {
      const send = post(name);
      if (typeof send !== 'function') return undefined;
      return {postMessage(body) {
        send(JSON.stringify(body === undefined ? null : body));
      }};
    },
    has(_, name) { return typeof post(name) === 'function'; },
  });
  Object.defineProperty(globalThis, 'webkit',
                        {value: {messageHandlers: handlers}, configurable: true});
})();)";

std::string FileUrl(const std::string& file) {
  const std::string path = std::filesystem::absolute(file).lexically_normal();
  return "file://" + PercentEncode(path, "/-._~");
}

// The file a file URL names, normalised; none for another URL, and for a
// file URL with a host other than localhost (Chromium loads the file
// whatever the host says).
std::optional<std::string> FilePathOf(std::string_view url) {
  if (!url.starts_with("file://")) return std::nullopt;
  url.remove_prefix(7);
  if (url.starts_with("localhost/")) url.remove_prefix(9);
  if (!url.starts_with('/')) return std::nullopt;
  url = url.substr(0, url.find_first_of("?#"));
  // A "%" that starts no escape stays as it is.
  const std::string path = *PercentDecode(url, {.keep_bad_escapes = true});
  return std::filesystem::path(path).lexically_normal().string();
}

// Whether `file` lies inside the folder `root`, both as named and where
// they really are: a symbolic link inside that leads out does not count.
// `root` and `real_root` are normalised, without a trailing slash.
bool InsideFolder(const std::string& file, const std::string& root,
                  const std::string& real_root) {
  auto under = [](const std::string& path, const std::string& folder) {
    return folder == "/" || path.starts_with(folder + "/");
  };
  if (root.empty() || !under(file, root)) return false;
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(file, ec).string();
  return !ec && under(real, real_root);
}

class EngineWebView;

// The views whose pages are ready, by target. Main thread.
std::map<std::string, std::weak_ptr<EngineWebView>>& Views() {
  static auto* views = new std::map<std::string, std::weak_ptr<EngineWebView>>;
  return *views;
}

// One load of a private scheme, answered into the paused request.
class EngineTask : public SchemeTask {
 public:
  EngineTask(std::weak_ptr<EngineWebView> view, std::string request,
             std::string url)
      : view_(std::move(view)),
        request_(std::move(request)),
        url_(std::move(url)) {}
  std::optional<std::string> Url() const override { return url_; }
  bool Respond(int status, const std::string&,
               const std::vector<std::pair<std::string, std::string>>& headers)
      override {
    if (status < 100 || status > 599) return false;
    status_ = status;
    headers_ = headers;
    return true;
  }
  void Data(std::string bytes) override { body_ += bytes; }
  void Finish() override;
  void Fail(UrlError error) override;
  bool done() const { return done_; }

 private:
  std::weak_ptr<EngineWebView> view_;
  std::string request_;
  std::string url_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool done_ = false;
};

class EngineWebView : public DrivenWebView,
                      public std::enable_shared_from_this<EngineWebView> {
 public:
  explicit EngineWebView(platform::WebViewConfig config)
      : config_(std::move(config)) {}

  ~EngineWebView() override {
    if (state_ != State::kReady) return;
    Chromium& chromium = Chromium::Shared();
    chromium.Unroute(session_);
    chromium.devtools().Send("Target.closeTarget",
                             js::NewObject("targetId", target_));
    Views().erase(target_);
  }

  void Start() {
    std::weak_ptr<EngineWebView> weak = weak_from_this();
    Chromium::Shared().WhenReady([weak](const Status& up) {
      if (auto self = weak.lock()) self->BrowserReady(up);
    });
  }

  const std::string& name() const override { return config_.name; }
  // The page's session, once ready.
  const std::string& session() const { return session_; }

  void AddMessageHandler(
      const std::string& name,
      std::function<void(const js::Value&)> handler) override {
    const bool bound = handlers_.contains(name);
    handlers_[name] = std::move(handler);
    if (!bound) {
      Command("Runtime.addBinding",
              js::NewObject("name", std::string(kBindingPrefix) + name));
    }
  }
  void RemoveMessageHandler(const std::string& name) override {
    if (handlers_.erase(name) == 0) return;
    Command("Runtime.removeBinding",
            js::NewObject("name", std::string(kBindingPrefix) + name));
  }

  void LoadFile(const std::string& file,
                const std::string& read_access) override {
    Emit(js::NewObject("effect", "pageLoad", "file", file));
    read_access_ =
        std::filesystem::absolute(read_access).lexically_normal().string();
    while (read_access_.size() > 1 && read_access_.ends_with('/')) {
      read_access_.pop_back();
    }
    std::error_code ec;
    real_access_ = std::filesystem::weakly_canonical(read_access_, ec).string();
    if (ec) real_access_ = read_access_;
    read_file_ = FilePathOf(FileUrl(file)).value_or("");
    NavigateTo(FileUrl(file));
  }
  void LoadUrl(const std::string& url) override {
    Emit(js::NewObject("effect", "pageLoad", "url", url));
    read_access_.clear();
    real_access_.clear();
    read_file_ = FilePathOf(url).value_or("");
    NavigateTo(ToEngine(url));
  }
  void Evaluate(const std::string& script) override {
    Command("Runtime.evaluate", js::NewObject("expression", script));
  }

  platform::Size BoundsSize() const override {
    std::optional<Rect> frame = WindowFrame();
    return frame ? platform::Size{frame->w, frame->h} : platform::Size{};
  }
  std::optional<Rect> WindowFrame() const override {
    return window_.get ? window_.get() : std::nullopt;
  }
  void SetWindowFrame(Rect frame) override {
    if (window_.set) window_.set(frame);
    FrameChanged();
  }
  std::optional<ViewMouse> NextMouse() override {
    if (mouse_.empty()) return std::nullopt;
    ViewMouse m = mouse_.front();
    mouse_.erase(mouse_.begin());
    return m;
  }
  void DragWindow(const ViewMouse&) override {
    Emit(js::NewObject("effect", "windowDrag"));
  }

  void Attach(WindowFrameAccess window) override {
    window_ = std::move(window);
    FrameChanged();
  }
  void FrameChanged() override {
    std::optional<Rect> frame = WindowFrame();
    if (!frame || frame->w < 1 || frame->h < 1) return;
    const int w = static_cast<int>(frame->w), h = static_cast<int>(frame->h);
    if (w == viewport_w_ && h == viewport_h_) return;
    viewport_w_ = w;
    viewport_h_ = h;
    Command("Emulation.setDeviceMetricsOverride",
            js::NewObject("width", w, "height", h, "deviceScaleFactor", 1,
                          "mobile", false));
  }

  void Post(const js::Object& event) override {
    const js::Value& handler = event.Get("handler");
    const std::string name = handler.IsString() ? handler.AsString() : "host";
    const js::Value& body = event.Get("body");
    Evaluate("window.webkit.messageHandlers[" + js::QuoteString(name) +
             "].postMessage(" +
             (body.IsUndefined() ? std::string("null") : js::Stringify(body)) +
             ")");
  }
  void Fetch(const js::Object&) override {}
  void Navigate(const js::Object&) override {}
  void Mouse(const js::Object& event) override {
    std::vector<ViewMouse> events = MouseEvents(event);
    if (events.empty()) return;
    mouse_.assign(events.begin() + 1, events.end());
    const ViewMouse down = events.front();
    if (on_mouse_down && on_mouse_down(down)) {
      mouse_.clear();
      return;
    }
    Emit(js::NewObject("effect", "pageClick", "x", down.in_view.x, "y",
                       down.in_view.y));
    // The pointer comes to the press first, as a real one would.
    Input("mouseMoved", down.in_view, 0);
    Input("mousePressed", down.in_view, 1);
    for (const ViewMouse& m : mouse_) {
      if (m.kind == ViewMouse::Kind::kDragged)
        Input("mouseMoved", m.in_view, 1);
      if (m.kind == ViewMouse::Kind::kUp) Input("mouseReleased", m.in_view, 0);
      if (m.kind == ViewMouse::Kind::kDown) Input("mousePressed", m.in_view, 1);
    }
    mouse_.clear();
  }

  // A scheme task's answer.
  void Fulfill(const std::string& request, const std::string& url, int status,
               const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string& body) {
    js::Array header_list;
    js::Object header_map = js::NewObject();
    for (const auto& [k, v] : headers) {
      header_list.push_back(js::NewObject("name", k, "value", v));
      header_map.Set(k, v);
    }
    Command("Fetch.fulfillRequest",
            js::NewObject("requestId", request, "responseCode", status,
                          "responseHeaders", header_list, "body",
                          EncodeBase64(body)));
    Emit(js::NewObject("effect", "pageFetched", "url", url, "status", status,
                       "headers", header_map));
    tasks_.erase(request);
  }
  void FailFetch(const std::string& request, const std::string& url,
                 UrlError error) {
    Command("Fetch.failRequest",
            js::NewObject("requestId", request, "errorReason", "Failed"));
    Emit(js::NewObject("effect", "pageFetched", "url", url, "error",
                       error == UrlError::kFileDoesNotExist
                           ? "fileDoesNotExist"
                           : "cannotParseResponse"));
    tasks_.erase(request);
  }

 private:
  enum class State { kWaiting, kReady, kFailed };

  void Emit(js::Object effect) {
    effect.Set("page", config_.name);
    Driver::Shared().Emit(effect);
  }

  // Sends a command to the page, or keeps it until the page is ready;
  // `reply` runs on the main queue while the view lives. Chromium does not
  // finish one command before it starts the next (a navigation may start
  // before a script for new documents is in place), so a navigation waits
  // until every command sent before it has been answered, and what comes
  // after it waits with it. Answers to paused requests never wait: a
  // navigation's own answer may hang on them.
  void Command(
      const std::string& method, js::Object params,
      std::function<void(EngineWebView&, Result<js::Value>)> reply = {}) {
    if (state_ == State::kFailed) return;
    if (state_ == State::kWaiting) {
      pending_.push_back(
          [this, method, params, reply] { Command(method, params, reply); });
      return;
    }
    const bool answer = method.starts_with("Fetch.");
    if (!answer && (!deferred_.empty() ||
                    (method == "Page.navigate" && outstanding_ > 0))) {
      deferred_.push_back(
          [this, method, params, reply] { Command(method, params, reply); });
      return;
    }
    if (!answer) ++outstanding_;
    Chromium::Shared().devtools().Send(
        method, params,
        [weak = weak_from_this(), reply, answer](Result<js::Value> r) {
          platform::OnMain([weak, reply, answer, r = std::move(r)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (reply) reply(*self, std::move(r));
            if (!answer) self->Answered();
          });
        },
        session_);
  }
  void Answered() {
    if (--outstanding_ > 0 || deferred_.empty()) return;
    std::vector<std::function<void()>> deferred;
    deferred.swap(deferred_);
    // Each goes out, or waits again behind the next navigation.
    for (auto& d : deferred) d();
  }

  void Fail(const std::string& message) {
    state_ = State::kFailed;
    pending_.clear();
    deferred_.clear();
    Emit(js::NewObject("effect", "webEngineError", "message", message));
  }

  void BrowserReady(const Status& up) {
    if (!up) {
      Fail(up.error().message());
      return;
    }
    std::weak_ptr<EngineWebView> weak = weak_from_this();
    Chromium::Shared().devtools().Send(
        // A window of its own: a page that shared a window with another
        // would be a background tab while that one is in front, hidden to
        // itself, its timers slowed and its frames stopped.
        "Target.createTarget",
        js::NewObject("url", "about:blank", "newWindow", true),
        [weak](Result<js::Value> made) {
          platform::OnMain([weak, made = std::move(made)] {
            auto self = weak.lock();
            const js::Value& target =
                made ? js::Get(*made, "targetId") : js::UndefinedValue();
            if (!self) {
              // Gone while its page was made: the page goes too.
              if (target.IsString()) {
                Chromium::Shared().devtools().Send(
                    "Target.closeTarget", js::NewObject("targetId", target));
              }
              return;
            }
            if (!target.IsString()) {
              self->Fail(made ? "chromium made no page"
                              : made.error().message());
              return;
            }
            self->target_ = target.AsString();
            self->AttachTarget();
          });
        });
  }

  void AttachTarget() {
    std::weak_ptr<EngineWebView> weak = weak_from_this();
    Chromium::Shared().devtools().Send(
        "Target.attachToTarget",
        js::NewObject("targetId", target_, "flatten", true),
        [weak](Result<js::Value> attached) {
          platform::OnMain([weak, attached = std::move(attached)] {
            auto self = weak.lock();
            if (!self) return;  // its destructor had no session to close
            const js::Value& session = attached
                                           ? js::Get(*attached, "sessionId")
                                           : js::UndefinedValue();
            if (!session.IsString()) {
              self->Fail(attached ? "chromium gave no page session"
                                  : attached.error().message());
              Chromium::Shared().devtools().Send(
                  "Target.closeTarget",
                  js::NewObject("targetId", self->target_));
              return;
            }
            self->Ready(session.AsString());
          });
        });
  }

  void Ready(const std::string& session) {
    session_ = session;
    Chromium& chromium = Chromium::Shared();
    std::weak_ptr<EngineWebView> weak = weak_from_this();
    chromium.Route(session_,
                   [weak](const std::string& method, const js::Value& params) {
                     if (auto self = weak.lock()) self->Event(method, params);
                   });
    state_ = State::kReady;
    Command("Page.enable", js::NewObject());
    Command("Runtime.enable", js::NewObject());
    Command("Log.enable", js::NewObject());
    Command("Page.addScriptToEvaluateOnNewDocument",
            js::NewObject("source", kMessageHandlers));
    js::Array patterns;
    patterns.push_back(js::NewObject("urlPattern", "file://*"));
    patterns.push_back(
        js::NewObject("urlPattern", "*", "resourceType", "Document"));
    for (const auto& [scheme, handler] : config_.schemes) {
      patterns.push_back(
          js::NewObject("urlPattern", "https://*" + scheme + ".invalid/*"));
    }
    Command("Fetch.enable", js::NewObject("patterns", patterns));
    Command(
        "Emulation.setDefaultBackgroundColorOverride",
        js::NewObject("color", js::NewObject("r", 0, "g", 0, "b", 0, "a", 0)));
    js::Array media;
    media.push_back(js::NewObject("name", "prefers-color-scheme", "value",
                                  CurrentWorld()->dark ? "dark" : "light"));
    Command("Emulation.setEmulatedMedia", js::NewObject("features", media));
    Views()[target_] = weak;
    Emit(js::NewObject("effect", "webEngine", "target", target_, "session",
                       session_, "profile", chromium.profile()));
    std::vector<std::function<void()>> pending;
    pending.swap(pending_);
    for (auto& p : pending) p();
  }

  void NavigateTo(const std::string& url) {
    ++loads_;
    Command("Page.navigate", js::NewObject("url", url),
            [url](EngineWebView& self, Result<js::Value> r) {
              const js::Value& error =
                  r ? js::Get(*r, "errorText") : js::UndefinedValue();
              if (r && (!error.IsString() || error.AsString().empty())) return;
              self.Emit(js::NewObject(
                  "effect", "pageLoadFailed", "url", self.FromEngine(url),
                  "error", r ? error.AsString() : r.error().message()));
            });
  }

  void Input(const char* type, platform::Point at, int buttons) {
    js::Object params = js::NewObject("type", type, "x", at.x, "y", at.y,
                                      "button", "left", "buttons", buttons);
    if (std::string_view(type) != "mouseMoved") params.Set("clickCount", 1);
    if (std::string_view(type) == "mouseMoved" && buttons == 0) {
      params.Set("button", "none");
    }
    Command("Input.dispatchMouseEvent", params);
  }

  void Event(const std::string& method, const js::Value& params) {
    if (method == "Runtime.bindingCalled") {
      const std::string name = js::Str(js::Get(params, "name"));
      if (!name.starts_with(kBindingPrefix)) return;
      auto it = handlers_.find(name.substr(kBindingPrefix.size()));
      if (it == handlers_.end()) return;  // removed: the post is lost
      auto handler = it->second;          // it may remove itself
      Result<js::Value> body = js::Parse(js::Str(js::Get(params, "payload")));
      handler(body ? *body : js::Value(nullptr));
    } else if (method == "Page.loadEventFired") {
      if (loads_ > 0 && on_finish) {
        auto finish = on_finish;
        finish();
      }
    } else if (method == "Fetch.requestPaused") {
      Paused(params);
    } else if (method == "Runtime.exceptionThrown") {
      const js::Value& details = js::Get(params, "exceptionDetails");
      const js::Value& description =
          js::Get(details, "exception", "description");
      Emit(js::NewObject("effect", "pageError", "message",
                         description.IsString()
                             ? description.AsString()
                             : js::Str(js::Get(details, "text"))));
    } else if (method == "Runtime.consoleAPICalled") {
      const std::string type = js::Str(js::Get(params, "type"));
      if (type != "error" && type != "assert") return;
      std::string text = "console." + type + ":";
      for (const js::Value& arg : js::Arr(js::Get(params, "args"))) {
        const js::Value& value = js::Get(arg, "value");
        text +=
            " " + (value.IsString()      ? value.AsString()
                   : value.IsUndefined() ? js::Str(js::Get(arg, "description"))
                                         : js::Stringify(value));
      }
      Emit(js::NewObject("effect", "pageError", "message", text));
    } else if (method == "Log.entryAdded") {
      const js::Value& entry = js::Get(params, "entry");
      if (js::Str(js::Get(entry, "level")) != "error") return;
      const js::Value& url = js::Get(entry, "url");
      Emit(js::NewObject("effect", "pageError", "message",
                         js::Str(js::Get(entry, "source")) + ": " +
                             js::Str(js::Get(entry, "text")) +
                             (url.IsString() && !url.AsString().empty()
                                  ? " (" + FromEngine(url.AsString()) + ")"
                                  : "")));
    } else if (method == "Inspector.targetCrashed") {
      Emit(js::NewObject("effect", "pageError", "message", "the page crashed"));
    } else if (method == "Inspector.detached") {
      // Nothing more reaches this page: say so once, and ask nothing more.
      Fail("chromium let go of the page: " +
           js::Str(js::Get(params, "reason")));
    }
  }

  void Paused(const js::Value& params) {
    const std::string request = js::Str(js::Get(params, "requestId"));
    const std::string url = js::Str(js::Get(params, "request", "url"));
    const std::string app_url = FromEngine(url);
    if (js::Str(js::Get(params, "resourceType")) == "Document") {
      const bool allowed = !on_navigate || on_navigate(app_url);
      Emit(js::NewObject("effect", "pageNavigation", "url", app_url, "allowed",
                         allowed));
      if (!allowed) {
        Command("Fetch.failRequest",
                js::NewObject("requestId", request, "errorReason", "Aborted"));
        return;
      }
    }
    if (app_url != url) {
      const std::string scheme = app_url.substr(0, app_url.find(':'));
      auto task =
          std::make_shared<EngineTask>(weak_from_this(), request, app_url);
      tasks_[request] = task;
      config_.schemes.at(scheme)->Start(*task);
      return;
    }
    if (url.starts_with("file:")) {
      std::optional<std::string> file = FilePathOf(url);
      const bool inside =
          file && ((!read_file_.empty() && *file == read_file_) ||
                   InsideFolder(*file, read_access_, real_access_));
      if (!inside) {
        Command(
            "Fetch.failRequest",
            js::NewObject("requestId", request, "errorReason", "AccessDenied"));
        return;
      }
    }
    Command("Fetch.continueRequest", js::NewObject("requestId", request));
  }

  // "<scheme>://<host><rest>" of a registered scheme as Chromium loads it,
  // and back; other URLs stay as they are.
  std::string ToEngine(const std::string& url) const {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return url;
    const std::string scheme = url.substr(0, sep);
    if (!config_.schemes.contains(scheme)) return url;
    const std::string rest = url.substr(sep + 3);
    const size_t end = rest.find_first_of("/?#");
    const std::string host = rest.substr(0, end);
    const std::string tail = end == std::string::npos ? "/" : rest.substr(end);
    return "https://" + (host.empty() ? "" : host + ".") + scheme + ".invalid" +
           (tail.starts_with('/') ? tail : "/" + tail);
  }
  std::string FromEngine(const std::string& url) const {
    if (!url.starts_with("https://")) return url;
    const std::string rest = url.substr(8);
    const size_t end = rest.find_first_of("/?#");
    const std::string host = rest.substr(0, end);
    const std::string tail = end == std::string::npos ? "" : rest.substr(end);
    for (const auto& [scheme, handler] : config_.schemes) {
      const std::string suffix = scheme + ".invalid";
      if (host == suffix) return scheme + "://" + tail;
      if (host.ends_with("." + suffix)) {
        return scheme + "://" +
               host.substr(0, host.size() - suffix.size() - 1) + tail;
      }
    }
    return url;
  }

  platform::WebViewConfig config_;
  State state_ = State::kWaiting;
  std::vector<std::function<void()>> pending_;   // until ready
  std::vector<std::function<void()>> deferred_;  // behind a navigation
  int outstanding_ = 0;  // commands sent and not yet answered
  std::string target_, session_;
  std::map<std::string, std::function<void(const js::Value&)>> handlers_;
  std::map<std::string, std::shared_ptr<EngineTask>> tasks_;
  WindowFrameAccess window_;
  int viewport_w_ = 0, viewport_h_ = 0;
  std::vector<ViewMouse> mouse_;
  std::string read_access_, real_access_, read_file_;
  int loads_ = 0;
};

void EngineTask::Finish() {
  if (done_) return;
  done_ = true;
  auto view = view_.lock();
  if (!view) return;
  if (status_ == 0) {
    view->FailFetch(request_, url_, UrlError::kCannotParseResponse);
  } else {
    view->Fulfill(request_, url_, status_, headers_, body_);
  }
}

void EngineTask::Fail(UrlError error) {
  if (done_) return;
  done_ = true;
  if (auto view = view_.lock()) view->FailFetch(request_, url_, error);
}

}  // namespace

std::shared_ptr<DrivenWebView> MakeEngineWebView(
    platform::WebViewConfig config) {
  static const bool commands = [] {
    Driver::Shared().On("pageDevTools", [](const js::Object& event) {
      auto answer = [id = event.Get("id")](js::Object effect) {
        effect.Set("effect", "pageDevTools");
        effect.Set("id", id);
        Driver::Shared().Emit(effect);
      };
      auto it = Views().find(js::Str(event.Get("target")));
      std::shared_ptr<EngineWebView> view =
          it == Views().end() ? nullptr : it->second.lock();
      if (!view) {
        answer(js::NewObject("error", "no such page"));
        return;
      }
      Chromium::Shared().devtools().Send(
          js::Str(event.Get("method")), event.Get("params"),
          [answer](Result<js::Value> r) {
            answer(r ? js::NewObject("result", *r)
                     : js::NewObject("error", r.error().message()));
          },
          view->session());
    });
    return true;
  }();
  (void)commands;
  auto view = std::make_shared<EngineWebView>(std::move(config));
  view->Start();
  return view;
}

}  // namespace kst::mac::headless
