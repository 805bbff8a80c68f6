// The status menu's contents, rebuilt from live state each time it opens:
// how to pick, the hub and its sessions, the missing permissions with an
// item to grant each, the stored routes from apps to sessions (each can be
// forgotten), updates and quit. Pure: the caller gathers the state (the
// picker's tap and chords under the picker's lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mac/app/picking/hotkeys.h"
#include "mac/app/shell/session.h"
#include "mac/platform/audio.h"
#include "mac/platform/status_item.h"

namespace kst::mac {

struct StatusMenuState {
  bool tap = false;  // the picker's event tap runs
  Hotkeys keys;
  bool hub_connected = false;
  std::vector<Session> sessions;  // the hub's
  int64_t browsers = 0;
  bool screen_recording = false;
  platform::AudioAuth mic = platform::AudioAuth::kNotDetermined;
  std::map<std::string, std::string> routes;  // bundle id -> session id
  // The display name of the app with the bundle identifier; none when the
  // system cannot find it.
  std::function<std::optional<std::string>(const std::string&)> app_name;
};

// The actions the items send.
inline constexpr char kOpenModule[] = "openModule";
inline constexpr char kOpenSetup[] = "openSetup";
inline constexpr char kGrantAX[] = "grantAX";
inline constexpr char kGrantCapture[] = "grantCapture";
inline constexpr char kGrantMic[] = "grantMic";
inline constexpr char kForget[] = "forget";
inline constexpr char kCheckForUpdates[] = "checkForUpdates";
inline constexpr char kQuit[] = "quit";

std::vector<platform::MenuItem> StatusMenuItems(const StatusMenuState& state);

// The status icon's SVG text: the "mark" entry of <resource_path>/
// icons.json with the SVG namespace declared and every "currentColor" made
// black (the icon is a template image: only its shape counts). None when
// there is no resource folder, the file is unreadable, not a JSON object,
// or has no "mark" text.
std::optional<std::string> MarkSvg(const std::string& resource_path);

// Whether a click on the status item opens the menu (a right click, or a
// click with Option or Control held) rather than toggling the drawer.
bool ClickOpensMenu(bool right_mouse_up, ModifierFlags modifiers);

// "Hub running · 3 agent sessions", or "Hub not running (starting…)".
std::string HubLine(bool connected, size_t sessions);

}  // namespace kst::mac
