#include "integrations/enrichers/flutter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "integrations/lib/fake_vm_service_test.h"
#include "integrations/lib/text.h"
#include "integrations/lib/vmservice.h"
#include "integrations/surfaces/screen_mapping.h"
#include "js/json.h"
#include "task/mutex.h"
#include "testkit/testkit.h"

namespace kst::integrations {
namespace {

using lib::FakeVmService;
using Texts = std::vector<std::string>;

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A counter app under `flutter run` on the iOS Simulator and an Android
// emulator, each with its development service in front of our fake VM
// service, and its project on disk.
class FlutterTest : public ::testing::Test {
 protected:
  FlutterTest() {
    ForgetFlutterCachesForTest();
    project_ = tmp_.path();
    tmp_.Write("pubspec.yaml", "# the app\nname: counter\nversion: 1.0.0\n");
    tmp_.Write("lib/main.dart",
               "class MyApp extends StatelessWidget {}\n"
               "  abstract final class CounterPage {}\n");
    tmp_.Write("lib/widgets/button.dart", "sealed class CounterButton {}\n");
    const std::string file = "file://" + project_ + "/lib/main.dart";
    hit_ = js::Stringify(
        js::Parse(
            R"({"dpr":3,"state":"resumed","render":"RenderParagraph","chain":[
      {"widget":"Text","file":")" +
            file +
            R"(","line":42,"column":7,"text":"Increment","key":null,"texts":["Increment"]},
      {"widget":"CounterButton","file":")" +
            project_ +
            R"(/lib/widgets/button.dart","line":30,"column":5,"text":null,"key":"[<'inc'>]","texts":["Increment","+1"]},
      {"widget":"Padding","file":")" +
            file +
            R"(","line":25,"column":3,"text":null,"key":null,"texts":null},
      {"widget":"CounterPage","file":")" +
            file +
            R"(","line":20,"column":3,"text":null,"key":null,"texts":null},
      {"widget":"CounterPage","file":")" +
            file +
            R"(","line":12,"column":3,"text":null,"key":null,"texts":null},
      {"widget":"MyApp","file":")" +
            file +
            R"(","line":10,"column":3,"text":null,"key":null,"texts":null}]})")
            .value());
    vm_.SetEvaluate([this](const std::string& expression) {
      task::MutexLock lock(&mu_);
      return FakeVmService::StringResult(Has(expression, "'chain'") ? hit_
                                                                    : hover_);
    });
    env_.process_list = [] { return std::vector<lib::Proc>(); };
    env_.cwd_of = [this](long long pid) {
      return pid == kRunPid ? project_ : std::string();
    };
    env_.forward_list = [] { return std::optional<std::string>(); };
    env_.now = FlutterEnv::Clock::now;

    app_.bundle_id = "com.apple.iphonesimulator";
    app_.name = "Simulator";
    app_.data.name = "Increment";
    app_.procs = Procs("Device: iPhone 15 Pro - Package: com.example.counter");
    target_.surface = "ios-simulator";
    target_.point = lib::Point{100.5, 200.49};
    target_.device = SimScreen{"iPhone 15 Pro", "iOS 17.2", "U1", std::nullopt};
    target_.to_screen = [](const lib::Box& b) {
      return SimMapping{100, 50, 1}.ToScreen(b);
    };
  }
  ~FlutterTest() override {
    // Kept hover sessions hold the fake's connections open.
    ForgetFlutterCachesForTest();
  }

  static constexpr long long kRunPid = 4194500;

  std::vector<lib::Proc> Procs(const std::string& app_name) const {
    return {
        {1, "/sbin/launchd"},
        {kRunPid,
         "/Users/me/flutter/bin/cache/dart-sdk/bin/dart "
         "/Users/me/flutter/bin/cache/flutter_tools.snapshot run -d U1"},
        {kRunPid + 1,
         "/Users/me/flutter/bin/cache/dart-sdk/bin/dart development-service "
         "--vm-service-uri=" +
             vm_.VmServiceUrl() + " --app-name=" + app_name},
    };
  }

