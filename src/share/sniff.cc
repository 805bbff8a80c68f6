/*
 * Tests fixed byte signatures in turn, first match winning, and only when none fits decodes the
 * head of the input as UTF-8 and runs a regular expression for SVG.
 */
#include "share/sniff.h"

#include <re2/re2.h>

#include <memory>

#include "js/regex.h"
#include "js/utf8.h"

namespace kst::share {
namespace {

// The pattern also needs the character after the tag name inside the window: a tag opening at
// offset 4091 can still match, one at 4092 cannot.
constexpr size_t kSvgWindow = 4096;

// The length test comes first because substr throws when the offset lies past the end; input too
// short is no match.
bool At(std::string_view b, size_t offset, std::string_view want) {
  return b.size() >= offset + want.size() &&
         b.substr(offset, want.size()) == want;
}

// The start of an SVG document, in the JavaScript pattern flavour.
const RE2& SvgStart() {
  static const std::unique_ptr<RE2> re = js::MustCompile(
      R"((?i)^\s*(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*|<!DOCTYPE[^>]*>\s*)*<svg[\s>])");
  return *re;
}

// The first 4096 bytes read as UTF-8, each invalid sequence made U+FFFD.
std::string SvgWindow(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, kSvgWindow);
  std::string out;
  out.reserve(head.size());
  for (size_t i = 0; i < head.size();) {
    const js::Rune r = js::DecodeRune(head, i);
    if (r.valid) {
      out.append(head.substr(i, r.size));
    } else {
      js::AppendRune(out, js::kReplacement);
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string SniffType(std::string_view b) {
  using namespace std::string_view_literals;
  if (At(b, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (At(b, 0, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (At(b, 0, "GIF8")) return "image/gif";
  if (b.size() >= 12 && At(b, 0, "RIFF") && At(b, 8, "WEBP")) {
    return "image/webp";
  }
  if (b.size() >= 12 && At(b, 4, "ftyp") &&
      (At(b, 8, "avif") || At(b, 8, "avis"))) {
    return "image/avif";
  }
  if (At(b, 0, "wOF2")) return "font/woff2";
  if (At(b, 0, "wOFF")) return "font/woff";
  if (At(b, 0, "OTTO")) return "font/otf";
  // The sv suffix keeps the zero bytes: as a plain C string this signature would be empty, and At
  // would accept every input.
  if (At(b, 0, "\x00\x01\x00\x00"sv) || At(b, 0, "true") || At(b, 0, "ttcf")) {
    return "font/ttf";
  }
  if (At(b, 0, "BM")) return "image/bmp";
  if (At(b, 0, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (RE2::PartialMatch(SvgWindow(b), SvgStart())) return "image/svg+xml";
  return {};
}

}  // namespace kst::share
