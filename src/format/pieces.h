// The pieces that every pick text shares: the chip, the age, the heading,
// the page, text and command-hint lines, the HTML cut and the list joiner.
//
// All are pure functions of dynamic values (missing keys read as
// undefined and print as JavaScript's String() prints them); Ago reads the
// wall clock and ShotLines the environment (through KstCmd). Lengths and
// cuts count UTF-16 units. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "js/value.h"

namespace kst::format {

using Lines = std::vector<std::string>;

// "[element #N]": the id's text with a leading "kst_" removed.
std::string Label(const js::Value& id);

// The age of `time` (milliseconds since the epoch) against `now_ms`: "12s
// ago", "3m ago", "2h ago", each rounded half up; a time that is not a
// number gives "NaNh ago".
std::string Ago(const js::Value& time, double now_ms);
// Ago against the wall clock.
std::string Ago(const js::Value& time);

// The first line of a pick's block: chip, <tag> and `name_part` (empty, or
// a blank and the quoted name); unless `short_form`, followed by the id and
// the pick's age.
std::string Heading(const js::Value& pick, const js::Value& tag,
                    std::string_view name_part, bool short_form);

// "page: ..." (and "frame: ..." for an element in an iframe).
Lines PageLines(const js::Value& data);
// "text: ..." unless the text is the name, and "value: ..." whenever a
// value is present.
Lines TextLines(const js::Value& data);
// The screenshot path and the read and snapshot command hints the pick
// has.
Lines ShotLines(const js::Value& pick);

// `html` as shown: whole when at most 400 units and not cut by the
// browser, else cut at a tag end near 400 units with a note of the sizes
// and, when `hint` is not empty, where to get all of it.
std::string ChipHTML(std::string_view html, std::string_view hint);

// A map applied to each element's text by JoinStr.
using StrMap = std::string (*)(std::string);
// The identity map.
std::string Same(std::string s);
// String() of each element of the list `list`, passed through `map`,
// joined by `separator`; the empty text when `list` is not a list.
std::string JoinStr(const js::Value& list, std::string_view separator,
                    StrMap map = Same);

// Whether `v` is a list with at least one element.
bool NonEmptyList(const js::Value& v);
// " \"name\"" when `name` is truthy, else empty.
std::string NamePart(const js::Value& name);
// The lines joined by line feeds.
std::string JoinLines(const Lines& lines);

}  // namespace kst::format
