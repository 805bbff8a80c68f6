// Drawing into bitmaps: colours, fonts looked up by PostScript name, SVG
// images, and a canvas with the origin at the top left and y growing
// downwards (points; the bitmap's pixels per point are set when it is
// made). Main thread, like every drawing the app does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mac/platform/geometry.h"
#include "mac/platform/screen_capture.h"

namespace kst::mac::platform {

// sRGB components, each 0 to 1, not premultiplied.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  Color WithAlpha(double alpha) const { return {r, g, b, alpha}; }
  bool operator==(const Color&) const = default;
};

// A colour from sRGB bytes.
inline Color Rgb255(int r, int g, int b) {
  return {r / 255.0, g / 255.0, b / 255.0, 1};
}
// A generic grey: white 1, black 0.
inline Color Grey(double white, double alpha = 1) {
  return {white, white, white, alpha};
}

// Makes the fonts in the file at `path` available to this process only;
// whether that worked.
bool RegisterFontFile(const std::string& path);

// A font at a size. Copyable; cheap.
class Font {
 public:
  // The font with PostScript name `name` ("Inter-Medium") at `size`
  // points; none when no registered or installed font has that name.
  static std::optional<Font> Named(std::string_view name, double size);
  // The system's user-interface font at `size`, medium weight.
  static Font SystemMedium(double size);
  // This font with tabular (fixed-width) digits; none when it has no such
  // feature to turn on.
  std::optional<Font> WithTabularDigits() const;

  double size() const;
  // The description the drawing library understands (implementation's).
  const std::string& description() const { return description_; }
  bool tabular() const { return tabular_; }

 private:
  Font(std::string description, double size, bool tabular)
      : description_(std::move(description)), size_(size), tabular_(tabular) {}
  std::string description_;
  double size_;
  bool tabular_;
};

// The size `text` takes in one line of `font`, in points (fractions
// kept).
Size MeasureText(std::string_view text, const Font& font);

// A decoded vector image.
class Graphic {
 public:
  virtual ~Graphic() = default;
  // Its natural size in points.
  virtual Size size() const = 0;
};

// The image of SVG text; none when it does not decode.
std::shared_ptr<const Graphic> DecodeSvg(std::string_view svg);

// A canvas over a bitmap. Not copyable.
class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual void Save() = 0;
  virtual void Restore() = 0;
  virtual void Translate(double dx, double dy) = 0;
  // Later drawing stays inside the rounded rectangle (until Restore).
  virtual void ClipRoundedRect(Rect r, double radius) = 0;

  virtual void FillRoundedRect(Rect r, double radius, Color color) = 0;
  // A line `width` wide centred on the rounded rectangle's edge.
  virtual void StrokeRoundedRect(Rect r, double radius, double width,
                                 Color color) = 0;
  virtual void FillEllipse(Rect r, Color color) = 0;
  virtual void FillRect(Rect r, Color color) = 0;

  // Draws `text` with its top-left corner at `at`.
  virtual void DrawText(std::string_view text, const Font& font, Color color,
                        Point at) = 0;
  // Draws `graphic` scaled into `r`.
  virtual void DrawGraphic(const Graphic& graphic, Rect r) = 0;
};

// A bitmap `px_width` x `px_height` pixels (sRGB, 8 bits, premultiplied
// alpha, transparent at first) drawn through a canvas at `scale` pixels
// per point; none when it cannot be made.
class Bitmap {
 public:
  static std::unique_ptr<Bitmap> Make(int64_t px_width, int64_t px_height,
                                      double scale);
  virtual ~Bitmap() = default;
  virtual Canvas& canvas() = 0;
  // The pixels drawn so far.
  virtual Image Snapshot() = 0;
};

}  // namespace kst::mac::platform
