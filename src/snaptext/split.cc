#include "snaptext/split.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "js/number.h"
#include "js/strings.h"
#include "js/utf8.h"
#include "js/value.h"
#include "snaptext/chars.h"

namespace kst::snaptext {
namespace {

constexpr int kAttempts = 5;

// Whether `s` holds nothing but white space (the class that Trim removes).
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const js::Rune r = js::DecodeRune(s, i);
    if (!r.valid || !js::IsSpace(r.code)) return false;
    i += r.size;
  }
  return true;
}

int64_t DecimalDigits(int64_t v) {
  int64_t d = 1;
  for (; v >= 10; v /= 10) ++d;
  return d;
}

// A reference to moved pieces, to be written as "part N" or "parts N–M"
// once every piece has its part.
struct Ref {
  size_t offset;  // in Out::text
  int64_t first;
  int64_t last;
};

// Text under construction. References are kept beside the text rather than
// as marker characters inside it, so nothing a page contains can pass for
// one. Each counts in `len` as long as the marker the parts were measured
// with: U+0002, first id, ':', last id, U+0002.
struct Out {
  std::string text;
  std::vector<Ref> refs;
  int64_t len = 0;  // UTF-16 units
};

class Splitter {
 public:
  Splitter(std::string_view html, const U16Positions& pos)
      : html_(html), pos_(pos) {}
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;

  std::vector<std::string> Run(const Node& top, int64_t budget) {
    std::vector<Out> parts;
    parts.push_back(Frame(top, budget));

    Out collector;
    // The list grows while it is walked: an oversized piece moves out
    // pieces of its own, taken later in turn.
    for (size_t k = 0; k < pieces_.size(); ++k) {
      const Piece piece = pieces_[k];
      const std::string header = fmt::format("<!-- @{}, inside {} -->\n",
                                             piece.id, Describe(*piece.parent));
      const int64_t header_len = js::Len(header);
      const int64_t size = header_len + pos_.Size(*piece.node);
      if (size + collector.len + 1 > budget && !collector.text.empty()) {
        parts.push_back(std::move(collector));
        collector = Out();
      }
      pieces_[k].part = static_cast<int64_t>(parts.size()) + 1;
      if (size + 1 > budget) {
        Out part;
        Literal(part, header);
        Append(part, Alone(*piece.node, budget, header_len));
        Literal(part, "\n");
        parts.push_back(std::move(part));
      } else {
        // Parts are filled close to the budget: one allocation of about
        // that size rather than repeated doubling.
        if (collector.text.empty()) {
          collector.text.reserve(
              static_cast<size_t>(std::min<int64_t>(budget, 1 << 20)));
        }
        Literal(collector, header);
        Source(collector, piece.node->start, piece.node->end);
        Literal(collector, "\n");
      }
    }
    if (!collector.text.empty()) parts.push_back(std::move(collector));

    std::vector<std::string> out;
    out.reserve(parts.size());
    for (Out& part : parts) out.push_back(Numbered(std::move(part)));
    return out;
  }

 private:
  struct Piece {
    int64_t id;
    const Node* node;
    const Node* parent;
    int64_t part = 0;
  };

