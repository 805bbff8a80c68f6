// What the overlay shows: transparent, click-through panels, one per
// screen, whose content is a tree of layers (frames, fills, borders,
// images, stroked paths) composited by the system. Main thread only;
// every change to a shown layer happens inside a Transaction, so the
// system (and a capture of the screen) sees each transaction's changes
// together.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mac/platform/geometry.h"
#include "mac/platform/graphics.h"
#include "mac/platform/screen_capture.h"
#include "mac/platform/screens.h"

namespace kst::mac::platform {

// How a transaction's changes reach the screen: at once, or animated over
// `duration` seconds along a timing curve (cubic Bézier control points).
struct Transaction {
  explicit Transaction(bool animate = false, double duration = 0.25,
                       std::optional<std::pair<Point, Point>> curve = {});
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The transaction open on this thread (innermost); none outside one.
  static const Transaction* Current();

  bool animate;
  double duration;
  std::optional<std::pair<Point, Point>> curve;
  const Transaction* outer;
};

// One layer. Frames are in the parent's coordinates, top left with y
// downwards (the overlay's canvas is flipped, and so is everything in it).
struct Layer {
  Rect frame;
  bool hidden = false;
  double opacity = 1;
  double scale = 1;  // a transform scaling about the frame's top left
  std::optional<Color> background;
  double corner_radius = 0;
  double border_width = 0;
  std::optional<Color> border_color;
  // An image stretched over the frame.
  std::shared_ptr<const Image> contents;
  double contents_scale = 1;
  // A shadow under the layer's shape or contents.
  Color shadow_color = Grey(0);
  double shadow_opacity = 0, shadow_radius = 3;
  Point shadow_offset;
  // A shape layer: this open path (points in the layer's coordinates)
  // stroked `line_width` wide.
  std::vector<Point> path;
  std::optional<Color> stroke;
  double line_width = 1;
  bool geometry_flipped = false;
  // The animations running by key, each with its length in seconds; what
  // a capture shows is where they end.
  std::map<std::string, double> animations;
  // How the last change of the frame was made: the duration of the
  // transaction it was made in, 0 when at once.
  double frame_glide = 0;

  std::vector<std::shared_ptr<Layer>> sublayers;

  // Moves the frame, gliding when the transaction open animates.
  void SetFrame(Rect r) {
    const Transaction* t = Transaction::Current();
    frame_glide = t != nullptr && t->animate ? t->duration : 0;
    frame = r;
  }
};

// A borderless, non-activating, click-through panel over a whole screen
// at the screen-saver level, on every space; not an accessibility element.
class Panel {
 public:
  static std::unique_ptr<Panel> MakeOverlay(const Screen& screen);
  virtual ~Panel() = default;
  // The content's layer, the size of the screen.
  virtual std::shared_ptr<Layer> root() = 0;
  virtual void OrderFrontRegardless() = 0;
  virtual void OrderOut() = 0;
};

// The pointer, in AppKit's bottom-left global coordinates.
Point MouseLocation();
// Whether the app's effective appearance is dark.
bool DarkAppearance();
// Calls `handler` on the main queue whenever the screens change; replaces
// any earlier handler.
void OnScreensChanged(std::function<void()> handler);

}  // namespace kst::mac::platform
