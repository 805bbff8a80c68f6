#include "snaptext/css_syntax.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "js/strings.h"
#include "js/utf8.h"
#include "js/value.h"
#include "snaptext/chars.h"

namespace kst::snaptext {
namespace {

// Index of the '}' that closes the '{' at s[open], or s.size() when the
// block never closes. Quoted runs (with backslash escapes) are skipped;
// comments are not.
size_t MatchBrace(std::string_view s, size_t open) {
  const size_t n = s.size();
  int64_t depth = 1;
  size_t j = open + 1;
  while (j < n) {
    const char c = s[j];
    if (c == '"' || c == '\'') {
      size_t k = j + 1;
      while (k < n && s[k] != c) {
        if (s[k] == '\\') ++k;
        ++k;
      }
      j = k + 1;
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return j;
    }
    ++j;
  }
  return n;
}

// `s` less its last character (a whole UTF-8 sequence, so that the cut
// never splits one).
std::string_view DropLastChar(std::string_view s) {
  if (s.empty()) return s;
  size_t cut = s.size() - 1;
  for (int k = 0;
       k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++k) {
    --cut;
  }
  const js::Rune r = js::DecodeRune(s, cut);
  if (!r.valid || cut + r.size != s.size()) cut = s.size() - 1;
  return s.substr(0, cut);
}

bool IsIdentChar(char c) {
  return IsWordChar(c) || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// End of the identifier that starts at s[k] (k itself when there is none):
// word characters, '-', characters above U+007F and escapes.
size_t IdentEnd(std::string_view s, size_t k) {
  const size_t n = s.size();
  size_t i = k;
  while (i < n) {
    const char c = s[i];
    if (IsIdentChar(c)) {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < n) {
      if (IsHexDigit(s[i + 1])) {
        size_t j = i + 1;
        while (j < n && j < i + 7 && IsHexDigit(s[j])) ++j;
        if (j < n && IsHtmlSpace(s[j])) ++j;
        i = j;
        continue;
      }
      if (s[i + 1] != '\n') {
        i += 2;
        continue;
      }
    }
    break;
  }
  return i;
}

// Finds the ends of quoted strings and attribute selectors in one selector.
// A plain forward scan serves until one fails; then tables of every answer
// are built in one backward pass, so that a long selector full of '[' or
// quotes that never close costs linear time, not quadratic.
class SelectorScanner {
 public:
  explicit SelectorScanner(std::string_view s) : s_(s), n_(s.size()) {}

  // Just past the string that opens with the quote at s[q]; kNone when it
  // never closes or holds a backslash before a line feed or the end.
  size_t QuotedEnd(size_t q) {
    if (!tables_) {
      const size_t e = ScanQuoted(q);
      if (e != kNone) return e;
      Build();
    }
    const int64_t g = (s_[q] == '"' ? close_dq_ : close_sq_)[q + 1];
    return g < 0 ? kNone : static_cast<size_t>(g) + 1;
  }

  // Just past the ']' of the attribute selector that opens at s[b];
  // kNone when there is none.
  size_t AttrEnd(size_t b) {
    if (!tables_) {
      const size_t e = ScanAttr(b);
      if (e != kNone) return e;
      Build();
    }
    const int64_t e = attr_end_[b + 1];
    return e < 0 ? kNone : static_cast<size_t>(e);
  }

 private:
  size_t ScanQuoted(size_t q) const {
    const char quote = s_[q];
    size_t k = q + 1;
    while (k < n_) {
      if (s_[k] == quote) return k + 1;
      if (s_[k] == '\\') {
        if (k + 1 >= n_ || s_[k + 1] == '\n') return kNone;
        k += 2;
      } else {
        ++k;
      }
    }
    return kNone;
  }

  size_t ScanAttr(size_t b) const {
    size_t j = b + 1;
    while (j < n_) {
      const char c = s_[j];
      if (c == ']') return j + 1;
      if (c == '"' || c == '\'') {
        const size_t e = ScanQuoted(j);
        if (e == kNone) return kNone;
        j = e;
        continue;
      }
      ++j;
    }
    return kNone;
  }

  void Build() {
    tables_ = true;
    close_dq_.assign(n_ + 2, -1);
    close_sq_.assign(n_ + 2, -1);
    attr_end_.assign(n_ + 2, -1);
    for (size_t k = n_; k-- > 0;) {
      const char c = s_[k];
      const bool escape_ok = c == '\\' && k + 1 < n_ && s_[k + 1] != '\n';
      for (auto [quote, table] :
           {std::pair{'"', &close_dq_}, std::pair{'\'', &close_sq_}}) {
        auto& g = *table;
        if (c == quote) {
          g[k] = static_cast<int64_t>(k);
        } else if (c == '\\') {
          g[k] = escape_ok ? g[k + 2] : -1;
        } else {
          g[k] = g[k + 1];
        }
      }
      if (c == ']') {
        attr_end_[k] = static_cast<int64_t>(k) + 1;
      } else if (c == '"' || c == '\'') {
        const int64_t g = (c == '"' ? close_dq_ : close_sq_)[k + 1];
        attr_end_[k] = g < 0 ? -1 : attr_end_[g + 1];
      } else {
        attr_end_[k] = attr_end_[k + 1];
      }
    }
  }

  std::string_view s_;
  size_t n_;
  bool tables_ = false;
  // For each position inside a string: where its closing quote is.
  std::vector<int64_t> close_dq_, close_sq_;
  // For each position inside an attribute selector: just past its ']'.
  std::vector<int64_t> attr_end_;
};

// The attribute name of an attribute selector token ("[...]").
std::string AttrSelectorName(std::string_view tok) {
  const size_t m = tok.size();
  size_t p = 1;
  while (p < m && IsHtmlSpace(tok[p])) ++p;
  // A namespace prefix ("svg|href"); the '|' of the operator "|=" is not one.
  size_t q = p;
  while (q < m && (IsWordChar(tok[q]) || tok[q] == '-')) ++q;
  if (q < m && tok[q] == '|' && !(q + 1 < m && tok[q + 1] == '=')) p = q + 1;
  size_t r = p;
  while (r < m) {
    const char c = tok[r];
    if (c == '\\' && r + 1 < m) {
      r += 2;
      continue;
    }
    if (IsHtmlSpace(c) || std::strchr("~|^$*=]", c) != nullptr) break;
    ++r;
  }
  return AsciiLowered(UnescCss(tok.substr(p, r - p)));
}

}  // namespace

std::vector<CssItem> CssItems(std::string_view s) {
  std::vector<CssItem> items;
  size_t n = s.size();
  size_t a = 0;    // start of the current piece
  size_t seg = 0;  // start of the part of the piece not yet copied to `cut`
  std::string cut;
  bool has_cut = false;  // a comment was cut out of the current piece
  auto piece = [&](size_t end) {
    if (!has_cut) return js::Trim(s.substr(a, end - a));
    cut.append(s.substr(seg, end - seg));
    return js::Trim(cut);
  };
  auto restart = [&](size_t at) {
    a = seg = at;
    cut.clear();
    has_cut = false;
  };

  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      cut.append(s.substr(seg, i - seg));
      has_cut = true;
      seg = i;
      const size_t close = s.find("*/", i + 2);
      if (close == kNone) {
        n = i;
        break;
      }
      seg = i = close + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < n && s[j] != c) {
        if (s[j] == '\\') ++j;
        ++j;
      }
      i = std::min(j + 1, n);
      continue;
    }
    if (c == ';') {
      std::string pre = piece(i);
      if (!pre.empty()) {
        items.emplace_back();
        items.back().pre = std::move(pre);
      }
      restart(i + 1);
      ++i;
      continue;
    }
    if (c == '}') {
      restart(i + 1);
      ++i;
      continue;
    }
    if (c == '{') {
      const size_t close = MatchBrace(s.substr(0, n), i);
      CssItem item;
      item.pre = piece(i);
      item.has_body = true;
      item.body = close < n ? s.substr(i + 1, close - i - 1)
                            : DropLastChar(s.substr(i + 1, n - i - 1));
      items.push_back(std::move(item));
      i = std::min(close + 1, n);
      restart(i);
      continue;
    }
    ++i;
  }
  std::string pre = piece(n);
  if (!pre.empty()) {
    items.emplace_back();
    items.back().pre = std::move(pre);
  }
  return items;
}

