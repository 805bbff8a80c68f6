#include "mac/app/picking/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"
#include "testkit/testkit.h"
#include "thumb/png_read.h"

namespace kst::mac {
namespace {

using platform::Image;
using platform::Rect;

class CaptureTest : public ::testing::Test {
 protected:
  ~CaptureTest() override { headless::SetWorld(headless::World{}); }
  static void Use(const std::string& json) {
    auto world = headless::ParseWorld(json);
    ASSERT_TRUE(world) << world.error().message();
    headless::SetWorld(std::move(*world));
  }
  // The picture of a base64 PNG, read back as a file would be.
  thumb::Image Decode(const std::string& base64) {
    auto bytes = DecodeBase64(base64);
    EXPECT_TRUE(bytes);
    const std::string path = tmp_.Write("shot.png", bytes.value_or(""));
    auto image = thumb::ReadPngFitted(path, thumb::kMaxPngSide);
    EXPECT_TRUE(image) << image.error().message();
    return image.value_or(thumb::Image{});
  }
  testkit::TempDir tmp_;
};

// An image of `w` x `h` pixels whose colour at each pixel `paint` gives.
Image Painted(int w, int h, const std::function<uint8_t(int x, int y)>& grey) {
  Image image;
  image.width = w;
  image.height = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t v = grey(x, y);
      image.rgba.insert(image.rgba.end(), {v, v, v, 255});
    }
  }
  return image;
}

TEST(ClassifyTest, JudgesTheRingAroundTheElement) {
  auto uniform = [](uint8_t v) {
    return Painted(64, 16, [v](int, int) { return v; });
  };
  // A ring of one colour around an element of another, left out.
  auto ring = [](uint8_t outside, uint8_t inside) {
    return Painted(64, 16, [=](int x, int y) {
      return x >= 10 && x < 54 && y >= 4 && y < 12 ? inside : outside;
    });
  };
  const Rect element{10, 4, 44, 8};
  struct Case {
    const char* what;
    Image image;
    std::optional<Rect> excluding;
    std::optional<Backdrop> want;
  };
  const Case cases[] = {
      {"white", uniform(255), std::nullopt, Backdrop::kLight},
      {"black", uniform(0), std::nullopt, Backdrop::kDark},
      {"mid grey", uniform(128), std::nullopt, Backdrop::kBusy},
      {"half black, half white",
       Painted(64, 16, [](int x, int) { return x < 32 ? 0 : 255; }),
       std::nullopt, Backdrop::kBusy},
      {"white ring, black element", ring(255, 0), element, Backdrop::kLight},
      {"black ring, white element", ring(0, 255), element, Backdrop::kDark},
      {"all of it excluded", uniform(255), Rect{0, 0, 64, 16}, std::nullopt},
      {"no pixels", Image{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Capture::Classify(c.image, c.excluding), c.want) << c.what;
  }
}

TEST(SlowLineTest, OnlyPast250Milliseconds) {
  EXPECT_EQ(Capture::SlowLine(250), std::nullopt);
  EXPECT_EQ(Capture::SlowLine(251), "slow screenshot: 251ms");
  EXPECT_EQ(Capture::SlowLine(0), std::nullopt);
}

TEST_F(CaptureTest, PickScreenshotSizes) {
  // The main display at scale 2, a second one to its right at scale 1.
  Use(R"({"screens": [{"x": 0, "y": 0, "w": 1000, "h": 800, "scale": 2},
                      {"x": 1000, "y": 0, "w": 1000, "h": 800}]})");
  struct Case {
    Rect rect;
    int64_t w, h;  // pixels; 0 for no screenshot
  };
  const Case cases[] = {
      // 8 points of margin on each side, times 2.
      {{500, 300, 100, 40}, 232, 112},
      // At the top-left corner the margin outside the display is cut.
      {{0, 0, 100, 40}, 216, 96},
      // Straddling: the display holding more of it, at its own scale.
      {{900, 100, 300, 40}, 208, 56},
      // An exact tie goes to the display listed first.
      {{950, 100, 100, 40}, 116, 112},
      // Fractions of a point are cut off the pixel size.
      {{500.25, 300, 100.3, 40}, 232, 112},
      // Off every display.
      {{5000, 5000, 10, 10}, 0, 0},
      {{-50, -50, 30, 30}, 0, 0},
  };
  for (const Case& c : cases) {
    auto png = Capture::Png(c.rect);
    if (c.w == 0) {
      EXPECT_FALSE(png) << c.rect.x;
      continue;
    }
    ASSERT_TRUE(png) << c.rect.x;
    thumb::Image image = Decode(*png);
    EXPECT_EQ(image.width, c.w) << c.rect.x;
    EXPECT_EQ(image.height, c.h) << c.rect.x;
  }
}

