// Reading the top level of an Info.plist in the XML property-list form:
// the keys of its outer dictionary with their string, boolean and number
// values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kst::mac::headless {

// A nested array or dictionary, or a date or data value: present, but of
// no type the app reads.
struct OtherValue {
  bool operator==(const OtherValue&) const = default;
};
using PlistValue = std::variant<std::string, bool, double, OtherValue>;

// The members of the outer dictionary. Fails with a message naming what
// was wrong and where, for text that is not such a property list.
Result<std::map<std::string, PlistValue>> ParsePlist(std::string_view xml);

}  // namespace kst::mac::headless
