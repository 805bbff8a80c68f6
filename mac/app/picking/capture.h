// Capturing the screen: the screenshot of a picked element, the small
// sample from which the overlay chooses a light or dark tag style, the
// full-display shots of the overlay's demo mode, the Screen Recording
// prompt and a warm-up capture at launch. The app's own windows (overlay,
// drawer, setup window) never appear in a pick's screenshot or a sample.
//
// Rectangles are global screen points with the origin at the top left of
// the main display. Nothing here keeps state or holds a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mac/platform/geometry.h"
#include "mac/platform/screen_capture.h"

namespace kst::mac {

// What lies around a highlighted element: a calm light or dark background,
// or a mixed or mid-grey one.
enum class Backdrop { kLight, kDark, kBusy };
std::string_view BackdropName(Backdrop backdrop);  // "light", "dark", "busy"

class Capture {
 public:
  // Asks for the Screen Recording permission (the system prompts the first
  // time) and logs the answer; then, in the background, asks for the
  // shareable content once and logs what the system says when that fails.
  // Returns at once.
  static void Ask();

  // In the background: one 2 x 2 pixel capture of the first display, so
  // the first real capture is quick; logs whether it worked. Returns at
  // once.
  static void WarmUp();

  // The screenshot of an element: base64 PNG text of the rectangle with 8
  // points of margin, cut to the display holding most of it, at that
  // display's pixel scale. None without the permission, off every display,
  // or when capturing fails (logged as "screenshot failed: ..."); a
  // capture slower than 250 ms is logged. Blocks while the system
  // captures: call it off the main queue.
  static std::optional<std::string> Png(platform::Rect rect);

  // The backdrop around an element: a sample 64 pixels wide of the
  // rectangle with 10 points of margin, judged on that margin alone. None
  // without the permission, for a rectangle under 2 points wide or high,
  // or when capturing fails. Blocks: call it off the main queue.
  static std::optional<mac::Backdrop> Backdrop(platform::Rect rect);

  // Judges the pixels of `image` outside `excluding` (pixel coordinates,
  // rows from the top): busy when their brightness is spread, else light or
  // dark by the median, busy for mid-grey. None when no pixel is judged.
  // Pure; any thread.
  static std::optional<mac::Backdrop> Classify(
      const platform::Image& image, std::optional<platform::Rect> excluding);

  // The whole display at (0, 0) (else the first one), the app's own
  // windows included, one pixel per point, captured at once on the calling
  // thread (the main one) and written in the background as PNG to the file
  // `name` in the home directory (replacing it). Silent.
  static void DemoShot(std::string name);

  // The log line of a pick screenshot that took `elapsed_ms`; none for one
  // of 250 ms or less.
  static std::optional<std::string> SlowLine(int64_t elapsed_ms);
};

}  // namespace kst::mac
