// The React Native probe: a function run inside an app's JavaScript
// runtime, through its debugger, that finds the React Native view at a
// point, with the components above it, its text and test id, the props
// of its owners and where its components were written. The debugger
// connections it uses stay open across picks and hovers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bridge/decode.h"
#include "integrations/enrichers/metro.h"
#include "integrations/lib/cdp.h"
#include "integrations/lib/geometry.h"
#include "integrations/lib/sources/react_source.h"
#include "js/value.h"
#include "task/mutex.h"

namespace kst::integrations {

// The native view at the picked point as the device's own view tree tells
// it, in the units of the app's layout; `sb` is the height of the status
// bar above the app, 0 when there is none.
struct Anchor {
  double x = 0, y = 0, w = 0, h = 0, sb = 0;
  static auto Fields() {
    return std::tuple{
        bridge::Field("x", &Anchor::x), bridge::Field("y", &Anchor::y),
        bridge::Field("w", &Anchor::w), bridge::Field("h", &Anchor::h),
        bridge::Field("sb", &Anchor::sb)};
  }
};

// A component above the picked view, with its simple props in order.
struct RNOwner {
  std::optional<std::string> component;
  js::Object props;
  static auto Fields() {
    return std::tuple{bridge::Field("component", &RNOwner::component),
                      bridge::Field("props", &RNOwner::props)};
  }
};

// The probe's answer. `source` and `inside` are filled after
// symbolication, by the reader.
struct RNProbed {
  std::string error;
  std::optional<bool> anchored;  // null when no anchor was given
  std::vector<RNOwner> owners;
  std::optional<std::string> host;
  std::optional<std::string> text;
  std::optional<std::string> test_id;
  std::optional<lib::Rect> rect;
  std::vector<std::string> components;  // nearest first
  std::vector<lib::Source> sources;
  std::optional<lib::ReactSrc> source;
  std::vector<lib::ReactSrc> inside;
  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("error", &RNProbed::error, Omit::kEmpty),
        bridge::Field("anchored", &RNProbed::anchored),
        bridge::Field("owners", &RNProbed::owners),
        bridge::Field("host", &RNProbed::host),
        bridge::Field("text", &RNProbed::text),
        bridge::Field("testID", &RNProbed::test_id),
        bridge::Field("rect", &RNProbed::rect),
        bridge::Field("components", &RNProbed::components),
        bridge::Field("sources", &RNProbed::sources, Omit::kEmpty),
        bridge::Field("source", &RNProbed::source, Omit::kEmpty),
        bridge::Field("inside", &RNProbed::inside, Omit::kEmpty)};
  }
};

// The probe, as the text of a JavaScript function (x, y, collect,
// anchor).
extern const std::string_view kRNProbe;

// The collect function for callers that need no sources.
inline constexpr std::string_view kNoSources = "function () { return []; }";

// The one lock of the React Native reader: it guards the debugger
// connections below and the packager list kept for hovering. Held only
// around reads and writes of those, never across a request.
task::Mutex& ReactNativeMutex();

// The open debugger connection of runtime `ws` (behind the packager on
// `port`), dialled when there is none (800 ms). Blocks while dialling,
// without the lock.
Result<std::shared_ptr<lib::Session>> DebuggerSession(const std::string& ws,
                                                      int port);

// The connection kept for `ws`, or null. For tests.
std::shared_ptr<lib::Session> KeptDebuggerSession(const std::string& ws);

inline constexpr std::chrono::milliseconds kProbeTimeout{2000};

// The probe's answer at (x, y) in `target`, with `collect` (a function
// text) gathering source candidates. None for any failure, which also
// drops the target's connection so the next probe dials afresh, and for
// a null answer. Blocks up to the dial and `timeout`.
std::optional<RNProbed> ProbeOn(
    const RNTarget& target, double x, double y,
    const std::optional<Anchor>& anchor, std::string_view collect,
    std::chrono::milliseconds timeout = kProbeTimeout);

// The runtime that draws what is at (x, y): the targets probed one after
// another. Without an anchor the first usable answer (no error) wins;
// with one, the first anchored answer, else (unless `strict`) the first
// usable one. Blocks.
std::optional<std::pair<RNTarget, RNProbed>> BestProbe(
    const std::vector<RNTarget>& targets, const std::optional<Anchor>& anchor,
    std::string_view collect, bool strict, double x, double y);

}  // namespace kst::integrations
