#include "integrations/enrichers/electron.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "integrations/lib/text.h"
#include "integrations/pipeline.h"
#include "integrations/surfaces/macos_surface.h"
#include "js/json.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using namespace std::chrono_literals;

App AppOf(const std::string& json) {
  App app;
  bridge::Decode(js::Parse(json).value(), app);
  return app;
}

TEST(ElectronTest, WhatTheAppsOwnFactsTell) {
  const struct {
    std::string app;
    bool matches, dev;
  } apps[] = {
      {R"({"frameworks":["Electron Framework.framework"],"bundleId":"com.x.y"})",
       true, false},
      {R"({"frameworks":["Electron Helper.framework"],"bundle":"/A.app"})",
       false, true},
      {R"({"bundleId":"com.github.Electron","asar":true})", true, true},
      {R"({"exe":"/p/node_modules/electron/dist/Electron.app/Contents/MacOS/Electron","bundle":"/p/x.app","asar":true})",
       false, true},
      {R"({"args":"/usr/local/bin/electron .","asar":true})", false, true},
      {R"({"args":"/Apps/Electron.app --x","asar":true})", false, false},
      {R"({"args":"electron.app main.js"})", false, true},
      {R"({"bundle":"/Apps/Slack.app","appDir":true})", false, false},
      {R"({"bundle":"/Apps/Mine.app"})", false, true},
      {R"({})", false, false},
  };
  const Enricher e = ElectronEnricher();
  for (const auto& c : apps) {
    const App app = AppOf(c.app);
    EXPECT_EQ(e.matches(app, Target()), c.matches) << c.app;
    EXPECT_EQ(IsDev(app), c.dev) << c.app;
  }

  const struct {
    std::string args;
    std::string want;
  } ports[] = {
      {"app --remote-debugging-port=9222", R"({"cdp":9222})"},
      {"app --remote-debugging-port 9222 --inspect",
       R"({"cdp":9222,"inspect":9229})"},
      {"app --remote-debugging-port=x --remote-debugging-port=0", "{}"},
      {"app --inspect-brk=127.0.0.1:9300 main.js", R"({"inspect":9300})"},
      {"app --inspect=[::1]:9301", R"({"inspect":9301})"},
      {"app --inspect=0", R"({"inspect":9229})"},
      {"app --inspect-port=9400", "{}"},
      {"app --inspectx", "{}"},
  };
  for (const auto& c : ports) {
    EXPECT_EQ(js::Stringify(bridge::Encode(ParseDebugPorts(c.args))), c.want)
        << c.args;
  }

  const struct {
    std::string args, cwd, want;
  } dirs[] = {
      {"/p/node_modules/.bin/electron . --flag", "/work/app", "/work/app"},
      {"Electron --inspect ./sub/../app", "/w", "/w/app"},
      {"/x/electron -a /abs/dir/", "/w", "/abs/dir"},
      {"electron main.js", "", "/main.js"},
      {"node server.js", "/w", "/w"},
      {"electron --only-flags", "/w", "/w"},
  };
  for (const auto& c : dirs) {
    EXPECT_EQ(ProjectDir(c.args, c.cwd), c.want) << c.args;
  }
}

TEST(ElectronTest, TheLinesAnAgentReads) {
  const char* home_env = std::getenv("HOME");
  const std::string project = std::string(home_env ? home_env : "") + "/app";
  const std::string element =
      R"("element":{"tag":"button","id":"save","classes":["btn","primary"],"selector":"#save","text":"Save  it","html":"<button id=\"save\">Save it</button>","styles":{"display":"block","font-size":"13px"},"components":[],"props":null,"source":null})";
  const struct {
    std::string context;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"dev":true,"via":"node","project":")" + project +
           R"(","window":{"title":"Main","url":"file:///app/index.html"},)" +
           element + "}",
       {"stack: Electron (dev), DOM read through its main process inspector  "
        "\u00b7  project " +
            lib::Tilde(project),
        "page: file:///app/index.html  (\"Main\")",
        "dom: <button#save.btn.primary>  \u00b7  selector: #save",
        "dom text: \"Save it\"", "styles: display: block; font-size: 13px",
        "html: <button id=\"save\">Save it</button>"}},
      {R"({"dev":false,"via":"cdp","window":{"title":"","url":"http://127.0.0.1:5173/"},"element":{"tag":"div","id":null,"classes":[],"selector":"div","text":"","html":"","styles":{},"components":["Card","App"],"props":{"title":"Hi","n":3,"on":true},"source":{"file":"src/Card.tsx","line":0}}})",
       {"stack: Electron, DOM read over its --remote-debugging-port",
        "page: http://127.0.0.1:5173/", "dom: <div>  \u00b7  selector: div",
        "component: Card \u2190 App  (React)",
        "props: title=\"Hi\" n=3 on=true", "source: src/Card.tsx"}},
      {R"({"dev":true,"project":null,"window":null,"element":null,"error":"no window at the point"})",
       {"stack: Electron (dev)", "dom: not read (no window at the point)"}},
      {R"({"dev":false})", {"stack: Electron"}},
  };
  const Enricher e = ElectronEnricher();
  for (const auto& c : cases) {
    Result<AnyValue> context =
        e.context_type.decode(js::Parse(c.context).value());
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(e.format(*context).value(), c.want) << c.context;
  }
  EXPECT_EQ(
      ElectronHint("packaged"),
      "if this is your app, relaunch it with --remote-debugging-port=9222 "
      "for DOM-level picks (component, source, styles)");
  EXPECT_EQ(ElectronHint("no-inspector"), ElectronHint("signal-refused"));
  EXPECT_NE(ElectronHint("no-inspector"), ElectronHint("packaged"));
}

