// The status item and its menu: the icon's look, what a click on the item
// does, the menu rebuilt from live state on every opening, and its
// actions.
#include "mac/app/app.h"
#include "mac/app/shell/status_menu.h"

namespace kst::mac {
namespace {

// An uppercase key means the shifted one, as AppKit reads key equivalents: "z" is Command-Z for
// Undo and "Z" is Shift-Command-Z for Redo.
platform::MenuItem EditItem(std::string title, std::string action,
                            std::string key) {
  platform::MenuItem item;
  item.title = std::move(title);
  item.action = std::move(action);
  item.key = std::move(key);
  return item;
}

}  // namespace

// The actions are the standard AppKit editing selectors, trailing colon included; Act() has no
// branch for them.
std::vector<platform::MenuItem> App::EditMenu() {
  platform::MenuItem edit;
  edit.title = "Edit";
  platform::MenuItem separator;
  separator.separator = true;
  edit.submenu = {EditItem("Undo", "undo:", "z"),
                  EditItem("Redo", "redo:", "Z"),
                  separator,
                  EditItem("Cut", "cut:", "x"),
                  EditItem("Copy", "copy:", "c"),
                  EditItem("Paste", "paste:", "v"),
                  EditItem("Select All", "selectAll:", "a")};
  return {edit};
}

void App::UpdateIcon() {
  if (!hooks_.has_button()) return;
  // Both halves are needed: with either the hub or the tap down, the item looks disabled.
  const bool works = hooks_.hub_connected() && hooks_.picker_state().tap;
  hooks_.set_disabled(!works);
}

void App::StatusClick(std::optional<platform::StatusClick> click) {
  // Counted before the branch, so the click is a use whether it opens the menu or the drawer.
  hooks_.used();
  // Without click details this is false and the drawer toggles, as for a plain left click.
  if (click && ClickOpensMenu(click->right_mouse_up, click->modifiers)) {
    hooks_.pop_up_menu();
    return;
  }
  hooks_.drawer_toggle();
}

std::vector<platform::MenuItem> App::MenuNeedsUpdate() {
  hooks_.used();
  StatusMenuState s;
  // Read once, so `tap` and `keys` belong to the same moment.
  const Tapping picker = hooks_.picker_state();
  s.tap = picker.tap;
  s.keys = picker.keys;
  s.hub_connected = hooks_.hub_connected();
  s.sessions = hooks_.hub_sessions();
  s.browsers = hooks_.hub_browsers();
  s.screen_recording = hooks_.screen_recording();
  s.mic = hooks_.mic();
  s.routes = hooks_.routes();
  // Hands over the lookup itself, not a name, so StatusMenuItems can resolve the apps that have
  // routes.
  s.app_name = hooks_.app_name;
  return StatusMenuItems(s);
}

// Picks the handler by action string; a string that matches none does nothing. Only Forget needs
// the item itself.
void App::Act(const platform::MenuItem& item) {
  const std::string& a = item.action;
  if (a == kOpenModule)
    OpenModule();
  else if (a == kOpenSetup)
    OpenSetup();
  else if (a == kGrantAX)
    GrantAX();
  else if (a == kGrantCapture)
    GrantCapture();
  else if (a == kGrantMic)
    GrantMic();
  else if (a == kForget)
    Forget(item);
  else if (a == kCheckForUpdates)
    CheckForUpdates();
  else if (a == kQuit)
    Quit();
}

void App::OpenModule() {
  hooks_.drawer_show(js::NewObject("type", "module_open"));
}

void App::OpenSetup() { hooks_.setup_show(); }

void App::GrantAX() { hooks_.grant_accessibility(); }

void App::GrantCapture() {
  hooks_.capture_ask();
  hooks_.open_url(
      "x-apple.systempreferences:com.apple.preference.security?Privacy_"
      "ScreenCapture");
}

void App::GrantMic() { hooks_.grant_mic(); }

void App::Forget(const platform::MenuItem& item) {
  // The represented value is the app's bundle id, the key of its route; an item without one
  // forgets nothing.
  if (item.represented) hooks_.routes_forget(*item.represented);
}

void App::CheckForUpdates() { hooks_.updater_check(); }

void App::Quit() { hooks_.terminate(); }

}  // namespace kst::mac
