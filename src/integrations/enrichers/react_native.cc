#include "integrations/enrichers/react_native.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "integrations/lib/text.h"
#include "js/json.h"
#include "js/number.h"
#include "js/regex.h"
#include "js/strings.h"
#include "paths/paths.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using std::chrono::steady_clock;

constexpr auto kHoverMetroAge = std::chrono::seconds(10);

bool Filled(const std::optional<std::string>& s) { return s && !s->empty(); }

RNResult Aside(const RNHandle& h, std::vector<RNTarget> targets,
               std::string why) {
  RNResult r;
  if (!h.metros.empty()) {
    r.port = h.metros.front().port;
    r.root = h.metros.front().root;
  }
  r.targets = std::move(targets);
  r.background = true;
  r.why = std::move(why);
  return r;
}

// The simulator's runtimes: those that name the booted device.
std::vector<RNTarget> SimulatorCandidates(const std::vector<RNTarget>& all,
                                          const Target& target) {
  std::vector<RNTarget> out;
  const std::string device = target.device ? target.device->name : "";
  if (device.empty()) return out;
  for (const RNTarget& t : all) {
    if (!t.ws.empty() && t.device && *t.device == device) out.push_back(t);
  }
  return out;
}

// The picked view's box in the app's layout units.
std::optional<Anchor> AnchorOf(const Target& target, double scale,
                               double inset) {
  if (!target.node || !target.node->bounds) return std::nullopt;
  const lib::Box& b = *target.node->bounds;
  return Anchor{b.x1 / scale, b.y1 / scale, (b.x2 - b.x1) / scale,
                (b.y2 - b.y1) / scale, inset};
}

std::string LineSuffix(const std::optional<double>& line) {
  if (!line || *line == 0) return "";
  return ":" + js::NumberString(*line);
}

// The packagers that hovering probes through, searched again once they
// are more than ten seconds old.
struct HoverMetros {
  bool searched GUARDED_BY(ReactNativeMutex()) = false;
  // Of the last search's start.
  steady_clock::time_point at GUARDED_BY(ReactNativeMutex());
  std::vector<Metro> metros GUARDED_BY(ReactNativeMutex());
};

std::optional<Hover> RefineHover(const RNEnv& env,
                                 const std::shared_ptr<HoverMetros>& kept,
                                 const Target& target) {
  if (target.surface != "ios-simulator" || !target.point || !target.to_screen) {
    return std::nullopt;
  }
  std::vector<Metro> metros;
  bool search = false;
  {
    task::MutexLock lock(&ReactNativeMutex());
    const steady_clock::time_point now = env.now();
    if (!kept->searched || now - kept->at > kHoverMetroAge) {
      // Set first, so that hovers meanwhile do not search too.
      kept->searched = true;
      kept->at = now;
      search = true;
    } else {
      metros = kept->metros;
    }
  }
  if (search) {
    metros = FindMetros(env.ports);
    task::MutexLock lock(&ReactNativeMutex());
    kept->metros = metros;
  }
  if (metros.empty()) return std::nullopt;
  std::vector<RNTarget> candidates =
      SimulatorCandidates(AllTargets(metros), target);
  if (candidates.empty()) return std::nullopt;
  auto best = BestProbe(candidates, AnchorOf(target, 1, 0), kNoSources, true,
                        target.point->x, target.point->y);
  if (!best || !best->second.rect) return std::nullopt;
  const RNProbed& p = best->second;
  const lib::Rect& r = *p.rect;
  Hover h;
  h.rect = target.to_screen(lib::Box{r.x, r.y, r.x + r.w, r.y + r.h});
  if (!p.owners.empty() && p.owners.front().component) {
    h.role = *p.owners.front().component;
  } else {
    h.role = p.host.value_or("");
  }
  h.name = Filled(p.text) ? p.text : p.test_id;
  return h;
}

}  // namespace

RNEnv RNEnv::Real() {
  return RNEnv{MetroPorts(), [] { return steady_clock::now(); }};
}