  void SetHover(std::string json) {
    task::MutexLock lock(&mu_);
    hover_ = std::move(json);
  }

  Ctx CtxOf(const App& app) {
    Ctx ctx;
    ctx.app = app;
    ctx.target = target_;
    return ctx;
  }

  FakeVmService vm_;
  testkit::TempDir tmp_;
  std::string project_;
  task::Mutex mu_;
  std::string hit_ GUARDED_BY(mu_);
  std::string hover_ GUARDED_BY(mu_);
  FlutterEnv env_;
  App app_;
  Target target_;
};

TEST_F(FlutterTest, APickOnTheSimulatorReadsTheWidgetAndItsSource) {
  const Enricher e = NewEnricher(FlutterSpec(env_));
  EXPECT_EQ(e.id, "flutter");
  EXPECT_EQ(e.surfaces, (Texts{"android", "ios-simulator", "macos"}));
  EXPECT_EQ(e.timeouts.connect, std::chrono::milliseconds(2000));
  EXPECT_EQ(e.timeouts.resolve, std::chrono::milliseconds(4500));
  ASSERT_TRUE(e.matches(app_, target_));

  const Ctx ctx = CtxOf(app_);
  Connection c = e.connect(app_, ctx);
  EXPECT_EQ(c.reason, "");
  EXPECT_EQ(js::Stringify(e.handle_type.encode(c.handle)),
            R"({"project":")" + project_ + R"(","mode":"debug"})");

  Result<AnyValue> r = e.resolve(c.handle, target_, ctx);
  ASSERT_TRUE(r) << r.error().message();
  const js::Value result = e.result_type.encode(*r);
  EXPECT_EQ(js::Str(js::Get(result, "uri")), vm_.DdsUrl());
  EXPECT_EQ(js::Str(js::Get(result, "app")), "com.example.counter");
  EXPECT_EQ(js::Str(js::Get(result, "device")), "iPhone 15 Pro");
  EXPECT_EQ(js::Str(js::Get(result, "render")), "RenderParagraph");
  EXPECT_TRUE(js::Get(result, "why").IsUndefined());

  // The VM service was asked through its development service, and the
  // point went rounded, in logical pixels, to the inspector's library.
  ASSERT_EQ(vm_.Probes().size(), 1u);
  EXPECT_EQ(vm_.Sessions(), Texts{"/dDs=/ws"});
  ASSERT_EQ(vm_.Expressions().size(), 1u);
  const std::string sent = vm_.Expressions()[0];
  EXPECT_TRUE(Has(sent, "Offset(101 / s, 200 / s)")) << sent;
  EXPECT_TRUE(Has(sent, "final double s = 1.0;"));
  EXPECT_FALSE(Has(sent, "{{"));
  EXPECT_EQ(sent, HitTestExpression(101, 200, "pt"));

  const AnyValue context = e.describe(*r, ctx);
  ASSERT_TRUE(context.has_value());
  const std::string rel = "lib/main.dart";
  EXPECT_EQ(
      e.format(context).value(),
      (Texts{"stack: Flutter (debug), widget read through its VM service  "
             "\u00b7  project " +
                 lib::Tilde(project_),
             "widget: Text \"Increment\"  in " + rel + ":42",
             "contains: \"Increment\" \"+1\"",
             "inside: CounterButton (button.dart:30) \u2190 CounterPage "
             "(main.dart:20) \u2190 MyApp (main.dart:10)"}));
  EXPECT_EQ(js::Stringify(bridge::Encode(e.head(context).value())),
            R"({"tag":"Text","name":"Increment"})");
  const js::Value stored = e.context_type.encode(context);
  EXPECT_EQ(
      js::Stringify(js::Get(stored, "widget")),
      R"({"widget":"Text","file":"lib/main.dart","line":42,"text":"Increment","key":null,"texts":["Increment"]})");
}

