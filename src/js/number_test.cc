/*
 * Checks number text in three ways: fixed tables of inputs and expected text, random bit patterns
 * read back through the JSON parser, and random short decimals compared with a second writer built
 * here on std::to_chars. That second writer takes none of the short cuts, so a wrong digit from
 * one of them shows as a difference. The random sequences start from fixed seeds, so a failing run
 * repeats with the same values.
 */
#include "js/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "js/json.h"

namespace kst::js {
namespace {

TEST(NumberStringTest, Table) {
  struct Case {
    double x;
    const char* want;
  };
  // The product row: 9007199254740993 has no double and rounds to 2^53, so the value is
  // 36028797018963968. Its 16 digits 3602879701896397 already read back as that double, and a zero
  // fills the last place, hence the ending 970.
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.5, "-1.5"},
      {9007199254740992.0, "9007199254740992"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "0"},
      {100, "100"},
      {0.5, "0.5"},
      {123e-20, "1.23e-18"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {1.25e+25, "1.25e+25"},
      {-123.456, "-123.456"},
      {9007199254740993.0 * 4, "36028797018963970"},
      // The longest texts.
      {-1.2345678901234567e-6, "-0.0000012345678901234567"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {-123456789012345680000.0, "-123456789012345680000"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberString(c.x), c.want) << c.want;
}

TEST(NumberStringTest, RoundTripsExactly) {
  // Shortest text must read back to the very same double.
  uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step. Each shift and xor can be undone, so a nonzero state never becomes zero,
    // where the sequence would stay.
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Bits whose exponent field is all ones are infinities or NaNs, which JSON has no number for.
    if (!std::isfinite(x)) continue;
    auto back = Parse(NumberString(x));
    ASSERT_TRUE(back.has_value()) << NumberString(x);
    ASSERT_EQ(back->AsNumber(), x == 0 ? 0.0 : x) << NumberString(x);
  }
}

// Number::toString's text built from the shortest round-trip digits that
// std::to_chars finds, the general way, to check the writer's short cut
// for numbers of few digits against.
std::string ShortestByToChars(double x) {
  std::string out = x < 0 ? "-" : "";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x),
                           std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = static_cast<int>(digits.size());
  // The place of the decimal point, counted from the first digit. std::stoi reads the sign too:
  // "1.5e-07" gives -6 and takes the exponent form, while "1e-06" gives -5 and becomes 0.000001.
  const int n = std::stoi(sci.substr(e_at + 1)) + 1;
  if (k <= n && n <= 21) {
    out.append(digits).append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, n).append(".").append(digits, n);
  } else if (-6 < n && n <= 0) {
    out.append("0.").append(-n, '0').append(digits);
  } else {
    out.append(digits, 0, 1);
    if (k > 1) out.append(".").append(digits, 1);
    // The sign is written by hand because the exponent passes through std::abs; std::to_string
    // also drops the padding zero, so "e-07" becomes "e-7".
    out.append(n - 1 >= 0 ? "e+" : "e-")
        .append(std::to_string(std::abs(n - 1)));
  }
  return out;
}

TEST(NumberStringTest, FewDigitsMatchTheGeneralSearch) {
  // Decimals and whole numbers of 1 to 17 digits at every scale the short
  // cuts try and beyond, each with its two neighbouring doubles, which need
  // up to 17 digits and so the general search.
  uint64_t bits = 0x2545F4914F6CDD1Dull;
  auto next = [&bits] {
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    return bits;
  };
  for (int i = 0; i < 300000; ++i) {
    const int digits = 1 + static_cast<int>(next() % 17);
    // The remainder may have fewer digits than drawn, or be 0; then the only value tested below is
    // the smallest subnormal, the upper neighbour of zero.
    uint64_t m = next() % static_cast<uint64_t>(std::pow(10, digits));
    const int exponent = -30 + static_cast<int>(next() % 61);
    const double x =
        std::stod(std::to_string(m) + "e" + std::to_string(exponent));
    for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)}) {
      if (y == 0 || !std::isfinite(y)) continue;
      ASSERT_EQ(NumberString(y), ShortestByToChars(y)) << m << "e" << exponent;
      ASSERT_EQ(NumberString(-y), ShortestByToChars(-y));
    }
  }
}

TEST(ToFixedTest, Table) {
  struct Case {
    double x;
    int64_t digits;
    const char* want;
  };
  // Ties are judged on the stored double: 1.005 lies just below its decimal and stays 1.00, while
  // 2.5 is exact and goes up. 999.96 carries through every digit: 9999 becomes 10000, written
  // 1000.0.
  const Case cases[] = {
      {1.005, 2, "1.00"},
      {1.45, 1, "1.4"},
      {2.5, 0, "3"},
      {0.125, 2, "0.13"},
      {-2.5, 0, "-3"},
      {-0.001, 2, "0.00"},
      {0.5, 3, "0.500"},
      {0.05, 1, "0.1"},
      {1e21, 2, "1000000000000000000000.00"},
      {12.34, -1, "12"},
      {0, 2, "0.00"},
      {-0.0, 0, "0"},
      {12.3456, 1, "12.3"},
      {0.000001, 7, "0.0000010"},
      {999.96, 1, "1000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToFixed(c.x, c.digits), c.want) << c.x << " " << c.digits;
  }
}

}  // namespace
}  // namespace kst::js
