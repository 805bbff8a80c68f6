/*
 * Turns a menu tree into JSON depth first, keeping item order; the status item prints its opened
 * menu through this.
 */
#include "mac/platform/headless/windows/menus.h"

namespace kst::mac::headless {

js::Array MenuJson(const std::vector<platform::MenuItem>& items) {
  js::Array out;
  for (const platform::MenuItem& item : items) {
    if (item.separator) {
      out.push_back(js::NewObject("separator", true));
      continue;
    }
    // An item with neither an action nor a submenu, such as a plain heading, prints "enabled":
    // false.
    js::Object o = js::NewObject("title", item.title, "enabled",
                                 !item.action.empty() || !item.submenu.empty());
    if (!item.action.empty()) o.Set("action", item.action);
    if (item.represented) o.Set("represented", *item.represented);
    if (!item.key.empty()) o.Set("key", item.key);
    if (!item.submenu.empty()) o.Set("submenu", MenuJson(item.submenu));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kst::mac::headless
