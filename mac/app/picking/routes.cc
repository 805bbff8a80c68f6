#include "mac/app/picking/routes.h"

#include "mac/platform/defaults.h"

namespace kst::mac {
namespace {

constexpr char kKey[] = "routes";

// The stored routes; empty when missing or when any value is not text.
js::Object Read() {
  const js::Value stored = platform::DefaultsGet(kKey);
  if (!stored.IsObject()) return js::NewObject();
  for (const auto& [key, value] : stored.AsObject().Entries()) {
    if (!value.IsString()) return js::NewObject();
  }
  return stored.AsObject().Clone();
}

}  // namespace

std::optional<Session> RouteSessions::Find(
    const std::optional<std::string>& id) const {
  return Session::Find(sessions, id);
}

void Routes::Set(const std::string& bundle_id, const std::string& session) {
  js::Object routes = Read();
  routes.Set(bundle_id, session);
  platform::DefaultsSet(kKey, routes);
}

void Routes::Forget(const std::string& bundle_id) {
  js::Object routes = Read();
  routes.Delete(bundle_id);
  platform::DefaultsSet(kKey, routes);
}

std::map<std::string, std::string> Routes::All() {
  std::map<std::string, std::string> all;
  const js::Object routes = Read();
  for (const auto& [key, value] : routes.Entries()) all[key] = value.AsString();
  return all;
}

std::optional<Session> Routes::Owner(const std::string& bundle_id,
                                     const RouteSessions& known) {
  const js::Value stored = Read().Get(bundle_id);
  if (stored.IsString()) {
    if (auto s = known.Find(stored.AsString())) return s;
  }
  return known.Find(known.everything);
}

}  // namespace kst::mac