TEST_F(FlutterTest, HoversKeepOneSessionAndMapTheWidgetsBox) {
  SetHover(
      R"({"dpr":3,"x":10,"y":20,"w":100,"h":40,"widget":"CounterButton","text":null})");
  const Enricher e = NewEnricher(FlutterSpec(env_));
  target_.point = lib::Point{10.5, 20};
  for (int i = 0; i < 3; ++i) {
    std::optional<Hover> h = e.refine_hover(app_, target_);
    ASSERT_TRUE(h);
    EXPECT_EQ(
        js::Stringify(bridge::Encode(*h)),
        R"({"rect":{"x":110,"y":70,"w":100,"h":40},"role":"CounterButton","name":null})");
  }
  EXPECT_EQ(vm_.Sessions().size(), 1u);
  const Texts sent = vm_.Expressions();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], HoverExpression(10.5, 20, "pt"));
  EXPECT_TRUE(Has(sent[0], "Offset(10.5 / s, 20 / s)"));
  EXPECT_TRUE(Has(sent[0], "'resumed'"));

  // Without a mapping back to the screen, or on the Mac: no refinement.
  Target unmapped = target_;
  unmapped.to_screen = nullptr;
  EXPECT_FALSE(e.refine_hover(app_, unmapped));
  Target mac = target_;
  mac.surface = "macos";
  EXPECT_FALSE(e.refine_hover(app_, mac));
  EXPECT_EQ(vm_.Expressions().size(), 3u);
}

TEST_F(FlutterTest, OnAndroidTheBoxIsInPixelsAndABackgroundAppIsSkipped) {
  app_.bundle_id = "";
  app_.name = "qemu-system-aarch64";
  app_.procs =
      Procs("Device: sdk gphone64 arm64 - Package: com.example.counter");
  target_ = Target();
  target_.surface = "android";
  target_.serial = "emulator-5554";
  target_.front = "com.example.counter";
  target_.point = lib::Point{300, 600};
  target_.to_screen = [](const lib::Box& b) {
    return lib::Rect{b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1};
  };
  const Enricher e = NewEnricher(FlutterSpec(env_));

  SetHover(
      R"({"dpr":2.75,"x":10,"y":20,"w":100,"h":40,"widget":"CounterButton","text":"+1"})");
  std::optional<Hover> h = e.refine_hover(app_, target_);
  ASSERT_TRUE(h);
  EXPECT_EQ(
      js::Stringify(bridge::Encode(*h)),
      R"({"rect":{"x":27.5,"y":55,"w":275,"h":110},"role":"CounterButton","name":"+1"})");
  EXPECT_TRUE(Has(vm_.Expressions().back(), "final double s = dpr;"));

  // Paused behind another app: later hovers with that app in front do
  // not ask again until the app in front changes.
  SetHover(R"({"state":"paused"})");
  EXPECT_FALSE(e.refine_hover(app_, target_));
  EXPECT_FALSE(e.refine_hover(app_, target_));
  EXPECT_EQ(vm_.Expressions().size(), 2u);
  target_.front = "com.android.launcher";
  EXPECT_FALSE(e.refine_hover(app_, target_));
  EXPECT_EQ(vm_.Expressions().size(), 3u);

  // A service whose port another device forwards is not this one's.
  env_.forward_list = [this] {
    return std::optional<std::string>(
        "emulator-5556 tcp:" + std::to_string(PortOf(vm_.VmServiceUrl())) +
        " tcp:40000\n");
  };
  ForgetFlutterCachesForTest();
  target_.front = "com.example.counter";
  EXPECT_TRUE(CandidatesFor(app_, target_, env_).empty());
  target_.serial = "emulator-5556";
  ForgetFlutterCachesForTest();
  EXPECT_EQ(CandidatesFor(app_, target_, env_).size(), 1u);
}

