/*
 * Rewrites a pattern in one pass from left to right and hands the result to RE2. The pass carries
 * one piece of state, whether it is inside a bracket class, because a dot and the whitespace
 * escapes need other text there. A pattern that fails either step ends the process.
 */
#include "js/regex.h"

#include <cstdio>
#include <cstdlib>

#include "base/fatal.h"

namespace kst::js {

namespace {
// The JavaScript whitespace class as the members of an RE2 bracket class.
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

}  // namespace

std::string TranslateRegex(std::string_view source) {
  std::string out;
  out.reserve(source.size() * 2);
  bool in_class = false;
  for (size_t i = 0; i < source.size();) {
    const char c = source[i];
    // An escape is consumed as a pair, so the bracket in "[\]a]" does not close the class. A lone
    // backslash at the end is copied as it is.
    if (c == '\\' && i + 1 < source.size()) {
      const char next = source[i + 1];
      if (next == 's') {
        if (in_class) {
          out += kSpaceMembers;
        } else {
          out += "[";
          out += kSpaceMembers;
          out += "]";
        }
      } else if (next == 'S') {
        // The "[^...]" form used below cannot be nested in an open class.
        if (in_class) {
          Fatal("js.MustCompile: \\S in a class: " + std::string(source));
        }
        out += "[^";
        out += kSpaceMembers;
        out += "]";
      } else {
        out.push_back(c);
        out.push_back(next);
      }
      i += 2;
      continue;
    }
    // Tested before '[' opens a class; otherwise the \S in it would reach the Fatal above.
    if (!in_class && source.substr(i, 6) == "[\\s\\S]") {
      out += "(?s:.)";
      i += 6;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
    } else if (c == ']' && in_class) {
      in_class = false;
    } else if (c == '.' && !in_class) {
      // RE2's own dot excludes only \n, while JavaScript's also stops at \r, U+2028 and U+2029.
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::unique_ptr<RE2> MustCompile(std::string_view source) {
  const std::string translated = TranslateRegex(source);
  RE2::Options options;
  // The error text goes to Fatal instead of RE2's log.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(translated, options);
  if (!re->ok()) Fatal(re->error());
  return re;
}

}  // namespace kst::js
