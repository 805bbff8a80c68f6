#include "share/inline_data.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.h"
#include "js/strings.h"
#include "js/utf8.h"
#include "js/value.h"
#include "share/data_uri.h"
#include "share/sniff.h"

namespace kst::share {
namespace {

constexpr size_t kNone = std::string_view::npos;

// Only this much of a body is decoded to recognise it.
constexpr size_t kSniffBytes = 4096;

// Size of the JavaScript white-space character that ends just before s[i];
// 0 when none. UTF-8 lead bytes are never continuation bytes, so a
// character found backwards is the one a forward reading finds.
size_t SpaceBefore(std::string_view s, size_t i) {
  if (i == 0) return 0;
  const auto b = static_cast<unsigned char>(s[i - 1]);
  if (b < 0x80) return js::IsSpace(b) ? 1 : 0;
  for (size_t len = 2; len <= 3 && len <= i; ++len) {
    const js::Rune r = js::DecodeRune(s, i - len);
    if (r.valid && r.size == len) return js::IsSpace(r.code) ? len : 0;
  }
  return 0;
}

size_t SkipSpaces(std::string_view s, size_t p) {
  while (size_t w = js::SpaceAt(s, p)) p += w;
  return p;
}

// `s` without the JavaScript white space at either end. Reads only the
// ends: a value is often a whole inline image.
std::string_view TrimSpaces(std::string_view s) {
  s.remove_prefix(std::min(SkipSpaces(s, 0), s.size()));
  size_t end = s.size();
  while (size_t w = SpaceBefore(s, end)) end -= w;
  return s.substr(0, end);
}

size_t NextDoubleQuote(std::string_view s, size_t p) { return s.find('"', p); }
size_t NextSingleQuote(std::string_view s, size_t p) { return s.find('\'', p); }

bool StartsFold(std::string_view s, size_t at, std::string_view word) {
  return at <= s.size() && s.size() - at >= word.size() &&
         EqualFoldAscii(s.substr(at, word.size()), word);
}

// End of an unquoted data URI in url(): the first quote, parenthesis or
// white space at or after p.
size_t UnquotedEnd(std::string_view s, size_t p) {
  for (; p < s.size(); ++p) {
    const char c = s[p];
    if (c == '"' || c == '\'' || c == '(' || c == ')' || js::SpaceAt(s, p))
      break;
  }
  return p;
}

// The first "&quot;" (any case) at or after p that white space and ")"
// follow: where a URI between two entities ends.
size_t QuotClose(std::string_view s, size_t p) {
  for (size_t k = s.find('&', p); k != kNone; k = s.find('&', k + 1)) {
    if (!StartsFold(s, k, "&quot;")) continue;
    const size_t j = SkipSpaces(s, k + 6);
    if (j < s.size() && s[j] == ')') return k;
  }
  return kNone;
}

// A forward search whose last answer is reused for any later query that
// starts between where it started and what it found. A pass asks each of
// its searches from advancing positions, so each one reads the text about
// once in all.
class Forward {
 public:
  using Find = size_t (*)(std::string_view, size_t);
  Forward(std::string_view s, Find find) : s_(s), find_(find) {}
  size_t operator()(size_t p) {
    if (p < from_ || p > at_) {
      from_ = p;
      at_ = find_(s_, p);
    }
    return at_;
  }

 private:
  std::string_view s_;
  Find find_;
  size_t from_ = 1;
  size_t at_ = 0;
};

bool IsMediaChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' || c == '-';
}

bool IsBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

size_t MediaRun(std::string_view s, size_t p) {
  while (p < s.size() && IsMediaChar(s[p])) ++p;
  return p;
}

// The first "data:" (any case) starting at or after `from`.
size_t FindData(std::string_view s, size_t from) {
  for (size_t colon = s.find(':', from + 4); colon != kNone;
       colon = s.find(':', colon + 1)) {
    if (EqualFoldAscii(s.substr(colon - 4, 4), "data")) return colon - 4;
  }
  return kNone;
}

// Where the base64 data URI that starts at `at` ends: a media type, its
// parameters, ";base64," and at least `min_payload` base64 characters.
// kNone when there is none. No part of it holds a ':', so a failed try
// never reads past the next "data:".
size_t Base64URIEnd(std::string_view s, size_t at, size_t min_payload) {
  size_t j = MediaRun(s, at + 5);
  if (j < s.size() && s[j] == '/') j = MediaRun(s, j + 1);
  while (j < s.size() && s[j] == ';') {
    const size_t name_end = MediaRun(s, j + 1);
    if (name_end == j + 1 || name_end >= s.size() || s[name_end] != '=') break;
    const size_t value_end = MediaRun(s, name_end + 1);
    if (value_end == name_end + 1) break;
    j = value_end;
  }
  if (!StartsFold(s, j, ";base64,")) return kNone;
  j += 8;
  size_t k = j;
  while (k < s.size() && IsBase64Char(s[k])) ++k;
  return k - j >= min_payload ? k : kNone;
}

// The text of a pass under construction: the input with the spans it
// replaces swapped for new text. The replacements are noted first and the
// text made once, at its exact size, when the pass ends; a pass that
// replaces nothing makes no text at all.
class Splice {
 public:
  explicit Splice(std::string_view in) : in_(in) {}
  Splice(const Splice&) = delete;
  Splice& operator=(const Splice&) = delete;

