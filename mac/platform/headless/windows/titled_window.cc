// Headless titled windows keep their frame and state, stand in the window
// list (in front of the world's windows, as the app's own, layer 0) while
// they are on screen, and print what happens to them:
//   {"effect": "window", "name", "title", "visible", "key", "number",
//    "frame": {"x", "y", "w", "h"} (AppKit coordinates)}
//        each time one is ordered front or closed
//   {"effect": "activationPolicy", "policy": "regular" | "accessory"}
// The driver's events stand for the user:
//   {"type": "windowClose", "name"}            the close button
//   {"type": "windowMove", "name", "x", "y"}   the window dragged to that
//        origin (AppKit coordinates); a move that takes its centre onto
//        another display also changes its screen
//   {"type": "windowResize", "name", "w", "h"}
// A window is centred in the main display's visible frame (AppKit puts it
// a little above the middle; tests need only a place they can compute).
#include "mac/platform/titled_window.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/json_fields.h"
#include "mac/platform/headless/web/web_views.h"
#include "mac/platform/headless/windows/own_windows.h"
#include "mac/platform/screens.h"
#include "mac/platform/system.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

class HeadlessTitledWindow;

// The windows made and not yet destroyed. Main thread.
std::vector<HeadlessTitledWindow*>& Windows() {
  static auto* windows = new std::vector<HeadlessTitledWindow*>;
  return *windows;
}

// What the window list shows of them, front to back; read on any thread.
struct Listed {
  task::Mutex mu;
  std::vector<std::pair<const void*, WindowEntry>> entries GUARDED_BY(mu);
};

Listed& List() {
  static auto* listed = new Listed;  // never destroyed: threads outlive exit
  return *listed;
}

// The display whose frame holds `p`, by its index; none off every display.
std::optional<size_t> ScreenAt(Point p) {
  const std::vector<Screen> screens = Screens();
  for (size_t i = 0; i < screens.size(); ++i) {
    if (screens[i].frame.Contains(p)) return i;
  }
  return std::nullopt;
}

Point Centre(const Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2}; }

class HeadlessTitledWindow : public TitledWindow {
 public:
  explicit HeadlessTitledWindow(WindowStyle style) : style_(std::move(style)) {
    frame_ = {0, 0, style_.content.w, style_.content.h};
    Windows().push_back(this);
  }
  ~HeadlessTitledWindow() override {
    std::erase(Windows(), this);
    Unlist();
    if (content_) headless::AttachWebView(content_, {});
  }
  const std::string& name() const { return style_.name; }

  void SetContent(std::shared_ptr<WebView> view) override {
    if (content_) headless::AttachWebView(content_, {});
    content_ = std::move(view);
    headless::AttachWebView(content_,
                            {[this]() -> std::optional<Rect> { return frame_; },
                             [this](Rect r) { Place(r); }});
  }
  void Center() override {
    const std::vector<Screen> screens = Screens();
    if (screens.empty()) return;
    const Rect& v = screens.front().visible;
    frame_.x = v.x + (v.w - frame_.w) / 2;
    frame_.y = v.y + (v.h - frame_.h) / 2;
    if (visible_) Relist(false);
  }
  void MakeKeyAndOrderFront() override {
    if (number_ < 1) {
      static int64_t next = 500;
      number_ = ++next;
    }
    visible_ = key_ = true;
    Relist(true);
    Print();
  }
  void Close() override {
    if (!visible_) return;
    if (on_will_close) on_will_close();
    visible_ = key_ = false;
    Unlist();
    Print();
  }
  bool Visible() const override { return visible_; }
  bool IsKey() const override { return key_; }
  int64_t Number() const override { return visible_ ? number_ : 0; }
  Rect Frame() const override { return frame_; }

  // The user's doings.
  void Move(Point origin) {
    if (!visible_) return;
    const std::optional<size_t> before = ScreenAt(Centre(frame_));
    frame_.x = origin.x;
    frame_.y = origin.y;
    Relist(false);
    if (on_move) on_move();
    if (ScreenAt(Centre(frame_)) != before && on_screen_change)
      on_screen_change();
  }
  void Resize(Size size) {
    if (!visible_) return;
    // AppKit keeps the top edge where it was.
    frame_.y += frame_.h - size.h;
    frame_.w = size.w;
    frame_.h = size.h;
    Relist(false);
    if (content_) headless::WebViewFrameChanged(content_);
    if (on_resize) on_resize();
  }

