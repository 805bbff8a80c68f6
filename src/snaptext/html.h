// The snapshot HTML reader: a tree of elements that keep exact byte offsets
// into the text they were read from.
//
// Only elements are modelled; text, comments and declarations are the spans
// between them. Any text reads without failing, and the source is never
// rewritten, so later stages can copy spans by offset. The reader makes no
// recursive calls, copies no spans, and its work grows linearly with the
// text, whatever the nesting or the damage in the markup.
//
// Everything here reads only its arguments: calls may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kst::snaptext {

// One element, or the document root. For every element
// start <= open_end <= close_start <= end, and a child's range lies within
// its parent's range from open_end to end.
struct Node {
  // The element's name in lower case; "#root" for the root.
  std::string tag;
  // The open tag's attribute text, verbatim: from the white space before
  // the first attribute to the end of the last one; empty when there is
  // none. Points into the text given to ParseHTML.
  std::string_view attrs;
  // Offset of the '<' of the open tag.
  int64_t start = 0;
  // Offset just past the '>' of the open tag.
  int64_t open_end = 0;
  // Offset of the '<' of the closing tag, or where the element was closed
  // implicitly.
  int64_t close_start = 0;
  // Offset just past the '>' of the closing tag; close_start when closed
  // implicitly; open_end for void and self-closed elements.
  int64_t end = 0;
  // Child elements in document order, owned by the Tree.
  std::vector<Node*> children;
  // The enclosing element or the root; null for the root.
  Node* parent = nullptr;
  // The element lies inside an svg element. The reader leaves it false;
  // compaction sets it while rendering.
  bool svg = false;
};

// The nodes of one parsed text. The text itself is not copied and must
// outlive the tree. Nodes keep their addresses when the tree is moved.
class Tree {
 public:
  Tree();
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Node& root() { return blocks_.front()[0]; }
  const Node& root() const { return blocks_.front()[0]; }
  // Number of nodes, the root included.
  size_t size() const { return size_; }

 private:
  friend Tree ParseHTML(std::string_view text);
  Node& NewNode();

  // Nodes live in blocks that never move, so that growing the tree keeps
  // every address, and tearing it down never walks it (deep trees must not
  // recurse).
  static constexpr size_t kBlock = 1024;
  std::vector<std::unique_ptr<Node[]>> blocks_;
  size_t size_ = 0;
};

// One attribute of an open tag. Name and value point into the attribute
// text given to AttrsOf.
struct Attr {
  // As written, case kept.
  std::string_view name;
  // Between the quotes, or the unquoted run; entities not decoded.
  std::string_view value;
  // The attribute had a value, even an empty one.
  bool set = false;
};

// Reads `text` into a tree. Never fails: text without any tag gives a root
// without children.
Tree ParseHTML(std::string_view text);

// The attributes of an attribute text (a Node's attrs), in order,
// duplicates included. Characters that start no attribute are skipped.
std::vector<Attr> AttrsOf(std::string_view attrs);

// `value` with &quot; &#39; &lt; &gt; &nbsp; decoded in one pass, then every
// &amp; decoded; no other entity is touched.
std::string Unentity(std::string_view value);

// Whether the lower-case `tag` is a void element (br, img, ...).
bool IsVoidTag(std::string_view tag);
// Whether the lower-case `tag` is a raw-text element (style, script, ...),
// whose content is never read for tags.
bool IsRawTextTag(std::string_view tag);

// Calls visit(child) for every descendant of `node` in pre-order (a child,
// then its descendants, then the next child), never for `node` itself.
// Uses no recursion. The visit must not change any children list.
template <class N, class F>
void Walk(N& node, F&& visit) {
  std::vector<std::pair<N*, size_t>> stack;
  stack.emplace_back(&node, 0);
  while (!stack.empty()) {
    N* current = stack.back().first;
    const size_t i = stack.back().second;
    if (i == current->children.size()) {
      stack.pop_back();
      continue;
    }
    ++stack.back().second;
    N* child = current->children[i];
    visit(*child);
    stack.emplace_back(child, 0);
  }
}

}  // namespace kst::snaptext
