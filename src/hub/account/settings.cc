/*
 * Keeps the user's choices in one JSON file and tells the screens when they change. The setter and
 * the pick target's lookup both start from the same filtered read, which prefers a write still
 * waiting over the file on disk. A change is therefore a read, a merge and a rewrite of the whole
 * file, and the pushes come only after that write has succeeded.
 */
#include "hub/account/settings.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "hub/file_writes.h"
#include "hub/json_file.h"
#include "js/json.h"

namespace kst::hub {
namespace {

constexpr std::array<std::string_view, 5> kKnown = {
    "theme", "expiry", "hotkeys", "everything", "local"};

bool IsKnown(std::string_view key) {
  return std::ranges::find(kKnown, key) != kKnown.end();
}

}  // namespace

std::string SettingsPath(const Hub& hub) {
  return hub.HomePath("settings.json");
}

js::Object ReadSettings(Hub& hub) {
  js::Object settings = js::NewObject();
  const std::string path = SettingsPath(hub);
  js::Value file;
  // The outer optional tells whether a write waits, the inner one whether it has text. A waiting
  // write without text leaves `file` undefined, which reads as no settings. Because waiting text
  // is seen here, a second change made before the first reaches the disk builds on it instead of
  // undoing it.
  if (std::optional<std::optional<std::string>> pending =
          PendingWrite(hub, path)) {
    if (*pending) file = js::Parse(**pending).value_or(js::Value());
  } else {
    file = ReadJSON(path);
  }
  if (!file.IsObject()) return settings;
  const js::Object& stored = file.AsObject();
  // Unknown keys are dropped from the copy, so the next SetSettings also drops them from the file.
  for (const std::string& key : stored.Keys()) {
    if (IsKnown(key)) settings.Set(key, stored.Get(key));
  }
  return settings;
}

task::Co<Result<js::Object>> SetSettings(Hub& hub, js::Object patch) {
  js::Object settings = ReadSettings(hub);
  for (const std::string& key : patch.Keys()) {
    if (!IsKnown(key)) continue;
    const js::Value& v = patch.Get(key);
    if (v.IsNull()) {
      settings.Delete(key);
    } else if (!v.IsUndefined()) {
      settings.Set(key, v);
    }
  }
  // Settings that were not stored are neither answered nor announced: the
  // screens would show a choice that the next read no longer has.
  if (Status written = co_await WriteFile(hub, SettingsPath(hub),
                                          js::Stringify(js::Value(settings)));
      !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  const js::Value push =
      js::NewObject("type", "settings", "settings", settings);
  // The connections are walked after the wait, so the push goes to those held now, not those held
  // when the change was asked.
  for (const ConnRef& c : hub.conns) {
    if (c->role == "browser" && !c->uplink) hub.Send(*c, push);
  }
  for (const ConnRef& c : hub.conns) {
    if (c->role == "desktop") hub.Send(*c, push);
  }
  co_return settings;
}

std::string Everything(Hub& hub) {
  const js::Object settings = ReadSettings(hub);
  const js::Value& v = settings.Get("everything");
  if (!v.IsString()) return "";
  std::string id = v.AsString();
  // Mapped before the check below, which knows only the plain name.
  if (id == "clipboard-hosted") id = "clipboard";
  if (id == "clipboard" || hub.sessions.store.Has(id)) return id;
  return "";
}

}  // namespace kst::hub
