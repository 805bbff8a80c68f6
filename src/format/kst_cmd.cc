#include "format/kst_cmd.h"

#include <string_view>

#include "paths/paths.h"

namespace kst::format {
namespace {

// Whether `s` needs no quoting as a POSIX shell word: ASCII letters and
// digits and "_~./+@%:-" alone. Checked by hand rather than with a regular
// expression: the prompt hook writes this on every prompt with picks, and
// compiling one was a good part of its cost.
bool SafePath(std::string_view s) {
  constexpr std::string_view kMarks = "_~./+@%:-";
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::string KstCmd() {
  const std::string shim = paths::Shim();
  const std::string short_form = paths::Tilde(shim);
  if (SafePath(short_form)) return short_form;
  // "~" does not expand inside quotes, so a quoted path is the full one.
  return ShellQuote(shim);
}

}  // namespace kst::format
