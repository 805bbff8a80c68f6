#include "share/data_uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"
#include "share/sniff.h"

namespace kst::share {
namespace {

using namespace std::string_literals;

TEST(SniffType, LeadingBytes) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\x89PNG\r\n\x1a"s, ""},  // one byte short
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"RIFF\0\0\0\0WEB"s, ""},
      {"\0\0\0\x1c"
       "ftypavif"s,
       "image/avif"},
      {"\0\0\0\x1c"
       "ftypavis"s,
       "image/avif"},
      {"\0\0\0\x1c"
       "ftypheic"s,
       ""},
      {"wOF2\0\1"s, "font/woff2"},
      {"wOFF\0\1"s, "font/woff"},
      {"OTTO\0\x0a"s, "font/otf"},
      {"\0\1\0\0\0\x0a"s, "font/ttf"},
      {"true\0\x0a"s, "font/ttf"},
      {"ttcf\0\x02"s, "font/ttf"},
      {"BM\x36\x00"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {svg, "image/svg+xml"},
      {" \n\t<SVG>", "image/svg+xml"},
      {"<?xml version=\"1.0\"?>\n<!-- made by hand -->\n"
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\">\n" +
           svg,
       "image/svg+xml"},
      // A comment may run on to a later "-->" for the rest to match.
      {"<!-- a --> b --> <svg>", "image/svg+xml"},
      {"\xff\xfe<svg>"s, ""},
      {"<svgz>", ""},
      {"<html><svg></svg></html>", ""},
      {std::string(4091, ' ') + "<svg>", "image/svg+xml"},
      {std::string(4092, ' ') + "<svg>", ""},  // the tag ends past 4096
      {"", ""},
      {"plain text", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffType(c.bytes), c.want) << c.bytes.substr(0, 40);
  }
}

TEST(DecodeDataURI, Bodies) {
  const struct {
    std::string uri;
    std::optional<std::string> want;
  } cases[] = {
      {"data:,", ""},
      {"data:;base64,", ""},
      {"data:text/plain,a%20b+c", "a b+c"},
      {"DATA:text/plain;charset=utf-8,%C3%A9", "\xc3\xa9"},
      {"data:;BASE64,aGk=", "hi"},
      {"data:image/png;base64,aG\r\n k=", "hi"},  // broken over lines
      {"data:;base64,aGk\xc2\xa0=", "hi"},        // no-break space
      {"data:;base64,-_8=", "\xfb\xff"},          // URL alphabet
      {"data:;base64,+/8=", "\xfb\xff"},
      {"data:;base64,aGkx"
       "Y",
       "hi1"},                              // dangling letter
      {"data:;base64,aGk=garbage=", "hi"},  // cut at the first "="
      {"data:;base64,aG*k", std::nullopt},  // not a base64 letter
      {"data:;base64x,aGk=", "aGk="},       // not base64 at all
      {"data:text/plain,a&b", std::nullopt},
      {"data:text/plain,%zz", std::nullopt},
      {"data:text/plain,%4", std::nullopt},
      {"data:text/plain,%ff", std::nullopt},            // not UTF-8
      {"data:text/plain,\xed\xa0\x80"s, std::nullopt},  // a surrogate
      {"data:text/plain", std::nullopt},                // no comma
      {"dat:,x", std::nullopt},
      {"data:a,b,c", "b,c"},
      {"data:;base64,a,b", std::nullopt},  // the payload runs past the comma
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeDataURI(c.uri), c.want) << c.uri;
  }
}

TEST(DecodeDataURI, PrefixOfALargeBody) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += static_cast<char>(i * 7 % 251);
  std::string encoded = EncodeBase64(bytes);
  // Line breaks every 76 letters, as mail and some tools write it.
  std::string wrapped;
  for (size_t i = 0; i < encoded.size(); i += 76) {
    wrapped += encoded.substr(i, 76) + "\n";
  }
  const std::string uri = "data:font/woff2;base64," + wrapped;
  ASSERT_EQ(DecodeDataURI(uri), bytes);
  for (size_t limit : {0, 1, 4096, 4097, 19999, 20000, 1 << 20}) {
    const std::optional<std::string> head = DecodeDataURIPrefix(uri, limit);
    ASSERT_TRUE(head.has_value()) << limit;
    EXPECT_GE(head->size(), std::min<size_t>(limit, bytes.size())) << limit;
    EXPECT_EQ(*head, bytes.substr(0, head->size())) << limit;
  }
  // The payload is checked whole, also past what is decoded.
  EXPECT_EQ(DecodeDataURIPrefix(uri + "*", 4096), std::nullopt);
}

TEST(NodeBase64, Leniency) {
  EXPECT_EQ(NodeBase64(""), "");
  EXPECT_EQ(NodeBase64("aGk"), "hi");
  EXPECT_EQ(NodeBase64("aGk="), "hi");
  EXPECT_EQ(NodeBase64("aGkxY"), "hi1");
  EXPECT_EQ(NodeBase64("-_8"), "\xfb\xff");
  EXPECT_EQ(NodeBase64("=aGk"), "");
}

}  // namespace
}  // namespace kst::share
