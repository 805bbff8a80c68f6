// A small reader of style sheets, enough to prune them: it splits on
// braces, semicolons and commas while respecting quotes, brackets,
// parentheses and escapes, and judges a selector only by the names it
// requires. Not a full CSS parser; malformed CSS reads as whatever the
// splitting makes of it, never as an error.
//
// Every function here is linear in its input and makes no recursive calls.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst::snaptext {

// One piece of a style sheet.
struct CssItem {
  // The text before the block, trimmed, with comments cut out: a selector
  // list, an at-rule's prelude, or a whole statement.
  std::string pre;
  // The text between the braces (a view into the text given to CssItems);
  // meaningless unless has_body. A statement ending in ';' has no body.
  std::string_view body;
  bool has_body = false;
  // A style rule without nested blocks: its declarations, name and value
  // trimmed. Valid when has_decls.
  std::vector<std::pair<std::string, std::string>> decls;
  bool has_decls = false;
  // A grouping at-rule: its pruned contents. Valid when has_kids.
  std::vector<CssItem> kids;
  bool has_kids = false;
};

// The items of a style sheet, with pre and body filled. Comments at this
// level (outside quotes and blocks) are cut out; an unterminated comment
// ends the sheet. A block that never closes takes the rest of the text but
// its last character.
std::vector<CssItem> CssItems(std::string_view css);

// The pieces of `text` between top-level separators (outside quotes,
// brackets and parentheses, and not escaped), each trimmed; empty pieces
// dropped.
std::vector<std::string> SplitTop(std::string_view text, char sep);

// The names a selector requires of the document, outside any parentheses.
struct SelectorNeeds {
  std::vector<std::string> classes;
  std::vector<std::string> ids;
  std::vector<std::string> types;  // lower case
  std::vector<std::string> attrs;  // lower case
};
SelectorNeeds Needs(std::string_view selector);

// `text` with CSS escapes decoded: first every backslash with 1 to 6 hex
// digits (and one optional white-space character after them) becomes that
// character (U+FFFD for a surrogate or a value above U+10FFFF), then every
// backslash with any character becomes that character.
std::string UnescCss(std::string_view text);

// The text of a declaration before its first colon; without a colon, the
// declaration less its last UTF-16 unit.
std::string KeyOf(std::string_view decl);

// The text of a declaration after its first colon; without a colon, the
// whole declaration.
std::string_view AfterColon(std::string_view decl);

// The identity of a font face from its body: its font-family, font-style,
// font-weight and font-stretch descriptors as "name:value", in their own
// order, joined with ';'. Empty when it has none of them.
std::string FontKey(std::string_view body);

// Whether `name` occurs in `text` with no ASCII letter, digit, '-' or '_'
// directly before or after it. An empty name never occurs.
bool Named(std::string_view name, std::string_view text);

}  // namespace kst::snaptext
