/*
 * Cuts JSON text into the raw text of its values without decoding them. The skip helpers take an
 * offset and return the one past what they skipped, never beyond the end, and the public functions
 * chain them to slice values, members and elements. The text is not validated: a list stops at the
 * first thing that does not fit and keeps what came before. The slices point into the caller's
 * text, which must outlive them.
 */
#include "js/raw_json.h"

#include <algorithm>

#include "js/json.h"

namespace kst::js {
namespace {

bool RawIsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Each returns the offset just past what it skips.
size_t RawSkipBlank(std::string_view t, size_t i) {
  while (i < t.size() && RawIsBlank(t[i])) ++i;
  return i;
}

// `i` is at the opening quote.
size_t RawSkipString(std::string_view t, size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    // Steps over the escaped character, so the \" in "a\"b" does not end the string. A backslash
    // at the very end carries i past the text, which the std::min below brings back.
    if (t[i] == '\\') ++i;
  }
  return std::min(i + 1, t.size());
}

size_t RawSkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return RawSkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are skipped whole, so brackets inside them do not change the depth.
      if (c == '"') {
        i = RawSkipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' &&
         !RawIsBlank(t[i])) {
    ++i;
  }
  return i;
}

}  // namespace

std::string_view RawValue(std::string_view text) {
  const size_t start = RawSkipBlank(text, 0);
  return text.substr(start, RawSkipValue(text, start) - start);
}

std::vector<RawMemberText> RawMembers(std::string_view text) {
  std::vector<RawMemberText> out;
  size_t i = RawSkipBlank(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  i = RawSkipBlank(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = RawSkipString(text, i);
    const std::string_view key = text.substr(i, key_end - i);
    i = RawSkipBlank(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    const size_t start = RawSkipBlank(text, i + 1);
    i = RawSkipValue(text, start);
    out.push_back({key, text.substr(start, i - start)});
    i = RawSkipBlank(text, i);
    if (i >= text.size() || text[i] != ',') break;
    i = RawSkipBlank(text, i + 1);
  }
  return out;
}

std::vector<std::string_view> RawElements(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = RawSkipBlank(text, 0);
  if (i >= text.size() || text[i] != '[') return out;
  i = RawSkipBlank(text, i + 1);
  while (i < text.size() && text[i] != ']') {
    const size_t end = RawSkipValue(text, i);
    // Nothing was skipped, as at the second comma of [1,,2]: stopping here avoids an empty element
    // and returns just 1.
    if (end == i) break;
    out.push_back(text.substr(i, end - i));
    i = RawSkipBlank(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = RawSkipBlank(text, i + 1);
  }
  return out;
}

std::string_view RawMember(std::string_view text, std::string_view name) {
  std::string_view found;
  for (const RawMemberText& m : RawMembers(text)) {
    Result<Value> key = Parse(m.key);
    if (key && key->IsString() && key->AsString() == name) found = m.value;
  }
  return found;
}

}  // namespace kst::js
