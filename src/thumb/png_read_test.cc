/*
 * Checks the size arithmetic on its own, then the reader on PNG files that WritePng makes in a
 * temporary directory. The pixels come from small functions of x and y, so the expected result can
 * be worked out by hand or compared with the same function. The reading tests cover pixel formats,
 * averaging, interlacing and failures in turn, and each test makes its own files.
 */
#include "thumb/png_read.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "testkit/testkit.h"
#include "thumb/test_images.h"

namespace kst::thumb {
namespace {

// Landscape, portrait and square sizes are all here because FitWithin scales the shorter side from
// the longer one and takes the width as the longer when both are equal.
TEST(FitWithinTest, ShrinksTheLongerSideOnly) {
  const struct {
    Size in;
    Size want;
  } cases[] = {
      {{1, 1}, {1, 1}},
      {{160, 90}, {160, 90}},  // fits already
      {{90, 160}, {90, 160}},
      {{100, 40}, {100, 40}},  // never enlarged
      {{400, 200}, {160, 80}},
      {{200, 400}, {80, 160}},
      {{1000, 333}, {160, 53}},  // 53.28
      {{1000, 335}, {160, 54}},  // 53.6
      {{161, 161}, {160, 160}},
      {{16000, 10}, {160, 1}},  // never below one pixel
      {{10, 16000}, {1, 160}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitWithin(c.in, 160), c.want) << c.in.width << "x" << c.in.height;
  }
}

// The pixel at (x, y) of `image`.
Rgba At(const Image& image, int x, int y) {
  // An Image has no alpha, so 255 is filled in to let the result be compared with an Rgba as a
  // whole.
  const uint8_t* p = &image.rgb[(static_cast<size_t>(y) * image.width + x) * 3];
  return {p[0], p[1], p[2], 255};
}

TEST(ReadPngFittedTest, ReadsEveryKindOfPng) {
  testkit::TempDir dir;
  // Left half red, right half translucent blue over white.
  auto halves = [](int x, int) -> Rgba {
    // The edge at 200 matters: 400 columns shrink to 160, so column 199 falls in 199 * 160 / 400 =
    // 79 and column 200 in 80. An edge elsewhere could leave a result column with both colours
    // mixed.
    return x < 200 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 128};
  };
  // Blue with alpha 128 over white: red and green are (0 * 128 + 255 * 127 + 127) / 255 = 127, and
  // blue is (255 * 128 + 255 * 127 + 127) / 255 = 255, both rounded down by the integer division.
  const Rgba blue_on_white = {127, 127, 255, 255};
  const struct {
    const char* name;
    PngSpec spec;
    Rgba left, right;
  } cases[] = {
      {"rgb",
       {400, 200, PNG_COLOR_TYPE_RGB, 8},
       {255, 0, 0, 255},
       {0, 0, 255, 255}},
      {"rgba",
       {400, 200, PNG_COLOR_TYPE_RGBA, 8},
       {255, 0, 0, 255},
       blue_on_white},
      {"rgba16",
       {400, 200, PNG_COLOR_TYPE_RGBA, 16},
       {255, 0, 0, 255},
       blue_on_white},
      {"palette",
       {400, 200, PNG_COLOR_TYPE_PALETTE, 8},
       {255, 0, 0, 255},
       blue_on_white},
      {"rgba interlaced",
       {400, 200, PNG_COLOR_TYPE_RGBA, 8, true},
       {255, 0, 0, 255},
       blue_on_white},
      // Grey takes the red channel: 255 on the left, 0 on the right.
      {"grey",
       {400, 200, PNG_COLOR_TYPE_GRAY, 8},
       {255, 255, 255, 255},
       {0, 0, 0, 255}},
      {"grey alpha",
       {400, 200, PNG_COLOR_TYPE_GRAY_ALPHA, 8},
       {255, 255, 255, 255},
       {127, 127, 127, 255}},
      {"grey 1 bit",
       {400, 200, PNG_COLOR_TYPE_GRAY, 1},
       {255, 255, 255, 255},
       {0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Sub(std::string(c.name) + ".png");
    WritePng(path, c.spec, halves);
    Result<Image> image = ReadPngFitted(path, 160);
    ASSERT_TRUE(image) << c.name << ": " << image.error().message();
    EXPECT_EQ(image->width, 160) << c.name;
    EXPECT_EQ(image->height, 80) << c.name;
    // Every pixel of a half is that half's colour: the halves meet exactly
    // on a column boundary of the result.
    for (int y = 0; y < 80; y += 13) {
      // The outermost columns and the two beside the edge are where a wrong column mapping would
      // show first.
      EXPECT_EQ(At(*image, 0, y), c.left) << c.name;
      EXPECT_EQ(At(*image, 79, y), c.left) << c.name;
      EXPECT_EQ(At(*image, 80, y), c.right) << c.name;
      EXPECT_EQ(At(*image, 159, y), c.right) << c.name;
    }
  }
}

TEST(ReadPngFittedTest, APixelIsTheMeanOfThoseItCovers) {
  testkit::TempDir dir;
  // A black and white checkerboard of single pixels, halved.
  const std::string path = dir.Sub("board.png");
  // Each pixel of the result covers a block of two by two, with two white and two black pixels.
  // The sum is 510 over 4 pixels, and the reader rounds to nearest: (510 + 4 / 2) / 4 = 128, where
  // plain division would give 127.
  WritePng(path, {320, 320, PNG_COLOR_TYPE_GRAY, 8}, [](int x, int y) -> Rgba {
    const uint8_t v = (x + y) % 2 ? 255 : 0;
    return {v, v, v, 255};
  });
  Result<Image> image = ReadPngFitted(path, 160);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->rgb.size(), 160u * 160 * 3);
  for (uint8_t v : image->rgb) ASSERT_EQ(v, 128);
}

TEST(ReadPngFittedTest, InterlacedAndPlainFilesGiveTheSamePicture) {
  testkit::TempDir dir;
  // Sizes that leave some of the seven passes empty or ragged.
  for (const Size size : {Size{1, 1}, Size{3, 2}, Size{37, 23}, Size{300, 7}}) {
    // The casts wrap around at 256, which is harmless since the expected value comes from the same
    // function. Each channel changes at its own rate, so swapped channels or misplaced pixels show
    // up.
    auto gradient = [](int x, int y) -> Rgba {
      return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11),
              static_cast<uint8_t>((x + y) * 3), 255};
    };
    const std::string plain = dir.Sub("plain.png");
    const std::string interlaced = dir.Sub("interlaced.png");
    // WritePng stores a 16-bit sample as the 8-bit value in both bytes, so the reader gets the
    // exact value back when it drops the low byte.
    WritePng(plain, {size.width, size.height, PNG_COLOR_TYPE_RGB, 16},
             gradient);
    WritePng(interlaced,
             {size.width, size.height, PNG_COLOR_TYPE_RGB, 16, true}, gradient);
    Result<Image> a = ReadPngFitted(plain, 160);
    Result<Image> b = ReadPngFitted(interlaced, 160);
    ASSERT_TRUE(a && b) << size.width << "x" << size.height;
    // Equality holds for the shrunk 300 by 7 picture too: the reader adds up whole sums and
    // divides once at the end, so the order in which the passes bring the pixels makes no
    // difference.
    EXPECT_EQ(a->rgb, b->rgb) << size.width << "x" << size.height;
    if (size.width <= 160) {
      // Not shrunk: the very pixels of the file.
      for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
          ASSERT_EQ(At(*a, x, y), gradient(x, y)) << x << "," << y;
        }
      }
    }
  }
}

