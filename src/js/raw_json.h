// The text of members and elements of JSON as it stands on the wire,
// without decoding and re-encoding it: a reply's id as written, a bridge
// argument handed on untouched. Only for text that js::Parse accepts; on
// other text the answers are short of the truth but never read past it.
#pragma once

#include <string_view>
#include <vector>

namespace kst::js {

struct RawMemberText {
  std::string_view key;    // quoted, escapes as written
  std::string_view value;  // its text, without blanks around it
};

// The text of the first value in `text`, without blanks around it.
std::string_view RawValue(std::string_view text);

// The members of the object in `text`, in order (repeated names
// repeated); empty when `text` holds no object.
std::vector<RawMemberText> RawMembers(std::string_view text);

// The elements of the array in `text`, in order; empty when `text` holds
// no array.
std::vector<std::string_view> RawElements(std::string_view text);

// The text of the member `name` of the object in `text` (the last one when
// the name repeats, as parsing keeps the last); empty when there is none.
std::string_view RawMember(std::string_view text, std::string_view name);

}  // namespace kst::js
