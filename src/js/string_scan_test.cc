#include "js/string_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "js/json.h"

namespace kst::js {
namespace {

size_t Reference(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) return i;
  }
  return s.size();
}

// Puts the JSON reader on one search path for the life of a test body.
class ForcedPath {
 public:
  explicit ForcedPath(ScanPath path) : before_(ForceScanPath(path)) {}
  ~ForcedPath() { ForceScanPath(before_); }
  ForcedPath(const ForcedPath&) = delete;
  ForcedPath& operator=(const ForcedPath&) = delete;

 private:
  ScanPath before_;
};

TEST(StringScanTest, TheFastestPathOfTheBuildIsThere) {
  const std::vector<ScanPath> paths = AvailableScanPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), ScanPath::kPlain);
#if defined(__x86_64__)
  EXPECT_EQ(paths.back(), ScanPath::kSse2);
#elif defined(__aarch64__)
  EXPECT_EQ(paths.back(), ScanPath::kNeon);
#endif
}

// Every stopping byte, at every place of texts long enough to cross the
// widest step (64 bytes) with a tail, from several starting offsets; and
// plain bytes on each side of every border that a sloppy compare would
// let through (0x1f/0x20, 0x7f/0x80, the neighbours of '"' and '\').
// Both ways in: a path named, and the path in force, whose first block the
// reader looks at inline.
TEST(StringScanTest, EveryPathFindsTheFirstStop) {
  const unsigned char stops[] = {'"', '\\', 0x00, 0x1f, 0x0a, 0x80, 0xc3, 0xff};
  const char plain[] = {' ', '!', '#', '[', ']', 0x7f, 'a', '~'};
  for (ScanPath path : AvailableScanPaths()) {
    ForcedPath forced(path);
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 100, 130}) {
      std::string base(len, 'x');
      for (size_t i = 0; i < len; ++i) base[i] = plain[i % sizeof plain];
      for (size_t from : {0, 1, 3, 8}) {
        if (from > len) continue;
        EXPECT_EQ(FindStringStopWith(path, base, from), len)
            << static_cast<int>(path) << " " << len;
        EXPECT_EQ(FindStringStop(base, from), len)
            << static_cast<int>(path) << " " << len;
        for (size_t at = 0; at < len; ++at) {
          for (unsigned char stop : stops) {
            std::string s = base;
            s[at] = static_cast<char>(stop);
            // A second stop further on must not win over the first.
            if (at + 5 < len) s[at + 5] = '"';
            ASSERT_EQ(FindStringStopWith(path, s, from), Reference(s, from))
                << "path " << static_cast<int>(path) << " len " << len << " at "
                << at << " from " << from << " byte " << static_cast<int>(stop);
            ASSERT_EQ(FindStringStop(s, from), Reference(s, from))
                << "in force: path " << static_cast<int>(path) << " len " << len
                << " at " << at << " from " << from;
          }
        }
      }
    }
  }
}

// The reader gives the same values, and the same errors, whichever way it
// searches.
TEST(StringScanTest, TheReaderReadsAlikeOnEveryPath) {
  const std::string long_plain(100000, 'q');
  const std::string cases[] = {
      R"("")",
      R"("plain")",
      R"("a\"b\\c\/d\n\t\u0041\ud83d\ude00")",
      "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\"",
      "\"bad \xff byte and cut \xe6\x97\"",
      "\"" + long_plain + "\\n" + long_plain + "\"",
      "\"" + long_plain,                      // no closing quote
      "\"" + long_plain + "\x01" + "\"",      // a raw control character
      "\"" + std::string(70, 'x') + "\\x\"",  // a bad escape
      R"({"key with \"quotes\"":["x","yy",{"z":"\u00e9"}]})",
  };
  std::vector<std::string> want;
  {
    ForcedPath plain(ScanPath::kPlain);
    for (const std::string& c : cases) {
      auto v = Parse(c);
      want.push_back(v ? Stringify(*v) : "error: " + v.error().message());
    }
  }
  EXPECT_EQ(want[2], "\"a\\\"b\\\\c/d\\n\\tA\xf0\x9f\x98\x80\"");
  // Each byte of a cut sequence stands on its own.
  EXPECT_EQ(want[4],
            "\"bad \xef\xbf\xbd byte and cut \xef\xbf\xbd\xef\xbf\xbd\"");
  EXPECT_EQ(want[5].size(), 2 * long_plain.size() + 4);
  EXPECT_TRUE(want[6].starts_with("error: unexpected end"));
  EXPECT_TRUE(want[7].starts_with("error: invalid byte 0x01 at offset 100001"))
      << want[7];
  EXPECT_TRUE(want[8].starts_with("error: invalid character 'x' at offset 72"))
      << want[8];
  for (ScanPath path : AvailableScanPaths()) {
    ForcedPath forced(path);
    for (size_t i = 0; i < std::size(cases); ++i) {
      auto v = Parse(cases[i]);
      EXPECT_EQ(v ? Stringify(*v) : "error: " + v.error().message(), want[i])
          << "path " << static_cast<int>(path) << " case " << i;
    }
  }
}

// Quote searches the same way, and escapes only what it must.
TEST(StringScanTest, QuoteWritesAlikeOnEveryPath) {
  const std::string pad(40, 'p');
  const std::string text = pad + "\"\\\b\f\n\r\t\x1b\x7f/<>&" + pad +
                           "caf\xc3\xa9\xff\xe2\x80\xa8" + pad + "\x01";
  const std::string want = "\"" + pad +
                           "\\\"\\\\\\b\\f\\n\\r\\t\\u001b\x7f/<>&" + pad +
                           "caf\xc3\xa9\xff\xe2\x80\xa8" + pad + "\\u0001\"";
  for (ScanPath path : AvailableScanPaths()) {
    ForcedPath forced(path);
    EXPECT_EQ(QuoteString(text), want) << static_cast<int>(path);
    EXPECT_EQ(QuoteString(""), "\"\"");
    EXPECT_EQ(QuoteString("\xff\xfe"), "\"\xff\xfe\"");
  }
}

}  // namespace
}  // namespace kst::js