TEST_F(CaptureTest, ScreenshotsLeaveOutTheAppsOwnWindows) {
  // This app's overlay (red) over a white window, over a black desktop.
  Use(R"({"self": {"pid": 100},
    "screens": [{"x": 0, "y": 0, "w": 800, "h": 600, "fill": "#000000"}],
    "windows": [
      {"number": 1, "pid": 100, "bounds": {"x": 0, "y": 0, "w": 800, "h": 600},
       "fill": "#ff0000"},
      {"number": 2, "pid": 200, "bounds": {"x": 100, "y": 100, "w": 400, "h": 300},
       "fill": "#ffffff"}]})");
  auto png = Capture::Png({200, 200, 100, 40});
  ASSERT_TRUE(png);
  thumb::Image image = Decode(*png);
  ASSERT_EQ(image.width, 116);
  EXPECT_EQ(image.rgb[0], 255);
  EXPECT_EQ(image.rgb[1], 255);
  EXPECT_EQ(image.rgb[2], 255);
  EXPECT_EQ(Capture::Backdrop({200, 200, 100, 40}), Backdrop::kLight);
  // Half of the sample on the black desktop.
  EXPECT_EQ(Capture::Backdrop({440, 200, 100, 40}), Backdrop::kBusy);
  EXPECT_EQ(Capture::Backdrop({600, 450, 100, 40}), Backdrop::kDark);
}

TEST_F(CaptureTest, BackdropSampleSizes) {
  Use(R"({"screens": [{"x": 0, "y": 0, "w": 1920, "h": 1080, "fill": "#ffffff"}]})");
  struct Case {
    Rect rect;
    int64_t h;  // the sample's height in pixels (always 64 wide); 0: none
  };
  const Case cases[] = {
      {{100, 100, 1, 40}, 0},    // under 2 points wide
      {{100, 100, 40, 1.9}, 0},  // under 2 points high
      {{100, 100, 300, 10}, 8},  // 320 x 30 points: 6 pixels raised to 8
      {{100, 100, 80, 80}, 64},
      {{100, 100, 20, 300}, 128},  // 40 x 320 points: 512 lowered to 128
  };
  for (const Case& c : cases) {
    auto backdrop = Capture::Backdrop(c.rect);
    if (c.h == 0) {
      EXPECT_FALSE(backdrop) << c.rect.w;
      continue;
    }
    EXPECT_EQ(backdrop, Backdrop::kLight) << c.rect.w;
    auto config = headless::LastCaptureConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, 64) << c.rect.w;
    EXPECT_EQ(config->height, c.h) << c.rect.w;
    EXPECT_FALSE(config->shows_cursor);
  }
}

TEST_F(CaptureTest, NothingWithoutThePermission) {
  Use(R"({"permissions": {"screenRecording": false}})");
  EXPECT_FALSE(Capture::Png({100, 100, 100, 40}));
  EXPECT_FALSE(Capture::Backdrop({100, 100, 100, 40}));
}

}  // namespace
}  // namespace kst::mac
