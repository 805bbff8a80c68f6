// The React Native reader: a pick on an Android emulator or device, on
// the iOS Simulator or in a React Native macOS app, read through Metro and
// the app's JavaScript debugger. It finds the runtime of the app on
// screen, probes the view at the picked point (rn_probe.h), brings the
// component's source back through Metro's symbolication, and while the
// user hovers over the simulator, narrows the box to the React Native
// view under the pointer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/enrichers/metro.h"
#include "integrations/enrichers/rn_probe.h"
#include "integrations/lib/ui_node.h"
#include "js/value.h"

namespace kst::integrations {

struct RNHandle {
  std::vector<Metro> metros;
  static auto Fields() {
    return std::tuple{bridge::Field("metros", &RNHandle::metros)};
  }
};

struct RNResult {
  int port = 0;
  std::optional<std::string> root;
  std::vector<RNTarget> targets;
  std::optional<RNProbed> probed;
  std::optional<lib::UINode> node;
  std::optional<std::string> app;
  bool background = false;  // the reader steps aside, for `why`
  std::string why;
  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("port", &RNResult::port),
        bridge::Field("root", &RNResult::root),
        bridge::Field("targets", &RNResult::targets),
        bridge::Field("probed", &RNResult::probed, Omit::kEmpty),
        bridge::Field("node", &RNResult::node),
        bridge::Field("app", &RNResult::app),
        bridge::Field("background", &RNResult::background, Omit::kEmpty),
        bridge::Field("why", &RNResult::why, Omit::kEmpty)};
  }
};

struct RNComponent {
  std::optional<std::string> name;  // the host view's type
  std::optional<std::string> text;
  std::optional<std::string> test_id;
  std::string file;
  std::optional<double> line;
  std::optional<std::string> owner;  // the component that rendered it
  js::Object props;                  // the owner's simple props, or null
  static auto Fields() {
    return std::tuple{bridge::Field("name", &RNComponent::name),
                      bridge::Field("text", &RNComponent::text),
                      bridge::Field("testID", &RNComponent::test_id),
                      bridge::Field("file", &RNComponent::file),
                      bridge::Field("line", &RNComponent::line),
                      bridge::Field("owner", &RNComponent::owner),
                      bridge::Field("props", &RNComponent::props)};
  }
};

struct RNInside {
  std::optional<std::string> name;
  std::string file;
  std::optional<double> line;
  static auto Fields() {
    return std::tuple{bridge::Field("name", &RNInside::name),
                      bridge::Field("file", &RNInside::file),
                      bridge::Field("line", &RNInside::line)};
  }
};

struct RNContext {
  Metro metro;
  std::vector<RNTarget> targets;  // the first four
  std::optional<RNComponent> component;
  std::vector<RNInside> inside;
  std::vector<std::string> components;
  std::optional<std::string> error;
  std::optional<std::string> app_id;
  std::optional<std::string> label;
  std::optional<std::string> hint;
  static auto Fields() {
    return std::tuple{bridge::Field("metro", &RNContext::metro),
                      bridge::Field("targets", &RNContext::targets),
                      bridge::Field("component", &RNContext::component),
                      bridge::Field("inside", &RNContext::inside),
                      bridge::Field("components", &RNContext::components),
                      bridge::Field("error", &RNContext::error),
                      bridge::Field("appId", &RNContext::app_id),
                      bridge::Field("label", &RNContext::label),
                      bridge::Field("hint", &RNContext::hint)};
  }
};

// What the reader is built over: the packager ports it searches, and the
// clock of its hover packager list.
struct RNEnv {
  std::vector<int> ports;
  std::function<std::chrono::steady_clock::time_point()> now;
  static RNEnv Real();
};

// The reader's steps over `env`. Each spec keeps its own hover packager
// list (guarded by ReactNativeMutex()).
EnricherSpec<RNHandle, RNResult, RNContext> ReactNativeSpec(RNEnv env);

RNResult RNResolve(const RNHandle& h, const Target& target);
std::optional<RNContext> RNDescribe(const RNResult& r, const Ctx& ctx);
std::vector<std::string> RNFormat(const RNContext& c);

// The built-in React Native reader, with its hover refinement exported to
// the bridge beside it.
Enricher ReactNativeEnricher();

}  // namespace kst::integrations