 private:
  // A frame set through the content view (a drag or resize it runs).
  void Place(Rect r) {
    const bool moved = r.x != frame_.x || r.y != frame_.y;
    const bool resized = r.w != frame_.w || r.h != frame_.h;
    frame_ = r;
    if (visible_) Relist(false);
    if (resized && content_) headless::WebViewFrameChanged(content_);
    if (moved && on_move) on_move();
    if (resized && on_resize) on_resize();
  }

  // The window's entry in the list, brought to the front when `front`.
  void Relist(bool front) {
    const std::vector<Screen> screens = Screens();
    const double main_height = screens.empty() ? 0 : screens.front().frame.h;
    WindowEntry entry{
        number_,
        ProcessId(),
        0,
        1.0,
        Rect{frame_.x, main_height - frame_.MaxY(), frame_.w, frame_.h},
        std::string("Kestrine"),
        style_.title};
    task::MutexLock lock(&List().mu);
    auto& entries = List().entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [this](const auto& e) { return e.first == this; });
    if (it != entries.end() && !front) {
      it->second = std::move(entry);
      return;
    }
    if (it != entries.end()) entries.erase(it);
    entries.insert(entries.begin(), {this, std::move(entry)});
  }
  void Unlist() {
    task::MutexLock lock(&List().mu);
    std::erase_if(List().entries,
                  [this](const auto& e) { return e.first == this; });
  }

  void Print() {
    headless::Driver::Shared().Emit(js::NewObject(
        "effect", "window", "name", style_.name, "title", style_.title,
        "visible", visible_, "key", key_, "number", number_, "frame",
        js::NewObject("x", frame_.x, "y", frame_.y, "w", frame_.w, "h",
                      frame_.h)));
  }

  WindowStyle style_;
  std::shared_ptr<WebView> content_;
  Rect frame_;
  int64_t number_ = 0;
  bool visible_ = false, key_ = false;
};

void Route(const std::string& type,
           std::function<void(HeadlessTitledWindow&, const js::Object&)> act) {
  headless::Driver::Shared().On(type, [act](const js::Object& event) {
    const js::Value& name = event.Get("name");
    // A copy: what a window does may make or end others.
    const std::vector<HeadlessTitledWindow*> windows = Windows();
    for (HeadlessTitledWindow* w : windows) {
      if (name.IsString() && w->name() == name.AsString()) act(*w, event);
    }
  });
}

}  // namespace

void SetActivationPolicy(ActivationPolicy policy) {
  headless::Driver::Shared().Emit(js::NewObject(
      "effect", "activationPolicy", "policy",
      policy == ActivationPolicy::kRegular ? "regular" : "accessory"));
}

std::unique_ptr<TitledWindow> TitledWindow::Make(WindowStyle style) {
  static std::once_flag routes;
  std::call_once(routes, [] {
    Route("windowClose",
          [](HeadlessTitledWindow& w, const js::Object&) { w.Close(); });
    Route("windowMove", [](HeadlessTitledWindow& w, const js::Object& e) {
      const auto x = headless::FiniteNumber(e.Get("x"));
      const auto y = headless::FiniteNumber(e.Get("y"));
      if (x && y) w.Move({*x, *y});
    });
    Route("windowResize", [](HeadlessTitledWindow& w, const js::Object& e) {
      const auto width = headless::FiniteNumber(e.Get("w"));
      const auto height = headless::FiniteNumber(e.Get("h"));
      if (width && height && *width > 0 && *height > 0)
        w.Resize({*width, *height});
    });
  });
  return std::make_unique<HeadlessTitledWindow>(std::move(style));
}

}  // namespace kst::mac::platform

namespace kst::mac::headless {

std::vector<platform::WindowEntry> OwnWindows() {
  using platform::List;
  task::MutexLock lock(&List().mu);
  std::vector<platform::WindowEntry> windows;
  for (const auto& [owner, entry] : List().entries) windows.push_back(entry);
  return windows;
}

}  // namespace kst::mac::headless
