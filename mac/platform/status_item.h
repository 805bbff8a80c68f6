// The app's status item in the system status bar: its button's image and
// look, what a click on it does, and the menu it opens, built afresh each
// time the user opens it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mac/platform/menu.h"

namespace kst::mac::platform {

// Makes the status item, square, in the system status bar; once.
void MakeStatusItem();

// Whether the status item has a button (none before MakeStatusItem).
bool HasStatusButton();

// Gives the button an image made of SVG text, 16 x 16 points, drawn as a
// template (only its shape counts), with the accessibility description;
// false, changing nothing, when no image can be made of the text.
bool SetStatusImage(const std::string& svg, const std::string& description);

// Gives the button the system symbol `name`.
void SetStatusSymbol(const std::string& name, const std::string& description);

// Shows or removes the small dot at the button's top right corner (a
// setup still unfinished); false, changing nothing, when there is no
// button to show it on.
bool SetStatusDot(bool show);

// Greys the button out, or shows it normally.
void SetStatusAppearsDisabled(bool disabled);

// The event that clicked the button: a right or a left mouse-up, with the
// modifier flags held (the event tap's bits).
struct StatusClick {
  bool right_mouse_up = false;
  uint64_t modifiers = 0;
};

// `action` runs on left-mouse-up and right-mouse-up on the button, with
// the application's current event; none when there is none.
void SetStatusAction(std::function<void(std::optional<StatusClick>)> action);

// Attaches the status menu to the item, clicks the button so that it opens
// (built first by SetStatusMenu's `build`), and detaches it again: a plain
// click never opens it.
void PopUpStatusMenu();

// `build` makes the menu's items whenever the status menu opens; it
// replaces any earlier one. `act` receives the chosen item's action and
// represented value.
void SetStatusMenu(std::function<std::vector<MenuItem>()> build,
                   std::function<void(const MenuItem& chosen)> act);

}  // namespace kst::mac::platform
