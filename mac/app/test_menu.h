// Menus in tests, as lines that read at a glance.
#pragma once

#include <string>
#include <vector>

#include "mac/platform/menu.h"

namespace kst::mac {

// "---" for a separator, "[title]" for a greyed item, "title -> action"
// otherwise (followed by the represented value, when there is one);
// submenu items indented by two spaces.
inline std::vector<std::string> MenuLines(
    const std::vector<platform::MenuItem>& items,
    const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (item.separator) {
      out.push_back(indent + "---");
    } else if (item.action.empty()) {
      out.push_back(indent + "[" + item.title + "]");
    } else {
      out.push_back(indent + item.title + " -> " + item.action +
                    (item.represented ? " " + *item.represented : ""));
    }
    for (auto& line : MenuLines(item.submenu, indent + "  "))
      out.push_back(line);
  }
  return out;
}

}  // namespace kst::mac