std::vector<std::string> SplitTop(std::string_view t, char sep) {
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    std::string p = js::Trim(piece);
    if (!p.empty()) out.push_back(std::move(p));
  };
  int64_t depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == '\\') {
      ++i;
    } else if (c == sep && depth == 0) {
      add(t.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < t.size()) add(t.substr(start));
  return out;
}

SelectorNeeds Needs(std::string_view s) {
  SelectorNeeds out;
  SelectorScanner scanner(s);
  const size_t n = s.size();
  int64_t depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '.' || c == '#' || c == ':') {
      size_t k = i + 1;
      if (c == ':' && k < n && s[k] == ':') ++k;
      const size_t e = IdentEnd(s, k);
      if (e > k) {
        if (depth == 0 && c == '.')
          out.classes.push_back(UnescCss(s.substr(k, e - k)));
        if (depth == 0 && c == '#')
          out.ids.push_back(UnescCss(s.substr(k, e - k)));
        i = e;
        continue;
      }
    }
    const size_t e = IdentEnd(s, i);
    if (e > i) {
      if (depth == 0 && !IsAsciiDigit(c)) {
        out.types.push_back(AsciiLowered(UnescCss(s.substr(i, e - i))));
      }
      i = e;
      continue;
    }
    if (c == '(' || c == ')') {
      depth += c == '(' ? 1 : -1;
      ++i;
      continue;
    }
    if (c == '[') {
      const size_t end = scanner.AttrEnd(i);
      if (end != kNone) {
        if (depth == 0)
          out.attrs.push_back(AttrSelectorName(s.substr(i, end - i)));
        i = end;
        continue;
      }
    }
    if (c == '"' || c == '\'') {
      const size_t end = scanner.QuotedEnd(i);
      if (end != kNone) {
        i = end;
        continue;
      }
    }
    ++i;
  }
  return out;
}

