// Refining the element under the pointer while the user hovers over a
// simulator, an emulator or a framework app.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/decode.h"
#include "integrations/lib/geometry.h"
#include "integrations/log.h"
#include "integrations/target.h"
#include "js/value.h"

namespace kst::integrations {

// A surface's or a framework reader's answer to a hover question.
struct Hover {
  std::optional<lib::Rect> rect;
  std::string role;                 // left out of JSON when empty
  std::optional<std::string> name;  // null when the element has none
  std::optional<Target> target;     // left out of JSON when absent

  static auto Fields() {
    return std::tuple{
        bridge::Field("rect", &Hover::rect),
        bridge::Field("role", &Hover::role, bridge::Omit::kEmpty),
        bridge::Field("name", &Hover::name),
        bridge::Field("target", &Hover::target, bridge::Omit::kEmpty)};
  }
};

// The element under the pointer as an integration sees it.
struct HoverResult {
  std::string integration;
  lib::Rect rect;
  std::string role;
  std::optional<std::string> name;  // null when the element has none
};

// {integration, rect: {x, y, w, h}, role, name}.
js::Object HoverObject(const HoverResult& h);

// The default time budget of InspectDesktopPoint.
inline constexpr std::chrono::milliseconds kHoverBudget{2500};

struct Options;

// Looks at the hovered point whose data is the JSON `data` (app-pick data
// with a `point`) with the program's pipeline (pipeline.h,
// Pipeline::Inspect), using the log, budget (zero: kHoverBudget) and lists
// of `opts`. None when the integrations are switched off, when nothing
// recognises the app or finds an element with a rectangle, and, with the
// log line "hover failed <why>", when looking fails or the budget runs
// out. Blocks up to the budget: call it with the hub lock given up.
std::optional<HoverResult> InspectDesktopPoint(std::string_view data,
                                               const Options& opts);

// The same with the built-in surfaces and integrations, as the hub asks.
std::optional<HoverResult> InspectDesktopPoint(
    std::string_view data, const LogFn& log,
    std::chrono::milliseconds budget = std::chrono::milliseconds(0));

}  // namespace kst::integrations
