#include "base/shell_word.h"

namespace kst {

bool IsPlainShellWord(std::string_view s) {
  // Checked by hand rather than with a regular expression: the prompt hook
  // writes a command hint on every prompt with picks, and compiling one
  // was a good part of its cost.
  constexpr std::string_view kMarks = "_~./+@%:,-";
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
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellWord(std::string_view s) {
  if (IsPlainShellWord(s) && !s.starts_with('~')) return std::string(s);
  return ShellQuote(s);
}

}  // namespace kst