RNResult RNResolve(const RNHandle& h, const Target& target) {
  std::vector<RNTarget> targets = AllTargets(h.metros);
  const std::string& surface = target.surface;
  double x = 0, y = 0;
  std::optional<Anchor> anchor;
  if (surface == "android") {
    if (!target.point) return Aside(h, std::move(targets), "point not placed");
    if (!target.density || *target.density == 0) {
      return Aside(h, std::move(targets), "no screen density");
    }
    const double d = *target.density;
    x = target.point->x / d;
    y = target.point->y / d;
    anchor = AnchorOf(target, d, target.inset_top / d);
  } else if (surface == "ios-simulator") {
    if (!target.point) return Aside(h, std::move(targets), "point not placed");
    x = target.point->x;
    y = target.point->y;
    anchor = AnchorOf(target, 1, 0);
  }

  std::vector<RNTarget> candidates;
  if (surface == "ios-simulator") {
    candidates = SimulatorCandidates(targets, target);
  } else {
    const bool by_app = surface == "android" && Filled(target.front);
    for (const RNTarget& t : targets) {
      if (t.ws.empty()) continue;
      if (by_app && t.app != target.front) continue;
      candidates.push_back(t);
    }
  }
  const bool device_surface =
      surface == "android" || surface == "ios-simulator";
  if (device_surface && candidates.empty()) {
    std::string who = Filled(target.front) ? *target.front
                      : target.device && !target.device->name.empty()
                          ? target.device->name
                          : "the app in front";
    return Aside(h, std::move(targets), "no debug target for " + who);
  }

  RNResult r;
  if (!h.metros.empty()) {
    r.port = h.metros.front().port;
    r.root = h.metros.front().root;
  }
  r.node = target.node;
  if (!device_surface) {
    // A macOS app has no point in the runtime's units to probe at.
    r.targets = std::move(targets);
    return r;
  }
  auto best = BestProbe(candidates, anchor, lib::kCollectSources,
                        surface == "ios-simulator", x, y);
  if (!best) {
    return Aside(h, std::move(targets),
                 "no React Native view has the picked frame");
  }
  auto& [chosen, probed] = *best;
  if (!probed.sources.empty()) {
    const int port = chosen.port;
    auto [source, inside] = lib::ReactSourcesMapped(
        probed.sources,
        [port](const std::vector<lib::Frame>& frames) {
          return Symbolicate(port, frames);
        },
        chosen.root.value_or(""));
    probed.source = std::move(source);
    probed.inside = std::move(inside);
  }
  r.port = chosen.port;
  r.root = chosen.root;
  r.targets = std::move(targets);
  r.app = chosen.app;
  r.probed = std::move(probed);
  return r;
}

std::optional<RNContext> RNDescribe(const RNResult& r, const Ctx& ctx) {
  // A result always names a packager; port 0 is no result at all.
  if (r.background || r.port == 0) return std::nullopt;
  const PickData& pick = ctx.app.data;
  std::string label = pick.identifier;
  if (label.empty() && r.node) {
    static const auto package_part = js::MustCompile(R"(^.*:id/)");
    label = r.node->resource_id;
    RE2::Replace(&label, *package_part, "");
  }
  if (label.empty()) label = pick.name;
  if (label.empty() && r.node) label = r.node->text;
  if (label.empty() && r.node) label = r.node->desc;
  if (label.empty()) label = pick.text;

  RNContext c;
  c.metro = Metro{r.port, r.root};
  for (size_t i = 0; i < r.targets.size() && i < 4; ++i) {
    RNTarget t = r.targets[i];
    t.ws.clear();
    c.targets.push_back(std::move(t));
  }
  c.app_id = r.app;
  c.label = lib::NonEmpty(label);
  if (r.probed) {
    const RNProbed& p = *r.probed;
    if (p.source) {
      RNComponent comp;
      comp.name = Filled(p.host) ? p.host : std::nullopt;
      comp.text = Filled(p.text) ? p.text : std::nullopt;
      comp.test_id = Filled(p.test_id) ? p.test_id : std::nullopt;
      comp.file = p.source->file;
      comp.line = p.source->line;
      comp.owner = p.source->component;
      for (const RNOwner& o : p.owners) {
        if (o.component == p.source->component) {
          comp.props = o.props;
          break;
        }
      }
      c.component = std::move(comp);
      for (size_t i = 0; i < p.inside.size() && i < 5; ++i) {
        const lib::ReactSrc& s = p.inside[i];
        c.inside.push_back(RNInside{s.component, s.file, s.line});
      }
    }
    c.components = p.components;
    if (!p.error.empty()) c.error = p.error;
  }
  if (c.component) return c;
  if (label.empty()) {
    c.hint =
        "search the project for the text or testID shown here to find the "
        "component";
  } else {
    c.hint = std::string("search ") +
             (Filled(r.root) ? "the project" : "the app") + " for " +
             lib::Quote(js::Slice(label, 0, 60)) +
             " (a testID, accessibilityLabel or text) to find the component";
  }
  return c;
}

