// Cutting a snapshot's style sheet down to what can bear on its markup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "snaptext/string_set.h"

namespace kst::snaptext {

// The names found in a document; type and attribute names in lower case.
struct DocumentNames {
  StringSet classes;
  StringSet ids;
  StringSet types;
  StringSet attrs;
};

struct PrunedCss {
  // The pruned style sheet: the concatenation of `entries`.
  std::string css;
  // Each a rule, merged rule, at-rule block, statement or font face,
  // ending with a newline.
  std::vector<std::string> entries;
  // Ids and attribute names that kept selectors name.
  StringSet used_ids;
  StringSet used_attrs;
};

// Keeps the style rules whose selectors can match a document with `names`
// (judged by the classes, ids, types and attributes each selector requires
// outside parentheses), the at-rules around them, the keyframes that some
// animation or `usage` names, the custom properties that something reads,
// and one short line per distinct font face. `usage` is text whose var()
// references and keyframe names also count as used (inline styles).
//
// Never fails; malformed CSS yields whatever the splitting makes of it.
// Grouping at-rules nested more than 32 deep are dropped, so that hostile
// nesting costs neither deep recursion nor quadratic time.
PrunedCss PruneCSS(std::string_view css, const DocumentNames& names,
                   std::string_view usage);

}  // namespace kst::snaptext
