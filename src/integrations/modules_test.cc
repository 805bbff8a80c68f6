// The integrations' bridge modules as the program serves them: every
// module, and in each every export with its kind, and the fixed values.
#include "integrations/modules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "integrations/builtins.h"
#include "integrations/server.h"
#include "js/json.h"

namespace kst::integrations {
namespace {

using Exports = std::map<std::string, std::string>;  // name -> kind

// The whole outward face of the integrations, module by module.
const std::map<std::string, Exports>& WantTable() {
  static const auto* table = new std::map<std::string, Exports>{
      {"index.js",
       {{"enrichDesktopPick", "fn"},
        {"inspectDesktopPoint", "fn"},
        {"_resetIntegrations", "fn"},
        {"SURFACES", "list"},
        {"ENRICHERS", "list"}}},
      {"lib/proc.js",
       {{"binaryMarkers", "fn"}, {"argValue", "fn"}, {"bundleOf", "fn"}}},
      {"lib/cdp.js", {{"listTargets", "fn"}}},
      {"lib/coords.js",
       {{"toDevice", "fn"},
        {"deviceToScreen", "fn"},
        {"bestDeviceMapping", "fn"},
        {"toDeviceTurned", "fn"},
        {"deviceToScreenTurned", "fn"},
        {"turnFromGravity", "fn"}}},
      {"lib/adb.js",
       {{"parseUiXml", "fn"},
        {"nodeAt", "fn"},
        {"nodeLine", "fn"},
        {"withContents", "fn"},
        {"parseDevices", "fn"},
        {"parseWmSize", "fn"},
        {"parseResumed", "fn"},
        {"mapToDevice", "fn"},
        {"dumpUi", "fn"},
        {"cachedTree", "fn"}}},
      {"lib/uiserver.js",
       {{"serverDump", "fn"}, {"serverUp", "fn"}, {"stopServers", "fn"}}},
      {"lib/simctl.js",
       {{"parseBooted", "fn"},
        {"parseRunningApps", "fn"},
        {"deviceForWindow", "fn"},
        {"parseProfile", "fn"}}},
      {"lib/sourcemap.js",
       {{"decodeMappings", "fn"},
        {"originalPosition", "fn"},
        {"loadMap", "fn"},
        {"sourcePath", "fn"}}},
      {"lib/react-source.js",
       {{"parseFrame", "fn"}, {"callSite", "fn"}, {"reactSource", "fn"}}},
      {"lib/textsearch.js", {{"findText", "fn"}, {"textMatchLine", "fn"}}},
      {"surfaces/chromium-extension.js",
       {{"default", "object"},
        {"CHROMIUM_BROWSERS", "set"},
        {"injectable", "fn"}}},
      {"surfaces/android.js",
       {{"default", "object"}, {"isEmulator", "fn"}, {"parseDensity", "fn"}}},
      {"surfaces/ios-simulator.js",
       {{"default", "object"}, {"isSimulator", "fn"}, {"mapping", "fn"}}},
      {"surfaces/macos.js", {{"default", "object"}}},
      {"enrichers/electron.js",
       {{"default", "object"},
        {"isDev", "fn"},
        {"debugPorts", "fn"},
        {"projectDir", "fn"},
        {"findInspector", "fn"},
        {"openInspector", "fn"},
        {"mainProbe", "fn"}}},
      {"enrichers/tauri.js", {{"default", "object"}, {"tauriProject", "fn"}}},
      {"enrichers/flutter.js",
       {{"default", "object"},
        {"flutterBuild", "fn"},
        {"flutterRuns", "fn"},
        {"ddsProcesses", "fn"},
        {"chooseDds", "fn"},
        {"ddsFromRedirect", "fn"},
        {"androidAppId", "fn"},
        {"hitTestExpression", "fn"},
        {"hoverExpression", "fn"},
        {"refineHover", "fn"}}},
      {"enrichers/react-native.js",
       {{"default", "object"},
        {"METRO_PORTS", "value"},
        {"parseStatus", "fn"},
        {"parseTargets", "fn"},
        {"findMetro", "fn"},
        {"findMetros", "fn"},
        {"symbolicate", "fn"},
        {"refineHover", "fn"}}},
  };
  return *table;
}

TEST(ModuleTableTest, EveryModuleAndExportAsServed) {
  const BridgeServer server(Surfaces(), Enrichers());
  const ModuleTable table = Modules(Surfaces(), Enrichers());
  const std::map<std::string, Exports> want_table = WantTable();
  std::set<std::string> served;
  for (const auto& [name, _] : table) served.insert(name);
  std::set<std::string> wanted;
  for (const auto& [name, _] : want_table) wanted.insert(name);
  EXPECT_EQ(served, wanted);
  for (const auto& [name, want] : want_table) {
    Result<js::Value> described = server.Dispatch(
        "$module", std::vector<std::string>{js::Stringify(js::Value(name))});
    EXPECT_TRUE(described) << name << ": " << described.error().message();
    if (!described) continue;
    Exports got;
    for (const auto& [export_name, e] : described->AsObject().Entries()) {
      got[export_name] = js::Str(js::Get(e, "kind"));
      if (got[export_name] == "fn") {
        EXPECT_EQ(js::Stringify(js::Get(e, "async")), "false")
            << name << " " << export_name;
      }
    }
    EXPECT_EQ(got, want) << name;
    if (want.contains("default")) {
      const std::string kind =
          name.starts_with("surfaces/") ? "surface:" : "enricher:";
      const std::string id =
          name.substr(name.find('/') + 1, name.size() - name.find('/') - 4);
      EXPECT_EQ(js::Str(js::Get(*described, "default", "ref")), kind + id);
    }
  }
}

TEST(ModuleTableTest, FixedValues) {
  const BridgeServer server(Surfaces(), Enrichers());
  auto module = [&](const std::string& name) {
    Result<js::Value> v = server.Dispatch(
        "$module", std::vector<std::string>{js::Stringify(js::Value(name))});
    EXPECT_TRUE(v) << name;
    return v ? *v : js::Value();
  };
  auto refs = [](const js::Value& list) {
    std::vector<std::string> out;
    for (const js::Value& r : js::Arr(list))
      out.push_back(js::Str(js::Get(r, "ref")));
    return out;
  };
  const js::Value index = module("index.js");
  EXPECT_EQ(
      refs(js::Get(index, "SURFACES", "value")),
      (std::vector<std::string>{"surface:chromium-extension", "surface:android",
                                "surface:ios-simulator", "surface:macos"}));
  EXPECT_EQ(
      refs(js::Get(index, "ENRICHERS", "value")),
      (std::vector<std::string>{"enricher:electron", "enricher:tauri",
                                "enricher:flutter", "enricher:react-native"}));
  const js::Value rn = module("enrichers/react-native.js");
  EXPECT_EQ(js::Stringify(js::Get(rn, "METRO_PORTS")),
            R"({"kind":"value","value":[8081,8082,19000,19001]})");
  EXPECT_EQ(
      js::Stringify(js::Get(rn, "default", "methods")),
      R"(["matches","format","connect","resolve","describe","head","hint","refineHover"])");
  EXPECT_EQ(js::Arr(js::Get(module("surfaces/chromium-extension.js"),
                            "CHROMIUM_BROWSERS", "value"))
                .size(),
            14u);
}

}  // namespace
}  // namespace kst::integrations
