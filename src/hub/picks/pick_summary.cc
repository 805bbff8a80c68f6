/*
 * Boils a pick down to two flat objects, taking for most values the first source that has
 * something to show. Both forms read the pick's reported data; the summary adds a component from
 * react, while the recent entry prefers the integration's head, then the inner element. Neither
 * changes the pick, and the caller must hold the hub state.
 */
#include "hub/picks/pick_summary.h"

#include <string>

#include "hub/picks/picks.h"
#include "js/strings.h"

namespace kst::hub {

js::Object PickSummary(const Pick& p) REQUIRES(hub_state) {
  const js::Object& data = p.data;
  js::Value name = data.Get("name");
  if (!js::Truthy(name)) {
    const js::Value& text = data.Get("text");
    name = js::Slice(js::Truthy(text) ? js::Str(text) : "", 0, 60);
  }
  js::Value component = js::null;
  const js::Value& components = js::Get(p.react, "components");
  // Only the front entry counts: [null, "App"] gives null, not "App".
  if (components.IsArray() && !components.AsArray().empty() &&
      !js::Nullish(components.AsArray().front())) {
    component = components.AsArray().front();
  }
  return js::NewObject("id", p.id, "tag", data.Get("tag"), "name", name,
                       "selector", data.Get("selector"), "component", component,
                       "host", HostOf(data.Get("url")), "createdAt",
                       p.created_at);
}

js::Object RecentPick(const Pick& p) REQUIRES(hub_state) {
  const js::Object& data = p.data;
  const bool app = data.Get("kind") == js::Value("app");
  const js::Value head =
      p.integration.IsObject() ? js::Get(p.integration, "head") : js::Value();
  // An inner element without a truthy rect is passed over for both tag and name.
  const js::Value& inner_value = data.Get("inner");
  const js::Value inner =
      js::Truthy(js::Get(inner_value, "rect")) ? inner_value : js::Value();

  std::string where = StrOf(js::Get(p.integration, "appLabel"));
  if (where.empty() && app) where = StrOf(js::Get(data, "app", "name"));
  if (where.empty()) where = HostOf(data.Get("url"));

  js::Value tag;
  if (js::Truthy(js::Get(head, "tag"))) {
    tag = js::Get(head, "tag");
  } else if (js::Truthy(inner)) {
    tag = js::Get(inner, "role");
  } else if (app) {
    std::string role = StrOf(js::Or(data.Get("role"), data.Get("tag")));
    // "AXButton" becomes "button"; a role without the prefix is only lowercased.
    if (role.starts_with("AX")) role.erase(0, 2);
    for (char& c : role) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    tag = role;
  } else {
    tag = data.Get("tag");
  }
  if (!js::Truthy(tag)) tag = "";

  js::Value name;
  // This tests the head itself, not its name: a nameless head goes straight to the text, past
  // inner and the data's own name.
  if (js::Truthy(head)) {
    name = js::Get(head, "name");
  } else if (js::Truthy(inner)) {
    name = js::Get(inner, "name");
  } else {
    name = data.Get("name");
  }
  if (!js::Truthy(name)) name = data.Get("text");

  // Squashing comes before the cut, so runs of whitespace don't use up the 80 units.
  return js::NewObject("id", p.id, "tag", tag, "name",
                       js::Slice(js::Squash(StrOf(name)), 0, 80), "where",
                       where, "createdAt", p.created_at);
}

}  // namespace kst::hub
