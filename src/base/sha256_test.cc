/*
 * Checks the hex and raw digests of the empty text and "abc" against known values.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace kst {
namespace {

TEST(Sha256Test, Sha256OfKnownTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(Sha256Hex(text), hex) << text;
    const std::string raw = Sha256(text);
    ASSERT_EQ(raw.size(), 32u);
    // For "abc", "ba" parses to 186; without the cast a signed char would compare as -70.
    EXPECT_EQ(static_cast<unsigned char>(raw[0]),
              std::stoi(hex.substr(0, 2), nullptr, 16));
  }
}

}  // namespace
}  // namespace kst
