#include "mac/app/shell/status_menu.h"

#include "base/file.h"
#include "js/json.h"

namespace kst::mac {
namespace {

platform::MenuItem Item(std::string title, std::string action = "") {
  platform::MenuItem item;
  item.title = std::move(title);
  item.action = std::move(action);
  return item;
}

platform::MenuItem Separator() {
  platform::MenuItem item;
  item.separator = true;
  return item;
}

std::string WithoutApp(std::string name) {
  for (size_t at; (at = name.find(".app")) != std::string::npos;) {
    name.erase(at, 4);
  }
  return name;
}

std::string ReplaceAll(std::string text, std::string_view from,
                       std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;
       at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<std::string> MarkSvg(const std::string& resource_path) {
  if (resource_path.empty()) return std::nullopt;
  auto text = ReadFile(resource_path + "/icons.json");
  if (!text) return std::nullopt;
  auto icons = js::ParseObject(*text);
  if (!icons) return std::nullopt;
  const js::Value& mark = icons->Get("mark");
  if (!mark.IsString()) return std::nullopt;
  return ReplaceAll(ReplaceAll(mark.AsString(), "<svg ",
                               "<svg xmlns=\"http://www.w3.org/2000/svg\" "),
                    "currentColor", "#000");
}

bool ClickOpensMenu(bool right_mouse_up, ModifierFlags modifiers) {
  return right_mouse_up || (modifiers & (kOption | kControl)) != 0;
}

std::string HubLine(bool connected, size_t sessions) {
  if (!connected) return "Hub not running (starting…)";
  return "Hub running · " + std::to_string(sessions) + " agent session" +
         (sessions == 1 ? "" : "s");
}

std::vector<platform::MenuItem> StatusMenuItems(const StatusMenuState& s) {
  std::vector<platform::MenuItem> items;
  items.push_back(Item("Open Kestrine  ⌥⇧S", kOpenModule));
  items.push_back(Item("Get started…", kOpenSetup));
  items.push_back(Separator());
  if (!s.tap) {
    items.push_back(Item("Picking needs Accessibility"));
  } else {
    items.push_back(Item("Hold " + Hotkeys::Format(s.keys.pick) +
                         " and click anything to pick it"));
    items.push_back(Item("Hold " + Hotkeys::Format(s.keys.narrate) +
                         " to talk while you click (narrate)"));
  }
  items.push_back(Item(HubLine(s.hub_connected, s.sessions.size())));
  if (s.browsers > 0) {
    items.push_back(Item("Chrome web pages: picked by the extension"));
  }
  items.push_back(Separator());
  if (!s.tap) items.push_back(Item("Grant Accessibility…", kGrantAX));
  if (!s.screen_recording) {
    items.push_back(
        Item("Allow screenshots (Screen Recording)…", kGrantCapture));
  }
  if (s.mic == platform::AudioAuth::kDenied ||
      s.mic == platform::AudioAuth::kRestricted) {
    items.push_back(Item("Allow microphone…", kGrantMic));
  }
  if (!s.routes.empty()) {
    platform::MenuItem routes = Item("Apps → sessions");
    for (const auto& [bundle_id, session_id] : s.routes) {  // ascending
      std::optional<std::string> found =
          s.app_name ? s.app_name(bundle_id) : std::nullopt;
      const std::string name = WithoutApp(found.value_or(bundle_id));
      std::string label = "(session gone)";
      bool matched = false;
      for (const auto* list : {&Session::Copies(), &s.sessions}) {
        for (const Session& session : *list) {
          if (session.id == session_id) {
            label = session.label;
            matched = true;
            break;
          }
        }
        if (matched) break;
      }
      platform::MenuItem item =
          Item(name + " → " + label + "  (click to forget)", kForget);
      item.represented = bundle_id;
      routes.submenu.push_back(std::move(item));
    }
    items.push_back(std::move(routes));
  }
  items.push_back(Separator());
  items.push_back(Item("Check for Updates…", kCheckForUpdates));
  items.push_back(Item("Quit Kestrine", kQuit));
  return items;
}

}  // namespace kst::mac
