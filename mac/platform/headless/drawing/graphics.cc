// The headless drawing: Cairo image surfaces, text laid out by Pango with
// fonts found through fontconfig, SVG decoded by librsvg.
#include "mac/platform/graphics.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>

#include "mac/platform/headless/drawing/cairo_paths.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

// Fontconfig's current configuration is shared: one user at a time.
task::Mutex fonts_mu;

// Combines the stored description, which says which face to use, with the size that Font keeps
// apart from it. The size is absolute, so no points-to-pixels conversion by resolution is applied;
// Pango counts in units of 1/PANGO_SCALE, so size 13 becomes 13 * 1024 = 13312. The caller owns
// the result and must free it, as Layout does.
PangoFontDescription* Description(const Font& font) {
  PangoFontDescription* d =
      pango_font_description_from_string(font.description().c_str());
  pango_font_description_set_absolute_size(d, font.size() * PANGO_SCALE);
  return d;
}

// A one-line layout of `text` in `font`, drawn with fractional metrics so
// widths measure as the text is drawn at any scale.
PangoLayout* Layout(cairo_t* cr, std::string_view text, const Font& font)
    REQUIRES(fonts_mu) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  PangoContext* context = pango_cairo_create_context(cr);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  PangoLayout* layout = pango_layout_new(context);
  // The layout keeps its own reference to the context, so this one can go. The caller of Layout
  // must in turn unref the layout, while it still holds fonts_mu.
  g_object_unref(context);
  PangoFontDescription* d = Description(font);
  pango_layout_set_font_description(layout, d);
  pango_font_description_free(d);
  // "tnum" asks the font for digits of equal width. The list takes over the inserted attribute and
  // the layout takes its own reference to the list, so only the list is released here.
  if (font.tabular()) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum 1"));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  // The length is passed because a string_view need not end in a null byte.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

// Takes over the caller's reference to the handle and drops it on destruction. The size is 0 by 0
// when DecodeSvg found no intrinsic size.
class SvgGraphic : public Graphic {
 public:
  SvgGraphic(RsvgHandle* handle, Size size) : handle_(handle), size_(size) {}
  ~SvgGraphic() override { g_object_unref(handle_); }
  Size size() const override { return size_; }
  RsvgHandle* handle() const { return handle_; }

 private:
  RsvgHandle* handle_;
  Size size_;
};

// Draws through a context it borrows: CairoBitmap owns it and must keep it alive as long as the
// canvas.
class CairoCanvas : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}
  void Save() override { cairo_save(cr_); }
  void Restore() override { cairo_restore(cr_); }
  void Translate(double dx, double dy) override {
    cairo_translate(cr_, dx, dy);
  }
  // Cairo intersects the new clip with the present one, so clips only shrink until a Restore
  // brings back the one in force at the matching Save.
  void ClipRoundedRect(Rect r, double radius) override {
    headless::RoundedPath(cr_, r, radius);
    cairo_clip(cr_);
  }
  void FillRoundedRect(Rect r, double radius, Color color) override {
    headless::RoundedPath(cr_, r, radius);
    headless::SetColor(cr_, color);
    cairo_fill(cr_);
  }
  // The line is centred on the outline: with width 2, one unit falls inside `r` and one outside.
  void StrokeRoundedRect(Rect r, double radius, double width,
                         Color color) override {
    headless::RoundedPath(cr_, r, radius);
    headless::SetColor(cr_, color);
    cairo_set_line_width(cr_, width);
    cairo_stroke(cr_);
  }
  // Scales a unit circle to the rectangle: {10, 20, 40, 20} gives centre (30, 30) and radii 20 and
  // 10. Empty rectangles return first, since scaling by zero would put the context in an error
  // state that stops all later drawing.
  void FillEllipse(Rect r, Color color) override {
    if (r.w <= 0 || r.h <= 0) return;
    cairo_save(cr_);
    cairo_translate(cr_, r.x + r.w / 2, r.y + r.h / 2);
    cairo_scale(cr_, r.w / 2, r.h / 2);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
    // Restoring the matrix keeps the path, which Cairo does not count as saved state. The colour
    // is set afterwards because a restore would undo it.
    cairo_restore(cr_);
    headless::SetColor(cr_, color);
    cairo_fill(cr_);
  }
  void FillRect(Rect r, Color color) override {
    cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
    headless::SetColor(cr_, color);
    cairo_fill(cr_);
  }
  // `at` is the top left corner of the layout, not the baseline. The lock covers the layout's
  // whole life, its release included.
  void DrawText(std::string_view text, const Font& font, Color color,
                Point at) override {
    task::MutexLock lock(&fonts_mu);
    PangoLayout* layout = Layout(cr_, text, font);
    headless::SetColor(cr_, color);
    cairo_move_to(cr_, at.x, at.y);
    pango_cairo_show_layout(cr_, layout);
    g_object_unref(layout);
  }
  void DrawGraphic(const Graphic& graphic, Rect r) override {
    // Graphics of another class, and empty rectangles, draw nothing.
    const auto* svg = dynamic_cast<const SvgGraphic*>(&graphic);
    if (svg == nullptr || r.w <= 0 || r.h <= 0) return;
    RsvgRectangle viewport{r.x, r.y, r.w, r.h};
    rsvg_handle_render_document(svg->handle(), cr_, &viewport, nullptr);
  }

 private:
  cairo_t* cr_;
};