std::string UnescCss(std::string_view s) {
  if (s.find('\\') == kNone) return std::string(s);
  std::string hex;
  hex.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && IsHexDigit(s[i + 1])) {
      char32_t code = 0;
      size_t j = i + 1;
      while (j < s.size() && j < i + 7 && IsHexDigit(s[j])) {
        code = code * 16 + static_cast<char32_t>(HexDigitValue(s[j]));
        ++j;
      }
      if (j < s.size() && IsHtmlSpace(s[j])) ++j;
      js::AppendRune(hex, code);  // surrogates and overlarge values: U+FFFD
      i = j;
    } else {
      hex += s[i++];
    }
  }
  std::string out;
  out.reserve(hex.size());
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == '\\' && i + 1 < hex.size()) {
      out += hex[i + 1];
      i += 2;
    } else {
      out += hex[i++];
    }
  }
  return out;
}

std::string KeyOf(std::string_view decl) {
  const size_t colon = decl.find(':');
  if (colon == kNone) return js::Slice(decl, 0, -1);
  return std::string(decl.substr(0, colon));
}

std::string_view AfterColon(std::string_view decl) {
  const size_t colon = decl.find(':');
  return colon == kNone ? decl : decl.substr(colon + 1);
}

std::string FontKey(std::string_view body) {
  std::string key;
  for (const std::string& piece : SplitTop(body, ';')) {
    const std::string name = AsciiLowered(js::Trim(KeyOf(piece)));
    if (name != "font-family" && name != "font-style" &&
        name != "font-weight" && name != "font-stretch") {
      continue;
    }
    if (!key.empty()) key += ';';
    key += name;
    key += ':';
    key += js::Trim(AfterColon(piece));
  }
  return key;
}

bool Named(std::string_view name, std::string_view text) {
  if (name.empty()) return false;
  auto boundary = [](char c) { return !(IsWordChar(c) || c == '-'); };
  for (size_t at = text.find(name); at != kNone; at = text.find(name, at + 1)) {
    const size_t after = at + name.size();
    if ((at == 0 || boundary(text[at - 1])) &&
        (after == text.size() || boundary(text[after]))) {
      return true;
    }
  }
  return false;
}

}  // namespace kst::snaptext
