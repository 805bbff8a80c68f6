// Ordinary titled windows of the app's own (the setup window), and the
// app's activation policy: a menu-bar accessory has no Dock icon and no
// place in the app switcher, a regular app has both, which the app wants
// exactly while such a window is open. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mac/platform/geometry.h"
#include "mac/platform/graphics.h"
#include "mac/platform/web_view.h"

namespace kst::mac::platform {

enum class ActivationPolicy { kRegular, kAccessory };

// Whether the app shows in the Dock and the app switcher.
void SetActivationPolicy(ActivationPolicy policy);

// How a window looks and what its frame offers.
struct WindowStyle {
  // Tells the window apart for a harness ("setup").
  std::string name;
  std::string title;
  // The content rectangle's size, in points.
  Size content;
  bool closable = true;
  bool resizable = false;
  bool miniaturizable = false;
  // The content reaches under a transparent title bar whose title is
  // hidden; the page draws its own.
  bool full_size_content = false;
  // A press anywhere on the background drags the window.
  bool movable_by_background = false;
  bool dark = false;  // the dark aqua appearance
  Color background{1, 1, 1, 1};
};

class TitledWindow {
 public:
  // A window that is not on screen yet (buffered, not deferred, kept when
  // closed, so that a close never frees it under its owner).
  static std::unique_ptr<TitledWindow> Make(WindowStyle style);
  virtual ~TitledWindow() = default;

  // The view filling the window's content.
  virtual void SetContent(std::shared_ptr<WebView> view) = 0;
  // Places the window in the middle of the main display.
  virtual void Center() = 0;
  virtual void MakeKeyAndOrderFront() = 0;
  // Closes the window as its close button does: on_will_close runs first.
  // Closing a closed window does nothing.
  virtual void Close() = 0;

  virtual bool Visible() const = 0;
  virtual bool IsKey() const = 0;
  // The window server's number for the window; below 1 while it is not
  // on screen.
  virtual int64_t Number() const = 0;
  // AppKit's frame (bottom-left global coordinates).
  virtual Rect Frame() const = 0;

  // The window is about to close (by the user or by Close).
  std::function<void()> on_will_close;
  // The window moved, was resized, or moved to another display.
  std::function<void()> on_move;
  std::function<void()> on_resize;
  std::function<void()> on_screen_change;
};

}  // namespace kst::mac::platform
