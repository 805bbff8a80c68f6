// The drawer's window: a borderless, floating, non-activating panel that
// can still take the keyboard (its page has text fields), on every space
// and beside full-screen apps, transparent but for its content, with a
// shadow. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mac/platform/geometry.h"
#include "mac/platform/web_view.h"

namespace kst::mac::platform {

class KeyPanel {
 public:
  // `name` tells the panel apart for a harness ("drawer").
  static std::unique_ptr<KeyPanel> Make(const std::string& name);
  virtual ~KeyPanel() = default;

  // The view filling the panel.
  virtual void SetContent(std::shared_ptr<WebView> view) = 0;
  // AppKit's frame (bottom-left global coordinates).
  virtual Rect Frame() const = 0;
  virtual void SetFrame(Rect frame) = 0;
  virtual bool Visible() const = 0;
  virtual bool IsKey() const = 0;
  virtual void MakeKeyAndOrderFront() = 0;
  virtual void OrderOut() = 0;

  // Escape pressed while the panel has the keyboard.
  std::function<void()> on_escape;
  // The panel lost the keyboard to another window.
  std::function<void()> on_resign_key;
};

}  // namespace kst::mac::platform
