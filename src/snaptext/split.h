// Cutting an HTML text into parts that each fit a budget of UTF-16 units.
//
// Part 1 keeps the document's frame: everything outside the top element
// and the outer structure inside it, down to where the budget runs out.
// Subtrees that do not fit are moved to later parts; where they stood, a
// comment (a reference) names them by number, says what they are and how
// large, and names the part that holds them. Each later part is a run of
// moved subtrees, each after a comment with its number and its parent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "snaptext/html.h"

namespace kst::snaptext {

// UTF-16 positions of a text: At(i) is the UTF-16 length of the text before
// the character that contains byte i; At(size) the length of the whole
// text. A code point above U+FFFF counts 2, an invalid byte 1.
class U16Positions {
 public:
  explicit U16Positions(std::string_view text);
  int64_t At(int64_t byte) const {
    return table_.empty() ? byte : table_[static_cast<size_t>(byte)];
  }
  // UTF-16 size of a node's whole range.
  int64_t Size(const Node& n) const { return At(n.end) - At(n.start); }
  // Size less the sizes of the node's children.
  int64_t OwnSize(const Node& n) const;

 private:
  std::vector<int64_t> table_;  // empty for ASCII text, where At(i) == i
};

U16Positions NewU16(std::string_view text);

enum class PlanState : uint8_t {
  kOpen,  // the node's tags stay; its children are decided one by one
  kFull,  // the node stays whole
};
// A node without an entry is moved out.
using PlanStates = std::unordered_map<const Node*, PlanState>;

// Which nodes of `node`'s subtree stay under `budget`: the node is opened;
// then, breadth first, each node stays whole when it fits with 110 units of
// slack (a style element only while the total stays within 60% of the
// budget), else is opened when it has children, is not a style element and
// its own tags fit with 220 units, else is moved out.
PlanStates Plan(const U16Positions& pos, const Node& node, int64_t budget);

// A short opening tag for messages: "<tag>", or '<tag class="a b">' with the
// first two class names (cut to 40 units), with every "--" written "- -".
std::string Describe(const Node& node);

// A size in UTF-16 units as kilobytes for readers: "7.3 KB" below 10000
// units, "31 KB" from there on.
std::string Kilobytes(double units);

// Cuts `html` into parts of at most budget - reserve UTF-16 units each (as
// far as the markup allows: a frame that cannot shrink further is kept
// whole after five tries). Returns at least one part. A text within the
// budget comes back whole, byte for byte; so does every text when
// budget - reserve is not a positive finite number, since no part could
// hold anything. Never fails, and the work grows about linearly.
std::vector<std::string> SplitParts(std::string_view html, double budget,
                                    double reserve);

}  // namespace kst::snaptext
