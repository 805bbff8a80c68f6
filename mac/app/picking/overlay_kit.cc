/*
 * Supplies the fonts and icons and turns rows of pieces into pill images. A caller measures its
 * row with Width, sizes the pill from that and has Pill call DrawRow on the clipped canvas. Width
 * and DrawRow must therefore agree on how far each piece moves the pen. Assets loads its fonts and
 * its icon table on first need and keeps the icons it has decoded.
 */
#include "mac/app/picking/overlay_kit.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>

#include "base/ascii.h"
#include "base/file.h"
#include "js/json.h"
#include "mac/platform/bundle.h"

namespace kst::mac {
namespace {

using platform::Canvas;
using platform::Color;
using platform::Rect;

// The search resumes after the inserted text. This matters when `to` contains `from`, as with the
// "<svg " replacement below, which would otherwise match itself without end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

Color Ink() { return platform::Rgb255(17, 16, 20); }
Color Raised() { return platform::Rgb255(17, 18, 21); }
Color White() { return platform::Grey(1.0); }

Assets& Assets::Shared() {
  static auto* assets = new Assets(platform::ResourcePath());
  return *assets;
}

Assets::Assets(std::string res) : res_(std::move(res)) {}

void Assets::RegisterFonts() {
  // An early return still counts as done, so a folder missing at the first call is not looked for
  // again.
  std::call_once(fonts_registered_, [this] {
    if (res_.empty()) return;
    const std::string dir = res_ + "/fonts";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") files.push_back(dir + "/" + name);
    }
    closedir(d);
    // readdir gives no particular order; sorting makes the registration order the same on each
    // run.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) platform::RegisterFontFile(f);
  });
}

const js::Object& Assets::Icons() {
  if (!icons_) {
    // The empty object is put in place first, so a missing or unparsable file leaves no icons and
    // is not read again.
    icons_.emplace();
    if (!res_.empty()) {
      if (auto text = ReadFile(res_ + "/icons.json")) {
        if (auto object = js::ParseObject(*text)) icons_ = std::move(*object);
      }
    }
  }
  return *icons_;
}

std::shared_ptr<const platform::Graphic> Assets::Icon(
    const std::string& name, bool harness, const std::string& color) {
  // The key holds the name as given, before lower-casing: "h:claude:#d9d9d9" and
  // "h:Claude:#d9d9d9" are two entries for one icon, while the plain mark in white is "mark:#fff".
  const std::string key = (harness ? "h:" : "") + name + ":" + color;
  if (auto hit = cache_.find(key); hit != cache_.end()) return hit->second;
  const js::Object& icons = Icons();
  js::Value source;
  if (harness) {
    std::string lower = name;
    for (char& c : lower) c = AsciiLower(c);
    const js::Value& agents = icons.Get("harness");
    const js::Value& entry = js::Get(agents, lower);
    source =
        agents.IsObject() && !entry.IsUndefined() ? entry : icons.Get("term");
  } else {
    source = icons.Get(name);
  }
  if (!source.IsString()) return nullptr;
  std::string svg = source.AsString();
  // A standalone SVG document needs the namespace that markup inside a page may leave out.
  ReplaceAll(svg, "<svg ", "<svg xmlns=\"http://www.w3.org/2000/svg\" ");
  // Decoded alone, the image has no surrounding text colour to inherit, so the colour is written
  // into the text. This is why each colour has its own cache entry.
  ReplaceAll(svg, "currentColor", color);
  auto image = platform::DecodeSvg(svg);
  if (image) cache_[key] = image;
  return image;
}

platform::Font Assets::Inter(double size, std::string_view weight) {
  RegisterFonts();
  auto font = platform::Font::Named("Inter-" + std::string(weight), size);
  return font ? *font : platform::Font::SystemMedium(size);
}

// Digits of equal width keep a changing number, such as the size in the tag, from shifting the
// text after it.
platform::Font Assets::Tabular(double size, std::string_view weight) {
  platform::Font font = Inter(size, weight);
  auto tabular = font.WithTabularDigits();
  return tabular ? *tabular : font;
}

namespace {

// std::visit requires a case for each alternative of Piece, so a new kind fails to compile here.
// The chain of tests in DrawRow gives no such warning and has to be extended by hand.
double Advance(const Piece& piece) {
  struct {
    double operator()(const IconPiece& p) const { return p.side; }
    double operator()(const TextPiece& p) const {
      return std::ceil(platform::MeasureText(p.text, p.font).w);
    }
    double operator()(const GapPiece& p) const { return p.width; }
    double operator()(const RulePiece& p) const { return 1 + p.after; }
    double operator()(const CustomPiece& p) const { return p.width; }
  } advance;
  return std::visit(advance, piece);
}

}  // namespace

double Width(const std::vector<Piece>& pieces) {
  double w = 0;
  for (const Piece& p : pieces) w += Advance(p);
  return w;
}

void DrawRow(Canvas& canvas, const std::vector<Piece>& pieces, double x,
             double height) {
  for (const Piece& piece : pieces) {
    if (const auto* icon = std::get_if<IconPiece>(&piece)) {
      if (icon->image) {
        canvas.DrawGraphic(*icon->image, {x, (height - icon->side) / 2,
                                          icon->side, icon->side});
      }
    } else if (const auto* text = std::get_if<TextPiece>(&piece)) {
      // Measured once for its height and its advance.
      const platform::Size size = platform::MeasureText(text->text, text->font);
      canvas.DrawText(text->text, text->font, text->color,
                      {x, (height - size.h) / 2});
      // The same rounding as in Advance; if they differed, the drawn row would no longer fit the
      // width measured for it.
      x += std::ceil(size.w);
      continue;
    } else if (const auto* rule = std::get_if<RulePiece>(&piece)) {
      canvas.FillRect({x, 0, 1, height}, rule->color);
    } else if (const auto* custom = std::get_if<CustomPiece>(&piece)) {
      if (custom->draw) {
        custom->draw(canvas, {x, (height - custom->height) / 2, custom->width,
                              custom->height});
      }
    }
    x += Advance(piece);
  }
}

std::optional<platform::Image> Pill(
    platform::Size size, double radius, double scale,
    const std::function<void(platform::Canvas&)>& draw) {
  // Rounded up so that a fractional size is not cut off: 100.3 x 24 points at scale 2 need 201 x
  // 48 pixels.
  const double px_w = std::ceil(size.w * scale),
               px_h = std::ceil(size.h * scale);
  // Written as a negated comparison so that NaN is refused too, before the casts to int64_t, which
  // are undefined for it.
  if (!(px_w >= 1) || !(px_h >= 1)) return std::nullopt;
  auto bitmap = platform::Bitmap::Make(static_cast<int64_t>(px_w),
                                       static_cast<int64_t>(px_h), scale);
  if (!bitmap) return std::nullopt;
  Canvas& canvas = bitmap->canvas();
  const Rect whole{0, 0, size.w, size.h};
  canvas.Save();
  canvas.FillRoundedRect(whole, radius, Raised());
  // The inner save confines the clip to `draw`; the border is stroked after it is lifted.
  canvas.Save();
  canvas.ClipRoundedRect(whole, radius);
  if (draw) draw(canvas);
  canvas.Restore();
  // A 1-point stroke is centred on its path, so the path is moved in by 0.5 to keep the line
  // inside the bitmap. The radius shrinks as much, 7 to 6.5, to follow the fill's corner.
  canvas.StrokeRoundedRect(whole.Grown(-0.5), radius - 0.5, 1,
                           platform::Grey(1, 0.14));
  canvas.Restore();
  return bitmap->Snapshot();
}

}  // namespace kst::mac