std::vector<std::string> RNFormat(const RNContext& c) {
  std::vector<std::string> lines;
  std::string stack =
      "stack: React Native (Metro on :" + std::to_string(c.metro.port) + ")";
  if (c.component) stack += ", component read through its debugger";
  if (Filled(c.metro.root)) {
    stack +=
        std::string(lib::kSeparator) + "project " + lib::Tilde(*c.metro.root);
  }
  lines.push_back(std::move(stack));
  if (c.component) {
    const RNComponent& comp = *c.component;
    std::string line = "component: <" +
                       (Filled(comp.owner)  ? *comp.owner
                        : Filled(comp.name) ? *comp.name
                                            : std::string()) +
                       ">";
    if (Filled(comp.text))
      line += " " + lib::Quote(js::Slice(*comp.text, 0, 80));
    if (Filled(comp.test_id)) line += "  testID " + *comp.test_id;
    line += "  in " + comp.file + LineSuffix(comp.line);
    if (Filled(comp.name) && Filled(comp.owner) && *comp.name != *comp.owner) {
      line += "  (a <" + *comp.name + "> it renders)";
    }
    lines.push_back(std::move(line));
    if (comp.props.Len() > 0) {
      std::string props = "props:";
      for (const std::string& key : comp.props.Keys()) {
        props += " " + key + "=" + js::Stringify(comp.props.Get(key));
      }
      lines.push_back(std::move(props));
    }
    if (!c.inside.empty()) {
      std::string inside = "inside: ";
      for (size_t i = 0; i < c.inside.size(); ++i) {
        const RNInside& in = c.inside[i];
        if (i > 0) inside += " \u2190 ";
        inside += in.name.value_or("?") + " (" + paths::LastElement(in.file) +
                  LineSuffix(in.line) + ")";
      }
      lines.push_back(std::move(inside));
    }
  } else if (!c.targets.empty()) {
    std::string targets = "targets: ";
    for (size_t i = 0; i < c.targets.size(); ++i) {
      const RNTarget& t = c.targets[i];
      if (i > 0) targets += ", ";
      targets += Filled(t.app) ? *t.app : t.title;
      if (Filled(t.device)) targets += " on " + *t.device;
    }
    lines.push_back(std::move(targets));
  }
  if (Filled(c.hint)) lines.push_back("hint: " + *c.hint);
  return lines;
}

EnricherSpec<RNHandle, RNResult, RNContext> ReactNativeSpec(RNEnv env) {
  EnricherSpec<RNHandle, RNResult, RNContext> spec;
  spec.id = "react-native";
  spec.name = "React Native";
  spec.tier = "debug-protocol";
  spec.surfaces = {"android", "ios-simulator", "macos"};
  spec.timeouts.connect = std::chrono::milliseconds(800);
  spec.timeouts.resolve = std::chrono::milliseconds(5000);
  spec.matches = [](const App& app, const Target& target) {
    if (target.surface != "macos") return true;
    static const auto framework =
        js::MustCompile(R"(^(hermes|React|React-Core)\.framework$)");
    return std::ranges::any_of(app.frameworks, [](const std::string& f) {
      return RE2::PartialMatch(f, *framework);
    });
  };
  spec.connect = [ports = env.ports](const App&, const Ctx&)
      -> std::pair<std::optional<RNHandle>, std::string> {
    std::vector<Metro> metros = FindMetros(ports);
    if (metros.empty()) return {std::nullopt, "no-metro"};
    return {RNHandle{std::move(metros)}, ""};
  };
  spec.resolve = [](const RNHandle& h, const Target& target,
                    const Ctx&) -> Result<std::optional<RNResult>> {
    return std::optional<RNResult>(RNResolve(h, target));
  };
  spec.describe = RNDescribe;
  spec.format = RNFormat;
  spec.head = [](const RNContext& c) -> std::optional<Head> {
    if (!c.component) return std::nullopt;
    const RNComponent& comp = *c.component;
    Head h;
    h.tag = Filled(comp.owner) ? *comp.owner : comp.name.value_or("");
    h.name = comp.text;
    return h;
  };
  spec.hint = [](std::string_view) { return std::string(); };
  spec.refine_hover = [env, kept = std::make_shared<HoverMetros>()](
                          const App&, const Target& target) {
    return RefineHover(env, kept, target);
  };
  return spec;
}

Enricher ReactNativeEnricher() {
  return NewEnricher(ReactNativeSpec(RNEnv::Real()));
}

}  // namespace kst::integrations
