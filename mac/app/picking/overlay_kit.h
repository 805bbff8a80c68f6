// What the overlay's labels and toasts are drawn with: three colours, the
// bundle's fonts and icons (Assets), a row of drawable items (Piece) with
// its measuring and drawing, and Pill, which renders a small dark rounded
// pill into an image for a layer to show. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "js/value.h"
#include "mac/platform/graphics.h"

namespace kst::mac {

// #111014, the overlay's darkest ink.
platform::Color Ink();
// #111215, the fill of every pill.
platform::Color Raised();
// Opaque white.
platform::Color White();

// The bundle's resources as the overlay uses them: the fonts of
// <res>/fonts, registered once (the overlay does it as it starts, before
// it draws anything), and the icons of <res>/icons.json, decoded once per
// name, harness flag and colour and kept for good.
class Assets {
 public:
  // The assets of the main bundle's resources folder.
  static Assets& Shared();
  // The assets of the resources folder `res` (tests).
  explicit Assets(std::string res);

  // An icon of icons.json, its `currentColor` ink made `color` ("#fff").
  // With `harness`, the agent icon under the lower-cased `name` in the
  // "harness" object, else the generic "term" icon; without, the entry
  // `name`. None when there is no such SVG text or it does not decode (a
  // failure is not remembered, the next call tries again).
  std::shared_ptr<const platform::Graphic> Icon(const std::string& name,
                                                bool harness,
                                                const std::string& color);
  // Inter of `weight` ("Regular", "Medium", "SemiBold") at `size`, else
  // the system font of that size at medium weight.
  platform::Font Inter(double size, std::string_view weight);
  // As Inter, with tabular (fixed-width) digits when the font has them.
  platform::Font Tabular(double size, std::string_view weight);

  // Registers every file of <res>/fonts, the first time only; a missing
  // folder or a file that does not register is passed over. Any thread:
  // a second caller waits for the first to finish. Registering changes
  // what every thread's text lookups see, so do it before any drawing
  // (Inter calls it too, for assets used before the overlay starts).
  void RegisterFonts();

 private:
  const js::Object& Icons();

  std::string res_;
  std::once_flag fonts_registered_;
  std::optional<js::Object> icons_;
  std::map<std::string, std::shared_ptr<const platform::Graphic>> cache_;
};

// One item of a drawn row, each advancing the pen by its width.
struct IconPiece {  // the image scaled into a square of `side`, centred
  std::shared_ptr<const platform::Graphic> image;  // none: space kept
  double side = 0;
};
struct TextPiece {  // advances by its width rounded up to a whole point
  std::string text;
  platform::Font font;
  platform::Color color;
};
struct GapPiece {
  double width = 0;
};
struct RulePiece {  // a 1-pt bar the height of the row, then `after`
  platform::Color color;
  double after = 0;
};
struct CustomPiece {  // `draw` gets a w x h rectangle centred vertically
  double width = 0, height = 0;
  std::function<void(platform::Canvas&, platform::Rect)> draw;
};
using Piece =
    std::variant<IconPiece, TextPiece, GapPiece, RulePiece, CustomPiece>;

// The sum of the pieces' advances; 0 for none.
double Width(const std::vector<Piece>& pieces);
// Draws the pieces left to right from `x` in a row `height` high.
void DrawRow(platform::Canvas& canvas, const std::vector<Piece>& pieces,
             double x, double height);

// A pill of `size` points at `scale` pixels per point: `raised` filled
// with corner `radius`, `draw` run clipped to it with the origin at its
// top left, a faint white hairline around. None when either side is under
// one pixel or the bitmap cannot be made.
std::optional<platform::Image> Pill(
    platform::Size size, double radius, double scale,
    const std::function<void(platform::Canvas&)>& draw);

}  // namespace kst::mac
