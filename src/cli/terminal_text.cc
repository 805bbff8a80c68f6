#include "cli/terminal_text.h"

#include <fmt/format.h>
#include <unistd.h>

namespace kst::cli {

std::string ForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool kept_control =
        byte == '\n' || byte == '\t' ||
        (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if ((byte < 0x20 || byte == 0x7f) && !kept_control) {
      out += fmt::format("\\u{:04x}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ForOutput(int fd, std::string text) {
  if (isatty(fd)) return ForTerminal(text);
  return text;
}

void Print(std::FILE* stream, std::string_view text) {
  const std::string shown = ForOutput(fileno(stream), std::string(text));
  std::fwrite(shown.data(), 1, shown.size(), stream);
  std::fflush(stream);
}

}  // namespace kst::cli
