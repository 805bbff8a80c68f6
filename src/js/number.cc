#include "js/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string_view>

namespace kst::js {

namespace {

// The shortest digits of a positive x that is not an integer, when they
// number at most 15: `m` written with `fraction` digits after the point.
// False when x needs more digits (or is out of the range tried).
//
// Why this is exact: with m below 10^15, x·10^f is within 2^-52 of its
// own size of m whenever m·10^-f reads back as x, far less than a half,
// so rounding x·10^f is the only candidate for f fraction digits; and
// m / 10^f, both exact in a double, rounds once, so the comparison is the
// reading back itself. The first f that reads back is the shortest, and at
// that length only one m is near enough, so it is also the closest, as
// JavaScript asks.
bool ShortDecimal(double x, uint64_t& m, int& fraction) {
  if (x < 1e-7) return false;
  for (int f = 1; f < static_cast<int>(std::size(kExactPowersOfTen)); ++f) {
    const double y = x * kExactPowersOfTen[f];
    if (y >= 1e15) return false;
    const double r = std::nearbyint(y);
    // Far from an integer: no need for the exact test.
    if (std::fabs(y - r) > y * 0x1p-48) continue;
    if (r / kExactPowersOfTen[f] == x) {
      m = static_cast<uint64_t>(r);
      fraction = f;
      return true;
    }
  }
  return false;
}

// The shortest digits of a whole x from 2^53 on, when they are few: `m`
// followed by `zeros` zeros. False otherwise.
//
// The same reasoning in the other direction: with m at most 2^50, the
// doubles around x are less than a tenth of 10^zeros apart, so rounding
// x / 10^k is the only candidate for k zeros, and m·10^k, rounding once,
// reads back as x exactly when it equals it. The most zeros that read back
// give the fewest digits.
bool ShortWhole(double x, uint64_t& m, int& zeros) {
  for (int k = static_cast<int>(std::size(kExactPowersOfTen)) - 1; k > 0; --k) {
    const double q = std::nearbyint(x / kExactPowersOfTen[k]);
    if (q < 1) continue;
    if (q > 0x1p50) return false;  // fewer zeros only give more digits
    if (q * kExactPowersOfTen[k] == x) {
      m = static_cast<uint64_t>(q);
      zeros = k;
      return m % 10 != 0;  // more zeros than the powers held
    }
  }
  return false;
}

// Writes the k digits `digits` of a positive number whose decimal point
// stands n places from their start, in Number::toString's forms, at `at`;
// the end of what was written. At most 24 bytes: 21 whole digits, or "0."
// and 5 zeros before 17 digits, or 17 digits with a point and "e-324".
char* WriteDigits(char* at, const char* digits, int k, int n) {
  if (k <= n && n <= 21) {
    at = std::copy_n(digits, k, at);
    return std::fill_n(at, n - k, '0');
  }
  if (0 < n && n <= 21) {
    at = std::copy_n(digits, n, at);
    *at++ = '.';
    return std::copy_n(digits + n, k - n, at);
  }
  if (-6 < n && n <= 0) {
    *at++ = '0';
    *at++ = '.';
    at = std::fill_n(at, -n, '0');
    return std::copy_n(digits, k, at);
  }
  const int e = n - 1;
  *at++ = digits[0];
  if (k > 1) {
    *at++ = '.';
    at = std::copy_n(digits + 1, k - 1, at);
  }
  *at++ = 'e';
  *at++ = e >= 0 ? '+' : '-';
  return std::to_chars(at, at + 8, e >= 0 ? e : -e).ptr;
}

char* Put(char* at, std::string_view s) {
  return std::copy_n(s.data(), s.size(), at);
}

}  // namespace

char* WriteNumber(char* at, double x) {
  if (x == 0) {
    *at++ = '0';
    return at;
  }
  if (std::isnan(x)) return Put(at, "NaN");
  if (std::isinf(x)) return Put(at, x > 0 ? "Infinity" : "-Infinity");
  if (x < 0) *at++ = '-';
  x = std::fabs(x);
  // Integers below 2^53 are their own shortest digits.
  if (x < 9007199254740992.0 && x == std::floor(x)) {
    return std::to_chars(at, at + 24, static_cast<int64_t>(x)).ptr;
  }

  // Numbers of few digits (coordinates, scores, sizes, round large
  // numbers) are most of what is written, and finding their digits
  // directly costs a fraction of the general search below.
  uint64_t m;
  int zeros;
  if (x == std::floor(x) && x < 1e37 && ShortWhole(x, m, zeros)) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, m);
    const int k = static_cast<int>(res.ptr - digits);
    return WriteDigits(at, digits, k, k + zeros);
  }
  int fraction;
  if (ShortDecimal(x, m, fraction)) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, m);
    const int k = static_cast<int>(res.ptr - digits);
    return WriteDigits(at, digits, k, k - fraction);
  }

  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e_at = sci.find('e');
  char digits[32];
  int k = 0;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits[k++] = c;
  }
  while (k > 1 && digits[k - 1] == '0') --k;
  int e = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'),
                  sci.data() + sci.size(), e);
  return WriteDigits(at, digits, k, e + 1);
}

std::string NumberString(double x) {
  char text[kMaxNumberText];
  return std::string(text, WriteNumber(text, x));
}

std::string ToFixed(double x, int64_t digits) {
  if (digits < 0) digits = 0;
  // The exact decimal expansion of |x|: a double has at most 1074 fraction
  // digits, and glibc prints every one of them exactly.
  constexpr int kFraction = 1100;
  std::string exact(1500, '\0');
  const int len = std::snprintf(exact.data(), exact.size(), "%.*f", kFraction,
                                std::fabs(x));
  exact.resize(len);
  const size_t dot = exact.find('.');
  const std::string_view whole(exact.data(), dot);
  const std::string_view fraction(exact.data() + dot + 1, kFraction);

  // m = floor(|x| * 10^digits); round half up on the first dropped digit,
  // which decides alone because the expansion is exact.
  std::string m(whole);
  bool round_up;
  if (digits <= kFraction) {
    m.append(fraction.substr(0, digits));
    round_up = digits < kFraction && fraction[digits] >= '5';
  } else {
    m.append(fraction);
    m.append(digits - kFraction, '0');
    round_up = false;
  }
  if (round_up) {
    int i = static_cast<int>(m.size()) - 1;
    for (; i >= 0 && m[i] == '9'; --i) m[i] = '0';
    if (i < 0) {
      m.insert(m.begin(), '1');
    } else {
      ++m[i];
    }
  }
  const size_t first = m.find_first_not_of('0');
  std::string t = first == std::string::npos ? "0" : m.substr(first);
  const bool nonzero = first != std::string::npos;

  if (digits > 0) {
    const auto d = static_cast<size_t>(digits);
    if (t.size() <= d) t.insert(0, d + 1 - t.size(), '0');
    t.insert(t.size() - d, ".");
  }
  if (std::signbit(x) && nonzero) t.insert(0, "-");
  return t;
}

}  // namespace kst::js
