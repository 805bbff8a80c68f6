#include "cli/command.h"

#include "js/strings.h"
#include "js/value.h"

namespace kst::cli {
namespace {

constexpr int64_t kSynopsisWidth = 26;
constexpr std::string_view kIndent = "                            ";  // 28

}  // namespace

std::string Usage(std::string_view synopsis,
                  std::initializer_list<std::string_view> description,
                  bool beside) {
  std::string out(synopsis);
  bool first = true;
  for (std::string_view line : description) {
    if (first && beside) {
      // Padding counts what the reader sees: the last line of the
      // synopsis, in characters.
      std::string_view last = synopsis.substr(synopsis.rfind('\n') + 1);
      const int64_t width = js::Len(last);
      out.append(width < kSynopsisWidth ? kSynopsisWidth - width : 2, ' ');
    } else {
      out += '\n';
      out += kIndent;
    }
    out += line;
    first = false;
  }
  return out;
}

}  // namespace kst::cli