  // Replaces in_[begin, end) by `with`. REQUIRES: begin at or after the
  // end of the previous replacement.
  void Replace(size_t begin, size_t end, std::string with) {
    size_ += with.size() - (end - begin);
    edits_.push_back({begin, end, std::move(with)});
  }

  bool changed() const { return !edits_.empty(); }

  // The result; none when nothing was replaced.
  std::optional<std::string> Finish() {
    if (edits_.empty()) return std::nullopt;
    std::string out;
    out.reserve(size_);
    size_t copied = 0;
    for (const Edit& e : edits_) {
      out.append(in_.substr(copied, e.begin - copied));
      out += e.with;
      copied = e.end;
    }
    out.append(in_.substr(copied));
    return out;
  }

 private:
  struct Edit {
    size_t begin;
    size_t end;
    std::string with;
  };
  std::string_view in_;
  std::vector<Edit> edits_;
  size_t size_ =
      in_.size();  // of the result; wraps while shrinking, ends right
};

// Rewrites through `g` every base64 data URI of `s` with at least
// `min_payload` base64 characters.
void RewriteBase64(std::string_view s, size_t min_payload, const URIRewrite& g,
                   Splice& out) {
  for (size_t p = FindData(s, 0); p != kNone; p = FindData(s, p)) {
    const size_t end = Base64URIEnd(s, p, min_payload);
    if (end == kNone) {
      ++p;
      continue;
    }
    if (std::optional<std::string> fresh = g(s.substr(p, end - p))) {
      out.Replace(p, end, std::move(*fresh));
    }
    p = end;
  }
}

// Pass 1: data URIs inside CSS url(). None when there is nothing to
// replace.
std::optional<std::string> UrlPass(std::string_view s, const URIRewrite& g) {
  const size_t n = s.size();
  Forward after_paren(s, SkipSpaces), after_dq(s, SkipSpaces),
      after_sq(s, SkipSpaces), after_run(s, SkipSpaces);
  Forward next_dq(s, NextDoubleQuote), next_sq(s, NextSingleQuote);
  Forward unquoted_end(s, UnquotedEnd), quot_close(s, QuotClose);

  Splice out(s);
  size_t pos = 0;  // a match may start here at the earliest
  size_t p = 0;    // where the search for "(" goes on
  while (true) {
    const size_t paren = s.find('(', std::max(p, pos + 3));
    if (paren == kNone) break;
    p = paren + 1;
    if (!EqualFoldAscii(s.substr(paren - 3, 3), "url")) continue;
    const size_t i = after_paren(paren + 1);
    if (i >= n) continue;
    size_t uri_begin = 0, uri_end = 0, end = kNone;
    if ((s[i] == '"' || s[i] == '\'') && StartsFold(s, i + 1, "data:")) {
      const bool dq = s[i] == '"';
      const size_t q = (dq ? next_dq : next_sq)(i + 1);
      if (q != kNone) {
        const size_t j = (dq ? after_dq : after_sq)(q + 1);
        if (j < n && s[j] == ')') {
          uri_begin = i + 1;
          uri_end = q;
          end = j + 1;
        }
      }
    } else if (StartsFold(s, i, "&quot;") && StartsFold(s, i + 6, "data:")) {
      const size_t k = quot_close(i + 11);
      if (k != kNone) {
        uri_begin = i + 6;
        uri_end = k;
        end = SkipSpaces(s, k + 6) + 1;
      }
    } else if (StartsFold(s, i, "data:")) {
      const size_t r = unquoted_end(i + 5);
      const size_t j = after_run(r);
      if (j < n && s[j] == ')') {
        uri_begin = i;
        uri_end = r;
        end = j + 1;
      }
    }
    if (end == kNone) continue;
    if (std::optional<std::string> fresh =
            g(s.substr(uri_begin, uri_end - uri_begin))) {
      out.Replace(uri_begin, uri_end, std::move(*fresh));
    }
    pos = p = end;
  }
  return out.Finish();
}

// Pass 2: quoted values of the attributes that carry addresses. None when
// there is nothing to replace.
std::optional<std::string> AttrPass(std::string_view s, const URIRewrite& g) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "src", "href", "xlink:href", "poster", "background", "srcset"};
  const size_t n = s.size();
  Forward after_eq(s, SkipSpaces);
  Forward next_dq(s, NextDoubleQuote), next_sq(s, NextSingleQuote);

  Splice out(s);
  size_t pos = 0;  // a match may start here at the earliest
  size_t p = 0;    // where the search for "=" goes on
  while (true) {
    const size_t eq = s.find('=', p);
    if (eq == kNone) break;
    p = eq + 1;
    // The name ends where the white space before "=" begins, and white
    // space comes before it. Names and white space hold no "=", so each
    // "=" has its own run to walk back over, and matches start in the
    // order of their "=".
    size_t name_end = eq;
    while (name_end > pos) {
      const size_t w = SpaceBefore(s, name_end);
      if (w == 0) break;
      name_end -= w;
    }
    std::string_view name;
    for (std::string_view candidate : kNames) {
      if (name_end < pos + candidate.size() + 1) continue;
      const size_t b = name_end - candidate.size();
      if (!EqualFoldAscii(s.substr(b, candidate.size()), candidate)) continue;
      const size_t w = SpaceBefore(s, b);
      if (w == 0 || b - w < pos) continue;
      name = candidate;
      break;
    }
    if (name.empty()) continue;
    const size_t v = after_eq(eq + 1);
    if (v >= n || (s[v] != '"' && s[v] != '\'')) continue;
    const size_t q = (s[v] == '"' ? next_dq : next_sq)(v + 1);
    if (q == kNone) continue;

    const std::string_view value = s.substr(v + 1, q - v - 1);
    std::optional<std::string> fresh;
    if (name == "srcset") {
      Splice uris(value);
      RewriteBase64(value, 1, g, uris);
      fresh = uris.Finish();
    } else if (StartsFold(value, SkipSpaces(value, 0), "data:")) {
      fresh = g(TrimSpaces(value));
    }
    if (fresh) out.Replace(v + 1, q, std::move(*fresh));
    pos = p = q + 1;
  }
  return out.Finish();
}