  // Part 1: the text around the top node and the top node's frame, under
  // plan budgets lowered until it fits or the attempts run out.
  Out Frame(const Node& top, int64_t budget) {
    int64_t plan_budget = budget;
    Out out;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      pieces_.clear();
      out = Out();
      Source(out, 0, top.start);
      Render(out, top, Plan(pos_, top, plan_budget));
      Source(out, top.end, static_cast<int64_t>(html_.size()));
      if (out.len <= budget) break;
      plan_budget -= (out.len - budget) + 200;
    }
    return out;
  }

  // A piece too large for a part of its own, rendered with its own moved
  // children; the pieces of attempts that do not stand are taken back.
  Out Alone(const Node& node, int64_t budget, int64_t header_len) {
    int64_t plan_budget = budget - header_len;
    Out out;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const size_t mark = pieces_.size();
      out = Out();
      Render(out, node, Plan(pos_, node, plan_budget));
      // Without children no plan can write it any shorter.
      if (header_len + out.len <= budget || attempt + 1 == kAttempts ||
          node.children.empty()) {
        break;
      }
      pieces_.resize(mark);
      plan_budget -= (header_len + out.len - budget) + 200;
    }
    return out;
  }

  void Source(Out& o, int64_t from, int64_t to) {
    o.text.append(html_.substr(static_cast<size_t>(from),
                               static_cast<size_t>(to - from)));
    o.len += pos_.At(to) - pos_.At(from);
  }

  static void Literal(Out& o, std::string_view s) {
    o.text.append(s);
    o.len += js::Len(s);
  }

  static void Append(Out& o, const Out& tail) {
    const size_t shift = o.text.size();
    o.text += tail.text;
    for (Ref r : tail.refs) {
      r.offset += shift;
      o.refs.push_back(r);
    }
    o.len += tail.len;
  }

  // Writes the node with the children that the plan moves out replaced by
  // references. Iterative: opened nodes can nest as deep as the budget
  // allows, and the budget is the caller's.
  void Render(Out& o, const Node& top, const PlanStates& plan) {
    auto state_of = [&plan](const Node* n) -> const PlanState* {
      auto it = plan.find(n);
      return it == plan.end() ? nullptr : &it->second;
    };
    if (const PlanState* s = state_of(&top); s && *s == PlanState::kFull) {
      Source(o, top.start, top.end);
      return;
    }
    struct Level {
      const Node* node;
      size_t next;       // next child to write
      int64_t prev_end;  // end of the previous child, or open_end
      size_t run_begin;  // pending run of moved children [begin, end)
      size_t run_end;
    };
    std::vector<Level> stack;
    Source(o, top.start, top.open_end);
    stack.push_back({&top, 0, top.open_end, 0, 0});
    while (!stack.empty()) {
      Level& f = stack.back();
      const Node& node = *f.node;
      auto flush = [&] {
        if (f.run_end > f.run_begin) Reference(o, node, f.run_begin, f.run_end);
        f.run_begin = f.run_end;
      };
      if (f.next == node.children.size()) {
        flush();
        Source(o, f.prev_end, node.end);
        stack.pop_back();
        continue;
      }
      const size_t index = f.next++;
      const Node& child = *node.children[index];
      if (const PlanState* s = state_of(&child)) {
        flush();
        Source(o, f.prev_end, child.start);
        f.prev_end = child.end;
        if (*s == PlanState::kFull) {
          Source(o, child.start, child.end);
        } else {
          Source(o, child.start, child.open_end);
          stack.push_back({&child, 0, child.open_end, 0, 0});
        }
        continue;
      }
      // White space between moved siblings goes; other text stays in place
      // and splits the run.
      const std::string_view between =
          html_.substr(static_cast<size_t>(f.prev_end),
                       static_cast<size_t>(child.start - f.prev_end));
      if (!IsBlank(between)) {
        flush();
        Source(o, f.prev_end, child.start);
      }
      if (f.run_end == f.run_begin) f.run_begin = index;
      f.run_end = index + 1;
      f.prev_end = child.end;
    }
  }

  // The comment that stands for parent.children[begin, end), which become
  // pieces.
  void Reference(Out& o, const Node& parent, size_t begin, size_t end) {
    const int64_t first = static_cast<int64_t>(pieces_.size()) + 1;
    int64_t size = 0;
    std::vector<std::string_view> tags;  // the first four distinct names
    for (size_t k = begin; k < end; ++k) {
      const Node* child = parent.children[k];
      pieces_.push_back(
          {static_cast<int64_t>(pieces_.size()) + 1, child, &parent});
      size += pos_.Size(*child);
      if (tags.size() < 4 &&
          std::find(tags.begin(), tags.end(), child->tag) == tags.end()) {
        tags.push_back(child->tag);
      }
    }
    const int64_t last = static_cast<int64_t>(pieces_.size());
    std::string ids = fmt::format("@{}", first);
    std::string label;
    if (end - begin == 1) {
      label = Describe(*parent.children[begin]);
    } else {
      ids += fmt::format("\u2013@{}", last);
      std::string names;
      for (size_t t = 0; t < tags.size() && t < 3; ++t) {
        if (t > 0) names += ' ';
        names += '<';
        names += tags[t];
        names += '>';
      }
      if (tags.size() > 3) names += "\u2026";
      // Tag names are the page's own text: keep them from closing the
      // comment they stand in.
      label = fmt::format("{} elements ({})", end - begin, BreakDashes(names));
    }
    Literal(o, fmt::format("<!-- {} {}, {}: ", ids, label,
                           Kilobytes(static_cast<double>(size))));
    o.refs.push_back({o.text.size(), first, last});
    o.len += 2 + DecimalDigits(first) + 1 + DecimalDigits(last);
    Literal(o, " -->");
  }

  // The part's text with each reference written as the part(s) holding it.
  std::string Numbered(Out&& part) const {
    if (part.refs.empty()) return std::move(part.text);
    std::string out;
    out.reserve(part.text.size() + 12 * part.refs.size());
    size_t at = 0;
    for (const Ref& r : part.refs) {
      out.append(part.text, at, r.offset - at);
      at = r.offset;
      const int64_t a = pieces_[static_cast<size_t>(r.first - 1)].part;
      const int64_t b = pieces_[static_cast<size_t>(r.last - 1)].part;
      out += a == b ? fmt::format("part {}", a)
                    : fmt::format("parts {}\u2013{}", a, b);
    }
    out.append(part.text, at);
    return out;
  }

  std::string_view html_;
  const U16Positions& pos_;
  std::vector<Piece> pieces_;
};

}  // namespace

