// What the headless drawing and compositing share: colours, rounded paths
// and the move between Cairo surfaces and images.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "mac/platform/geometry.h"
#include "mac/platform/graphics.h"
#include "mac/platform/screen_capture.h"

namespace kst::mac::headless {

// Makes `c` the source of later fills and strokes.
inline void SetColor(cairo_t* cr, platform::Color c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// Adds the rectangle `r` with corners of `radius` (at most half its
// shorter side) to the current path as a closed sub-path.
inline void RoundedPath(cairo_t* cr, platform::Rect r, double radius) {
  radius = std::max(0.0, std::min({radius, r.w / 2, r.h / 2}));
  if (radius == 0) {
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.MaxX() - radius, r.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.MaxX() - radius, r.MaxY() - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.x + radius, r.MaxY() - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The pixels of an ARGB32 surface (premultiplied, native order) as an
// image of premultiplied RGBA.
inline platform::Image ImageOf(cairo_surface_t* s) {
  cairo_surface_flush(s);
  platform::Image image;
  image.width = cairo_image_surface_get_width(s);
  image.height = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  image.rgba.reserve(static_cast<size_t>(image.width * image.height) * 4);
  for (int64_t y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int64_t x = 0; x < image.width; ++x) {
      const uint32_t p = row[x];
      image.rgba.push_back(static_cast<uint8_t>(p >> 16));
      image.rgba.push_back(static_cast<uint8_t>(p >> 8));
      image.rgba.push_back(static_cast<uint8_t>(p));
      image.rgba.push_back(static_cast<uint8_t>(p >> 24));
    }
  }
  return image;
}

// An image of premultiplied RGBA as a new ARGB32 surface.
inline cairo_surface_t* SurfaceOf(const platform::Image& image) {
  cairo_surface_t* s = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(image.width),
      static_cast<int>(image.height));
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const uint8_t* in = image.rgba.data();
  for (int64_t y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int64_t x = 0; x < image.width; ++x, in += 4) {
      row[x] = uint32_t{in[3]} << 24 | uint32_t{in[0]} << 16 |
               uint32_t{in[1]} << 8 | in[2];
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

}  // namespace kst::mac::headless
