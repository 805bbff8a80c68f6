/*
 * Runs the pipeline end to end against surfaces and enrichers built from lambdas, and compares the
 * answer's JSON and the log lines with exact texts. In the fixture tests Opts supplies the lists,
 * the app and the log, Enrich gives the JSON or "none", and now_ms_ ages the caches. The caches
 * persist between the calls of one test, so the order of calls and clock steps is part of what is
 * checked. Taking the log empties it, so a check sees just the lines since the last take. The
 * budget test runs on real time, and keeps what late workers still use in statics.
 */
#include "integrations/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/env.h"
#include "integrations/func_registry.h"
#include "integrations/surfaces/chromium_extension.h"
#include "integrations/surfaces/macos_surface.h"
#include "js/json.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// The log lines written through a LogFn, from any thread.
class Logged {
 public:
  // The returned function holds a bare pointer to this object, so the object must outlive every
  // worker that may still log through it.
  LogFn Fn() {
    return [this](std::string_view line) {
      task::MutexLock lock(&mu_);
      lines_.emplace_back(line);
    };
  }
  // Takes the lines and leaves the list empty under one lock, so a line written meanwhile lands in
  // this result or the next one and is not lost.
  Lines Take() {
    task::MutexLock lock(&mu_);
    return std::exchange(lines_, {});
  }

 private:
  task::Mutex mu_;
  Lines lines_;
};

// The test enricher's handle, result and context.
struct TestHandle {
  // Spec's resolve turns this into the text "w<pid>", so an expected "w7" also proves that the
  // handle of process 7 was used.
  long long pid = 0;
  static auto Fields() {
    return std::tuple{bridge::Field("pid", &TestHandle::pid)};
  }
};
struct TestResult {
  std::string text;
  // With an empty text this becomes the reason in the "stepped aside" log line; left empty too,
  // the line says "not its app".
  std::string why;
  bool background = false;
  static auto Fields() {
    return std::tuple{bridge::Field("text", &TestResult::text),
                      bridge::Field("why", &TestResult::why),
                      bridge::Field("background", &TestResult::background)};
  }
};
struct TestContext {
  std::string widget;
  // Reaches the surface's label function, which may build the enrichment's appLabel from it.
  std::string app_id;
  // Becomes the enrichment's own hint; an empty one comes out there as null.
  std::string hint;
  static auto Fields() {
    return std::tuple{bridge::Field("widget", &TestContext::widget),
                      bridge::Field("appId", &TestContext::app_id),
                      bridge::Field("hint", &TestContext::hint)};
  }
};
using TestSpec = EnricherSpec<TestHandle, TestResult, TestContext>;

// Applies on macOS; connects to every process, counting; reads
// "w<pid>" there and describes it as that widget.
TestSpec Spec(std::string id, std::shared_ptr<std::atomic<int>> connects =
                                  std::make_shared<std::atomic<int>>()) {
  TestSpec spec;
  spec.id = id;
  spec.name = "Name of " + id;
  spec.tier = "debug-protocol";
  spec.surfaces = {"macos", "device"};
  spec.matches = [](const App&, const Target&) { return true; };
  // The counter is shared, not referenced, so it stays alive as long as a copy of the spec does. A
  // caller that passes none gets a fresh counter per call of Spec.
  spec.connect = [connects](const App& app, const Ctx&)
      -> std::pair<std::optional<TestHandle>, std::string> {
    ++*connects;
    return {TestHandle{app.pid}, ""};
  };
  spec.resolve = [](const TestHandle& h, const Target&,
                    const Ctx&) -> Result<std::optional<TestResult>> {
    return std::optional<TestResult>(
        TestResult{"w" + std::to_string(h.pid), "", false});
  };
  spec.describe = [](const TestResult& r,
                     const Ctx&) -> std::optional<TestContext> {
    // An empty text gives no context. Tests that need an enricher to step aside resolve to an
    // empty text and rely on this.
    if (r.text.empty()) return std::nullopt;
    return TestContext{r.text, "", ""};
  };
  spec.format = [](const TestContext& c) {
    return Lines{"widget: " + c.widget};
  };
  return spec;
}