TEST_F(FlutterTest, WithoutADebugSessionTheMacPickStillGetsAHint) {
  App mac;
  mac.name = "counter";
  mac.exe =
      "/Users/me/counter/build/macos/Build/Products/Debug-dev/"
      "counter.app/Contents/MacOS/counter";
  mac.bundle =
      "/Users/me/counter/build/macos/Build/Products/Debug-dev/"
      "counter.app";
  mac.frameworks = {"FlutterMacOS.framework"};
  mac.procs = std::vector<lib::Proc>();
  mac.window_rect = lib::Rect{0, 0, 800, 600};
  mac.data.name = std::string(70, 'x');
  Target t;
  t.surface = "macos";
  t.point = lib::Point{50, 80};
  const Enricher e = NewEnricher(FlutterSpec(env_));
  EXPECT_TRUE(e.matches(mac, t));
  Ctx ctx;
  ctx.app = mac;
  Connection c = e.connect(mac, ctx);
  Result<AnyValue> r = e.resolve(c.handle, t, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      js::Stringify(e.result_type.encode(*r)),
      R"({"project":"/Users/me/counter","mode":"debug","why":"no-vm-service"})");
  const AnyValue context = e.describe(*r, ctx);
  EXPECT_EQ(e.format(context).value(),
            (Texts{"stack: Flutter (debug)  \u00b7  project /Users/me/counter",
                   "widget: not read (no `flutter run` debug session for "
                   "this app)",
                   "hint: search lib/ for the widget showing \"" +
                       std::string(60, 'x') +
                       "\" (its Text, Key or Semantics label)"}));
  EXPECT_FALSE(e.head(context).value());

  // Away from the desktop the reader steps aside instead.
  App sim = app_;
  sim.procs = std::vector<lib::Proc>{Procs("")[1]};
  Result<AnyValue> away = e.resolve(c.handle, target_, CtxOf(sim));
  ASSERT_TRUE(away);
  EXPECT_EQ(
      js::Stringify(e.result_type.encode(*away)),
      R"({"project":"/Users/me/counter","mode":"debug","why":"no-vm-service","background":true})");
  EXPECT_FALSE(e.describe(*away, ctx).has_value());
  EXPECT_TRUE(vm_.Expressions().empty());
}

TEST(FlutterDiscoveryTest, ProcessesBuildsAndRedirects) {
  const std::vector<lib::Proc> procs = {
      {10, "/opt/flutter/bin/flutter run -d macos"},
      {11, "dart /opt/flutter/bin/cache/flutter_tools.snapshot --verbose run"},
      {12, "dart /opt/flutter/bin/cache/flutter_tools.snapshot daemon"},
      {13,
       "dart development-service --vm-service-uri=http://127.0.0.1:5/a=/ "
       "--app-name=Device: sdk gphone64 arm64 - Package: com.example.app"},
      {14, "dart development-service --vm-service-uri=http://127.0.0.1:6/b=/"},
      {15,
       "dart development-service --vm-service-uri=http://127.0.0.1:7/c=/ "
       "--app-name=Device: macOS - Package: other"},
      {16,
       "dart development-service --vm-service-uri=http://127.0.0.1:8/d=/ "
       "--app-name=Device: macOS - Package: counter"},
  };
  std::vector<long long> runs;
  for (const lib::Proc& p : FlutterRuns(procs)) runs.push_back(p.pid);
  EXPECT_EQ(runs, (std::vector<long long>{10, 11}));
  const std::vector<DDS> dds = DDSProcesses(procs);
  EXPECT_EQ(
      js::Stringify(bridge::Encode(dds)),
      R"([{"pid":13,"vmService":"http://127.0.0.1:5/a=/","device":"sdk gphone64 arm64","app":"com.example.app"},)"
      R"({"pid":14,"vmService":"http://127.0.0.1:6/b=/","device":null,"app":null},)"
      R"({"pid":15,"vmService":"http://127.0.0.1:7/c=/","device":"macOS","app":"other"},)"
      R"({"pid":16,"vmService":"http://127.0.0.1:8/d=/","device":"macOS","app":"counter"}])");

  App mac;
  mac.bundle = "/Users/me/counter.app";
  EXPECT_EQ(ChooseDDS(dds, mac)->pid, 16);
  mac.bundle = "/Users/me/third.app";
  EXPECT_EQ(ChooseDDS(dds, mac)->pid, 15);
  App emulator;
  emulator.name = "qemu-system-aarch64";
  EXPECT_EQ(ChooseDDS(dds, emulator)->pid, 13);
  App sim;
  sim.bundle_id = "com.apple.iphonesimulator";
  EXPECT_FALSE(ChooseDDS(dds, sim));

  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/devtools/?uri=ws%3A%2F%2F127.0.0.1%3A9%2Fx%3D%2Fws",
            "http://127.0.0.1:9/x=/"},
           {"http://127.0.0.1:1/?uri=wss://h:9/ws", "https://h:9/"},
           {"/?other=1", ""},
           {"/devtools/", ""}}) {
    EXPECT_EQ(DDSFromRedirect(c.in), c.want) << c.in;
  }
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:9/x=/", "ws://127.0.0.1:9/x=/ws"},
           {"http://127.0.0.1:9/x=", "ws://127.0.0.1:9/x=/ws"},
           {" https://h/x=/ ", "wss://h/x=/ws"},
           {"ws://127.0.0.1:9/x=/ws", "ws://127.0.0.1:9/x=/ws"}}) {
    EXPECT_EQ(lib::WSURL(c.in), c.want) << c.in;
  }
  EXPECT_EQ(js::Stringify(bridge::Encode(ParseFlutterBuild(
                "/a/build/x/build/macos/Build/Products/Release/x.app/x"))),
            R"({"project":"/a/build/x","mode":"release"})");
  EXPECT_FALSE(ParseFlutterBuild("/a/build/ios/x.app/x"));
  EXPECT_EQ(PortOf("http://127.0.0.1:8181/a=/"), 8181);
  EXPECT_EQ(PortOf("http://[::1]/"), 0);
  EXPECT_EQ(PortOf("not an address"), 0);
  EXPECT_EQ(ParseForwards("emulator-5554 tcp:8181 tcp:40000\nbad line\n"),
            (std::map<int, std::string>{{8181, "emulator-5554"}}));
}

