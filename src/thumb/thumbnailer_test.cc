/*
 * Checks the route from a picture to a JPEG thumbnail: the encoder alone, then the platform's
 * thumbnailer on a real PNG, then the one that runs an external tool, with a shell script in the
 * tool's place. Each thumbnailer takes an input path and a scratch path and returns the JPEG's
 * bytes. The tests also hold it to leaving no scratch file behind, after success and after a
 * failed tool run.
 */
#include "thumb/thumbnailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/base64.h"
#include "base/file.h"
#include "testkit/testkit.h"
#include "thumb/in_process.h"
#include "thumb/jpeg_write.h"
#include "thumb/sips.h"
#include "thumb/test_images.h"

namespace kst::thumb {
namespace {

namespace fs = std::filesystem;

TEST(EncodeJpegTest, WritesAJpegOfThePicturesSize) {
  Image image{3, 2, std::vector<uint8_t>(3 * 2 * 3, 200)};
  Result<std::string> jpeg = EncodeJpeg(image, kQuality);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(jpeg->substr(jpeg->size() - 2), "\xFF\xD9");
  EXPECT_EQ(JpegSize(*jpeg), (Size{3, 2}));

  EXPECT_FALSE(EncodeJpeg(Image{}, kQuality));
  // A 4 by 4 picture needs 4 * 4 * 3 = 48 bytes, so 5 must be refused rather than read past.
  EXPECT_FALSE(EncodeJpeg(Image{4, 4, std::vector<uint8_t>(5)}, kQuality));
}

TEST(ThumbnailerTest, ThisPlatformsMakesThumbnailsOfScreenshots) {
  testkit::TempDir dir;
  const std::string png = dir.Sub("kst_1.png");
  WritePng(png, {1200, 500, PNG_COLOR_TYPE_RGBA, 8}, [](int x, int y) -> Rgba {
    return {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 90, 255};
  });
  const std::string scratch = dir.Sub("kst_1.thumb.jpg");
  Result<std::string> jpeg = System()->Make(png, scratch);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  // The longer side becomes 160 and the other keeps the ratio: 500 * 160 / 1200 = 66.7, rounded to
  // 67.
  EXPECT_EQ(JpegSize(*jpeg), (Size{160, 67}));
  EXPECT_FALSE(fs::exists(scratch));

  const std::string url = DataUrl(*jpeg);
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  // 23 is the length of the prefix checked above.
  EXPECT_EQ(DecodeBase64(url.substr(23)), *jpeg);

  // A damaged screenshot has no thumbnail.
  const std::string bad = dir.Write("kst_2.png", "\x89PNG\r\n\x1a\n...");
  EXPECT_FALSE(System()->Make(bad, scratch));
  EXPECT_FALSE(InProcessThumbnailer()->Make(dir.Sub("gone.png"), scratch));
}

// A stand-in for sips: logs its arguments, then writes "JPEG:" and the
// input's content to the file after --out, or fails as the file `fail`
// next to it says.
std::string FakeSips(const testkit::TempDir& dir) {
  // The script counts on the argument order: the input is the 9th and the output, after --out, the
  // 11th. Arguments are logged before either early exit.
  const std::string path =
      dir.Write("sips",
                "#!/bin/sh\n"
                "echo \"$@\" > '" +
                    dir.Sub("args") +
                    "'\n"
                    "[ -f '" +
                    dir.Sub("fail") +
                    "' ] && exit 3\n"
                    "[ -f '" +
                    dir.Sub("mute") +
                    "' ] && exit 0\n"
                    "{ printf 'JPEG:'; cat \"$9\"; } > \"${11}\"\n");
  chmod(path.c_str(), 0700);
  return path;
}

TEST(SipsThumbnailerTest, RunsTheToolAndTakesItsOutput) {
  testkit::TempDir dir;
  // The space shows that a path arrives as one argument: split, it would shift $9 and the content
  // would not match.
  const std::string png = dir.Write("kst 1.png", "PNGDATA");
  const std::string scratch = dir.Sub("kst 1.thumb.jpg");
  auto sips = SipsThumbnailer(FakeSips(dir));

  Result<std::string> jpeg = sips->Make(png, scratch);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(*jpeg, "JPEG:PNGDATA");
  EXPECT_EQ(*ReadFile(dir.Sub("args")),
            "-Z 160 -s format jpeg -s formatOptions 75 " + png + " --out " +
                scratch + "\n");
  EXPECT_FALSE(fs::exists(scratch));

  // Exits 0 without writing: nothing to read.
  dir.Write("mute", "");
  EXPECT_FALSE(sips->Make(png, scratch));
  fs::remove(dir.Sub("mute"));

  dir.Write("fail", "");
  // The script exits 3 before writing, so only a file already there can show that failure removes
  // the scratch too.
  dir.Write("kst 1.thumb.jpg", "left over");
  Result<std::string> failed = sips->Make(png, scratch);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("exit status 3"), std::string::npos)
      << failed.error().message();
  EXPECT_FALSE(fs::exists(scratch));

  EXPECT_FALSE(SipsThumbnailer(dir.Sub("no-such-tool"))->Make(png, scratch));
}

}  // namespace
}  // namespace kst::thumb
