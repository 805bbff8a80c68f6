// Percent escapes in URLs (RFC 3986 2.1): a byte written as "%" and two
// hex digits. The one decoder and encoder of the system; what its callers
// differ in on purpose (a plus sign in a form's query, a "%" that starts no
// escape) is an option here, not a copy there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kst {

struct PercentDecoding {
  // A "%" that is not followed by two hex digits stays as it is, as a
  // browser's address bar reads it; otherwise it fails the whole text.
  bool keep_bad_escapes = false;
  // A "+" reads as a space, as an HTML form's query does
  // (application/x-www-form-urlencoded); "%2B" is a plus sign either way.
  bool plus_is_space = false;
};

// The bytes `s` stands for, each escape decoded (hex digits of either
// case); none for a malformed escape unless `how` keeps those. Any byte
// may come out, "%00" a NUL among them, and nothing checks that the result
// is UTF-8: a caller that wants text checks it.
std::optional<std::string> PercentDecode(std::string_view s,
                                         PercentDecoding how = {});

// Where the first "%" of `s` that starts no escape stands; npos when each
// is followed by two hex digits.
size_t BadEscapeAt(std::string_view s);

// What stands as it is in a URL's path besides letters and digits: the
// unreserved marks, the sub-delimiters, ":", "@", "/", and the "%" of
// escapes already there.
inline constexpr std::string_view kPathMarks = "-._~!$&'()*+,;=:@/%";

struct PercentEncoding {
  // A space is written "+", as an HTML form's query writes it.
  bool space_as_plus = false;
};

// `s` with every byte written as "%" and two upper-case hex digits, except
// ASCII letters and digits and the characters of `plain`, which stand as
// they are.
std::string PercentEncode(std::string_view s, std::string_view plain,
                          PercentEncoding how = {});

}  // namespace kst
