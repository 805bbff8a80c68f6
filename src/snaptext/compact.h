// Snapshot compaction: a much smaller HTML document that still shows the
// design of a snapshot.
//
// Every inline image becomes one tiny grey placeholder and other inline
// data is emptied; scripts, metadata, titles, links and comments go;
// attributes are cut to those that bear on layout, state and the style
// sheet; a large SVG that repeats is written once and referred to after
// that; the style sheet is pruned to what the markup can use and placed in
// the head.
//
// Everything here reads only its arguments and fixed tables: calls may run
// on any number of threads at once. No step recurses on the page's nesting
// and the work grows about linearly with the snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "js/value.h"

namespace kst::snaptext {

// The image placeholder of compact documents (exported as TEXT_IMAGE): a
// 1×1 GIF whose one pixel is grey #CCCCCC.
inline constexpr std::string_view kTextImage =
    "data:image/gif;base64,R0lGODlhAQABAIAAAMzMzAAAACwAAAAAAQABAAACAkQBADs=";
static_assert(kTextImage.size() == 70);

struct Compacted {
  // The compact document.
  std::string html;
  // The parsed content of the snapshot's metadata script (the last one
  // that parses); undefined when there is none.
  js::Value meta;
  // Attributes left out of the body's elements.
  int64_t attrs_dropped = 0;
  // Occurrences of a repeated SVG written as a reference to the first.
  int64_t svg_repeats = 0;
  // UTF-16 lengths of the document's style text before and after pruning.
  int64_t css_in = 0;
  int64_t css_out = 0;
};

// Compacts a snapshot. Never fails: any text gives a document.
Compacted Compact(std::string_view snapshot);

// Whether an attribute (lower-case name) is kept on every element: class,
// style, role, alt, title, lang, dir, hidden, inert, open, popover, the
// aria- attributes except those naming other elements by id, data-kst-
// attributes and the shadowroot attributes.
bool KeepsAny(std::string_view name);

}  // namespace kst::snaptext
