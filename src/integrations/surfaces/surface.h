// A surface: one place where picked apps run (a page the browser extension
// serves, an Android emulator, the iOS Simulator, a plain macOS app). It
// tells whether it holds an app and locates the pointer inside it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/app.h"
#include "integrations/ctx.h"
#include "integrations/hover.h"
#include "integrations/lib/geometry.h"
#include "integrations/target.h"

namespace kst::integrations {

// What Locate found: a target, or why there is none.
struct Located {
  std::optional<Target> target;
  std::string reason;
};

// Every operation may be unset; a surface has the ones it needs.
struct Surface {
  std::string id;
  std::string name;  // shown to people
  // This surface may hold the app.
  std::function<bool(const App&)> detect;
  // The pick belongs to another channel altogether: the pipeline stops.
  // The point of these three is the app's, none when the pick had none.
  std::function<bool(const App&, const std::optional<lib::Point>&, const Ctx&)>
      claims;
  // Finds the point inside the running app.
  std::function<Located(const App&, const std::optional<lib::Point>&,
                        const Ctx&)>
      locate;
  // Answers a hover question.
  std::function<std::optional<Hover>(const App&,
                                     const std::optional<lib::Point>&)>
      hover;
  // Lines describing the location for the agent; `enriched` when a
  // framework reader produced a context.
  std::function<std::vector<std::string>(const Target&, bool enriched)> format;
  // A label of the running app, empty when unknown; `app_id` may be empty.
  std::function<std::string(const Target&, std::string_view app_id)> label;
  // Advice for the user after a failure; empty for none.
  std::function<std::string(std::string_view reason)> hint;
  // Zero: the pipeline's default.
  std::chrono::milliseconds locate_timeout{0};
};

}  // namespace kst::integrations