U16Positions::U16Positions(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return;
  table_.resize(text.size() + 1);
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const js::Rune r = js::DecodeRune(text, i);
    for (size_t k = 0; k < r.size; ++k) table_[i + k] = units;
    units += r.valid && r.code >= 0x10000 ? 2 : 1;
    i += r.size;
  }
  table_[text.size()] = units;
}

int64_t U16Positions::OwnSize(const Node& n) const {
  int64_t own = Size(n);
  for (const Node* child : n.children) own -= Size(*child);
  return own;
}

U16Positions NewU16(std::string_view text) { return U16Positions(text); }

std::string Kilobytes(double units) {
  return js::ToFixed(units / 1000, units < 10000 ? 1 : 0) + " KB";
}

PlanStates Plan(const U16Positions& pos, const Node& node, int64_t budget) {
  PlanStates plan;
  plan[&node] = PlanState::kOpen;
  int64_t total = pos.OwnSize(node) + 110;
  std::vector<const Node*> queue(node.children.begin(), node.children.end());
  for (size_t head = 0; head < queue.size(); ++head) {
    const Node& n = *queue[head];
    const int64_t size = pos.Size(n);
    const bool style = n.tag == "style";
    if (budget - total >= size + 110 &&
        (!style || static_cast<double>(total + size) <=
                       0.6 * static_cast<double>(budget))) {
      plan[&n] = PlanState::kFull;
      total += size + 110;
      continue;
    }
    if (n.children.empty() || style) continue;
    const int64_t own = pos.OwnSize(n);
    if (budget - total >= own + 220) {
      plan[&n] = PlanState::kOpen;
      queue.insert(queue.end(), n.children.begin(), n.children.end());
      total += own + 220;
    }
  }
  return plan;
}

std::string Describe(const Node& node) {
  std::string out = "<" + node.tag;
  const std::string_view attrs = node.attrs;
  const size_t at = attrs.find("class=\"");
  // The first class="..." that follows white space.
  for (size_t k = at; k != std::string_view::npos;
       k = attrs.find("class=\"", k + 1)) {
    if (k == 0 || !IsHtmlSpace(attrs[k - 1])) continue;
    const size_t close = attrs.find('"', k + 7);
    if (close == std::string_view::npos) break;
    const std::string value = js::Trim(attrs.substr(k + 7, close - k - 7));
    std::string names;
    int taken = 0;
    for (size_t i = 0; i < value.size() && taken < 2;) {
      if (IsHtmlSpace(value[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < value.size() && !IsHtmlSpace(value[j])) ++j;
      if (taken++ > 0) names += ' ';
      names.append(value, i, j - i);
      i = j;
    }
    if (!names.empty()) {
      if (js::Len(names) > 40) names = js::Slice(names, 0, 40) + "\u2026";
      out += " class=\"" + names + "\"";
    }
    break;
  }
  out += '>';
  return BreakDashes(out);
}

std::vector<std::string> SplitParts(std::string_view html, double budget,
                                    double reserve) {
  const double room = budget - reserve;
  if (!std::isfinite(room) || room < 1) return {std::string(html)};
  const int64_t len = js::Len(html);
  if (room >= static_cast<double>(len)) return {std::string(html)};
  const auto limit = static_cast<int64_t>(std::floor(room));

  const U16Positions pos(html);
  const Tree tree = ParseHTML(html);
  const Node* top = &tree.root();
  for (const Node* child : tree.root().children) {
    if (child->tag == "html") {
      top = child;
      break;
    }
  }
  return Splitter(html, pos).Run(*top, limit);
}

}  // namespace kst::snaptext
