#include "integrations/modules.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/ascii.h"
#include "bridge/adapter.h"
#include "integrations/bridge_args.h"
#include "integrations/enrich.h"
#include "integrations/enrichers/electron.h"
#include "integrations/enrichers/electron_probes.h"
#include "integrations/enrichers/flutter.h"
#include "integrations/enrichers/metro.h"
#include "integrations/enrichers/tauri.h"
#include "integrations/hover.h"
#include "integrations/lib/proc.h"
#include "integrations/lib/sources/bundle.h"
#include "integrations/lib_modules.h"
#include "integrations/pipeline.h"
#include "integrations/refs.h"
#include "integrations/surfaces/android_surface.h"
#include "integrations/surfaces/chromium_extension.h"
#include "integrations/surfaces/screen_mapping.h"
#include "js/json.h"

namespace kst::integrations {
namespace {

bridge::Export Kind(std::string kind, js::Value value) {
  bridge::Export e;
  e.kind = std::move(kind);
  e.value = std::move(value);
  return e;
}

// The pipeline's options of a bridge call: the run options at `i`, with
// every list they leave unset holding all of this server's surfaces or
// enrichers in order (the program's built-in lists, or a test's).
Result<Options> PipelineOptions(bridge::Args args, size_t i,
                                std::span<const Surface> surfaces,
                                std::span<const Enricher> enrichers) {
  Result<Options> options =
      ReadArg<RunOptions>(args, i).ToOptions(surfaces, enrichers);
  if (!options) return options;
  if (!options->surfaces) {
    options->surfaces.emplace();
    for (const Surface& s : surfaces) options->surfaces->push_back(&s);
  }
  if (!options->enrichers) {
    options->enrichers.emplace();
    for (const Enricher& e : enrichers) options->enrichers->push_back(&e);
  }
  return options;
}

// A status answer as a bridge caller describes it.
struct StatusAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  static auto Fields() {
    return std::tuple{bridge::Field("status", &StatusAnswer::status),
                      bridge::Field("body", &StatusAnswer::body),
                      bridge::Field("headers", &StatusAnswer::headers)};
  }
};

// "content-TYPE" as "Content-Type".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
        : upper                       ? c
                                      : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

bridge::Module IndexModule(std::span<const Surface> surfaces,
                           std::span<const Enricher> enrichers) {
  js::Array surface_refs, enricher_refs;
  for (const Surface& s : surfaces) surface_refs.emplace_back(SurfaceRef(s));
  for (const Enricher& e : enrichers) {
    enricher_refs.emplace_back(EnricherRef(e));
  }
  return {
      {"enrichDesktopPick",
       bridge::Raw(
           [surfaces, enrichers](bridge::Args args) -> Result<js::Value> {
             Result<Options> options =
                 PipelineOptions(args, 1, surfaces, enrichers);
             if (!options) return Fail(std::move(options).error());
             // Only the pick's data is the pipeline's business.
             const std::string data =
                 js::Stringify(bridge::Member(ArgValue(args, 0), "data"));
             std::optional<Enrichment> e = EnrichDesktopPick(data, *options);
             if (!e) return js::Value(js::null);
             return js::Value(EnrichmentObject(*e));
           })},
      {"inspectDesktopPoint",
       bridge::Raw(
           [surfaces, enrichers](bridge::Args args) -> Result<js::Value> {
             Result<Options> options =
                 PipelineOptions(args, 1, surfaces, enrichers);
             if (!options) return Fail(std::move(options).error());
             std::optional<HoverResult> hit =
                 InspectDesktopPoint(bridge::Arg(args, 0), *options);
             if (!hit) return js::Value(js::null);
             return js::Value(HoverObject(*hit));
           })},
      {"_resetIntegrations", bridge::Fn([] { Reset(); })},
      {"SURFACES", Kind("list", std::move(surface_refs))},
      {"ENRICHERS", Kind("list", std::move(enricher_refs))},
  };
}

bridge::Module ProcModule() {
  return {
      {"binaryMarkers", bridge::Fn(lib::BinaryMarkers)},
      {"argValue", bridge::Fn([](std::string args, std::string name) {
         std::string value = lib::ArgValue(args, name);
         return value.empty() ? js::Value(js::null) : js::Value(value);
       })},
      {"bundleOf", bridge::Fn(lib::BundleOf)},
  };
}

}  // namespace

