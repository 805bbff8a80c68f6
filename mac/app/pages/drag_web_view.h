// The web view both hosted pages use: the page can name regions of itself
// that drag the window (a title bar of its own drawing) and, within them,
// regions that stay the page's (the buttons on that bar); a resizable
// window can be resized from its left, right and bottom edges. Main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "mac/platform/geometry.h"
#include "mac/platform/web_view.h"

namespace kst::mac {

class DragWebView {
 public:
  // Takes over the view's mouse presses.
  explicit DragWebView(std::shared_ptr<platform::WebView> view);
  DragWebView(const DragWebView&) = delete;
  DragWebView& operator=(const DragWebView&) = delete;

  platform::WebView& view() { return *view_; }
  const std::shared_ptr<platform::WebView>& shared_view() const {
    return view_;
  }

  // Regions in view points, origin at the top left.
  std::vector<platform::Rect> drag;
  std::vector<platform::Rect> skip;
  bool resizable = false;
  platform::Size min_size{200, 200};
  // Called once at the end of each edge resize with the window's size.
  std::function<void(platform::Size)> resized;
  double edge = 6;  // width of the resize zones

  // A left press: resizes (following the pointer until the button is
  // released) or drags the window and returns true, or returns false to
  // leave the press to the page.
  bool MouseDown(const platform::ViewMouse& down);

 private:
  std::shared_ptr<platform::WebView> view_;
};

}  // namespace kst::mac
