// The status item's menu as the platform shows it: items built afresh each
// time the user opens it. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kst::mac::platform {

struct MenuItem {
  std::string title;  // "" for a separator
  bool separator = false;
  // The app's action the item sends; "" shows the item greyed, without
  // one.
  std::string action;
  // The value the action receives (a route's bundle identifier).
  std::optional<std::string> represented;
  std::vector<MenuItem> submenu;
};

// `build` makes the menu's items whenever the status menu opens; it
// replaces any earlier one. `act` receives the chosen item's action and
// represented value.
void SetStatusMenu(std::function<std::vector<MenuItem>()> build,
                   std::function<void(const MenuItem& chosen)> act);

}  // namespace kst::mac::platform
