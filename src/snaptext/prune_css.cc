/*
 * Reduces a style sheet in three passes over a tree of parsed items. Prune drops selectors the
 * document cannot match and sets font faces aside; GatherUsage then finds which custom properties
 * and animation names the surviving rules and the usage text read; Write emits the rest, merging
 * equal neighbours and leaving out unread variables and unnamed keyframes. The passes share the
 * members of one Pruner and depend on this order, because each reads what the one before it
 * collected.
 */
#include "snaptext/prune_css.h"

#include <optional>
#include <unordered_map>

#include "js/strings.h"
#include "js/value.h"
#include "snaptext/chars.h"
#include "snaptext/css_syntax.h"

namespace kst::snaptext {
namespace {

// Prune runs at depths 0 to 31. A grouping at-rule met at depth 31 is dropped with its body, which
// also bounds the recursion of Flatten and Write, since they walk the tree that Prune built.
constexpr int kMaxNesting = 32;

// The keyword of a keyframes prelude ("@keyframes", "@-webkit-keyframes",
// any case) when a name follows it after white space; empty otherwise.
std::string_view KeyframesKeyword(std::string_view pre) {
  // The result is a view into pre that stops before the white space and the name, so
  // WriteKeyframes can cut the name out by its length. "@-webkit-keyframes spin" gives the first
  // 18 characters; "@keyframes" alone gives nothing.
  if (pre.empty() || pre[0] != '@') return {};
  size_t i = 1;
  if (i < pre.size() && pre[i] == '-') {
    size_t j = i + 1;
    while (j < pre.size() && IsAsciiLetter(pre[j])) ++j;
    if (j == i + 1 || j >= pre.size() || pre[j] != '-') return {};
    i = j + 1;
  }
  if (!StartsWithIgnoreCase(pre.substr(i), "keyframes")) return {};
  const size_t end = i + 9;
  size_t k = end;
  while (k < pre.size() && IsHtmlSpace(pre[k])) ++k;
  if (k == end || k >= pre.size()) return {};
  return pre.substr(0, end);
}

// `pre` starts with the at-keyword `word` followed by a word boundary.
bool AtWord(std::string_view pre, std::string_view word) {
  return StartsWithIgnoreCase(pre, word) &&
         (pre.size() == word.size() || !IsWordChar(pre[word.size()]));
}

// At-rules whose blocks are kept whole, body untouched.
bool KeptWhole(std::string_view pre) {
  // Step selectors such as "from" would be taken for type names and fail KeepSelectors, so
  // keyframes must not be pruned as a group. Write decides later whether the block is used.
  if (!KeyframesKeyword(pre).empty()) return true;
  for (std::string_view word :
       {"@property", "@counter-style", "@font-feature-values",
        "@font-palette-values", "@position-try", "@page"}) {
    if (AtWord(pre, word)) return true;
  }
  return false;
}

// "@layer name": a layer that stays even when empty, since its position
// orders the layers.
bool IsNamedLayer(std::string_view pre) {
  if (!pre.starts_with("@layer")) return false;
  size_t i = 6;
  if (i >= pre.size() || !IsHtmlSpace(pre[i])) return false;
  while (i < pre.size() && IsHtmlSpace(pre[i])) ++i;
  return i < pre.size();
}

// The name of "@property <name>", or empty when there is none.
std::string_view PropertyName(std::string_view pre) {
  if (!StartsWithIgnoreCase(pre, "@property")) return {};
  size_t i = 9;
  if (i >= pre.size() || !IsHtmlSpace(pre[i])) return {};
  while (i < pre.size() && IsHtmlSpace(pre[i])) ++i;
  size_t j = i;
  while (j < pre.size() && !IsHtmlSpace(pre[j])) ++j;
  return pre.substr(i, j - i);
}

// "kst-m-" followed by digits only: the motion keyframes that snapshots
// generate, of which only a few are worth keeping.
bool IsMotionName(std::string_view name) {
  if (!name.starts_with("kst-m-") || name.size() == 6) return false;
  for (char c : name.substr(6)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// Trim, then every run of white space made one space.
std::string Collapse(std::string_view body) {
  const std::string trimmed = js::Trim(body);
  std::string out;
  out.reserve(trimmed.size());
  bool in_space = false;
  for (char c : trimmed) {
    if (IsHtmlSpace(c)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  return out;
}

// Answers `Named` for many keyframe names against one text. Names made of
// letters, digits, '-' and '_' only (nearly all of them) are looked up in
// the set of such runs in the text; any other name is searched for, within
// a work budget past which it counts as named (keeping a block is the safe
// side of being unsure).
class KeyframeUsage {
 public:
  // Members are initialised in declaration order, so text_ must stay declared before budget_,
  // which reads its size after the move. A text of 1 MiB gets 8 + 1 = 9 MiB of work, enough for
  // nine searches.
  explicit KeyframeUsage(std::string text)
      : text_(std::move(text)), budget_(8 * text_.size() + (1 << 20)) {}

  bool Named(std::string_view name) {
    if (name.empty()) return false;
    bool plain = true;
    for (char c : name) plain = plain && (IsWordChar(c) || c == '-');
    if (plain) {
      if (!runs_built_) BuildRuns();
      return runs_.contains(name);
    }
    auto it = searched_.find(std::string(name));
    if (it != searched_.end()) return it->second;
    bool found = true;
    // Each search is charged the full text length. Once the remaining budget is too small, found
    // stays true, and that answer is remembered too.
    if (budget_ >= text_.size()) {
      budget_ -= text_.size();
      found = snaptext::Named(name, text_);
    }
    searched_.emplace(name, found);
    return found;
  }

 private:
  // Stores maximal runs, so a lookup matches whole names only: a text with "spinner" does not name
  // "spin". One build is enough, as text_ does not change.
  void BuildRuns() {
    runs_built_ = true;
    size_t i = 0;
    while (i < text_.size()) {
      if (!(IsWordChar(text_[i]) || text_[i] == '-')) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text_.size() && (IsWordChar(text_[j]) || text_[j] == '-')) ++j;
      runs_.emplace(text_.substr(i, j - i));
      i = j;
    }
  }

  std::string text_;
  size_t budget_;
  bool runs_built_ = false;
  StringSet runs_;
  std::unordered_map<std::string, bool> searched_;
};

// Good for one Run: it moves result_ out and does not reset the collected state. The names are
// held by reference and must outlive the object.
class Pruner {
 public:
  explicit Pruner(const DocumentNames& names) : names_(names) {}

  PrunedCss Run(std::string_view css, std::string_view usage) {
    // Pruning comes first so that dropped rules cannot mark variables or animations as used, and
    // writing needs those marks complete. Font faces go last, in the order first seen.
    std::vector<CssItem> items = Prune(css, 0);
    GatherUsage(items, usage);
    Write(items, result_.entries);
    for (const std::string& key : font_keys_) {
      if (!key.empty()) result_.entries.push_back("@font-face{" + key + "}\n");
    }
    size_t total = 0;
    for (const std::string& e : result_.entries) total += e.size();
    result_.css.reserve(total);
    for (const std::string& e : result_.entries) result_.css += e;
    return std::move(result_);
  }

 private:
  // ---- pruning ----

  std::vector<CssItem> Prune(std::string_view text, int depth) {
    std::vector<CssItem> kept;
    for (CssItem& item : CssItems(text)) {
      if (!item.has_body) {
        kept.push_back(std::move(item));
      } else if (EqualFoldAscii(item.pre, "@font-face")) {
        std::string key = FontKey(item.body);
        if (font_seen_.insert(key).second) font_keys_.push_back(std::move(key));
      } else if (item.pre.starts_with('@')) {
        if (KeptWhole(item.pre)) {
          kept.push_back(std::move(item));
          continue;
        }
        if (depth + 1 >= kMaxNesting) continue;
        item.kids = Prune(item.body, depth + 1);
        // Set even with no kids, so that an empty named layer takes the group path in Write, not
        // the one that copies the body.
        item.has_kids = true;
        if (!item.kids.empty() || IsNamedLayer(item.pre)) {
          kept.push_back(std::move(item));
        }
      } else if (KeepSelectors(item)) {
        // A body with nested rules is not split into declarations; it stays whole, and Write
        // copies it with white space collapsed.
        if (item.body.find('{') == std::string_view::npos) {
          for (const std::string& piece : SplitTop(item.body, ';')) {
            if (piece.find(':') == std::string::npos) continue;
            std::string key = js::Trim(KeyOf(piece));
            if (key.empty()) continue;
            item.decls.emplace_back(std::move(key),
                                    js::Trim(AfterColon(piece)));
          }
          item.has_decls = true;
        }
        kept.push_back(std::move(item));
      }
    }
    return kept;
  }

  // Cuts the rule's selector list down to the selectors that can match;
  // false when none can.
  bool KeepSelectors(CssItem& item) {
    std::string pre;
    for (const std::string& selector : SplitTop(item.pre, ',')) {
      // Each selector is judged alone: with only class a known, ".a,.b" becomes ".a". Ids and
      // attributes are recorded after all four checks, so a rejected selector adds none.
      const SelectorNeeds needs = Needs(selector);
      if (!AllIn(needs.classes, names_.classes) ||
          !AllIn(needs.ids, names_.ids) || !AllIn(needs.attrs, names_.attrs) ||
          !AllIn(needs.types, names_.types)) {
        continue;
      }
      for (const std::string& id : needs.ids) result_.used_ids.insert(id);
      for (const std::string& a : needs.attrs) result_.used_attrs.insert(a);
      if (!pre.empty()) pre += ',';
      pre += selector;
    }
    if (pre.empty()) return false;
    item.pre = std::move(pre);
    return true;
  }

  static bool AllIn(const std::vector<std::string>& want,
                    const StringSet& have) {
    // An empty want passes, which is how "*" is kept for any document.
    for (const std::string& w : want) {
      if (!have.contains(w)) return false;
    }
    return true;
  }

  // ---- custom properties and keyframe names ----

  void GatherUsage(const std::vector<CssItem>& items, std::string_view usage) {
    MarkVars(usage);
    std::string animations;
    Flatten(items, animations);
    // The closure of the definitions read by what is used. A work list
    // reaches the same set as repeated passes, in linear time.
    for (const std::string& name : def_order_) {
      // MarkVars queues a name only if its definition is already known; this pass adds those that
      // were read before they were defined.
      if (used_vars_.contains(name)) pending_.push_back(name);
    }
    while (!pending_.empty()) {
      const std::string name = std::move(pending_.back());
      pending_.pop_back();
      // With "color:var(--a)", "--a:var(--b)" and "--b:red", --a is queued first; reading its
      // definition marks and queues --b, and the list then runs empty. A name can be queued twice,
      // and taken_ makes sure its definition is read once. Only names in defs_ are queued, so the
      // find below succeeds.
      if (!taken_.insert(name).second) continue;
      MarkVars(defs_.find(name)->second);
    }
    animations += ' ';
    animations += usage;
    // Must be set before Write, which dereferences it for keyframes.
    keyframe_usage_.emplace(std::move(animations));
  }

  void Flatten(const std::vector<CssItem>& items, std::string& animations) {
    for (const CssItem& item : items) {
      if (item.has_kids) {
        Flatten(item.kids, animations);
      } else if (item.has_decls) {
        // The space keeps names from neighbouring rules apart: "spin" and "fade" must not join
        // into the run "spinfade".
        if (!animations.empty() || flattened_rules_ > 0) animations += ' ';
        ++flattened_rules_;
        bool first = true;
        for (const auto& [name, value] : item.decls) {
          if (name.starts_with("--")) {
            // Values from every kept definition of a name are gathered, because which one applies
            // is not worked out here. Their var() references count only if the name itself is
            // read, hence no MarkVars yet.
            std::string key = UnescCss(name);
            auto [it, fresh] = defs_.try_emplace(key);
            if (fresh) def_order_.push_back(key);
            it->second += ' ';
            it->second += value;
            continue;
          }
          MarkVars(value);
          if (name.starts_with("animation") ||
              name.starts_with("-webkit-animation")) {
            if (!first) animations += ' ';
            animations += value;
            first = false;
          }
        }
      } else if (item.has_body && !AtWord(item.pre, "@property")) {
        // A block copied whole counts as reading its variables, even if Write later drops it as
        // unnamed keyframes.
        MarkVars(item.body);
      }
    }
  }

  // Marks every custom property that a var() in `text` reads as used.
  void MarkVars(std::string_view text) {
    // Stepping just past "var(" finds references in fallbacks too: "var(--a, var(--b))" marks both
    // names.
    for (size_t at = text.find("var("); at != std::string_view::npos;
         at = text.find("var(", at + 4)) {
      size_t i = at + 4;
      while (i < text.size() && IsHtmlSpace(text[i])) ++i;
      if (text.substr(i, 2) != "--") continue;
      size_t j = i + 2;
      while (j < text.size()) {
        const char c = text[j];
        if (IsWordChar(c) || c == '-' ||
            static_cast<unsigned char>(c) >= 0x80) {
          ++j;
        } else if (c == '\\' && j + 1 < text.size()) {
          // A backslash takes the next byte with it, so an escaped character does not end the
          // name.
          j += 2;
        } else {
          break;
        }
      }
      std::string name = js::Trim(UnescCss(text.substr(i, j - i)));
      if (used_vars_.insert(name).second && defs_.contains(name)) {
        pending_.push_back(std::move(name));
      }
    }
  }

  // ---- writing ----

  void Write(const std::vector<CssItem>& items, std::vector<std::string>& out) {
    // The last rule written at this level, for merging equal blocks.
    const std::string* prev_pre = nullptr;
    std::string prev_block;
    for (const CssItem& item : items) {
      if (item.has_decls) {
        std::string decls;
        for (const auto& [name, value] : item.decls) {
          if (name.starts_with("--") && !used_vars_.contains(UnescCss(name))) {
            continue;
          }
          if (!decls.empty()) decls += ';';
          decls += name;
          decls += ':';
          decls += value;
        }
        // A rule skipped here leaves prev_pre alone, so equal rules on either side of it still
        // merge.
        if (decls.empty()) continue;
        std::string block = "{" + decls + "}\n";
        // Only neighbours merge, which keeps differing rules in order. ".a{x:y}" then ".b{x:y}"
        // becomes ".a,.b{x:y}"; an immediate repeat of the same selector list adds nothing. The
        // last entry ends with this very block, so cutting its length leaves just the selectors.
        if (prev_pre != nullptr && prev_block == block) {
          if (*prev_pre != item.pre) {
            std::string& last = out.back();
            last.resize(last.size() - block.size());
            last += ',';
            last += item.pre;
            last += block;
          }
        } else {
          out.push_back(item.pre + block);
        }
        prev_pre = &item.pre;
        prev_block = std::move(block);
        continue;
      }
      // Anything but a declaration rule ends the merging, even if it is not written itself.
      prev_pre = nullptr;
      if (item.has_kids) {
        // Kids get a list of their own, so merging among them cannot touch entries of this level,
        // and the group becomes one entry. It can still turn out empty here, when its rules held
        // only unread variables.
        std::vector<std::string> sub;
        Write(item.kids, sub);
        std::string inner;
        for (const std::string& s : sub) inner += s;
        if (!inner.empty() || IsNamedLayer(item.pre)) {
          out.push_back(item.pre + "{" + js::TrimEnd(inner) + "}\n");
        }
        continue;
      }
      if (!item.has_body) {
        out.push_back(item.pre + ";\n");
        continue;
      }
      const std::string_view keyword = KeyframesKeyword(item.pre);
      if (!keyword.empty()) {
        WriteKeyframes(item, keyword, out);
        continue;
      }
      const std::string_view property = PropertyName(item.pre);
      // PropertyName is empty for other items, so only the registration of an unread variable is
      // dropped.
      if (!property.empty() && !used_vars_.contains(UnescCss(property))) {
        continue;
      }
      out.push_back(item.pre + "{" + Collapse(item.body) + "}\n");
    }
  }

  void WriteKeyframes(const CssItem& item, std::string_view keyword,
                      std::vector<std::string>& out) {
    std::string_view raw = std::string_view(item.pre).substr(keyword.size());
    const std::string trimmed = js::Trim(raw);
    // A view into trimmed, which must outlive it. Quotes at either end are removed so that a
    // quoted name compares like a bare one.
    std::string_view name = trimmed;
    if (!name.empty() && (name.front() == '"' || name.front() == '\'')) {
      name.remove_prefix(1);
    }
    if (!name.empty() && (name.back() == '"' || name.back() == '\'')) {
      name.remove_suffix(1);
    }
    const std::string unescaped = UnescCss(name);
    // Tested before the limit below, so that unused motion blocks do not use up the eight places.
    if (!keyframe_usage_->Named(unescaped)) return;
    if (!IsMotionName(unescaped)) {
      out.push_back(item.pre + "{" + Collapse(item.body) + "}\n");
      return;
    }
    if (motion_written_ >= 8) return;
    ++motion_written_;
    std::vector<CssItem> steps = CssItems(item.body);
    std::string entry = item.pre + "{";
    for (size_t i = 0; i < steps.size(); ++i) {
      // Longer lists keep only the first and last step: of five, indexes 0 and 4. One or two steps
      // are all kept.
      if (steps.size() > 2 && i != 0 && i + 1 != steps.size()) continue;
      entry += steps[i].pre;
      entry += '{';
      entry += js::Trim(steps[i].body);
      entry += '}';
    }
    entry += "}\n";
    out.push_back(std::move(entry));
  }

  const DocumentNames& names_;
  PrunedCss result_;
  std::vector<std::string> font_keys_;
  StringSet font_seen_;
  // Custom properties: definitions (values gathered, each after a space),
  // in first-definition order, and those read.
  std::unordered_map<std::string, std::string> defs_;
  std::vector<std::string> def_order_;
  StringSet used_vars_;
  StringSet taken_;
  std::vector<std::string> pending_;
  size_t flattened_rules_ = 0;
  std::optional<KeyframeUsage> keyframe_usage_;
  int motion_written_ = 0;
};

}  // namespace

PrunedCss PruneCSS(std::string_view css, const DocumentNames& names,
                   std::string_view usage) {
  // A new Pruner for each call means that nothing carries over between style sheets.
  return Pruner(names).Run(css, usage);
}

}  // namespace kst::snaptext
