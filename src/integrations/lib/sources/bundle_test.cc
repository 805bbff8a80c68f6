#include "integrations/lib/sources/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

using Texts = std::vector<std::string>;

// Writes `marker` at `offset` of a file of `size` bytes (zeros elsewhere,
// sparse where the system allows).
std::string Sparse(const testkit::TempDir& tmp, const std::string& name,
                   int64_t size, int64_t offset, const std::string& marker) {
  const std::string path = tmp.Sub(name);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, size), 0);
  EXPECT_EQ(pwrite(fd, marker.data(), marker.size(), offset),
            static_cast<ssize_t>(marker.size()));
  close(fd);
  return path;
}

TEST(BundleTest, BundleOfTakesTheOutermostApp) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/Applications/A.app/Contents/MacOS/A", "/Applications/A.app"},
      {"/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B",
       "/Applications/A.app"},
      {"/Applications/A.app", ""},
      {"/Applications/A.application/Contents/MacOS/A", ""},
      {"/usr/bin/node", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BundleOf(c.path), c.want) << c.path;
}

TEST(BundleTest, ContentsAreReadOncePerBundle) {
  testkit::TempDir tmp;
  const std::string app = tmp.Sub("E.app");
  tmp.Write("E.app/Contents/Frameworks/Electron Framework.framework/x", "");
  tmp.Write("E.app/Contents/Frameworks/libffmpeg.dylib", "");
  tmp.Write("E.app/Contents/Resources/app.asar", "");
  Contents c = BundleContents(app);
  std::sort(c.frameworks.begin(), c.frameworks.end());
  EXPECT_EQ(c.frameworks,
            (Texts{"Electron Framework.framework", "libffmpeg.dylib"}));
  EXPECT_TRUE(c.asar);
  EXPECT_FALSE(c.app_dir);

  // Cached: a change on disk is not seen again.
  std::filesystem::create_directories(app + "/Contents/Resources/app");
  EXPECT_FALSE(BundleContents(app).app_dir);

  tmp.Write("T.app/Contents/Resources/app/index.js", "");
  const Contents t = BundleContents(tmp.Sub("T.app"));
  EXPECT_TRUE(t.frameworks.empty());
  EXPECT_TRUE(t.app_dir);
  EXPECT_FALSE(t.asar);
  EXPECT_TRUE(BundleContents("").frameworks.empty());
}

TEST(BundleTest, MarkersAcrossChunksInOrderOfDiscovery) {
  testkit::TempDir tmp;
  // "Flutter" straddles the first chunk's end; "Electron" lies wholly in
  // the second chunk; "hermes" is in the first.
  const int64_t chunk = static_cast<int64_t>(kMarkerChunk);
  const std::string exe =
      Sparse(tmp, "exe", chunk + 4096, chunk - 3, "Flutter");
  {
    const int fd = open(exe.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "hermes", 6, 100), 6);
    ASSERT_EQ(pwrite(fd, "Electron", 8, chunk + 1000), 8);
    close(fd);
  }
  EXPECT_EQ(BinaryMarkers(exe, {"Electron", "Flutter", "hermes", "absent"}),
            (Texts{"hermes", "Electron", "Flutter"}));
  EXPECT_EQ(BinaryMarkers(exe, {}), Texts{});
}

TEST(BundleTest, MarkersRefuseSystemFilesFoldersAndFilesOverTheCap) {
  testkit::TempDir tmp;
  // A file of exactly the cap is searched; one byte more is not.
  const std::string at_cap = Sparse(tmp, "cap", kMarkerFileCap, 0, "Flutter");
  EXPECT_EQ(BinaryMarkers(at_cap, {"Flutter"}), Texts{"Flutter"});
  const std::string over =
      Sparse(tmp, "over", kMarkerFileCap + 1, 0, "Flutter");
  EXPECT_EQ(BinaryMarkers(over, {"Flutter"}), Texts{});

  // Every ELF executable holds "ELF"; a system one is never read.
  EXPECT_EQ(BinaryMarkers("/usr/bin/env", {"ELF"}), Texts{});
  EXPECT_EQ(BinaryMarkers(tmp.path(), {"x"}), Texts{});
  EXPECT_EQ(BinaryMarkers(tmp.Sub("missing"), {"x"}), Texts{});
  EXPECT_EQ(BinaryMarkers("", {"x"}), Texts{});
}

TEST(BundleTest, MarkersAreCachedUntilTheFileChanges) {
  testkit::TempDir tmp;
  const std::string exe = tmp.Write("exe", "....Tauri....");
  EXPECT_EQ(BinaryMarkers(exe, {"Tauri", "wry"}), Texts{"Tauri"});

  // Same size and modification time: the cached answer stands.
  struct stat st;
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  tmp.Write("exe", "....wry......");
#if defined(__APPLE__)
  const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  const timespec times[2] = {st.st_atim, st.st_mtim};
#endif
  ASSERT_EQ(utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_EQ(BinaryMarkers(exe, {"Tauri", "wry"}), Texts{"Tauri"});

  // A rebuilt executable (another size) is read afresh.
  tmp.Write("exe", "....wry.......");
  EXPECT_EQ(BinaryMarkers(exe, {"Tauri", "wry"}), Texts{"wry"});
}

}  // namespace
}  // namespace kst::integrations::lib
