#include "snaptext/html.h"

#include <array>
#include <cstring>
#include <unordered_map>

#include "snaptext/chars.h"
#include "snaptext/string_set.h"

namespace kst::snaptext {
namespace {

constexpr std::array<std::string_view, 15> kVoidTags = {
    "area", "base", "br",    "col",    "embed", "hr",  "img",   "input",
    "link", "meta", "param", "source", "track", "wbr", "keygen"};
constexpr std::array<std::string_view, 7> kRawTextTags = {
    "style", "script", "textarea", "title", "xmp", "noembed", "noframes"};

// A character that may continue a tag name.
bool IsNameChar(char c) { return !IsHtmlSpace(c) && c != '>' && c != '/'; }
// A character of an attribute name.
bool IsAttrNameChar(char c) {
  return !IsHtmlSpace(c) && c != '=' && c != '>' && c != '/';
}

// Finds the tokens of the text. Every search that a scan repeats from
// advancing positions (the next '>', the next "-->", the end of a name) is
// cached, and open tags remember the attribute positions from which no tag
// end can be reached: without that, markup such as "<a b=<a b=<a b=..."
// without a final '>' would cost quadratic time.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text), n_(text.size()) {}

  enum class Kind { kNone, kSkip, kClose, kOpen };
  struct Token {
    Kind kind = Kind::kNone;
    size_t end = 0;        // just past the token
    size_t name_end = 0;   // tags: end of the name (which starts at +1/+2)
    size_t attrs_end = 0;  // open tags: end of the attribute text
    bool self_closed = false;
  };

  // The token that starts at s_[lt] == '<', trying comment, declaration,
  // closing tag and open tag in that order; kind kNone when none matches.
  Token At(size_t lt) {
    Token t;
    if (lt + 1 >= n_) return t;
    const char c1 = s_[lt + 1];
    if (c1 == '!') {
      if (s_.substr(lt, 4) == "<!--") {
        const size_t close = NextCommentClose(lt + 4);
        if (close != kNone) {
          t.kind = Kind::kSkip;
          t.end = close + 3;
          return t;
        }
      }
      const size_t gt = NextGt(lt + 2);
      if (gt != kNone) {
        t.kind = Kind::kSkip;
        t.end = gt + 1;
      }
      return t;
    }
    if (c1 == '/') {
      if (lt + 2 >= n_ || !IsAsciiLetter(s_[lt + 2])) return t;
      const size_t name_end = NameEnd(lt + 3);
      size_t q = name_end;
      while (q < n_ && IsHtmlSpace(s_[q])) ++q;
      if (q < n_ && s_[q] == '>') {
        t.kind = Kind::kClose;
        t.name_end = name_end;
        t.end = q + 1;
      }
      return t;
    }
    if (!IsAsciiLetter(c1)) return t;
    const size_t name_end = NameEnd(lt + 2);
    if (OpenTagEnd(name_end, t)) {
      t.kind = Kind::kOpen;
      t.name_end = name_end;
    }
    return t;
  }

 private:
  // First "-->" starting at or after p.
  size_t NextCommentClose(size_t p) {
    if (!(p >= comment_from_ && p <= comment_at_)) {
      comment_from_ = p;
      comment_at_ = s_.find("-->", p);
    }
    return comment_at_;
  }

  // First '>' at or after p.
  size_t NextGt(size_t p) {
    if (!(p >= gt_from_ && p <= gt_at_)) {
      gt_from_ = p;
      const void* hit =
          p < n_ ? std::memchr(s_.data() + p, '>', n_ - p) : nullptr;
      gt_at_ = hit ? static_cast<const char*>(hit) - s_.data() : kNone;
    }
    return gt_at_;
  }

  // First character at or after p that cannot continue a tag name.
  size_t NameEnd(size_t p) {
    if (!(p >= name_from_ && p <= name_at_)) {
      size_t q = p;
      while (q < n_ && IsNameChar(s_[q])) ++q;
      name_from_ = p;
      name_at_ = q;
    }
    return name_at_;
  }

  // What can follow a position between attributes: the tag's end, or one
  // more attribute whose value may be read in up to two ways.
  struct Step {
    bool done = false;  // the tag ends here
    bool self_closed = false;
    uint8_t count = 0;  // how many of next[] to try, in order
    uint8_t tried = 0;
    size_t end = 0;           // just past the '>'
    size_t next[2] = {0, 0};  // positions after the next attribute
  };

