#include "mac/app/pages/drag_web_view.h"

#include <algorithm>

namespace kst::mac {

using platform::Rect;

DragWebView::DragWebView(std::shared_ptr<platform::WebView> view)
    : view_(std::move(view)) {
  view_->on_mouse_down = [this](const platform::ViewMouse& down) {
    return MouseDown(down);
  };
}

bool DragWebView::MouseDown(const platform::ViewMouse& down) {
  const platform::Point p = down.in_view;
  const std::optional<Rect> window = view_->WindowFrame();
  if (resizable && window) {
    const platform::Size bounds = view_->BoundsSize();
    const bool left = p.x < edge;
    const bool right = p.x > bounds.w - edge;
    const bool bottom = p.y > bounds.h - edge;
    if (left || right || bottom) {
      const platform::Point s = down.on_screen;
      const Rect f = *window;
      while (std::optional<platform::ViewMouse> m = view_->NextMouse()) {
        if (m->kind != platform::ViewMouse::Kind::kDragged) break;
        Rect r = f;
        const double dx = m->on_screen.x - s.x;
        if (right) r.w = std::max(min_size.w, f.w + dx);
        if (left) {
          r.w = std::max(min_size.w, f.w - dx);
          r.x = f.MaxX() - r.w;  // the right edge stays put
        }
        if (bottom) {
          // Screen y grows upwards: the top edge stays put.
          r.h = std::max(min_size.h, f.h - (m->on_screen.y - s.y));
          r.y = f.MaxY() - r.h;
        }
        view_->SetWindowFrame(r);
      }
      if (resized) {
        const std::optional<Rect> now = view_->WindowFrame();
        if (now) resized({now->w, now->h});
      }
      return true;
    }
  }
  auto within = [&](const std::vector<Rect>& rects) {
    return std::any_of(rects.begin(), rects.end(),
                       [&](const Rect& r) { return r.Contains(p); });
  };
  if (drag.empty() || !within(drag) || within(skip) || !window) return false;
  view_->DragWindow(down);
  return true;
}

}  // namespace kst::mac
