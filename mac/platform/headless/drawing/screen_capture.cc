/*
 * Plays the system's screen capture from the current world: permission, displays, applications,
 * errors and delays are all read from it. CaptureImage paints each pixel with the flat colour of
 * the frontmost window kept by the filter, or of the desktop, then has the app's own panels
 * composited on top unless the filter excludes this process. Each call takes the current world
 * once and works from that. EncodePng stands apart from the world and turns any such image into
 * PNG bytes. The last configuration asked for is kept under a lock for LastCaptureConfig.
 */
#include "mac/platform/screen_capture.h"

#include <png.h>

#include <chrono>
#include <cmath>
#include <csetjmp>
#include <set>

#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/json_fields.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/system.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

// The biggest image a capture makes, in pixels: a few 8K displays.
constexpr int64_t kMaxPixels = int64_t{1} << 27;

// Guards `last`, which CaptureImage writes and LastCaptureConfig reads.
task::Mutex last_mu;
std::optional<CaptureConfig> last GUARDED_BY(last_mu);

// Only an explicit false refuses: a missing or non-boolean entry counts as granted.
bool Granted(const headless::World& world) {
  const js::Value& granted = js::Get(world.permissions, "screenRecording");
  return !granted.IsBool() || granted.AsBool();
}

// Returns the text the world holds under `key` of its capture settings, or nothing if it is absent
// or not text. Callers use it for errors the world wants raised.
std::optional<std::string> CaptureSays(const headless::World& world,
                                       std::string_view key) {
  const js::Value& v = js::Get(world.capture, key);
  if (!v.IsString()) return std::nullopt;
  return v.AsString();
}

// A capture costs the time the world says it takes.
void TakeTime(const headless::World& world) {
  // Fractions of a millisecond are dropped; a missing, non-finite or non-positive value costs
  // nothing.
  if (auto ms = headless::FiniteNumber(js::Get(world.capture, "takesMs"));
      ms && *ms > 0) {
    headless::AdvanceClock(
        std::chrono::milliseconds(static_cast<int64_t>(*ms)));
  }
}

// Display ids count from 1 in the world's order, matching GetShareableContent: with two screens, 1
// and 2 are valid while 0 and 3 give null. The pointer points into `world`, so the caller must
// keep that world alive while using it.
const headless::WorldScreen* ScreenOf(const headless::World& world,
                                      uint32_t id) {
  if (id < 1 || id > world.screens.size()) return nullptr;
  return &world.screens[id - 1];
}

}  // namespace

bool PreflightScreenCaptureAccess() {
  return Granted(*headless::CurrentWorld());
}

// Gives the same answer as the preflight check; asking changes nothing in the world.
bool RequestScreenCaptureAccess() { return Granted(*headless::CurrentWorld()); }

Result<ShareableContent> GetShareableContent() {
  auto world = headless::CurrentWorld();
  if (!Granted(*world)) {
    return Fail(
        "The user declined TCCs for application, window, display capture");
  }
  if (auto error = CaptureSays(*world, "contentError")) return Fail(*error);
  ShareableContent content;
  for (size_t i = 0; i < world->screens.size(); ++i) {
    content.displays.push_back(
        {static_cast<uint32_t>(i + 1), world->screens[i].frame});
  }
  // The applications with windows on screen.
  std::set<pid_t> seen;
  for (const WindowEntry& w : world->windows) {
    // Windows without a process are skipped, and each process is listed once, at its first window.
    if (!w.pid || !seen.insert(*w.pid).second) continue;
    CaptureApp app{*w.pid, ""};
    // The bundle id stays empty when no process entry with this pid has one.
    for (const headless::WorldProcess& p : world->processes) {
      if (p.app.pid == *w.pid && p.app.bundle_id)
        app.bundle_id = *p.app.bundle_id;
    }
    content.apps.push_back(std::move(app));
  }
  return content;
}

// An unknown display gives 1, so callers always get a usable factor.
double PointPixelScale(const ContentFilter& filter) {
  auto world = headless::CurrentWorld();
  const headless::WorldScreen* screen = ScreenOf(*world, filter.display.id);
  return screen != nullptr ? screen->scale : 1.0;
}

