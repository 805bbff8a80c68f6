// The status menu without a menu bar: the driver's {"type": "menu"} opens
// it and prints {"effect": "menu", "items": [...]}; {"type": "menuChoose",
// "title"} picks the item of that title (submenus included) as a click
// would.
#include "mac/platform/status_item.h"

#include <memory>
#include <mutex>

#include "js/value.h"
#include "mac/platform/headless/driver.h"

namespace kst::mac::platform {
namespace {

struct Menu {
  std::function<std::vector<MenuItem>()> build;
  std::function<void(const MenuItem&)> act;
  std::vector<MenuItem> shown;  // as last opened
};

Menu& Current() {
  static auto* menu = new Menu;  // main thread only
  return *menu;
}

js::Array Json(const std::vector<MenuItem>& items) {
  js::Array out;
  for (const MenuItem& item : items) {
    if (item.separator) {
      out.push_back(js::NewObject("separator", true));
      continue;
    }
    js::Object o = js::NewObject("title", item.title, "enabled",
                                 !item.action.empty() || !item.submenu.empty());
    if (!item.action.empty()) o.Set("action", item.action);
    if (item.represented) o.Set("represented", *item.represented);
    if (!item.submenu.empty()) o.Set("submenu", Json(item.submenu));
    out.push_back(std::move(o));
  }
  return out;
}

const MenuItem* Find(const std::vector<MenuItem>& items,
                     const std::string& title) {
  for (const MenuItem& item : items) {
    if (!item.separator && item.title == title) return &item;
    if (const MenuItem* inner = Find(item.submenu, title)) return inner;
  }
  return nullptr;
}

}  // namespace

void SetStatusMenu(std::function<std::vector<MenuItem>()> build,
                   std::function<void(const MenuItem& chosen)> act) {
  Current().build = std::move(build);
  Current().act = std::move(act);
  auto& driver = headless::Driver::Shared();
  driver.On("menu", [](const js::Object&) {
    Menu& menu = Current();
    menu.shown = menu.build ? menu.build() : std::vector<MenuItem>{};
    headless::Driver::Shared().Emit(
        js::NewObject("effect", "menu", "items", Json(menu.shown)));
  });
  driver.On("menuChoose", [](const js::Object& event) {
    Menu& menu = Current();
    const js::Value& title = event.Get("title");
    const MenuItem* item =
        title.IsString() ? Find(menu.shown, title.AsString()) : nullptr;
    if (!item || item->action.empty()) {
      headless::Driver::Shared().Emit(js::NewObject(
          "effect", "menuMissing", "title", title));
      return;
    }
    const MenuItem chosen = *item;
    if (menu.act) menu.act(chosen);
  });
}

}  // namespace kst::mac::platform