  Step Look(size_t p) const {
    Step st;
    size_t q = p;
    while (q < n_ && IsHtmlSpace(s_[q])) ++q;
    if (q >= n_) return st;
    const char c = s_[q];
    if (c == '>') {
      st.done = true;
      st.end = q + 1;
      return st;
    }
    if (c == '/') {
      if (q + 1 < n_ && s_[q + 1] == '>') {
        st.done = true;
        st.end = q + 2;
        st.self_closed = true;
      }
      return st;
    }
    if (q == p || c == '=') return st;  // a name needs white space before
    size_t r = q;
    while (r < n_ && IsAttrNameChar(s_[r])) ++r;
    size_t t = r;
    while (t < n_ && IsHtmlSpace(s_[t])) ++t;
    if (t >= n_ || s_[t] != '=') {
      st.next[st.count++] = r;
      return st;
    }
    // With '=' after the name only a value can go on: the same attribute
    // without its value would leave the '=' where nothing can read it.
    size_t v = t + 1;
    while (v < n_ && IsHtmlSpace(s_[v])) ++v;
    if (v >= n_) return st;
    const char quote = s_[v];
    if (quote == '"' || quote == '\'') {
      const void* hit = std::memchr(s_.data() + v + 1, quote, n_ - v - 1);
      if (hit) {
        st.next[st.count++] = static_cast<const char*>(hit) - s_.data() + 1;
      }
    }
    if (!IsHtmlSpace(quote) && quote != '>') {
      size_t u = v;
      while (u < n_ && !IsHtmlSpace(s_[u]) && s_[u] != '>') ++u;
      st.next[st.count++] = u;
    }
    return st;
  }

  // Reads the rest of an open tag from just after its name. The first way
  // through, trying the alternatives of each attribute in order, decides
  // where the tag ends, as a backtracking pattern match would; positions
  // that lead nowhere are remembered for every later tag.
  bool OpenTagEnd(size_t name_end, Token& t) {
    if (Dead(name_end)) return false;
    std::vector<std::pair<size_t, Step>>& stack = stack_;
    stack.clear();
    stack.emplace_back(name_end, Look(name_end));
    while (!stack.empty()) {
      auto& [pos, step] = stack.back();
      if (step.done) {
        t.attrs_end = pos;
        t.end = step.end;
        t.self_closed = step.self_closed;
        return true;
      }
      if (step.tried == step.count) {
        MarkDead(pos);
        stack.pop_back();
        continue;
      }
      const size_t next = step.next[step.tried++];
      if (Dead(next)) continue;
      stack.emplace_back(next, Look(next));
    }
    return false;
  }

  // Positions between attributes from which no tag end can be reached.
  // Ordinary pages never have one, so the set is made on first use.
  bool Dead(size_t p) const { return !dead_.empty() && dead_[p]; }
  void MarkDead(size_t p) {
    if (dead_.empty()) dead_.assign(n_ + 1, false);
    dead_[p] = true;
  }

