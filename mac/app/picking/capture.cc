/*
 * Turns screen captures into base64 PNG text, a light, dark or busy verdict, or a file on disk.
 * Png and Backdrop share one path: check the permission, list the shareable content, grow the
 * rectangle by a margin, choose one display, leave this app out, convert to that display's
 * coordinates and capture. Backdrop then maps the element into its small sample and has Classify
 * judge the pixels around it. Steps that fail end the work early with an empty result or a plain
 * return.
 */
#include "mac/app/picking/capture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "mac/app/shell/cli.h"
#include "mac/app/shell/log.h"
#include "mac/platform/clock.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/system.h"

namespace kst::mac {
namespace {

using platform::CaptureDisplay;
using platform::Rect;

// The display whose frame shares the most area with `rect`; the first
// listed wins a tie. None without displays.
std::optional<CaptureDisplay> BestDisplay(
    const std::vector<CaptureDisplay>& displays, const Rect& rect) {
  if (displays.empty()) return std::nullopt;
  auto area = [&](const CaptureDisplay& d) {
    const Rect common = platform::Intersection(d.frame, rect);
    return common.w * common.h;
  };
  const CaptureDisplay* best = &displays.front();
  double best_area = area(*best);
  for (size_t i = 1; i < displays.size(); ++i) {
    const double a = area(displays[i]);
    // Strictly greater, so a tie keeps the earlier display. When nothing overlaps, the first
    // display is still returned, and the callers' check on the source size is what turns such a
    // rectangle away.
    if (a > best_area) {
      best = &displays[i];
      best_area = a;
    }
  }
  return *best;
}

// A filter for the display that leaves out every window of this app.
platform::ContentFilter OwnWindowsHidden(
    const platform::ShareableContent& content, const CaptureDisplay& display) {
  platform::ContentFilter filter{display, {}};
  const pid_t self = platform::ProcessId();
  for (const platform::CaptureApp& app : content.apps) {
    if (app.pid == self) filter.excluded.push_back(app);
  }
  return filter;
}

// `rect` cut to the display and made relative to its top left.
Rect SourceRect(const Rect& rect, const CaptureDisplay& display) {
  Rect r = platform::Intersection(rect, display.frame);
  // For a display at x 1000, a rectangle starting at x 1208 gets x 208.
  r.x -= display.frame.x;
  r.y -= display.frame.y;
  return r;
}

// Drops the fraction, so 232.6 gives 232. Casting NaN, infinity or a value beyond int64_t is
// undefined behaviour, hence the zero and the clamp before the cast.
int64_t Truncated(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -9.0e15, 9.0e15));
}

// Logs a slow pick screenshot when it goes out of scope: every way out of
// Png passes here.
class SlowWatch {
 public:
  SlowWatch() : start_(platform::Now()) {}
  ~SlowWatch() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::Now() - start_);
    if (auto line = Capture::SlowLine(elapsed.count())) Log(*line);
  }
  SlowWatch(const SlowWatch&) = delete;
  SlowWatch& operator=(const SlowWatch&) = delete;

 private:
  platform::Time start_;
};

// The linear light of an sRGB channel byte, worked out once for each of
// the 256.
double Linear(uint8_t channel) {
  // Filled on the first call; C++ makes the initialisation of a local static thread-safe, so
  // callers need no lock.
  static const std::array<double, 256> kTable = [] {
    std::array<double, 256> table;
    for (size_t i = 0; i < table.size(); ++i) {
      const double v = static_cast<double>(i) / 255.0;
      table[i] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return table;
  }();
  return kTable[channel];
}

}  // namespace

std::string_view BackdropName(Backdrop backdrop) {
  switch (backdrop) {
    case Backdrop::kLight:
      return "light";
    case Backdrop::kDark:
      return "dark";
    case Backdrop::kBusy:
      return "busy";
  }
  // Reached only by a value outside the enumerators.
  return "busy";
}

void Capture::Ask() {
  Log(platform::RequestScreenCaptureAccess()
          ? "screen recording: asked (allowed)"
          : "screen recording: asked (not allowed yet)");
  platform::InBackground([] {
    auto content = platform::GetShareableContent();
    // Only the error matters here: on success the content is dropped and nothing is logged.
    if (!content) {
      Log("screen recording: ScreenCaptureKit says " +
          content.error().message());
    }
  });
}

void Capture::WarmUp() {
  platform::InBackground([] {
    auto content = platform::GetShareableContent();
    if (!content || content->displays.empty()) return;
    platform::CaptureConfig config;
    config.width = 2;
    config.height = 2;
    auto image =
        platform::CaptureImage({content->displays.front(), {}}, config);
    Log(image ? "screen recording: warm-up capture done"
              : "screen recording: warm-up capture failed");
  });
}

std::optional<std::string> Capture::SlowLine(int64_t elapsed_ms) {
  if (elapsed_ms <= 250) return std::nullopt;
  return "slow screenshot: " + std::to_string(elapsed_ms) + "ms";
}

