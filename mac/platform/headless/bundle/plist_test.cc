/*
 * Checks ParsePlist from text to map: one well-formed document is compared whole, and a set of
 * broken ones must fail.
 */
#include "mac/platform/headless/bundle/plist.h"

#include <gtest/gtest.h>

namespace kst::mac::headless {
namespace {

TEST(PlistTest, ReadsTheOuterDictionary) {
  auto info = ParsePlist(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- a comment -->
  <key>CFBundleName</key>
  <string>Kestrine &amp; co</string>
  <key>KestrineDevBuild</key>
  <true/>
  <key>Off</key>
  <false/>
  <key>Empty</key>
  <string/>
  <key>Count</key>
  <integer>42</integer>
  <key>Nested</key>
  <dict><key>a</key><array><string>x</string></array></dict>
  <key>KestrineDevCLI</key>
  <string>/src/kestrine</string>
</dict>
</plist>)");
  ASSERT_TRUE(info) << info.error().message();
  // Variants are equal only when they hold the same type, so the integer 42 must arrive as the
  // double 42.0 and the nested dictionary as OtherValue.
  std::map<std::string, PlistValue> want = {
      {"CFBundleName", std::string("Kestrine & co")},
      {"KestrineDevBuild", true},
      {"Off", false},
      {"Empty", std::string()},
      {"Count", 42.0},
      {"Nested", OtherValue{}},
      {"KestrineDevCLI", std::string("/src/kestrine")},
  };
  EXPECT_EQ(*info, want);
}

TEST(PlistTest, RejectsWhatIsNotAPropertyList) {
  // Each breaks at another point: no tag at all, an array for the dictionary, an end tag for a
  // value, an unclosed string, a letter after a number, a value without a key.
  const char* bad[] = {
      "",
      "<plist><array></array></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><key>a</key><string>open",
      "<plist><dict><key>n</key><integer>4x</integer></dict></plist>",
      "<plist><dict><string>no key</string></dict></plist>",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParsePlist(text)) << text;
  }
}

}  // namespace
}  // namespace kst::mac::headless
