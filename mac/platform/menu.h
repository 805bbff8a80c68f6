// A menu's items as the platform shows them: the status menu, built afresh
// each time it opens, and the application's main menu. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kst::mac::platform {

struct MenuItem {
  std::string title;  // "" for a separator
  bool separator = false;
  // The app's action the item sends; "" shows the item greyed, without
  // one. In the main menu: the selector sent to the first responder.
  std::string action;
  // The value the action receives (a route's bundle identifier).
  std::optional<std::string> represented;
  // The key equivalent, taken with Command ("Z" adds Shift); "" for none.
  std::string key;
  std::vector<MenuItem> submenu;
};

}  // namespace kst::mac::platform