TEST(FlutterDiscoveryTest, ProjectsPackagesAndApplicationIds) {
  ForgetFlutterCachesForTest();
  testkit::TempDir tmp;
  tmp.Write("one/pubspec.yaml", "name: first\n");
  tmp.Write("two/pubspec.yaml", "description: x\nname: shop_app\n");
  tmp.Write(
      "two/android/app/build.gradle",
      "android {\n  defaultConfig {\n    applicationId \"dev.shop.app\"\n");
  tmp.Write("one/android/app/build.gradle.kts", "applicationId = 'a.b'\n");
  FlutterEnv env = FlutterEnv::Real();
  env.cwd_of = [&](long long pid) {
    return pid == 1 ? tmp.Sub("one") : pid == 2 ? tmp.Sub("two") : "";
  };
  const std::vector<lib::Proc> procs = {{1, "flutter run"},
                                        {2, "/bin/flutter run -d x"}};
  DDS named;
  named.app = "shop_app";
  EXPECT_EQ(ProjectOf(named, procs, env), tmp.Sub("two"));
  EXPECT_EQ(ProjectOf(DDS(), procs, env), "");
  EXPECT_EQ(ProjectOf(DDS(), {procs[0]}, env), tmp.Sub("one"));
  EXPECT_EQ(PackageName(tmp.Sub("two")), "shop_app");
  EXPECT_EQ(PackageName(tmp.Sub("none")), "");
  EXPECT_EQ(AndroidAppID(tmp.Sub("two")), "dev.shop.app");
  EXPECT_EQ(AndroidAppID(tmp.Sub("one")), "a.b");
  EXPECT_EQ(AndroidAppID(""), "");
  EXPECT_EQ(RelTo("/elsewhere/a.dart", tmp.path()), "/elsewhere/a.dart");
  EXPECT_EQ(RelTo("file://" + tmp.Sub("two/lib/a%20b.dart"), tmp.Sub("two")),
            "lib/a b.dart");
  ForgetFlutterCachesForTest();
}

}  // namespace
}  // namespace kst::integrations
