#include "format/kst_cmd.h"

#include <re2/re2.h>

#include "paths/paths.h"

namespace kst::format {
namespace {

// Characters that need no quoting in any POSIX shell word.
const RE2& SafePath() {
  static const RE2 re("^[\\w~./+@%:-]+$");
  return re;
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
  if (RE2::FullMatch(short_form, SafePath())) return short_form;
  // "~" does not expand inside quotes, so a quoted path is the full one.
  return ShellQuote(shim);
}

}  // namespace kst::format
