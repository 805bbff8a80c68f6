/*
 * Runs Deinline on small documents and compares the rewritten text, the assets and the count of
 * URIs left behind. A data URI that moves out leaves "kst-asset:" and the SHA-256 of its decoded
 * bytes, so equal bytes give equal references however they were written. The first test checks one
 * asset field by field; the second goes through a table of places and encodings, then a list of
 * URIs that have to stay.
 */
#include "share/deinline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "share/data_uri.h"
#include "share/inline_data.h"

namespace kst::share {
namespace {

// The eight bytes of the PNG signature and 60 filler bytes: enough to be recognised by its first
// bytes, though no picture. kPng and kPngRef read it while they are built, so it has to stay
// defined above them.
const std::string kPngBytes = "\x89PNG\r\n\x1a\n" + std::string(60, 'p');
const std::string kPng = "data:image/png;base64," + EncodeBase64(kPngBytes);
const std::string kPngRef = "kst-asset:" + Sha256Hex(kPngBytes);

std::string Ref(std::string_view bytes) {
  return "kst-asset:" + Sha256Hex(bytes);
}

TEST(DeinlineTest, OneImageThreeTimesIsOneAsset) {
  const Deinlined out =
      Deinline("<img src=\"" + kPng + "\"><div style=\"background:url(&quot;" +
               kPng + "&quot;)\"></div><img srcset=\"" + kPng + " 2x\">");
  EXPECT_EQ(out.document, "<img src=\"" + kPngRef +
                              "\"><div style=\"background:url(&quot;" +
                              kPngRef + "&quot;)\"></div><img srcset=\"" +
                              kPngRef + " 2x\">");
  ASSERT_EQ(out.assets.size(), 1u);
  EXPECT_EQ(out.assets[0].hash, Sha256Hex(kPngBytes));
  EXPECT_EQ(out.assets[0].type, "image/png");
  // Length of the decoded bytes, 68 here; their base64 text takes 92 characters.
  EXPECT_EQ(out.assets[0].bytes, kPngBytes.size());
  EXPECT_EQ(out.assets[0].data, kPngBytes);
  EXPECT_EQ(out.inline_count, 0);
}

TEST(DeinlineTest, WhatMovesOutAndWhatStays) {
  const std::string gif = "GIF89a" + std::string(10, 'g');
  const std::string woff2 = "wOF2" + std::string(20, 'f');
  // Decoded from the constant itself, so the expected hash follows it if the placeholder changes.
  const std::string svg(DecodeDataURI(kImagePlaceholder).value());
  const std::string garbage = "not an image at all";
  const struct {
    std::string name, in, want;
    // The order is that of the passes, not of the document: in the url() case the GIF stands first
    // in the text, yet the PNG inside url() is listed first.
    std::vector<std::string> types;  // of the assets, in order
    // A URI that Deinline does not look at, such as an unquoted src, stays without being counted,
    // so 0 does not mean that none is left.
    int inline_count;
  } cases[] = {
      {"spaces before data: are replaced with the value",
       "<img src=\"  " + kPng + "\">",
       "<img src=\"" + kPngRef + "\">",
       {"image/png"},
       0},
      {"srcset with two URIs keeps descriptors and comma",
       "<img srcset=\"" + kPng + " 1x, data:image/gif;base64," +
           EncodeBase64(gif) + " 2x\">",
       "<img srcset=\"" + kPngRef + " 1x, " + Ref(gif) + " 2x\">",
       {"image/png", "image/gif"},
       0},
      {"url() assets come before attribute assets",
       "<img src=\"data:image/gif;base64," + EncodeBase64(gif) +
           "\"><style>a{b:url(" + kPng + ")}</style>",
       "<img src=\"" + Ref(gif) + "\"><style>a{b:url(" + kPngRef + ")}</style>",
       {"image/png", "image/gif"},
       0},
      {"unquoted value and an attribute outside the list stay, uncounted",
       "<img src=" + kPng + "><meta content=\"" + kPng + "\">",
       "<img src=" + kPng + "><meta content=\"" + kPng + "\">",
       {},
       0},
      {"declared type plays no part: octet-stream holding a PNG",
       "<img src=\"data:application/octet-stream;base64," +
           EncodeBase64(kPngBytes) + "\">",
       "<img src=\"" + kPngRef + "\">",
       {"image/png"},
       0},
      {"percent-encoded SVG",
       "<img src=\"" + std::string(kImagePlaceholder) + "\">",
       "<img src=\"" + Ref(svg) + "\">",
       {"image/svg+xml"},
       0},
      {"a font in url()",
       "@font-face{src:url('data:font/woff2;base64," + EncodeBase64(woff2) +
           "')}",
       "@font-face{src:url('" + Ref(woff2) + "')}",
       {"font/woff2"},
       0},
      {"base64 broken over lines",
       "<img src=\"data:image/png;base64," +
           EncodeBase64(kPngBytes).insert(8, "\n  ") + "\">",
       "<img src=\"" + kPngRef + "\">",
       {"image/png"},
       0},
  };
  for (const auto& c : cases) {
    const Deinlined out = Deinline(c.in);
    EXPECT_EQ(out.document, c.want) << c.name;
    std::vector<std::string> types;
    for (const Asset& a : out.assets) types.push_back(a.type);
    EXPECT_EQ(types, c.types) << c.name;
    EXPECT_EQ(out.inline_count, c.inline_count) << c.name;
  }

  // Each of these stays inline and is counted.
  const std::string stays[] = {
      "data:text/plain,hello%20there",
      "data:image/png;base64,iVBO*RK",
      "data:image/svg+xml,%3Csvg%3E&amp;",
      "data:image/png;base64," + EncodeBase64(garbage),
      "data:image/png;base64,",
  };
  // The image/png URI over plain text stays for the same reason the octet-stream one moved: the
  // bytes decide, not the declared type.
  for (const std::string& uri : stays) {
    const std::string html = "<img src=\"" + uri + "\">";
    const Deinlined out = Deinline(html);
    EXPECT_EQ(out.document, html) << uri;
    EXPECT_TRUE(out.assets.empty()) << uri;
    EXPECT_EQ(out.inline_count, 1) << uri;
  }
}

}  // namespace
}  // namespace kst::share
