// Menus as the headless platform prints them: one object per item,
// {"separator": true} or {"title", "enabled", "action"?, "represented"?,
// "key"?, "submenu"?}.
#pragma once

#include <vector>

#include "js/value.h"
#include "mac/platform/menu.h"

namespace kst::mac::headless {

js::Array MenuJson(const std::vector<platform::MenuItem>& items);

}  // namespace kst::mac::headless