  std::string_view s_;
  size_t n_;
  size_t comment_from_ = 1, comment_at_ = 0;
  size_t gt_from_ = 1, gt_at_ = 0;
  size_t name_from_ = 1, name_at_ = 0;
  std::vector<bool> dead_;
  std::vector<std::pair<size_t, Step>> stack_;  // reused by OpenTagEnd
};

// The first "</" followed by `tag` (lower case) in any letter case, at or
// after `from`.
size_t FindClosing(std::string_view text, std::string_view tag, size_t from) {
  for (size_t at = text.find("</", from); at != std::string_view::npos;
       at = text.find("</", at + 1)) {
    if (StartsWithIgnoreCase(text.substr(at + 2), tag)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsVoidTag(std::string_view tag) {
  for (std::string_view t : kVoidTags) {
    if (t == tag) return true;
  }
  return false;
}

bool IsRawTextTag(std::string_view tag) {
  for (std::string_view t : kRawTextTags) {
    if (t == tag) return true;
  }
  return false;
}

Node& Tree::NewNode() {
  if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<Node[]>(kBlock));
  return blocks_.back()[size_++ % kBlock];
}

Tree::Tree() {
  Node& root = NewNode();
  root.tag = "#root";
}

Tree ParseHTML(std::string_view text) {
  Tree tree;
  const auto n = static_cast<int64_t>(text.size());
  Node& root = tree.root();
  root.close_start = root.end = n;

  Scanner scanner(text);
  std::vector<Node*> stack{&root};
  // How many elements of each name are open (the root excluded), so that a
  // stray closing tag costs nothing however deep the stack is.
  std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>> open;

  size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '<', text.size() - pos);
    if (!hit) break;
    const size_t lt = static_cast<const char*>(hit) - text.data();
    const Scanner::Token tok = scanner.At(lt);
    switch (tok.kind) {
      case Scanner::Kind::kNone:
        pos = lt + 1;
        continue;
      case Scanner::Kind::kSkip:
        pos = tok.end;
        continue;
      case Scanner::Kind::kClose: {
        pos = tok.end;
        const std::string name =
            AsciiLowered(text.substr(lt + 2, tok.name_end - lt - 2));
        auto it = open.find(name);
        if (it == open.end() || it->second == 0) continue;
        while (true) {
          Node* top = stack.back();
          stack.pop_back();
          --open.find(top->tag)->second;
          if (top->tag == name) {
            top->close_start = static_cast<int64_t>(lt);
            top->end = static_cast<int64_t>(tok.end);
            break;
          }
          top->close_start = top->end = static_cast<int64_t>(lt);
        }
        continue;
      }
      case Scanner::Kind::kOpen:
        break;
    }

    Node& node = tree.NewNode();
    node.tag = AsciiLowered(text.substr(lt + 1, tok.name_end - lt - 1));
    const size_t attrs_from = tok.name_end;
    node.attrs = text.substr(attrs_from, tok.attrs_end - attrs_from);
    node.start = static_cast<int64_t>(lt);
    node.open_end = static_cast<int64_t>(tok.end);
    node.parent = stack.back();
    stack.back()->children.push_back(&node);
    pos = tok.end;

    if (tok.self_closed || IsVoidTag(node.tag)) {
      node.close_start = node.end = node.open_end;
    } else if (IsRawTextTag(node.tag)) {
      // The content is skipped with a plain search for the closing tag.
      node.close_start = node.end = n;
      const size_t close = FindClosing(text, node.tag, tok.end);
      if (close != std::string_view::npos) {
        node.close_start = static_cast<int64_t>(close);
        const size_t gt = text.find('>', close);
        if (gt != std::string_view::npos) {
          node.end = static_cast<int64_t>(gt + 1);
        }
      }
      pos = static_cast<size_t>(node.end);
    } else {
      stack.push_back(&node);
      ++open[node.tag];
    }
  }

  for (size_t i = 1; i < stack.size(); ++i) {
    stack[i]->close_start = stack[i]->end = n;
  }
  return tree;
}

std::vector<Attr> AttrsOf(std::string_view a) {
  std::vector<Attr> out;
  const size_t n = a.size();
  size_t i = 0;
  while (i < n) {
    if (!IsAttrNameChar(a[i])) {
      ++i;
      continue;
    }
    size_t r = i;
    while (r < n && IsAttrNameChar(a[r])) ++r;
    Attr attr;
    attr.name = a.substr(i, r - i);
    i = r;
    size_t t = r;
    while (t < n && IsHtmlSpace(a[t])) ++t;
    if (t < n && a[t] == '=') {
      size_t v = t + 1;
      while (v < n && IsHtmlSpace(a[v])) ++v;
      if (v < n && (a[v] == '"' || a[v] == '\'')) {
        const size_t close = a.find(a[v], v + 1);
        if (close != std::string_view::npos) {
          attr.value = a.substr(v + 1, close - v - 1);
          attr.set = true;
          i = close + 1;
        }
      }
      if (!attr.set && v < n && !IsHtmlSpace(a[v]) && a[v] != '>') {
        size_t u = v;
        while (u < n && !IsHtmlSpace(a[u]) && a[u] != '>') ++u;
        attr.value = a.substr(v, u - v);
        attr.set = true;
        i = u;
      }
    }
    out.push_back(attr);
  }
  return out;
}

std::string Unentity(std::string_view value) {
  if (value.find('&') == std::string_view::npos) return std::string(value);
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&nbsp;", "\u00A0"}};
  std::string first;
  first.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    bool replaced = false;
    if (value[i] == '&') {
      for (const auto& [entity, text] : kEntities) {
        if (value.substr(i, entity.size()) == entity) {
          first += text;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) first += value[i++];
  }
  std::string out;
  out.reserve(first.size());
  for (size_t i = 0; i < first.size();) {
    if (first.compare(i, 5, "&amp;") == 0) {
      out += '&';
      i += 5;
    } else {
      out += first[i++];
    }
  }
  return out;
}

}  // namespace kst::snaptext
