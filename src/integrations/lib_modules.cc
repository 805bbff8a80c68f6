#include "integrations/lib_modules.h"

#include <chrono>
#include <optional>
#include <string>

#include "bridge/adapter.h"
#include "integrations/lib/adb.h"
#include "integrations/lib/cdp.h"
#include "integrations/lib/coords.h"
#include "integrations/lib/simctl.h"
#include "integrations/lib/sources/react_source.h"
#include "integrations/lib/sources/sourcemap.h"
#include "integrations/lib/sources/textsearch.h"
#include "integrations/lib/ui_server.h"
#include "integrations/lib/view_tree.h"

namespace kst::integrations {
namespace {

// A time-out given through the bridge in milliseconds, with its default
// when absent or null.
std::chrono::milliseconds Millis(const std::optional<double>& ms,
                                 double fallback) {
  return std::chrono::milliseconds(static_cast<int64_t>(ms.value_or(fallback)));
}

struct LoadMapOptions {
  std::optional<double> timeout;
  static auto Fields() {
    return std::tuple{bridge::Field("Timeout", &LoadMapOptions::timeout)};
  }
};

struct ReactSourceOptions {
  std::string project;
  static auto Fields() {
    return std::tuple{bridge::Field("Project", &ReactSourceOptions::project)};
  }
};

struct SourcePathOptions {
  std::string map_url;
  std::string project;
  static auto Fields() {
    return std::tuple{bridge::Field("mapUrl", &SourcePathOptions::map_url),
                      bridge::Field("project", &SourcePathOptions::project)};
  }
};

}  // namespace

bridge::Module CdpModule() {
  return {
      {"listTargets", bridge::Fn([](int port, std::optional<double> timeout) {
         return lib::ListTargets(port, Millis(timeout, 300));
       })},
  };
}

bridge::Module SourceMapModule() {
  return {
      {"decodeMappings", bridge::Fn([](std::string mappings) {
         js::Array lines;
         for (const auto& line : lib::DecodeMappings(mappings)) {
           js::Array segments;
           for (const lib::Segment& s : line) {
             segments.emplace_back(js::Array{s[0], s[1], s[2], s[3]});
           }
           lines.emplace_back(std::move(segments));
         }
         return js::Value(std::move(lines));
       })},
      {"originalPosition",
       bridge::Fn([](lib::SourceMap map, int64_t line, int64_t column) {
         return lib::OriginalPosition(&map, line, column);
       })},
      {"loadMap", bridge::Fn([](std::string url, LoadMapOptions options) {
         std::shared_ptr<const lib::SourceMap> map =
             lib::LoadMap(url, Millis(options.timeout, 800));
         return map ? map->ToValue() : js::Value(js::null);
       })},
      {"sourcePath",
       bridge::Fn([](std::string source, SourcePathOptions options) {
         return lib::SourcePath(source, options.map_url, options.project);
       })},
  };
}

bridge::Module ReactSourceModule() {
  return {
      {"parseFrame", bridge::Fn(lib::ParseFrame)},
      {"callSite",
       bridge::Fn([](std::string stack) { return lib::CallSite(stack); })},
      // The bridge's caller is a program on this machine, resolving an
      // app's stacks as the Electron reader does.
      {"reactSource", bridge::Fn([](std::vector<lib::Source> sources,
                                    ReactSourceOptions options) {
         return lib::ReactSource(sources, options.project);
       })},
  };
}

bridge::Module TextSearchModule() {
  return {
      {"findText", bridge::Fn([](std::string project, std::string text) {
         return lib::FindText(project, text);
       })},
      {"textMatchLine",
       bridge::Fn([](std::vector<lib::Hit> hits, std::string text) {
         std::string line = lib::TextMatchLine(hits, text);
         return line.empty() ? js::Value(js::null) : js::Value(line);
       })},
  };
}

bridge::Module CoordsModule() {
  using lib::Box;
  using lib::Point;
  using lib::Rect;
  using lib::Size;
  return {
      {"toDevice",
       bridge::Fn([](std::optional<Point> point, std::optional<Rect> rect,
                     std::optional<Size> size) {
         return lib::ToDevice(point, rect, size);
       })},
      {"deviceToScreen", bridge::Fn(lib::DeviceToScreen)},
      {"bestDeviceMapping",
       bridge::Fn([](std::optional<Point> point,
                     std::vector<std::optional<Rect>> rects,
                     std::optional<Size> size) {
         return lib::BestDeviceMapping(point, rects, size);
       })},
      {"toDeviceTurned",
       bridge::Fn([](std::optional<Point> point, std::optional<Rect> rect,
                     std::optional<Size> size, int turn) {
         return lib::ToDeviceTurned(point, rect, size, turn);
       })},
      {"deviceToScreenTurned", bridge::Fn(lib::DeviceToScreenTurned)},
      {"turnFromGravity", bridge::Fn([](std::string reading) {
         return lib::TurnFromGravity(reading);
       })},
  };
}

bridge::Module AdbModule() {
  using lib::UINode;
  // A text that may be absent, as the bridge writes it.
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? js::Value(*text) : js::Value(js::null);
  };
  return {
      {"parseUiXml",
       bridge::Fn([](std::string xml) { return lib::ParseUIXML(xml); })},
      {"nodeAt", bridge::Fn([](std::vector<UINode> nodes, double x, double y) {
         return lib::NodeAt(nodes, x, y);
       })},
      {"nodeLine", bridge::Fn(lib::NodeLine)},
      {"withContents",
       bridge::Fn([](std::optional<UINode> node, std::vector<UINode> nodes) {
         return lib::WithContents(node, nodes);
       })},
      {"parseDevices",
       bridge::Fn([](std::string text) { return lib::ParseDevices(text); })},
      {"parseWmSize",
       bridge::Fn([](std::string text) { return lib::ParseWmSize(text); })},
      {"parseResumed", bridge::Fn([text_or_null](std::string text) {
         return text_or_null(lib::ParseResumed(text));
       })},
      {"mapToDevice",
       bridge::Fn([](std::optional<lib::Size> size, lib::Where where,
                     std::optional<lib::View> view) {
         return lib::MapToDevice(size, where, view);
       })},
      {"dumpUi", bridge::Fn([text_or_null](std::string adb, std::string serial,
                                           std::optional<double> timeout) {
         return text_or_null(lib::DumpUI(adb, serial, Millis(timeout, 3000)));
       })},
      {"cachedTree", bridge::Fn([](std::string adb, std::string serial) {
         return lib::CachedTree(adb, serial);
       })},
  };
}

bridge::Module UiServerModule() {
  return {
      {"serverDump", bridge::Fn([](std::string adb, std::string serial,
                                   std::optional<double> timeout) {
         std::optional<std::string> xml =
             lib::ServerDump(adb, serial, Millis(timeout, 1500));
         return xml ? js::Value(*xml) : js::Value(js::null);
       })},
      {"serverUp",
       bridge::Fn([](std::string serial) { return lib::ServerUp(serial); })},
      {"stopServers", bridge::Fn([] { lib::StopServers(); })},
  };
}

bridge::Module SimctlModule() {
  return {
      {"parseBooted", bridge::Fn([](lib::JSONText text) {
         return lib::ParseBooted(text.text);
       })},
      {"parseRunningApps", bridge::Fn([](std::string text) {
         return lib::ParseRunningApps(text);
       })},
      {"deviceForWindow",
       bridge::Fn([](std::vector<lib::SimDevice> devices, std::string title) {
         return lib::DeviceForWindow(devices, title);
       })},
      {"parseProfile", bridge::Fn([](lib::JSONText text) {
         return lib::ParseProfile(text.text);
       })},
  };
}

}  // namespace kst::integrations