ModuleTable Modules(std::span<const Surface> surfaces,
                    std::span<const Enricher> enrichers) {
  ModuleTable table;
  table["index.js"] = IndexModule(surfaces, enrichers);
  table["lib/proc.js"] = ProcModule();
  table["lib/cdp.js"] = CdpModule();
  table["lib/sourcemap.js"] = SourceMapModule();
  table["lib/react-source.js"] = ReactSourceModule();
  table["lib/textsearch.js"] = TextSearchModule();
  table["lib/coords.js"] = CoordsModule();
  table["lib/adb.js"] = AdbModule();
  table["lib/uiserver.js"] = UiServerModule();
  table["lib/simctl.js"] = SimctlModule();
  // Each surface's and enricher's own module carries its reference; the
  // helpers it exports beside it are added with the reader itself.
  for (const Surface& s : surfaces) {
    table["surfaces/" + s.id + ".js"]["default"] =
        Kind("object", SurfaceRef(s));
  }
  for (const Enricher& e : enrichers) {
    table["enrichers/" + e.id + ".js"]["default"] =
        Kind("object", EnricherRef(e));
  }

  bridge::Module& chromium = table["surfaces/chromium-extension.js"];
  chromium["CHROMIUM_BROWSERS"] =
      Kind("set", bridge::Encode(ChromiumBrowsers()));
  chromium["injectable"] = bridge::Fn(Injectable);
  bridge::Module& android = table["surfaces/android.js"];
  android["isEmulator"] = bridge::Fn([](App app) { return IsEmulator(app); });
  android["parseDensity"] = bridge::Fn([](std::string text) {
    std::optional<double> density = ParseDensity(text);
    return density ? js::Value(*density) : js::Value(js::null);
  });
  // The simulator's helpers are its surface's and the pipeline's: the
  // app's detection and the screen mapping.
  bridge::Module& simulator = table["surfaces/ios-simulator.js"];
  simulator["isSimulator"] = bridge::Fn(IsSimulator);
  simulator["mapping"] = bridge::Fn(
      [](std::optional<lib::Rect> rect, std::optional<lib::ScreenSize> points) {
        return ScreenMapping(rect, points);
      });
  // The readers' helpers go with their modules only when the reader is
  // served.
  if (table.contains("enrichers/electron.js")) {
    bridge::Module& electron = table["enrichers/electron.js"];
    electron["isDev"] = bridge::Fn([](App app) { return IsDev(app); });
    electron["debugPorts"] =
        bridge::Fn([](std::string args) { return ParseDebugPorts(args); });
    electron["projectDir"] = bridge::Fn([](std::string args, std::string cwd) {
      std::string dir = ProjectDir(args, cwd);
      return dir.empty() ? js::Value(js::null) : js::Value(dir);
    });
    electron["findInspector"] =
        bridge::Fn([](long long pid, std::optional<std::vector<int>> ports) {
          std::string ws = FindInspector(pid, ports.value_or(InspectorPorts()));
          return ws.empty() ? js::Value(js::null) : js::Value(ws);
        });
    electron["openInspector"] = bridge::Fn([](long long pid) {
      auto [ws, why] = OpenInspector(pid, ElectronEnv::Real());
      if (!why.empty()) return js::Value(js::NewObject("error", why));
      return js::Value(js::NewObject("ws", ws));
    });
    electron["mainProbe"] =
        bridge::Fn([](double x, double y) { return MainProbe(x, y); });
  }
  if (auto rn = std::ranges::find(enrichers, "react-native", &Enricher::id);
      rn != enrichers.end()) {
    bridge::Module& m = table["enrichers/react-native.js"];
    m["METRO_PORTS"] = Kind("value", bridge::Encode(MetroPorts()));
    m["parseStatus"] = bridge::Fn([](std::optional<StatusAnswer> answer) {
      if (!answer) return js::Value(js::null);
      http::Response r;
      r.status = answer->status;
      for (const auto& [name, value] : answer->headers) {
        r.headers.emplace_back(CanonicalHeader(name), value);
      }
      r.body = answer->body;
      return bridge::Encode(ParseStatus(r));
    });
    m["parseTargets"] = bridge::Raw([](bridge::Args args) -> Result<js::Value> {
      // Raw on purpose: what does not read is simply left empty.
      std::vector<lib::DebugTarget> list;
      bridge::DecodeAll(ArgValue(args, 0), list);
      return bridge::Encode(ParseTargets(list));
    });
    m["findMetro"] = bridge::Fn([](std::optional<std::vector<int>> ports) {
      std::vector<Metro> found = FindMetros(ports.value_or(MetroPorts()));
      if (found.empty()) return js::Value(js::null);
      return bridge::Encode(found.front());
    });
    m["findMetros"] = bridge::Fn([](std::optional<std::vector<int>> ports) {
      return FindMetros(ports.value_or(MetroPorts()));
    });
    m["symbolicate"] = bridge::Fn(Symbolicate);
    m["refineHover"] =
        bridge::Fn([refine = rn->refine_hover](App app, Target target) {
          std::optional<Hover> h;
          if (refine) h = refine(app, target);
          return h;
        });
  }
  if (table.contains("enrichers/tauri.js")) {
    table["enrichers/tauri.js"]["tauriProject"] =
        bridge::Fn([](std::string exe, std::string cwd) {
          std::string dir = TauriProject(exe, cwd);
          return dir.empty() ? js::Value(js::null) : js::Value(dir);
        });
  }
  if (auto fl = std::ranges::find(enrichers, "flutter", &Enricher::id);
      fl != enrichers.end()) {
    bridge::Module& flutter = table["enrichers/flutter.js"];
    flutter["flutterBuild"] =
        bridge::Fn([](std::string exe) { return ParseFlutterBuild(exe); });
    flutter["flutterRuns"] = bridge::Fn(
        [](std::vector<lib::Proc> procs) { return FlutterRuns(procs); });
    flutter["ddsProcesses"] = bridge::Fn(
        [](std::vector<lib::Proc> procs) { return DDSProcesses(procs); });
    flutter["chooseDds"] = bridge::Fn(
        [](std::vector<DDS> list, App app) { return ChooseDDS(list, app); });
    flutter["ddsFromRedirect"] = bridge::Fn([](std::string location) {
      std::string dds = DDSFromRedirect(location);
      return dds.empty() ? js::Value(js::null) : js::Value(dds);
    });
    flutter["androidAppId"] = bridge::Fn([](std::string folder) {
      std::string id = AndroidAppID(folder);
      return id.empty() ? js::Value(js::null) : js::Value(id);
    });
    flutter["hitTestExpression"] =
        bridge::Fn([](double x, double y, std::string scale) {
          return HitTestExpression(x, y, scale);
        });
    flutter["hoverExpression"] =
        bridge::Fn([](double x, double y, std::string scale) {
          return HoverExpression(x, y, scale);
        });
    flutter["refineHover"] =
        bridge::Fn([refine = fl->refine_hover](App app, Target target) {
          std::optional<Hover> h;
          if (refine) h = refine(app, target);
          return h;
        });
  }
  return table;
}

}  // namespace kst::integrations
