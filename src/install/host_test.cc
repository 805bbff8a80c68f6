/*
 * Pins the exact text of extension ids, file URLs and file-system errors for fixed inputs, so a
 * change to any of these strings shows here. Nothing is written to disk, but one case needs
 * /nonexistent/f to be absent.
 */
#include "install/host.h"

#include <gtest/gtest.h>

#include "install/fs.h"
#include "testkit/package_root.h"

namespace kst::install {
namespace {

using testkit::kExtensionID;
using testkit::kExtensionKey;

TEST(ExtensionIDTest, FromTheManifestKey) {
  struct Case {
    std::string name, key, want;
  };
  const Case cases[] = {
      {"padded", std::string(kExtensionKey), std::string(kExtensionID)},
      {"a stray = at the end", std::string(kExtensionKey) + "=",
       std::string(kExtensionID)},
      {"an absent key", "undefined", ExtensionIDFromKey("undefined")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtensionIDFromKey(c.key), c.want) << c.name;
  }
  // A key whose padding was dropped reads as the same bytes.
  EXPECT_EQ(ExtensionIDFromKey("YWJjZA"), ExtensionIDFromKey("YWJjZA=="));
  // Every id is 32 letters from a to p.
  for (const std::string key : {"", "undefined", "@@@", "YQ"}) {
    // "undefined" has nine base64 digits: the first eight decode as two groups and the lone ninth
    // is dropped. "@@@" holds no digit, so no bytes are hashed, yet the digest still fills all 32
    // letters.
    const std::string id = ExtensionIDFromKey(key);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnop"), std::string::npos)
        << id;
  }
}

TEST(HostTextTest, FileURLs) {
  // Escaping works on bytes, not characters: "é" is two bytes in UTF-8 and so becomes %C3%A9.
  const std::pair<std::string, std::string> urls[] = {
      {"/a b/c#d.js", "file:///a%20b/c%23d.js"},
      {"/é/x", "file:///%C3%A9/x"},
      {"/p/{%}\"<>?`\\", "file:///p/%7B%25%7D%22%3C%3E%3F%60%5C"},
      {"/plain-._~!$&'()*+,;=:@/x", "file:///plain-._~!$&'()*+,;=:@/x"},
  };
  for (const auto& [path, want] : urls) EXPECT_EQ(FileURL(path), want);
}

TEST(FsErrorTest, ReadsAsNodeWritesIt) {
  EXPECT_EQ(FsError(ENOENT, "open", "/x").message(),
            "ENOENT: no such file or directory, open '/x'");
  EXPECT_EQ(FsError(EACCES, "mkdir", "/y").message(),
            "EACCES: permission denied, mkdir '/y'");
  EXPECT_EQ(LinkError(EEXIST, "/t", "/l").message(),
            "EEXIST: file already exists, symlink '/t' -> '/l'");
  // A real failed open, showing that ReadText passes the system's error on in the same wording.
  EXPECT_EQ(ReadText("/nonexistent/f").error().message(),
            "ENOENT: no such file or directory, open '/nonexistent/f'");
}

}  // namespace
}  // namespace kst::install
