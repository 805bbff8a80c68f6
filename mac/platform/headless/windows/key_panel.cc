// Headless panels keep their frame and state and print each time they are
// shown or hidden: {"effect": "panel", "name", "visible", "key", "frame":
// {"x", "y", "w", "h"} (AppKit coordinates)}. The driver's events
// {"type": "panelEscape", "name"} and {"type": "panelResignKey", "name"}
// are Escape pressed in a panel and a panel losing the keyboard.
#include "mac/platform/key_panel.h"

#include <mutex>
#include <vector>

#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/web/web_views.h"

namespace kst::mac::platform {
namespace {

class HeadlessKeyPanel;

std::vector<HeadlessKeyPanel*>& Panels() {  // main thread
  static auto* panels = new std::vector<HeadlessKeyPanel*>;
  return *panels;
}

class HeadlessKeyPanel : public KeyPanel {
 public:
  explicit HeadlessKeyPanel(std::string name) : name_(std::move(name)) {
    Panels().push_back(this);
  }
  ~HeadlessKeyPanel() override {
    std::erase(Panels(), this);
    if (content_) headless::AttachWebView(content_, {});
  }
  const std::string& name() const { return name_; }

  void SetContent(std::shared_ptr<WebView> view) override {
    if (content_) headless::AttachWebView(content_, {});
    content_ = std::move(view);
    headless::AttachWebView(content_,
                            {[this]() -> std::optional<Rect> { return frame_; },
                             [this](Rect r) { SetFrame(r); }});
  }
  Rect Frame() const override { return frame_; }
  void SetFrame(Rect frame) override {
    frame_ = frame;
    if (content_) headless::WebViewFrameChanged(content_);
  }
  bool Visible() const override { return visible_; }
  bool IsKey() const override { return key_; }
  void MakeKeyAndOrderFront() override {
    visible_ = key_ = true;
    Print();
  }
  void OrderOut() override {
    visible_ = key_ = false;
    Print();
  }

  void Escape() {
    if (key_ && on_escape) on_escape();
  }
  void ResignKey() {
    if (!key_) return;
    key_ = false;
    if (on_resign_key) on_resign_key();
  }

 private:
  void Print() {
    headless::Driver::Shared().Emit(
        js::NewObject("effect", "panel", "name", name_, "visible", visible_,
                      "key", key_, "frame",
                      js::NewObject("x", frame_.x, "y", frame_.y, "w", frame_.w,
                                    "h", frame_.h)));
  }

  std::string name_;
  std::shared_ptr<WebView> content_;
  Rect frame_;
  bool visible_ = false, key_ = false;
};

void Route(const std::string& type, void (HeadlessKeyPanel::*method)()) {
  headless::Driver::Shared().On(type, [method](const js::Object& event) {
    const js::Value& name = event.Get("name");
    for (HeadlessKeyPanel* p : Panels()) {
      if (name.IsString() && p->name() == name.AsString()) (p->*method)();
    }
  });
}

}  // namespace

std::unique_ptr<KeyPanel> KeyPanel::Make(const std::string& name) {
  static std::once_flag routes;
  std::call_once(routes, [] {
    Route("panelEscape", &HeadlessKeyPanel::Escape);
    Route("panelResignKey", &HeadlessKeyPanel::ResignKey);
  });
  return std::make_unique<HeadlessKeyPanel>(name);
}

}  // namespace kst::mac::platform