TEST(ReadPngFittedTest, FailsOnWhatIsNoUsablePng) {
  testkit::TempDir dir;
  const std::string good = dir.Sub("good.png");
  // A varied pattern keeps the pixel data from compressing to almost nothing, so half of the file
  // ends inside it. The reader stops after the last pixel row, and a cut behind that point would
  // not fail.
  WritePng(good, {64, 64, PNG_COLOR_TYPE_RGB, 8}, [](int x, int y) -> Rgba {
    return {static_cast<uint8_t>(x * 37 + y), static_cast<uint8_t>(y * 91),
            static_cast<uint8_t>(x ^ y), 255};
  });
  const std::string bytes = *ReadFile(good);
  const std::string huge = dir.Sub("huge.png");
  // One pixel over the limit on one side only. libpng refuses the size while it reads the header,
  // hence the IHDR expected in its message.
  WritePng(huge, {kMaxPngSide + 1, 1, PNG_COLOR_TYPE_GRAY, 1},
           [](int, int) -> Rgba { return {0, 0, 0, 255}; });
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {dir.Sub("missing.png"), "No such file"},
      {dir.Write("text.png", "hello, this is no picture"), "not a PNG file"},
      {dir.Write("empty.png", ""), "not a PNG file"},
      {dir.Write("cut.png", bytes.substr(0, bytes.size() / 2)), ""},
      {huge, "IHDR"},
  };
  for (const auto& c : cases) {
    Result<Image> image = ReadPngFitted(c.path, 160);
    ASSERT_FALSE(image) << c.path;
    // Every failure has to name the file, whichever step of the reader it comes from.
    EXPECT_NE(image.error().message().find(c.path), std::string::npos)
        << image.error().message();
    EXPECT_NE(image.error().message().find(c.why), std::string::npos)
        << image.error().message();
  }
}

}  // namespace
}  // namespace kst::thumb
