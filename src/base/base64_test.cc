#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kst {
namespace {

TEST(Base64Test, DecodesStandardPaddedTextOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAE=", std::string("\0\1", 2)},
      {"Zg", std::nullopt},        // padding missing
      {"Zg=", std::nullopt},       // length
      {"Z===", std::nullopt},      // three pads
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm9v\n", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm-v", std::nullopt},  // URL-safe alphabet
      {"Zm_v", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"Zh==", "f"},  // the bits that padding leaves over are not looked at
      {"Zm9=", "fo"},
      {"x=x=", std::nullopt},
      {"====", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(DecodeBase64(text), want) << text;
  }
}

// Long texts are checked and decoded many groups at a time, then group by
// group, then the last group: a fault is found in each of those places.
TEST(Base64Test, AFaultAnywhereInALongTextIsFound) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 29 + 3);
  for (size_t n : {48ul, 49ul, 50ul, 100ul}) {
    const std::string part = bytes.substr(0, n);
    const std::string text = EncodeBase64(part);
    ASSERT_EQ(DecodeBase64(text), part) << n;
    for (size_t i = 0; i < text.size(); ++i) {
      for (char bad : {'!', '-', '_', '\n', '\x80', '\0'}) {
        std::string broken = text;
        broken[i] = bad;
        EXPECT_EQ(DecodeBase64(broken), std::nullopt) << n << " " << i;
      }
      if (i + 2 < text.size()) {
        std::string padded = text;
        padded[i] = '=';
        EXPECT_EQ(DecodeBase64(padded), std::nullopt) << n << " " << i;
      }
    }
  }
}

TEST(Base64Test, PrefixDecodingKeepsWhatCameBeforeAFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9v\r\nYmFy\n", "foobar"},  // line breaks are skipped
      {"Zm9vYmE=\nYmFy", "fooba"},   // padding ends the text
      {"Zm9vYg=\n=", "foob"},
      {"Zm9vY", "foo"},  // a group cut short
      {"Zm9vYmF", "foo"},
      {"Zm9v!mFy", "foo"},  // outside the alphabet
      {"Zm9v Ym", "foo"},
      {"Zm9vY===", "foo"},  // misplaced padding
      {"Zm9vYg=x", "foo"},
      {"Zm9v-_==", "foo"},  // the URL-safe alphabet is a fault
      {"=Zm9v", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(DecodeBase64Prefix(text), want) << text;
  }
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 13);
  EXPECT_EQ(DecodeBase64Prefix(EncodeBase64(bytes)), bytes);
  EXPECT_EQ(DecodeBase64Prefix(EncodeBase64(bytes.substr(0, 998))),
            bytes.substr(0, 998));
}

TEST(Base64Test, EncodesAcrossChunks) {
  std::string bytes;
  for (int i = 0; i < 600000; ++i) bytes += static_cast<char>(i * 7);
  for (size_t n : {0ul, 1ul, 2ul, 3ul, 196608ul, 196609ul, 600000ul}) {
    const std::string part = bytes.substr(0, n);
    const std::string text = EncodeBase64(part);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(DecodeBase64(text), part) << n;
  }
  EXPECT_EQ(EncodeBase64("foob"), "Zm9vYg==");
}

TEST(Base64Test, UrlSafeWithoutPadding) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_-_", "\xfb\xff\xbf"},
      {"Zg==", std::nullopt},  // padded
      {"Zm8=", std::nullopt},
      {"Z", std::nullopt},     // a lone character
      {"+/+/", std::nullopt},  // standard alphabet
      {"Zm9v\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(DecodeBase64Url(text), want) << text;
    if (want) {
      EXPECT_EQ(EncodeBase64Url(*want), text);
    }
  }
}

}  // namespace
}  // namespace kst