std::optional<std::string> Strip(std::string_view uri) {
  if (uri == kImagePlaceholder) return std::string(uri);
  size_t k = 5;
  while (k < uri.size() && uri[k] != ';' && uri[k] != ',') ++k;
  if (StartsFold(uri.substr(0, k), 5, "image/")) {
    return std::string(kImagePlaceholder);
  }
  const std::optional<std::string> body = DecodeDataURIPrefix(uri, kSniffBytes);
  if (body && SniffType(*body).starts_with("image/")) {
    return std::string(kImagePlaceholder);
  }
  return std::string(kEmptyDataURI);
}

// The passes run one after the other, each over the last text made. Only a
// pass that replaces something makes a new text.
class Passes {
 public:
  explicit Passes(std::string_view document) : current_(document) {}
  void Take(std::optional<std::string> next) {
    if (!next) return;
    last_ = std::move(*next);
    current_ = last_;
  }
  std::string_view current() const { return current_; }
  std::string Result() && {
    return current_.data() == last_.data() ? std::move(last_)
                                           : std::string(current_);
  }

 private:
  std::string_view current_;
  std::string last_;
};

std::optional<std::string> LongBase64Pass(std::string_view s,
                                          const URIRewrite& g) {
  Splice out(s);
  RewriteBase64(s, 64, g, out);
  return out.Finish();
}

}  // namespace

std::string Rewrite(std::string_view document, const URIRewrite& g) {
  Passes passes(document);
  passes.Take(UrlPass(passes.current(), g));
  passes.Take(AttrPass(passes.current(), g));
  return std::move(passes).Result();
}

std::string StripInline(std::string_view document) {
  const URIRewrite strip = Strip;
  auto round = [&](std::string_view text) {
    Passes passes(text);
    passes.Take(UrlPass(passes.current(), strip));
    passes.Take(AttrPass(passes.current(), strip));
    passes.Take(LongBase64Pass(passes.current(), strip));
    return std::move(passes).Result();
  };
  // A URI a round replaces may have held what ended the match of another
  // that begins before it (a quote, a parenthesis, white space): once it
  // is gone, the next round finds that match. Rounds go on until one
  // changes nothing, so that stripping again changes nothing either; only
  // data URIs nested in one another need more than two, and a hostile
  // document gets kMaxStripRounds at most.
  std::string text = round(document);
  for (int i = 1; i < kMaxStripRounds && text != document; ++i) {
    std::string again = round(text);
    if (again == text) break;
    text = std::move(again);
  }
  return text;
}

}  // namespace kst::share
