#include "format/kst_cmd.h"

#include "base/shell_word.h"
#include "paths/paths.h"

namespace kst::format {

std::string KstCmd() {
  const std::string shim = paths::Shim();
  const std::string short_form = paths::Tilde(shim);
  if (IsPlainShellWord(short_form)) return short_form;
  // "~" does not expand inside quotes, so a quoted path is the full one.
  return ShellQuote(shim);
}

}  // namespace kst::format
