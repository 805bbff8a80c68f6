// How a word the user gives as a pick id becomes the hub's id.
#pragma once

#include <string>
#include <string_view>

namespace kst::cli {

// "7", "#7", "element 7", "element #7" and "element#7" (any JavaScript
// white space, any amount, after "element") become "kst_7"; any other word
// is returned unchanged. Case-sensitive, ASCII digits only.
std::string PickId(std::string_view word);

}  // namespace kst::cli