// The point and bundle id come back in the expected JSON as the target's "point" and, with the
// macOS surface, its "front". Changing them here breaks those texts.
App MacApp(long long pid) {
  App app;
  app.name = "Example";
  app.bundle_id = "com.example.app";
  app.pid = pid;
  app.point = lib::Point{10, 20};
  app.data.kind = "app";
  return app;
}

// The smallest data accepted as an app pick: the kind alone is enough, as the app itself comes
// from the options.
const std::string kPick = R"({"kind":"app"})";

// A pipeline whose app is given and whose clock is moved by hand.
class PipelineTest : public ::testing::Test {
 protected:
  // The app reader returns an empty App because Opts always sets one. The clock reads now_ms_
  // through this, which is why now_ms_ must be declared before pipeline_: it is then initialised
  // first and destroyed last.
  PipelineTest()
      : pipeline_(
            [](const PickData&) { return App(); },
            [this] {
              return Pipeline::Clock::time_point(milliseconds(now_ms_.load()));
            }) {}
  // Drops the switch values a test has set, so that they do not reach the next test, even when
  // this one ended on a failure.
  ~PipelineTest() override { ClearEnvOverrides(); }

  // The lists hold pointers, so the surfaces and enrichers must outlive every run that uses them.
  // A different pid stands for a different process and so for other cache entries.
  Options Opts(std::vector<const Surface*> surfaces,
               std::vector<const Enricher*> enrichers, long long pid = 7) {
    Options o;
    o.log = log_.Fn();
    o.surfaces = std::move(surfaces);
    o.enrichers = std::move(enrichers);
    o.app = MacApp(pid);
    return o;
  }

  // Comparing the serialised object checks the order of the fields and the nulls as well as the
  // values.
  std::string Enrich(const Options& o, const std::string& data = kPick) {
    std::optional<Enrichment> e = pipeline_.Enrich(data, o);
    return e ? js::Stringify(EnrichmentObject(*e)) : "none";
  }

  // In milliseconds. It moves only when a test adds to it, so cache entries do not age through
  // slow test runs; atomic because a worker thread may read the clock.
  std::atomic<long long> now_ms_{1000000};
  Pipeline pipeline_;
  Logged log_;
  const Surface macos_ = MacosSurface();
  const Surface chromium_ = ChromiumExtensionSurface();
};

