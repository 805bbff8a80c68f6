// The pick chips a prompt holds: "[element #N]", and the bracketed pick id
// "[kst_N]", optionally followed by a blank and a label.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kst::hook {

// The pick ids that the chips of `text` name, each "kst_" and the digits
// as written (leading zeros kept), in order of first appearance, without
// repeats. Chips are found left to right without overlapping; a label
// holds neither "]" nor a line feed.
std::vector<std::string> ChipIDs(std::string_view text);

}  // namespace kst::hook
