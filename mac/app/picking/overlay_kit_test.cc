#include "mac/app/picking/overlay_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using platform::Image;

// A 10 x 10 square of `fill`, quoted for a JSON string.
std::string Square(const std::string& fill) {
  return "\"<svg width='10' height='10'><rect width='10' height='10' fill='" +
         fill + "'/></svg>\"";
}

std::array<uint8_t, 4> At(const Image& image, int64_t x, int64_t y) {
  const size_t i = static_cast<size_t>((y * image.width + x) * 4);
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2],
          image.rgba[i + 3]};
}

// The colour an icon draws, read from a pill it fills.
std::array<uint8_t, 4> InkOf(std::shared_ptr<const platform::Graphic> icon) {
  auto image = Pill({20, 20}, 0, 1, [&](platform::Canvas& c) {
    DrawRow(c, {IconPiece{icon, 20}}, 0, 20);
  });
  return At(*image, 10, 10);
}

TEST(OverlayKitTest, RowWidths) {
  Assets assets("");
  const platform::Font font = assets.Inter(13, "Medium");
  const double measured = platform::MeasureText("Place order", font).w;
  ASSERT_GT(measured, 0);
  struct Case {
    const char* name;
    std::vector<Piece> row;
    double want;
  } cases[] = {
      {"empty", {}, 0},
      {"gap and rule", {GapPiece{6}, RulePiece{White(), 7}}, 14},
      {"text rounds up",
       {TextPiece{"Place order", font, White()}},
       std::ceil(measured)},
      {"absent icon keeps its space",
       {IconPiece{nullptr, 13}, GapPiece{2}},
       15},
      {"custom", {CustomPiece{30, 22, nullptr}}, 30},
  };
  for (const Case& c : cases) EXPECT_EQ(Width(c.row), c.want) << c.name;
}

TEST(OverlayKitTest, IconsComeFromTheBundleColoured) {
  testkit::TempDir tmp;
  tmp.Write("res/icons.json",
            "{\"mark\": " + Square("currentColor") +
                ", \"term\": " + Square("#00ff00") +
                ", \"harness\": {\"claude\": " + Square("#0000ff") +
                ", \"odd\": 5}, \"bad\": \"<svg\"}");
  Assets assets(tmp.Sub("res"));

  // A bare SVG decodes, its ink takes the colour asked for, and each
  // colour is a picture of its own, kept for the next call.
  auto red = assets.Icon("mark", false, "#ff0000");
  auto white = assets.Icon("mark", false, "#ffffff");
  ASSERT_TRUE(red && white);
  EXPECT_NE(red, white);
  EXPECT_EQ(assets.Icon("mark", false, "#ff0000"), red);
  EXPECT_EQ(InkOf(red), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(InkOf(white), (std::array<uint8_t, 4>{255, 255, 255, 255}));

  // Agents by lower-cased name, the terminal for the rest.
  EXPECT_EQ(InkOf(assets.Icon("Claude", true, "#fff")),
            (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(InkOf(assets.Icon("aider", true, "#fff")),
            (std::array<uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(assets.Icon("odd", true, "#fff"), nullptr);  // not SVG text
  EXPECT_EQ(assets.Icon("check", false, "#fff"), nullptr);
  EXPECT_EQ(assets.Icon("bad", false, "#fff"), nullptr);

  // Neither the agent nor the terminal: nothing.
  testkit::TempDir bare;
  bare.Write("res/icons.json", R"({"harness": {}})");
  EXPECT_EQ(Assets(bare.Sub("res")).Icon("claude", true, "#fff"), nullptr);
  // No icons.json at all.
  EXPECT_EQ(Assets(bare.Sub("nowhere")).Icon("mark", false, "#fff"), nullptr);
}

TEST(OverlayKitTest, PillSizesAndPaint) {
  struct Case {
    platform::Size size;
    double scale;
    std::optional<std::pair<int64_t, int64_t>> pixels;
  } cases[] = {
      {{100, 24}, 2, std::pair<int64_t, int64_t>{200, 48}},
      {{0.2, 24}, 2, std::pair<int64_t, int64_t>{1, 48}},
      {{0, 24}, 2, std::nullopt},
      {{100, 0.4}, 1, std::pair<int64_t, int64_t>{100, 1}},
  };
  for (const Case& c : cases) {
    auto image = Pill(c.size, 7, c.scale, nullptr);
    ASSERT_EQ(image.has_value(), c.pixels.has_value()) << c.size.w;
    if (!image) continue;
    EXPECT_EQ(image->width, c.pixels->first);
    EXPECT_EQ(image->height, c.pixels->second);
  }

  // Raised fill inside, nothing past the rounded corners, even where the
  // content tries to paint there.
  auto image = Pill({100, 24}, 7, 2, [](platform::Canvas& c) {
    c.FillRect({0, 0, 6, 6}, platform::Rgb255(255, 0, 0));
  });
  ASSERT_TRUE(image);
  EXPECT_EQ(At(*image, 100, 24), (std::array<uint8_t, 4>{17, 18, 21, 255}));
  EXPECT_EQ(At(*image, 0, 0)[3], 0);
  EXPECT_EQ(At(*image, 8, 8), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

TEST(OverlayKitTest, FontsRegisterOnceWhicheverThreadAsks) {
  const std::string inter = "/usr/share/fonts/opentype/inter/Inter-Medium.otf";
  if (!std::filesystem::exists(inter)) {
    KST_SKIP(inter +
             " is not installed (fonts-inter; scripts/deps.sh "
             "installs it)");
  }
  testkit::TempDir tmp;
  tmp.Write("res/fonts/.keep", "");
  std::filesystem::copy_file(inter, tmp.Sub("res/fonts/Inter-Medium.otf"));
  Assets assets(tmp.Sub("res"));
  // Threads that ask at once: one registers, the others wait for it, and
  // every one measures with the same font.
  std::vector<double> widths(4);
  std::vector<std::thread> threads;
  for (double& w : widths) {
    threads.emplace_back([&assets, &w] {
      w = platform::MeasureText("Place order", assets.Inter(13, "Medium")).w;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(widths[0], 0);
  for (double w : widths) EXPECT_EQ(w, widths[0]);
}

}  // namespace
}  // namespace kst::mac
