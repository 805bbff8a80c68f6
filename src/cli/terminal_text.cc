#include "cli/terminal_text.h"

#include <fmt/format.h>
#include <unistd.h>

#include "js/json.h"

namespace kst::cli {
namespace {

// What Escape writes as \u escapes.
enum Escapes : unsigned {
  kC0 = 1,     // C0 controls but tab, line feed and CR before a line feed
  kDelC1 = 2,  // DEL, and U+0080 to U+009F in UTF-8
  kBidi = 4,   // U+202A to U+202E and U+2066 to U+2069 in UTF-8
};

unsigned char At(std::string_view text, size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

std::string Escape(std::string_view text, unsigned what) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = At(text, i);
    const unsigned char next = At(text, i + 1);
    if (byte < 0x20) {
      const bool kept =
          byte == '\n' || byte == '\t' || (byte == '\r' && next == '\n');
      if ((what & kC0) && !kept) {
        out += fmt::format("\\u{:04x}", byte);
        continue;
      }
    } else if (byte == 0x7f) {
      if (what & kDelC1) {
        out += "\\u007f";
        continue;
      }
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      if (what & kDelC1) {
        out += fmt::format("\\u{:04x}", next);
        ++i;
        continue;
      }
    } else if (byte == 0xe2 && (next == 0x80 || next == 0x81)) {
      const unsigned char last = At(text, i + 2);
      const bool bidi = next == 0x80 ? last >= 0xaa && last <= 0xae
                                     : last >= 0xa6 && last <= 0xa9;
      if ((what & kBidi) && bidi) {
        // 0xe2 0x80 0xaa is U+202A; 0xe2 0x81 0xa6 is U+2066.
        out += fmt::format("\\u{:04x}",
                           0x2000 + ((next & 0x3f) << 6) + (last & 0x3f));
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string ForTerminal(std::string_view text) {
  return Escape(text, kC0 | kDelC1 | kBidi);
}

std::string ShowBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string CommandJson(const js::Value& v, std::string_view indent) {
  // Outside a string JSON's text is ASCII without DEL, so each of these
  // bytes stands inside a string, where its escape means the same.
  return Escape(js::Stringify(v, indent), kDelC1);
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

void PrintLine(std::FILE* stream, std::string_view line) {
  Print(stream, ShowBreaks(line) + "\n");
}

void PrintLines(std::FILE* stream, std::span<const std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += ShowBreaks(line) + "\n";
  Print(stream, text);
}

void PrintJson(std::FILE* stream, const js::Value& v, std::string_view indent) {
  Print(stream, CommandJson(v, indent) + "\n");
}

}  // namespace kst::cli
