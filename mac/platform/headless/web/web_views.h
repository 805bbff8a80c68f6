// The headless web views as the headless windows and the driver see them:
// a window that takes a view as its content lends it its frame, and the
// driver's page events reach the newest view of the page's name. Two kinds
// share this: the recording view (web_view.cc), which runs no page, and
// the engine's view (web_engine.cc), which runs it in Chromium.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "mac/platform/geometry.h"
#include "mac/platform/web_view.h"

namespace kst::mac::headless {

// Where a view's window keeps its frame (AppKit coordinates); empty
// functions detach the view. Main thread.
struct WindowFrameAccess {
  std::function<std::optional<platform::Rect>()> get;
  std::function<void(platform::Rect)> set;
};
void AttachWebView(const std::shared_ptr<platform::WebView>& view,
                   WindowFrameAccess window);
// Tells the view that its window's frame changed. Main thread.
void WebViewFrameChanged(const std::shared_ptr<platform::WebView>& view);

// What both kinds of view take from their window and the driver. Main
// thread.
class DrivenWebView : public platform::WebView {
 public:
  virtual const std::string& name() const = 0;
  virtual void Attach(WindowFrameAccess window) = 0;
  virtual void FrameChanged() {}
  // The driver's events of this view's page (see web_view.cc).
  virtual void Post(const js::Object& event) = 0;
  virtual void Fetch(const js::Object& event) = 0;
  virtual void Navigate(const js::Object& event) = 0;
  virtual void Mouse(const js::Object& event) = 0;
};

// The presses, drags and releases of a "pageMouse" event, in order.
std::vector<platform::ViewMouse> MouseEvents(const js::Object& event);

// The engine's view (web_engine.cc).
std::shared_ptr<DrivenWebView> MakeEngineWebView(
    platform::WebViewConfig config);

// Which view WebView::Make gives: KESTRINE_WEB_ENGINE when set, else the
// world's "webEngine", else the recording view. Fails naming the setting
// whose value is neither "chromium" nor "recording".
enum class WebEngine { kRecording, kChromium };
Result<WebEngine> ChosenWebEngine();

}  // namespace kst::mac::headless