// Owns the surface and its context. The members are initialized in the order declared, so `cr_`
// must stay after `surface_` and before `canvas_`, which copies it.
class CairoBitmap : public Bitmap {
 public:
  CairoBitmap(cairo_surface_t* surface, double scale)
      : surface_(surface), cr_(cairo_create(surface)), canvas_(cr_) {
    // Callers draw in points while the surface counts pixels: at scale 2, a surface 200 pixels
    // wide is 100 units across.
    cairo_scale(cr_, scale, scale);
  }
  ~CairoBitmap() override {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  Canvas& canvas() override { return canvas_; }
  Image Snapshot() override { return headless::ImageOf(surface_); }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
  CairoCanvas canvas_;
};

}  // namespace

bool RegisterFontFile(const std::string& path) {
  task::MutexLock lock(&fonts_mu);
  if (!FcConfigAppFontAddFile(FcConfigGetCurrent(),
                              reinterpret_cast<const FcChar8*>(path.c_str()))) {
    return false;
  }
  // Pango caches what fontconfig knew when it first looked.
  pango_fc_font_map_config_changed(
      PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
  return true;
}

// Looks for an installed font with this PostScript name and takes the first match; without one the
// result is empty, with no fallback to a similar font.
std::optional<Font> Font::Named(std::string_view name, double size) {
  task::MutexLock lock(&fonts_mu);
  FcPattern* pattern = FcPatternCreate();
  const std::string n(name);
  FcPatternAddString(pattern, FC_POSTSCRIPT_NAME,
                     reinterpret_cast<const FcChar8*>(n.c_str()));
  // Fontconfig returns just the properties listed here, so whatever the description is built from
  // has to be among them.
  FcObjectSet* objects =
      FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_WEIGHT, FC_SLANT, FC_WIDTH,
                       FC_POSTSCRIPT_NAME, nullptr);
  FcFontSet* set = FcFontList(FcConfigGetCurrent(), pattern, objects);
  std::optional<Font> font;
  if (set != nullptr && set->nfont > 0) {
    // FALSE leaves the size out of the description, as Font carries it separately.
    PangoFontDescription* d =
        pango_fc_font_description_from_pattern(set->fonts[0], FALSE);
    char* text = pango_font_description_to_string(d);
    font = Font(text, size, false);
    g_free(text);
    pango_font_description_free(d);
  }
  if (set != nullptr) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return font;
}

Font Font::SystemMedium(double size) {
  return Font("Sans Medium", size, false);
}

// Keeps face and size and sets the flag that makes Layout add the digit feature. This version
// always returns a font.
std::optional<Font> Font::WithTabularDigits() const {
  return Font(description_, size_, true);
}

double Font::size() const { return size_; }

// Uses the same Layout as DrawText, so both agree on widths. The one-pixel surface exists because
// a layout needs a context; nothing is drawn on it.
Size MeasureText(std::string_view text, const Font& font) {
  task::MutexLock lock(&fonts_mu);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = Layout(cr, text, font);
  PangoRectangle logical;
  // The logical extents count advances and line height rather than inked pixels, so spaces have
  // width too. An extent of 5120 Pango units is returned as 5.
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return {static_cast<double>(logical.width) / PANGO_SCALE,
          static_cast<double>(logical.height) / PANGO_SCALE};
}

std::shared_ptr<const Graphic> DecodeSvg(std::string_view svg) {
  RsvgHandle* handle = rsvg_handle_new_from_data(
      reinterpret_cast<const guint8*>(svg.data()), svg.size(), nullptr);
  if (handle == nullptr) return nullptr;
  gdouble w = 0, h = 0;
  // A document may give no size that converts to pixels, such as one in percentages. It still
  // decodes, with size 0 by 0, and DrawGraphic can draw it into any rectangle.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) w = h = 0;
  return std::make_shared<SvgGraphic>(handle, Size{w, h});
}

std::unique_ptr<Bitmap> Bitmap::Make(int64_t px_width, int64_t px_height,
                                     double scale) {
  // 32767 is the largest side of a Cairo image surface, and the check makes the casts to int below
  // lossless. Writing !(scale > 0) rejects NaN as well as zero and negative scales.
  if (px_width < 1 || px_height < 1 || px_width > 32767 || px_height > 32767 ||
      !(scale > 0)) {
    return nullptr;
  }
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(px_width),
      static_cast<int>(px_height));
  // Cairo reports failure through the status of a surface object, never through a null pointer,
  // and that object is still released.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return std::make_unique<CairoBitmap>(surface, scale);
}

}  // namespace kst::mac::platform