TEST_F(PipelineTest, OnlyAppPicksAndOnlyWhileSwitchedOn) {
  const Enricher e = NewEnricher(Spec("probe"));
  const Options o = Opts({&macos_}, {&e});
  const std::string read =
      R"({"integration":"probe","surface":"macos","name":"Name of probe","tier":"debug-protocol","context":{"widget":"w7","appId":"","hint":""},"target":{"surface":"macos","point":{"x":10,"y":20},"windowRect":null,"front":"com.example.app"},"appLabel":null,"head":null,"hint":null,"reason":null,"lines":["widget: w7"]})";
  struct Case {
    std::string data;
    std::optional<std::string> switch_value;
    std::string want;
  };
  // Only the exact value "0" switches integrations off; "false" and the empty text leave them on.
  // A pid of the wrong type is tolerated, but a rect that is a text rejects the whole pick, and
  // the kind is matched by case.
  const Case cases[] = {
      {kPick, std::nullopt, read},
      {R"({"kind":"app","rect":null,"app":{"pid":"x"}})", std::nullopt, read},
      {kPick, "false", read},
      {kPick, "", read},
      {kPick, "0", "none"},
      {"", std::nullopt, "none"},
      {"[]", std::nullopt, "none"},
      {"null", std::nullopt, "none"},
      {R"({"kind":"APP"})", std::nullopt, "none"},
      {R"({"kind":"web"})", std::nullopt, "none"},
      {R"({"kind":"app","rect":"top left"})", std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    const EnvChange change[] = {{"KESTRINE_INTEGRATIONS", c.switch_value}};
    OverrideEnv(change);
    EXPECT_EQ(Enrich(o, c.data), c.want) << c.data;
    // The same switch must silence hovers, though the data itself is a valid pick.
    if (c.switch_value == "0") {
      Options hover = o;
      EXPECT_FALSE(pipeline_.Inspect(c.data, hover));
    }
  }
  // Being switched off or given other data is no fault, so none of these cases may log.
  EXPECT_EQ(log_.Take(), Lines{});
}

TEST_F(PipelineTest, ABrowserPageIsClaimedWhileABrowserIsConnected) {
  const Enricher e = NewEnricher(Spec("probe"));
  Options o = Opts({&chromium_, &macos_}, {&e});
  o.app->bundle_id = "com.google.Chrome";
  o.app->data.url = "https://example.com/";
  // One connected browser is enough for the claim. The surface is first in the list, so its claim
  // ends the walk and the enricher's "widget" line does not appear.
  o.browsers = 1;
  EXPECT_EQ(
      Enrich(o),
      R"({"integration":"chromium-extension","surface":"chromium-extension","name":"Chrome extension","context":null,"target":null,"appLabel":null,"head":null,"hint":null,"reason":null,"claimed":true,"lines":[]})");
  // With no browser, it is a window like any other.
  o.browsers = 0;
  EXPECT_NE(Enrich(o).find(R"("integration":"probe","surface":"macos")"),
            std::string::npos);
}

// A device surface whose locate, hint, format and label the tests set.
Surface Device() {
  // Has no locate, hover, hint, format or label until a test sets them. As it detects every app,
  // it wins over the surfaces listed after it.
  Surface s;
  s.id = "device";
  s.name = "Device";
  s.detect = [](const App&) { return true; };
  // A surface brings its own time for locating, here longer than kLocateBudget; a test of the
  // time-out lowers it.
  s.locate_timeout = milliseconds(4500);
  return s;
}

TEST_F(PipelineTest, WhenLocatingFailsOnlyAHintIsLeft) {
  // The preset text tells a hint that was never asked from one asked with an empty reason.
  auto hinted = std::make_shared<std::string>("(not asked)");
  Surface hinting = Device();
  hinting.locate = [](const App&, const std::optional<lib::Point>&,
                      const Ctx&) { return Located{std::nullopt, ""}; };
  hinting.hint = [hinted](std::string_view reason) {
    *hinted = reason;
    return std::string("start the device");
  };
  const Enricher e = NewEnricher(Spec("probe"));
  // The device surface detected the app, so the walk stops there: macos_ is not tried as a
  // fallback and the enricher is not run. The target keeps the point and gains "failed".
  EXPECT_EQ(
      Enrich(Opts({&hinting, &macos_}, {&e})),
      R"({"integration":"device","surface":"device","name":"Device","context":null,"target":{"surface":"device","point":{"x":10,"y":20},"front":null,"failed":"unavailable"},"appLabel":null,"head":null,"hint":"start the device","reason":"unavailable","lines":["stack: Device","hint: start the device"]})");
  // The hint function gets the raw empty reason, while the enrichment shows "unavailable" in its
  // place.
  EXPECT_EQ(*hinted, "");
  EXPECT_EQ(log_.Take(), Lines{"surface device not located: "});

  // Without a hint nothing is left at all.
  Surface silent = Device();
  silent.locate = [](const App&, const std::optional<lib::Point>&, const Ctx&) {
    return Located{std::nullopt, "no device"};
  };
  EXPECT_EQ(Enrich(Opts({&silent}, {&e})), "none");
  EXPECT_EQ(log_.Take(), Lines{"surface device not located: no device"});

  // A locate that throws or outlives its time gives its reason.
  Surface throwing = Device();
  // The exception's text becomes the reason. The hint below echoes its argument so that the reason
  // can be found in the JSON.
  throwing.locate = [](const App&, const std::optional<lib::Point>&,
                       const Ctx&) -> Located {
    throw std::runtime_error("adb vanished");
  };
  throwing.hint = [](std::string_view reason) { return std::string(reason); };
  EXPECT_NE(Enrich(Opts({&throwing}, {&e})).find(R"("reason":"adb vanished")"),
            std::string::npos);
  // Discards this part's line so that the last check sees just the time-out.
  log_.Take();

  // Lives on after the test: a late worker still calls it.
  static const Surface* slow = [] {
    auto* s = new Surface(Device());
    // The sleep is ten times this limit, so the time-out surely comes first and "late" does not
    // become the reason.
    s->locate_timeout = milliseconds(50);
    s->locate = [](const App&, const std::optional<lib::Point>&, const Ctx&) {
      std::this_thread::sleep_for(milliseconds(500));
      return Located{std::nullopt, "late"};
    };
    s->hint = [](std::string_view reason) { return std::string(reason); };
    return s;
  }();
  // The reason is built from the surface's id, "device", whereas the stack line shows its name,
  // "Device".
  EXPECT_NE(
      Enrich(Opts({slow}, {&e}))
          .find(
              R"("lines":["stack: Device","hint: device locate timed out after 50ms"])"),
      std::string::npos);
  EXPECT_EQ(log_.Take(),
            Lines{"surface device not located: device locate timed out after "
                  "50ms"});
}

TEST_F(PipelineTest, AHitCarriesTheReadersLinesThenTheSurfaces) {
  Surface device = Device();
  device.locate = [](const App&, const std::optional<lib::Point>& p,
                     const Ctx&) {
    Target t;
    t.surface = "device";
    t.point = p;
    // Turns corners into origin and size: a box from (1, 2) to (4, 6) becomes x 1, y 2, w 3, h 4.
    t.to_screen = [](const lib::Box& b) {
      return lib::Rect{b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1};
    };
    return Located{t, ""};
  };
  // Starts at -1 so that a format that was never called differs from one called with enriched
  // false, which would store 0.
  auto enriched_seen = std::make_shared<std::atomic<int>>(-1);
  device.format = [enriched_seen](const Target&, bool enriched) {
    *enriched_seen = enriched;
    // The empty line here and the one in the enricher's format must both be dropped, which leaves
    // just "widget: w7" and "device: d1".
    return Lines{"", "device: d1"};
  };
  device.label = [](const Target&, std::string_view app_id) {
    return "Pixel running " + std::string(app_id);
  };
  TestSpec spec = Spec("probe");
  spec.describe = [](const TestResult& r, const Ctx&) {
    return std::optional<TestContext>(
        TestContext{r.text, "com.example", "hot reload is off"});
  };
  spec.format = [](const TestContext& c) {
    return Lines{"widget: " + c.widget, ""};
  };
  spec.head = [](const TestContext& c) {
    return std::optional<Head>(Head{c.widget, std::nullopt});
  };
  const Enricher e = NewEnricher(spec);
  // As in the bridge, where targets hand their mapping out.
  InstallFuncRegistry(std::make_shared<FuncRegistry>());
  const std::string got = Enrich(Opts({&device}, {&e}));
  // Taken out again before the checks, so that other tests run without a registry.
  InstallFuncRegistry(nullptr);
  EXPECT_EQ(
      got,
      R"({"integration":"probe","surface":"device","name":"Name of probe","tier":"debug-protocol","context":{"widget":"w7","appId":"com.example","hint":"hot reload is off"},"target":{"surface":"device","point":{"x":10,"y":20},"windowRect":null,"front":null},"appLabel":"Pixel running com.example","head":{"tag":"w7","name":null},"hint":"hot reload is off","reason":null,"lines":["widget: w7","device: d1"]})");
  EXPECT_EQ(*enriched_seen, 1);
  EXPECT_EQ(log_.Take(), Lines{});
}

TEST_F(PipelineTest, ConnectionsAreReusedAndFailuresRemembered) {
  auto connects = std::make_shared<std::atomic<int>>();
  // Shared and atomic because resolve reads it on whichever thread the step runs.
  auto fail_resolve = std::make_shared<std::atomic<bool>>(false);
  TestSpec spec = Spec("probe", connects);
  spec.resolve = [fail_resolve](
                     const TestHandle& h, const Target&,
                     const Ctx&) -> Result<std::optional<TestResult>> {
    if (*fail_resolve) return Fail("socket closed");
    return std::optional<TestResult>(
        TestResult{"w" + std::to_string(h.pid), "", false});
  };
  const Enricher e = NewEnricher(spec);
  const Options o = Opts({&macos_}, {&e});
  // Converts to milliseconds before adding, so 59 s moves the clock by 59000.
  auto advance = [&](seconds s) { now_ms_ += milliseconds(s).count(); };

  Enrich(o);
  // 59 s is just inside kHandleLife of 60 s, so the next pick reuses the connection.
  advance(seconds(59));
  Enrich(o);
  EXPECT_EQ(*connects, 1);
  // Another process has a connection of its own.
  Enrich(Opts({&macos_}, {&e}, 8));
  EXPECT_EQ(*connects, 2);
  // A minute after it was made the connection is made again.
  advance(seconds(2));
  // The first connection is now 59 + 2 = 61 s old. That it is made anew shows that the reuse at 59
  // s did not extend its life.
  Enrich(o);
  EXPECT_EQ(*connects, 3);

  // A failed resolve drops the connection.
  *fail_resolve = true;
  // The cached connection is used here, so the count stays at 3. The failure drops it, and the
  // next pick brings the count to 4 with no clock step.
  EXPECT_EQ(Enrich(o), "none");
  EXPECT_EQ(log_.Take(), Lines{"integration probe failed: socket closed"});
  *fail_resolve = false;
  Enrich(o);
  EXPECT_EQ(*connects, 4);
  pipeline_.Reset();
  // Only the reset can explain this connect, as the clock has not moved since the last one.
  Enrich(o);
  EXPECT_EQ(*connects, 5);

  // A failed connect is remembered for 10 s.
  auto refused = std::make_shared<std::atomic<int>>();
  TestSpec closed = Spec("closed");
  closed.connect = [refused](const App&, const Ctx&)
      -> std::pair<std::optional<TestHandle>, std::string> {
    ++*refused;
    // Just the first failure gives a reason; the second shows that an empty one is logged as
    // "unavailable".
    return {std::nullopt, *refused == 1 ? "no inspector" : ""};
  };
  const Enricher c = NewEnricher(closed);
  const Options co = Opts({&macos_}, {&c});
  log_.Take();
  Enrich(co);
  advance(seconds(9));
  // At 9 s, within kFailedConnectLife of 10 s, connect is not called, yet the remembered reason is
  // logged again.
  Enrich(co);
  EXPECT_EQ(*refused, 1);
  advance(seconds(2));
  // At 9 + 2 = 11 s the failure has expired and connect is tried a second time.
  Enrich(co);
  EXPECT_EQ(*refused, 2);
  EXPECT_EQ(log_.Take(),
            (Lines{"integration closed not connected: no inspector",
                   "integration closed not connected: no inspector",
                   "integration closed not connected: unavailable"}));
}

TEST_F(PipelineTest, TheFirstMissGivesTheReasonAndTheHint) {
  TestSpec closed = Spec("closed");
  closed.connect =
      [](const App&,
         const Ctx&) -> std::pair<std::optional<TestHandle>, std::string> {
    return {std::nullopt, "port closed"};
  };
  closed.hint = [](std::string_view reason) {
    return "start it with its debug port (" + std::string(reason) + ")";
  };
  TestSpec other = Spec("other");
  other.resolve = [](const TestHandle&, const Target&,
                     const Ctx&) -> Result<std::optional<TestResult>> {
    // An empty text makes describe return nothing, so this enricher steps aside without counting
    // as failed.
    return std::optional<TestResult>(TestResult{"", "", true});
  };
  TestSpec unmatched = Spec("unmatched");
  // An enricher without a matches function never applies and leaves no log line, even when first
  // in the list.
  unmatched.matches = nullptr;
  const Enricher a = NewEnricher(closed), b = NewEnricher(other),
                 u = NewEnricher(unmatched);
  // Both enrichers miss, and the earlier one, "closed", gives the name, reason and hint. Its
  // reason also reaches its own hint function.
  EXPECT_EQ(
      Enrich(Opts({&macos_}, {&u, &a, &b})),
      R"j({"integration":"closed","surface":"macos","name":"Name of closed","tier":"debug-protocol","context":null,"target":{"surface":"macos","point":{"x":10,"y":20},"windowRect":null,"front":"com.example.app"},"appLabel":null,"head":null,"hint":"start it with its debug port (port closed)","reason":"port closed","lines":["stack: Name of closed","hint: start it with its debug port (port closed)"]})j");
  EXPECT_EQ(log_.Take(),
            (Lines{"integration closed not connected: port closed",
                   "integration other stepped aside not its app"}));

  // Without a hint of the miss there is nothing to tell.
  closed.hint = nullptr;
  other.resolve = [](const TestHandle&, const Target&,
                     const Ctx&) -> Result<std::optional<TestResult>> {
    return std::optional<TestResult>(TestResult{"", "a React app", true});
  };
  // The enrichers are built anew from the changed specs, so this run sees the removed hint and the
  // new reason.
  const Enricher a2 = NewEnricher(closed), b2 = NewEnricher(other);
  EXPECT_EQ(Enrich(Opts({&macos_}, {&a2, &b2})), "none");
  EXPECT_EQ(log_.Take(),
            (Lines{"integration closed not connected: port closed",
                   "integration other stepped aside a React app"}));
}

TEST_F(PipelineTest, FaultsCostOnlyTheirOwnAnswer) {
  Surface broken = Device();
  // A detect that throws counts as not detecting, without a log line, and the walk goes on to
  // macos_. A throwing matches is treated the same way.
  broken.detect = [](const App&) -> bool { throw std::logic_error("x"); };
  TestSpec odd = Spec("odd");
  odd.matches = [](const App&, const Target&) -> bool {
    throw std::logic_error("x");
  };
  TestSpec throwing = Spec("throwing");
  throwing.resolve = [](const TestHandle&, const Target&,
                        const Ctx&) -> Result<std::optional<TestResult>> {
    throw std::runtime_error("boom");
  };
  TestSpec describing = Spec("describing");
  describing.describe = [](const TestResult&,
                           const Ctx&) -> std::optional<TestContext> {
    throw std::out_of_range("no such node");
  };
  const Enricher o = NewEnricher(odd), t = NewEnricher(throwing),
                 d = NewEnricher(describing), good = NewEnricher(Spec("good"));
  // The three faulty enrichers come first, so "good" can win only if each fault is contained and
  // the walk goes on.
  EXPECT_NE(Enrich(Opts({&broken, &macos_}, {&o, &t, &d, &good}))
                .find(R"({"integration":"good","surface":"macos")"),
            std::string::npos);
  EXPECT_EQ(log_.Take(),
            (Lines{"integration throwing failed: boom",
                   "integration describing failed: no such node"}));

  // A winner that cannot format its lines leaves the pick as it was.
  TestSpec mute = Spec("mute");
  mute.format = [](const TestContext&) -> Lines {
    throw std::runtime_error("x");
  };
  const Enricher m = NewEnricher(mute);
  // "good" stands next in the list but is not tried: once an enricher has won, a failing format
  // ends the enrichment with nothing.
  EXPECT_EQ(Enrich(Opts({&macos_}, {&m, &good})), "none");
}

TEST(PipelineBudgetTest, TimeOutsEndInLogLines) {
  // These live on after the test: their workers run past their budgets.
  static const Enricher* slow_connect = [] {
    TestSpec spec = Spec("slow");
    // Replaces the default connect budget for this enricher. The 400 ms sleep lies well beyond it.
    spec.timeouts.connect = milliseconds(50);
    spec.connect =
        [](const App& app,
           const Ctx&) -> std::pair<std::optional<TestHandle>, std::string> {
      std::this_thread::sleep_for(milliseconds(400));
      return {TestHandle{app.pid}, ""};
    };
    return new Enricher(NewEnricher(spec));
  }();
  static const Enricher* stuck = [] {
    TestSpec spec = Spec("stuck");
    // Longer than both the sleep and the 100 ms given to the whole enrichment below, so only the
    // whole budget can end this run.
    spec.timeouts.resolve = seconds(20);
    spec.resolve = [](const TestHandle&, const Target&,
                      const Ctx&) -> Result<std::optional<TestResult>> {
      std::this_thread::sleep_for(seconds(5));
      return std::optional<TestResult>();
    };
    return new Enricher(NewEnricher(spec));
  }();
  static const Surface* macos = new Surface(MacosSurface());

  Logged log;
  // The options bring no app here, so this reader supplies it.
  Pipeline pipeline([](const PickData&) { return MacApp(3); });
  Options o;
  o.log = log.Fn();
  o.surfaces = {{macos}};
  o.enrichers = {{slow_connect}};
  EXPECT_FALSE(pipeline.Enrich(kPick, o));
  // The time-out is remembered like any failed connect.
  EXPECT_FALSE(pipeline.Enrich(kPick, o));
  EXPECT_EQ(log.Take(),
            (Lines{"integration slow not connected: slow connect timed out "
                   "after 50ms",
                   "integration slow not connected: slow connect timed out "
                   "after 50ms"}));

  // The enrichment runs on after its budget and still logs, later, to a
  // log that outlives the test.
  static auto* late = new Logged();
  o.log = late->Fn();
  o.enrichers = {{stuck}};
  o.budget = milliseconds(100);
  EXPECT_FALSE(pipeline.Enrich(kPick, o));
  EXPECT_EQ(late->Take(), Lines{"integration failed integrations timed out "
                                "after 100ms"});
  o.log = log.Fn();

  // Sleeps past the 800 ms for the app's description. It captures nothing, so its worker can
  // finish after the pipeline is gone.
  Pipeline slow_app([](const PickData&) {
    std::this_thread::sleep_for(milliseconds(1500));
    return App();
  });
  // Zero means no budget of its own, so the default applies. Taken literally it would run out
  // before the 800 ms that the log line names.
  o.budget = milliseconds(0);
  EXPECT_FALSE(slow_app.Enrich(kPick, o));
  EXPECT_EQ(log.Take(),
            Lines{"integration failed app info timed out after 800ms"});
  EXPECT_FALSE(slow_app.Inspect(kPick, o));
  EXPECT_EQ(log.Take(), Lines{"hover failed app info timed out after 800ms"});
}

TEST_F(PipelineTest, OnceAnswersYesOncePerReaderAndProcess) {
  // The text is written by describe, which may run on a worker thread, and read by the test, hence
  // the mutex.
  struct Answers {
    task::Mutex mu;
    std::string text GUARDED_BY(mu);
  };
  auto answers = std::make_shared<Answers>();
  TestSpec spec = Spec("probe");
  spec.describe = [answers](const TestResult& r, const Ctx& ctx) {
    task::MutexLock lock(&answers->mu);
    answers->text += ctx.once("warn") ? "y" : "n";
    return std::optional<TestContext>(TestContext{r.text, "", ""});
  };
  const Enricher e = NewEnricher(spec);
  Enrich(Opts({&macos_}, {&e}));
  Enrich(Opts({&macos_}, {&e}));
  Enrich(Opts({&macos_}, {&e}, 8));
  pipeline_.Reset();
  Enrich(Opts({&macos_}, {&e}));
  task::MutexLock lock(&answers->mu);
  // Process 7 gets "y" and then "n"; process 8 has a key of its own and gets "y"; after the reset
  // process 7 gets "y" again.
  EXPECT_EQ(answers->text, "ynyy");
}

TEST_F(PipelineTest, HoverAnswers) {
  Surface device = Device();
  // The app's name, taken from the data of each case, selects the behaviour. Without a point, or
  // for "no rect", the answer lacks a rectangle and needs a refinement to count.
  device.hover =
      [](const App& app,
         const std::optional<lib::Point>& p) -> std::optional<Hover> {
    if (app.name == "nothing") return std::nullopt;
    Hover h;
    if (app.name != "no rect" && p) h.rect = lib::Rect{p->x, p->y, 4, 4};
    h.role = "button";
    h.name = "OK";
    Target t;
    t.surface = "device";
    // The enrichers are matched against this target, so its surface id must be the one that
    // "refining" checks for.
    h.target = t;
    return h;
  };
  Surface broken = Device();
  broken.id = "broken";
  broken.hover = [](const App&,
                    const std::optional<lib::Point>&) -> std::optional<Hover> {
    throw std::runtime_error("adb gone");
  };

  TestSpec refining = Spec("refining");
  // The app "plain" is left out so that the surface's own answer can be seen unrefined.
  refining.matches = [](const App& app, const Target& t) {
    return t.surface == "device" && app.name != "plain";
  };
  refining.refine_hover = [](const App& app, const Target&) {
    Hover h;
    if (app.name != "refined without rect") h.rect = lib::Rect{1, 2, 3, 4};
    h.name = std::nullopt;
    return std::optional<Hover>(h);
  };
  // Would match any app and offers a rectangle, and is listed before "refining". Only its surface
  // list keeps it out, so a 9 in an answer would mean that the list was ignored.
  TestSpec elsewhere = Spec("elsewhere");
  elsewhere.surfaces = {"macos"};
  elsewhere.refine_hover = [](const App&, const Target&) {
    Hover h;
    h.rect = lib::Rect{9, 9, 9, 9};
    return std::optional<Hover>(h);
  };
  const Enricher r = NewEnricher(refining), x = NewEnricher(elsewhere);

  struct Case {
    std::string data;
    std::vector<const Surface*> surfaces;
    std::string want;
  };
  // Starts with a comma and closes the outer object, so it completes the opened texts it is joined
  // to.
  const std::string at = R"(,"point":{"x":5,"y":6}})";
  // macos_ is passed over in the first case and gives "none" alone in the last, as it cannot
  // hover. The "web" case is answered too, since a hover forces the kind.
  const Case cases[] = {
      {R"({"app":{"name":"plain"})" + at,
       {&macos_, &device},
       R"({"integration":"device","rect":{"x":5,"y":6,"w":4,"h":4},"role":"button","name":"OK"})"},
      {R"({"app":{"name":"any"})" + at,
       {&device},
       R"({"integration":"refining","rect":{"x":1,"y":2,"w":3,"h":4},"role":"","name":null})"},
      {R"({"app":{"name":"no rect"})" + at,
       {&device},
       R"({"integration":"refining","rect":{"x":1,"y":2,"w":3,"h":4},"role":"","name":null})"},
      {R"({"app":{"name":"refined without rect"})" + at,
       {&device},
       R"({"integration":"device","rect":{"x":5,"y":6,"w":4,"h":4},"role":"button","name":"OK"})"},
      {R"({"kind":"web","app":{"name":"plain"},"rect":{"x":0,"y":0,"w":10,"h":20}})",
       {&device},
       R"({"integration":"device","rect":{"x":5,"y":10,"w":4,"h":4},"role":"button","name":"OK"})"},
      {R"({"app":{"name":"nothing"})" + at, {&device}, "none"},
      // Data that is no app pick still asks the surface, with no point.
      {"null",
       {&device},
       R"({"integration":"refining","rect":{"x":1,"y":2,"w":3,"h":4},"role":"","name":null})"},
      {R"({"app":{"name":"plain"})" + at, {&macos_}, "none"},
  };
  // The pipeline describes the app from the data here.
  Pipeline pipeline([](const PickData& d) {
    App app;
    app.name = d.app.name;
    app.point = d.point;
    // Falls back to the middle of the rectangle: 0,0 with size 10 by 20 gives the point 5,10,
    // which the "web" case expects as its origin.
    if (!app.point && d.rect) {
      app.point =
          lib::Point{d.rect->x + d.rect->w / 2, d.rect->y + d.rect->h / 2};
    }
    return app;
  });
  for (const Case& c : cases) {
    Options o;
    o.log = log_.Fn();
    o.surfaces = c.surfaces;
    o.enrichers = {{&x, &r}};
    std::optional<HoverResult> hit = pipeline.Inspect(c.data, o);
    EXPECT_EQ(hit ? js::Stringify(HoverObject(*hit)) : "none", c.want)
        << c.data;
  }
  EXPECT_EQ(log_.Take(), Lines{});

  Options o;
  o.log = log_.Fn();
  o.surfaces = {{&broken, &device}};
  // The throwing surface comes first and detects the app, so the hover ends with its error; the
  // working device surface after it is not asked.
  EXPECT_FALSE(pipeline.Inspect(kPick, o));
  EXPECT_EQ(log_.Take(), Lines{"hover failed adb gone"});
}

}  // namespace
}  // namespace kst::integrations