std::optional<std::string> Capture::Png(Rect rect) {
  if (!platform::PreflightScreenCaptureAccess()) return std::nullopt;
  // Starts after the permission check, so a refusal is not timed. The destructor runs once the
  // return value is built, so the time includes the PNG and base64 encoding.
  SlowWatch watch;
  auto content = platform::GetShareableContent();
  if (!content) {
    Log("screenshot failed: " + content.error().message());
    return std::nullopt;
  }
  const Rect target = rect.Grown(8);
  // Chosen by the grown rectangle: with displays meeting at x 1000, one from 900 to 1200 grows to
  // 892 to 1208, putting 108 points on the left and 208 on the right, so the right display wins.
  auto display = BestDisplay(content->displays, target);
  if (!display) return std::nullopt;
  platform::ContentFilter filter = OwnWindowsHidden(*content, *display);
  const Rect source = SourceRect(target, *display);
  if (source.w < 1 || source.h < 1) return std::nullopt;
  const double scale = platform::PointPixelScale(filter);
  platform::CaptureConfig config;
  config.source = source;
  // Points times scale: an element 100 x 40 grows to 116 x 56, which at scale 2 makes 232 x 112
  // pixels.
  config.width = Truncated(source.w * scale);
  config.height = Truncated(source.h * scale);
  config.shows_cursor = false;
  auto image = platform::CaptureImage(filter, config);
  if (!image) {
    Log("screenshot failed: " + image.error().message());
    return std::nullopt;
  }
  auto png = platform::EncodePng(*image);
  if (!png) return std::nullopt;
  return EncodeBase64(*png);
}

std::optional<Backdrop> Capture::Backdrop(Rect rect) {
  if (!platform::PreflightScreenCaptureAccess() || rect.w < 2 || rect.h < 2) {
    return std::nullopt;
  }
  const Rect sample = rect.Grown(10);
  auto content = platform::GetShareableContent();
  if (!content) return std::nullopt;
  auto display = BestDisplay(content->displays, sample);
  if (!display) return std::nullopt;
  platform::ContentFilter filter = OwnWindowsHidden(*content, *display);
  // The same area as the source, but still in global points, because the element's position below
  // is global too.
  const Rect common = platform::Intersection(sample, display->frame);
  const Rect source = SourceRect(sample, *display);
  if (source.w < 1 || source.h < 1) return std::nullopt;
  platform::CaptureConfig config;
  config.source = source;
  config.width = 64;
  // Keeps the sample's proportions within limits: 320 x 30 points would give 6 rows and are raised
  // to 8, while 40 x 320 would give 512 and are lowered to 128.
  config.height =
      std::clamp<int64_t>(Truncated(source.h * 64 / source.w), 8, 128);
  config.shows_cursor = false;
  auto image = platform::CaptureImage(filter, config);
  if (!image) return std::nullopt;
  // The clamp can stretch the sample, so each axis needs its own scale. For 320 x 30 points in 64
  // x 8 pixels, sx is 0.2 and sy about 0.27; an element 10 points in from the left starts at pixel
  // 2.
  const double sx = 64 / common.w;
  const double sy = static_cast<double>(config.height) / common.h;
  const Rect element{sx * (rect.x - common.x), sy * (rect.y - common.y),
                     sx * rect.w, sy * rect.h};
  return Classify(*image, element);
}

std::optional<Backdrop> Capture::Classify(const platform::Image& image,
                                          std::optional<Rect> excluding) {
  // The loop below reads four bytes per pixel with a bare pointer, so the buffer must match the
  // dimensions exactly.
  if (image.width < 1 || image.height < 1 ||
      image.rgba.size() !=
          static_cast<size_t>(image.width * image.height) * 4) {
    return std::nullopt;
  }
  std::vector<double> luminance;
  luminance.reserve(static_cast<size_t>(image.width * image.height));
  const uint8_t* p = image.rgba.data();
  for (int64_t row = 0; row < image.height; ++row) {
    for (int64_t col = 0; col < image.width; ++col, p += 4) {
      // Tested at the pixel's centre. The pointer advances in the loop header, so skipped pixels
      // keep it in step.
      if (excluding && excluding->Contains({col + 0.5, row + 0.5})) continue;
      luminance.push_back(0.2126 * Linear(p[0]) + 0.7152 * Linear(p[1]) +
                          0.0722 * Linear(p[2]));
    }
  }
  if (luminance.empty()) return std::nullopt;
  std::sort(luminance.begin(), luminance.end());
  const size_t n = luminance.size();
  // Quartiles rather than extremes, so a few stray pixels do not make a calm background busy. The
  // indexes stay below n even for a single pixel.
  const double lower = luminance[n / 4];
  const double median = luminance[n / 2];
  const double upper = luminance[3 * n / 4];
  // Spread is tested before the median: half black and half white gives 0 and 1 at the quartiles,
  // so busy. Inside this class plain Backdrop means the method, hence the mac:: prefix.
  if (upper - lower > 0.25) return mac::Backdrop::kBusy;
  if (median > 0.4) return mac::Backdrop::kLight;
  if (median < 0.15) return mac::Backdrop::kDark;
  // Mid-grey ends here: channel value 128 is about 0.22 in linear light, between the two limits.
  return mac::Backdrop::kBusy;
}

void Capture::DemoShot(std::string name) {
  // Taken here and now, so that a frame shows the screen as it was when
  // it was asked for however late another thread would run; only the
  // encoding and the writing wait for one.
  auto content = platform::GetShareableContent();
  if (!content || content->displays.empty()) return;
  // The fallback when no display has its origin at (0, 0).
  const CaptureDisplay* display = &content->displays.front();
  for (const CaptureDisplay& d : content->displays) {
    if (d.frame.x == 0 && d.frame.y == 0) {
      display = &d;
      break;
    }
  }
  platform::CaptureConfig config;
  config.width = Truncated(display->frame.w);
  config.height = Truncated(display->frame.h);
  auto image = platform::CaptureImage({*display, {}}, config);
  if (!image) return;
  // The closure owns the name and the pixels, since this call may return before the work runs.
  platform::InBackground([name = std::move(name), image = std::move(*image)] {
    auto png = platform::EncodePng(image);
    if (!png) return;
    (void)WriteFileAtomic(CLI::ProcessHome() + "/" + name, *png, 0644);
  });
}

}  // namespace kst::mac
