// The status item without a menu bar. The driver's {"type": "statusClick",
// "button"?: "left" | "right", "modifiers"?: ["option", "control",
// "shift", "command"], "noEvent"?: true} clicks the button (with no
// current event when "noEvent"); {"type": "menu"} opens the menu and
// prints {"effect": "menu", "items": [...]}, as PopUpStatusMenu does;
// {"type": "menuChoose", "title"} picks the item of that title (submenus
// included) as a click would. The probe "statusItem" answers {"exists",
// "image": "svg" | the symbol's name | none, "description", "disabled",
// "dot"}; a dot put on or taken off the button prints {"effect":
// "statusDot", "shows"}.
#include "mac/platform/status_item.h"

#include <memory>
#include <mutex>

#include "js/value.h"
#include "mac/platform/graphics.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/json_fields.h"
#include "mac/platform/headless/windows/menus.h"
#include "mac/platform/probes.h"

namespace kst::mac::platform {
namespace {

struct Item {
  bool exists = false;
  std::optional<std::string> image;  // "svg" or a symbol's name
  std::string description;
  bool disabled = false;
  bool dot = false;
  std::function<void(std::optional<StatusClick>)> action;
  std::function<std::vector<MenuItem>()> build;
  std::function<void(const MenuItem&)> act;
  std::vector<MenuItem> shown;  // the menu as last opened
};

Item& CurrentItem() {
  static auto* item = new Item;  // main thread only
  return *item;
}

const MenuItem* Find(const std::vector<MenuItem>& items,
                     const std::string& title) {
  for (const MenuItem& item : items) {
    if (!item.separator && item.title == title) return &item;
    if (const MenuItem* inner = Find(item.submenu, title)) return inner;
  }
  return nullptr;
}

void OpenMenu() {
  Item& item = CurrentItem();
  item.shown = item.build ? item.build() : std::vector<MenuItem>{};
  headless::Driver::Shared().Emit(
      js::NewObject("effect", "menu", "items", headless::MenuJson(item.shown)));
}

// The driver's events and the probe, registered with the first use.
void ListenForItemEvents() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& driver = headless::Driver::Shared();
    driver.On("menu", [](const js::Object&) { OpenMenu(); });
    driver.On("menuChoose", [](const js::Object& event) {
      Item& item = CurrentItem();
      const js::Value& title = event.Get("title");
      const MenuItem* found =
          title.IsString() ? Find(item.shown, title.AsString()) : nullptr;
      if (!found || found->action.empty()) {
        headless::Driver::Shared().Emit(
            js::NewObject("effect", "menuMissing", "title", title));
        return;
      }
      const MenuItem chosen = *found;
      if (item.act) item.act(chosen);
    });
    driver.On("statusClick", [](const js::Object& event) {
      Item& item = CurrentItem();
      if (!item.exists || !item.action) {
        headless::Driver::Shared().Emit(
            js::NewObject("effect", "unhandled", "type", "statusClick"));
        return;
      }
      std::optional<StatusClick> click;
      if (!event.Get("noEvent").AsBool()) {
        click = StatusClick{js::Str(event.Get("button")) == "right",
                            headless::ModifierFlagsOf(event.Get("modifiers"))};
      }
      item.action(click);
    });
    AddProbe("statusItem", [](const js::Object&) {
      const Item& item = CurrentItem();
      js::Object answer =
          js::NewObject("exists", item.exists, "disabled", item.disabled, "dot",
                        item.dot, "description", item.description);
      answer.Set("image",
                 item.image ? js::Value(*item.image) : js::Value(nullptr));
      return answer;
    });
  });
}

}  // namespace

void MakeStatusItem() {
  ListenForItemEvents();
  CurrentItem().exists = true;
}

bool HasStatusButton() { return CurrentItem().exists; }

bool SetStatusImage(const std::string& svg, const std::string& description) {
  ListenForItemEvents();
  if (!DecodeSvg(svg)) return false;
  CurrentItem().image = "svg";
  CurrentItem().description = description;
  return true;
}

void SetStatusSymbol(const std::string& name, const std::string& description) {
  ListenForItemEvents();
  CurrentItem().image = name;
  CurrentItem().description = description;
}

bool SetStatusDot(bool show) {
  Item& item = CurrentItem();
  if (!item.exists) return false;
  if (item.dot != show) {
    item.dot = show;
    headless::Driver::Shared().Emit(
        js::NewObject("effect", "statusDot", "shows", show));
  }
  return true;
}

void SetStatusAppearsDisabled(bool disabled) {
  CurrentItem().disabled = disabled;
}

void SetStatusAction(std::function<void(std::optional<StatusClick>)> action) {
  ListenForItemEvents();
  CurrentItem().action = std::move(action);
}

void PopUpStatusMenu() { OpenMenu(); }

void SetStatusMenu(std::function<std::vector<MenuItem>()> build,
                   std::function<void(const MenuItem& chosen)> act) {
  ListenForItemEvents();
  CurrentItem().build = std::move(build);
  CurrentItem().act = std::move(act);
}

}  // namespace kst::mac::platform
