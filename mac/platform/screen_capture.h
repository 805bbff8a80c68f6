// Capturing the screen: the Screen Recording permission, what can be
// captured, one still image of a display, and PNG encoding.
//
// The capture calls block the calling thread while the system works:
// call them off the main queue. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mac/platform/geometry.h"

namespace kst::mac::platform {

// Whether the app may capture the screen, without asking.
bool PreflightScreenCaptureAccess();
// Asks for the permission (the system shows its prompt the first time);
// whether it is granted now.
bool RequestScreenCaptureAccess();

struct CaptureDisplay {
  uint32_t id = 0;
  Rect frame;  // top-left global coordinates, as accessibility uses
};

struct CaptureApp {
  pid_t pid = 0;
  std::string bundle_id;
};

// What can be captured: the displays, in the system's order, and the
// applications with windows on screen.
struct ShareableContent {
  std::vector<CaptureDisplay> displays;
  std::vector<CaptureApp> apps;
};

// The content with desktop windows included and on-screen windows only.
// Fails with the system's description of what went wrong.
Result<ShareableContent> GetShareableContent();

// What one capture shows: a display without the windows of `excluded`.
struct ContentFilter {
  CaptureDisplay display;
  std::vector<CaptureApp> excluded;
};

// Pixels per point of the filter's display.
double PointPixelScale(const ContentFilter& filter);

struct CaptureConfig {
  // The part of the display to capture, in points relative to the
  // display's top left; the whole display when none.
  std::optional<Rect> source;
  // The size of the image in pixels; the source is scaled to fill it.
  int64_t width = 0, height = 0;
  bool shows_cursor = false;
};

// A captured image: 8-bit RGBA with premultiplied alpha, rows from the
// top.
struct Image {
  int64_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// One image. Fails with the system's description of what went wrong.
Result<Image> CaptureImage(const ContentFilter& filter,
                           const CaptureConfig& config);

// The PNG bytes of `image`; none when it cannot be encoded (no pixels).
std::optional<std::string> EncodePng(const Image& image);

}  // namespace kst::mac::platform
