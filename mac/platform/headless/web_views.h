// The headless web views as the headless windows see them: a window that
// takes a view as its content lends it its frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>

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

}  // namespace kst::mac::headless
