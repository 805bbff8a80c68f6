// The block of text an agent reads for one pick.
#pragma once

#include <string>

#include "js/value.h"

namespace kst::format {

// The block for one public pick object, lines joined by line feeds with no
// trailing one. `html` writes the element's HTML (cut when long); `hosted`
// writes the form for a published page: no id and age in the heading, no
// local hint on the HTML line and no command hints. A pick whose data is of
// kind "app" is written by FormatAppPick. Reads the clock and the
// environment; thread-safe.
std::string Pick(const js::Value& pick, bool html, bool hosted);

// The block for a desktop pick (data of kind "app"): where the element
// lives, what accessibility and the app's framework reader found, its box
// and the command hints. `data` is the pick's data as Pick resolved it.
std::string FormatAppPick(const js::Value& pick, const js::Value& data,
                          bool hosted);

}  // namespace kst::format