// A recording stand-in for SIGUSR1 that signals nothing.
struct Signals {
  task::Mutex mu;
  std::vector<long long> sent;
  std::function<bool(long long)> Fn() {
    return [this](long long pid) {
      task::MutexLock lock(&mu);
      sent.push_back(pid);
      return true;
    };
  }
};

ElectronEnv TestEnv(Signals& signals) {
  ElectronEnv env = ElectronEnv::Real();
  env.signal = signals.Fn();
  env.inspector_ports = {};
  return env;
}

TEST(ElectronTest, OnlyTheAppsOwnProcessIsEverSignalled) {
  Signals signals;
  const Enricher e = NewEnricher(ElectronSpec(TestEnv(signals)));
  const std::string me = std::to_string(getpid());
  // A development build with no inspector open: each of these would be
  // handed a signal, to a process group, to every process, or to a
  // process that is not the app's.
  const struct {
    std::string app;
    std::string reason;
  } cases[] = {
      {R"({"pid":0,"bundle":"/tmp/Dev.app","exe":"/tmp/Dev.app/Contents/MacOS/Dev"})",
       "signal-refused"},
      {R"({"pid":-1,"bundle":"/tmp/Dev.app","exe":"/tmp/Dev.app/Contents/MacOS/Dev"})",
       "signal-refused"},
      {R"({"pid":-4242,"bundle":"/tmp/Dev.app"})", "signal-refused"},
      {R"({"pid":)" + me +
           R"(,"bundle":"/tmp/Dev.app","exe":"/tmp/Dev.app/Contents/MacOS/Dev"})",
       "signal-refused"},
      {R"({"pid":)" + me +
           R"(,"bundle":"/Apps/Slack.app","asar":true,"frameworks":["Electron Framework.framework"]})",
       "packaged"},
  };
  for (const auto& c : cases) {
    Connection conn = e.connect(AppOf(c.app), Ctx());
    EXPECT_FALSE(conn.handle.has_value()) << c.app;
    EXPECT_EQ(conn.reason, c.reason) << c.app;
  }

  // The pipeline steps aside with the hint for it.
  Pipeline pipeline;
  Options opts;
  App app = AppOf(
      R"({"name":"Dev","pid":-1,"bundle":"/tmp/Dev.app","frameworks":["Electron Framework.framework"],"point":{"x":5,"y":5}})");
  opts.app = app;
  const std::vector<const Enricher*> enrichers = {&e};
  opts.enrichers = enrichers;
  const Surface macos = MacosSurface();
  const std::vector<const Surface*> surfaces = {&macos};
  opts.surfaces = surfaces;
  opts.budget = 60s;
  std::optional<Enrichment> got =
      pipeline.Enrich(R"({"kind":"app","app":{"name":"Dev","pid":-1}})", opts);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lines,
            (std::vector<std::string>{
                "stack: Electron", "hint: " + ElectronHint("signal-refused")}));

  // A handle that names no process, as a bridge caller may hand one over.
  ElectronEnv env = TestEnv(signals);
  for (long long pid : {0LL, -1LL, -77LL}) {
    EXPECT_EQ(OpenInspector(pid, env).second, "no process to signal");
    Ctx ctx;
    Target t;
    t.point = lib::Point{1, 2};
    Result<AnyValue> r = e.resolve(
        std::any(ElectronHandle{"signal", 0, "", pid, true, {}}), t, ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::any_cast<ElectronResult>(r->value).error,
              "no process to signal");
  }
  task::MutexLock lock(&signals.mu);
  EXPECT_TRUE(signals.sent.empty());
}

}  // namespace
}  // namespace kst::integrations