Result<Image> CaptureImage(const ContentFilter& filter,
                           const CaptureConfig& config) {
  {
    // Recorded before any check, so LastCaptureConfig also shows requests that fail below.
    task::MutexLock lock(&last_mu);
    last = config;
  }
  auto world = headless::CurrentWorld();
  // The time passes before the checks, so refused and failing captures take as long as good ones.
  TakeTime(*world);
  if (!Granted(*world)) {
    return Fail(
        "The user declined TCCs for application, window, display capture");
  }
  if (auto error = CaptureSays(*world, "captureError")) return Fail(*error);
  const headless::WorldScreen* screen = ScreenOf(*world, filter.display.id);
  if (screen == nullptr) return Fail("The display is no longer available");
  // Dividing avoids overflow in width * height: at height 16384 the widest allowed is 2^27 / 16384
  // = 8192. The tests for values below 1 come first and keep the divisor from being zero.
  if (config.width < 1 || config.height < 1 ||
      config.width > kMaxPixels / config.height) {
    return Fail("The stream configuration's size is not valid");
  }
  const Rect& frame = screen->frame;
  // The source is relative to the display's own corner, in points; without one the whole display
  // is taken.
  const Rect source = config.source.value_or(Rect{0, 0, frame.w, frame.h});

  // What each point shows: the frontmost painted window over it that the
  // filter keeps, else the desktop.
  std::set<pid_t> hidden;
  for (const CaptureApp& app : filter.excluded) hidden.insert(app.pid);
  struct Layer {
    Rect bounds;
    headless::Rgb fill;
  };
  std::vector<Layer> layers;  // front to back
  for (size_t i = 0; i < world->windows.size(); ++i) {
    const WindowEntry& w = world->windows[i];
    // `window_fills` runs parallel to `windows`, one entry per index. A window without a fill or
    // bounds is not painted and hides nothing behind it.
    const auto& fill = world->window_fills[i];
    if (!fill || !w.bounds || (w.pid && hidden.contains(*w.pid))) continue;
    // A missing alpha counts as visible. Any alpha above zero paints the full colour, as there is
    // no blending here.
    if (w.alpha && *w.alpha <= 0) continue;
    layers.push_back({*w.bounds, *fill});
  }

  Image image;
  image.width = config.width;
  image.height = config.height;
  image.rgba.resize(static_cast<size_t>(config.width * config.height) * 4);
  // Points per pixel. Sampling at pixel centres, a source 100 points wide in 200 pixels has a step
  // of 0.5 and samples at 0.25, 0.75 and so on.
  const double step_x = source.w / static_cast<double>(config.width);
  const double step_y = source.h / static_cast<double>(config.height);
  uint8_t* out = image.rgba.data();
  for (int64_t row = 0; row < config.height; ++row) {
    const double y = frame.y + source.y + (row + 0.5) * step_y;
    for (int64_t col = 0; col < config.width; ++col) {
      const Point p{frame.x + source.x + (col + 0.5) * step_x, y};
      headless::Rgb c = screen->fill;
      for (const Layer& layer : layers) {
        if (layer.bounds.Contains(p)) {
          c = layer.fill;
          break;
        }
      }
      *out++ = c.r;
      *out++ = c.g;
      *out++ = c.b;
      *out++ = 255;
    }
  }
  // The app's own windows, unless the filter leaves them out.
  if (!hidden.contains(ProcessId())) {
    // The area is given in the same global coordinates as the samples above, so the panels line up
    // with the windows.
    headless::CompositePanels(
        image, {frame.x + source.x, frame.y + source.y, source.w, source.h});
  }
  return image;
}

// Gives nothing when the sides are out of range, when the buffer does not hold exactly four bytes
// per pixel, or when libpng fails.
std::optional<std::string> EncodePng(const Image& image) {
  if (image.width < 1 || image.height < 1 || image.width > INT32_MAX ||
      image.height > INT32_MAX ||
      image.rgba.size() !=
          static_cast<size_t>(image.width * image.height) * 4) {
    return std::nullopt;
  }
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::string bytes;
  // Rows are turned back from premultiplied alpha one at a time; declared
  // before setjmp so a long jump out of libpng leaves nothing to free.
  std::vector<png_byte> row(static_cast<size_t>(image.width) * 4);
  // setjmp returns 0 at first and the writing goes on below. An error inside libpng jumps back
  // here with a nonzero value, and the writer is released.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  // Appends libpng's output to `bytes`. There is no flush function because a string has nothing to
  // flush.
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))
            ->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const uint8_t* in = image.rgba.data();
  for (int64_t y = 0; y < image.height; ++y) {
    for (int64_t x = 0; x < image.width; ++x, in += 4) {
      const uint8_t a = in[3];
      // PNG stores straight alpha: a premultiplied 64 at alpha 128 becomes 64 * 255 / 128 = 127.
      // Alpha 255 needs no change and alpha 0 would divide by zero, so both copy the value. The
      // cap at 255 covers a colour larger than its alpha.
      for (int k = 0; k < 3; ++k) {
        row[x * 4 + k] =
            a == 255 || a == 0
                ? in[k]
                : static_cast<png_byte>(std::min(255, in[k] * 255 / a));
      }
      row[x * 4 + 3] = a;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

}  // namespace kst::mac::platform

namespace kst::mac::headless {

std::optional<platform::CaptureConfig> LastCaptureConfig() {
  task::MutexLock lock(&platform::last_mu);
  return platform::last;
}

}  // namespace kst::mac::headless
