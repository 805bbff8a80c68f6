// The React Native reader: its decisions on fixtures, and the whole path
// (packager found, runtime probed, source symbolicated, lines written)
// against a fake Metro and a Node runtime holding synthetic fibers.
#include "integrations/enrichers/react_native.h"

#include <gtest/gtest.h>

#include <atomic>

#include "integrations/enrichers/rn_app_test.h"
#include "integrations/server.h"
#include "js/json.h"
#include "testkit/skip.h"

namespace kst::integrations {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds an Android pick. An empty `front` leaves the field as `Target` sets it, while `density`
// is stored as passed, even 0, so a case for an absent density has to reset it afterwards.
Target AndroidTarget(std::optional<lib::Point> point, double density,
                     std::string front) {
  Target t;
  t.surface = "android";
  t.point = point;
  t.density = density;
  if (!front.empty()) t.front = std::move(front);
  return t;
}

// Builds a pick on the iOS Simulator. Only the device name varies: it is what the reader matches
// against a runtime's `deviceName`. An empty name still sets `device`, which covers a simulator
// whose name is not known.
Target SimTarget(std::optional<lib::Point> point, std::string device) {
  Target t;
  t.surface = "ios-simulator";
  t.point = point;
  t.device = SimScreen{std::move(device), "", "", std::nullopt};
  return t;
}

// On macOS the bundled frameworks decide, and the whole name must match: "MyReact.framework" and
// "React.frameworkX" both contain "React.framework" and are refused. Android and simulator picks
// are accepted with an empty framework list, since there the app being matched need not carry
// React Native itself.
TEST(ReactNativeTest, WhichAppsItReads) {
  const Enricher e = ReactNativeEnricher();
  const struct {
    std::string surface;
    std::vector<std::string> frameworks;
    bool want;
  } cases[] = {
      {"macos", {"AppKit.framework", "hermes.framework"}, true},
      {"macos", {"React-Core.framework"}, true},
      {"macos", {"React.framework"}, true},
      {"macos", {"MyReact.framework", "React.frameworkX"}, false},
      {"macos", {}, false},
      {"android", {}, true},
      {"ios-simulator", {}, true},
  };
  for (const auto& c : cases) {
    App app;
    app.frameworks = c.frameworks;
    Target t;
    t.surface = c.surface;
    EXPECT_EQ(e.matches(app, t), c.want) << c.surface;
  }
  EXPECT_EQ(e.id, "react-native");
  EXPECT_EQ(e.timeouts.connect, 800ms);
  EXPECT_EQ(e.timeouts.resolve, 5000ms);
}

TEST(ReactNativeTest, NoPackagerNoHandle) {
  // Two ports that refuse connections make the search run to its end and find nothing. The spec
  // takes its ports from `RNEnv`, so a Metro running on the developer's machine cannot change the
  // outcome.
  const Enricher e = NewEnricher(ReactNativeSpec(
      RNEnv{{DeadPort(), DeadPort()}, [] { return Clock::now(); }}));
  Connection c = e.connect(App{}, Ctx{});
  EXPECT_FALSE(c.handle.has_value());
  EXPECT_EQ(c.reason, "no-metro");
  // The hint for this reason is empty, so an app without a packager gets no advice about React
  // Native.
  EXPECT_EQ(e.hint("no-metro"), "");
}

// Each way `RNResolve` can end without a view, paired with the exact reason it reports. The
// packager is live in all cases; what fails is the pick's data, the choice of runtime or the
// connection to its debugger.
TEST(ReactNativeTest, DeadEndsStepAsideWithTheirReason) {
  FakeMetro metro;
  // A runtime of another app, one without an application id, and one
  // whose debugger is gone.
  metro.List(js::Array{
      js::NewObject("title", "other", "appId", "com.other", "deviceName",
                    "iPhone 15", "webSocketDebuggerUrl", "ws://127.0.0.1:1/o"),
      js::NewObject("title", "anon", "webSocketDebuggerUrl",
                    "ws://127.0.0.1:1/a"),
      js::NewObject("title", "shop", "appId", "com.shop", "deviceName",
                    "iPhone 16", "webSocketDebuggerUrl",
                    "ws://127.0.0.1:" + std::to_string(DeadPort()) + "/s")});
  // The handle is written by hand, so `connect` is skipped and the cases depend on `RNResolve`
  // alone.
  const RNHandle h{{{metro.port(), "/p"}}};
  const struct {
    Target target;
    std::string why;
  } cases[] = {
      {AndroidTarget(std::nullopt, 2, "com.shop"), "point not placed"},
      {AndroidTarget(lib::Point{1, 1}, 0, "com.shop"), "no screen density"},
      {[] {
         // The density is passed as 0 and then removed, so that a missing value is tested apart
         // from a zero one. Both must be refused, because pixels cannot be turned into points
         // without it.
         Target t = AndroidTarget(lib::Point{1, 1}, 0, "com.shop");
         t.density.reset();
         return t;
       }(),
       "no screen density"},
      {AndroidTarget(lib::Point{1, 1}, 2, "com.nothere"),
       "no debug target for com.nothere"},
      {AndroidTarget(lib::Point{1, 1}, 2, "com.shop"),
       "no React Native view has the picked frame"},
      {AndroidTarget(lib::Point{1, 1}, 2, ""),
       "no React Native view has the picked frame"},
      {SimTarget(std::nullopt, "iPhone 16"), "point not placed"},
      {SimTarget(lib::Point{1, 1}, "iPhone 17"),
       "no debug target for iPhone 17"},
      {SimTarget(lib::Point{1, 1}, ""), "no debug target for the app in front"},
      {SimTarget(lib::Point{1, 1}, "iPhone 16"),
       "no React Native view has the picked frame"},
  };
  // Stepping aside is not an empty result: the port, root and all three listed runtimes are still
  // filled in beside the reason. `background` is what makes `RNDescribe` return nothing, so a new
  // early return in the resolver must set it and keep the other fields.
  for (const auto& c : cases) {
    RNResult r = RNResolve(h, c.target);
    EXPECT_TRUE(r.background) << c.why;
    EXPECT_EQ(r.why, c.why);
    EXPECT_EQ(r.port, metro.port());
    EXPECT_EQ(r.root, "/p");
    EXPECT_EQ(r.targets.size(), 3u);
    EXPECT_FALSE(RNDescribe(r, Ctx{}).has_value()) << c.why;
  }
}

// A macOS app is read without a probe: the runtimes and a search hint.
TEST(ReactNativeTest, AMacAppIsDescribedFromItsPackager) {
  FakeMetro metro;
  // The second runtime has neither an application id nor a device, so its title stands in for them
  // in the "targets:" line; the first is written as "com.mac on Mac".
  metro.List(js::Array{
      js::NewObject("title", "Hermes", "appId", "com.mac", "deviceName", "Mac",
                    "webSocketDebuggerUrl", "ws://127.0.0.1:1/m"),
      js::NewObject("title", "Untitled")});
  Target t;
  t.surface = "macos";
  // The target has no point, which would be a dead end on Android or the simulator. For macOS the
  // result still counts, with `probed` left unset.
  RNResult r = RNResolve(RNHandle{{{metro.port(), "/p"}}}, t);
  EXPECT_FALSE(r.background);
  EXPECT_FALSE(r.probed);
  Ctx ctx;
  // With no component found, this name becomes the word the hint tells the user to search for.
  ctx.app.data.name = "Checkout";
  std::optional<RNContext> c = RNDescribe(r, ctx);
  ASSERT_TRUE(c);
  EXPECT_EQ(RNFormat(*c),
            (std::vector<std::string>{
                "stack: React Native (Metro on :" +
                    std::to_string(metro.port()) + ")  \u00b7  project /p",
                "targets: com.mac on Mac, Untitled",
                "hint: search the project for \"Checkout\" (a testID, "
                "accessibilityLabel or text) to find the component"}));
}

// Fixes which source names the element. The app data's identifier wins; next comes the node's
// resource id, cut to the part after "id/", which beats the app data's name. The node's text beats
// its description and the picked text, and the picked text is used last. The hint says "project"
// when a root is known and "app" when it is absent or empty.
TEST(ReactNativeTest, TheLabelAndTheHint) {
  lib::UINode node;
  node.resource_id = "com.shop:id/buy_button";
  node.text = "Buy";
  node.desc = "buy it";
  // At 70 characters this exceeds the hint's limit of 60. The label itself must stay whole; only
  // the quoted search text is cut.
  const std::string long_label(70, 'x');
  const struct {
    std::string identifier, name, text;
    std::optional<lib::UINode> node;
    std::optional<std::string> root;
    std::string want_label, want_hint;
  } cases[] = {
      {"checkout", "Name", "", node, "/p", "checkout",
       "search the project for \"checkout\" (a testID, accessibilityLabel or "
       "text) to find the component"},
      {"", "Name", "", node, std::nullopt, "buy_button",
       "search the app for \"buy_button\" (a testID, accessibilityLabel or "
       "text) to find the component"},
      {"", "Name", "t", std::nullopt, "", "Name",
       "search the app for \"Name\" (a testID, accessibilityLabel or text) to "
       "find the component"},
      {"", "", "pick text",
       [&] {
         // A copy without its resource id, so the lookup has to fall through to the node's text,
         // "Buy", ahead of both its description and "pick text".
         lib::UINode n = node;
         n.resource_id.clear();
         return n;
       }(),
       "/p", "Buy",
       "search the project for \"Buy\" (a testID, accessibilityLabel or "
       "text) to find the component"},
      {"", "", "pick text", std::nullopt, "/p", "pick text",
       "search the project for \"pick text\" (a testID, accessibilityLabel "
       "or text) to find the component"},
      {long_label, "", "", std::nullopt, "/p", long_label,
       "search the project for \"" + std::string(60, 'x') +
           "\" (a testID, accessibilityLabel or text) to find the component"},
      {"", "", "", std::nullopt, "/p", "",
       "search the project for the text or testID shown here to find the "
       "component"},
  };
  for (const auto& c : cases) {
    RNResult r;
    r.port = 8081;
    r.root = c.root;
    r.node = c.node;
    Ctx ctx;
    ctx.app.data.identifier = c.identifier;
    ctx.app.data.name = c.name;
    ctx.app.data.text = c.text;
    // A default `RNResult` has `background` false, so a context is returned even though there is
    // no probe and the target list is empty.
    std::optional<RNContext> got = RNDescribe(r, ctx);
    ASSERT_TRUE(got);
    // An absent label and an empty one compare equal here, so the last case does not pin down
    // which of the two is returned.
    EXPECT_EQ(got->label.value_or(""), c.want_label);
    EXPECT_EQ(got->hint.value_or(""), c.want_hint) << c.want_label;
  }
}

TEST(ReactNativeTest, ComponentLines) {
  // Builds a context whose only content is one component. An empty `text` leaves the field unset,
  // so the quoted part of the line disappears instead of showing as empty quotes.
  auto context = [](std::optional<std::string> name,
                    std::optional<std::string> owner, std::string text,
                    std::optional<double> line) {
    RNContext c;
    c.metro = Metro{8081, std::nullopt};
    RNComponent comp;
    comp.name = std::move(name);
    comp.owner = std::move(owner);
    if (!text.empty()) comp.text = std::move(text);
    comp.file = "src/Card.tsx";
    comp.line = line;
    c.component = comp;
    return c;
  };
  // Longer than the 80 characters a component line shows, so the expected text is cut there, with
  // no ellipsis.
  const std::string long_text(90, 'y');
  const struct {
    RNContext c;
    std::string want;
  } cases[] = {
      {context("RCTText", "ProductCard", "Buy", 12),
       "component: <ProductCard> \"Buy\"  in src/Card.tsx:12  (a <RCTText> it "
       "renders)"},
      {context("Card", "Card", "", 0), "component: <Card>  in src/Card.tsx"},
      {context("RCTView", std::nullopt, long_text, std::nullopt),
       "component: <RCTView> \"" + std::string(80, 'y') +
           "\"  in src/Card.tsx"},
      {context(std::nullopt, std::nullopt, "", 3),
       "component: <>  in src/Card.tsx:3"},
  };
  // The cases cover the line's optional parts. The owner is the tag and the host view follows in
  // brackets, unless both have the same name. A line of 0 is treated like a missing one: the file
  // is printed without ":0".
  for (const auto& c : cases) {
    std::vector<std::string> lines = RNFormat(c.c);
    // Exactly two lines: absent props, ancestors and hint must add nothing, not even an empty
    // heading.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "stack: React Native (Metro on :8081), component read through "
              "its debugger");
    EXPECT_EQ(lines[1], c.want);
  }

  RNContext full = context("RCTText", "ProductCard", "Buy", 12);
  full.component->test_id = "buy";
  full.component->props = js::NewObject("title", "Tea", "price", 3, "on", true);
  full.inside = {{"List", "/p/src/components/List.tsx", 7},
                 {std::nullopt, "/p/src/App.tsx", 0}};
  RNTarget shop;
  shop.title = "t";
  shop.app = "com.shop";
  // A runtime is listed, yet the expected output has no "targets:" line: once a component has been
  // read, it takes that line's place.
  full.targets = {shop};
  full.hint = "look at the card";
  EXPECT_EQ(RNFormat(full),
            (std::vector<std::string>{
                "stack: React Native (Metro on :8081), component read "
                "through its debugger",
                "component: <ProductCard> \"Buy\"  testID buy  in "
                "src/Card.tsx:12  (a <RCTText> it renders)",
                "props: title=\"Tea\" price=3 on=true",
                "inside: List (List.tsx:7) \u2190 ? (App.tsx)",
                "hint: look at the card"}));
}

// Calls the module's exported functions as the bridge does, with arguments as JSON text.
// Unreadable or missing input to the parsers gives null, an empty list or empty fields, whereas
// `symbolicate` reports an error for a bad argument or a refused connection.
TEST(ReactNativeTest, TheModulesAdapters) {
  const std::vector<Enricher> enrichers = {ReactNativeEnricher()};
  const BridgeServer server({}, enrichers);
  const std::string dead = std::to_string(DeadPort());
  const struct {
    std::string call;
    std::vector<std::string> args;
    std::string want;  // the value, or "error: " and its start
  } cases[] = {
      // Header names in any case are found.
      {"parseStatus",
       {R"({"status":200,"body":"packager-status:running","headers":{"x-react-NATIVE-project-root":"/p"}})"},
       R"({"port":0,"root":"/p"})"},
      {"parseStatus",
       {R"({"STATUS":200,"Body":"packager-status:running","headers":{}})"},
       R"({"port":0,"root":null})"},
      {"parseStatus", {R"({"status":200,"body":"ok"})"}, "null"},
      {"parseStatus",
       {R"({"status":404,"body":"packager-status:running"})"},
       "null"},
      {"parseStatus", {"null"}, "null"},
      {"parseStatus", {}, "null"},
      // What does not read is left empty, not reported.
      {"parseTargets",
       {R"([{"title":"a","description":"com.a.b rest","webSocketDebuggerUrl":"ws://x"},{"title":5}])"},
       R"([{"title":"a","app":"com.a.b","device":null,"vm":null},{"title":"","app":null,"device":null,"vm":null}])"},
      {"parseTargets", {"7"}, "[]"},
      {"findMetros", {"[]"}, "[]"},
      {"findMetros", {"[" + dead + "]"}, "[]"},
      {"findMetro", {"[]"}, "null"},
      {"findMetro", {"[" + dead + "]"}, "null"},
      {"symbolicate",
       {dead, R"([{"fn":null,"url":"u","line":1,"column":2}])"},
       "error: POST http://127.0.0.1:" + dead + "/symbolicate"},
      {"symbolicate", {R"("x")"}, "error: argument 1: "},
      {"refineHover",
       {"{}", R"({"surface":"android","point":{"x":1,"y":1}})"},
       "null"},
  };
  for (const auto& c : cases) {
    Result<js::Value> v =
        server.Dispatch("enrichers/react-native.js." + c.call, c.args);
    const std::string got =
        v ? js::Stringify(*v) : "error: " + v.error().message();
    // Errors are compared by their start only, since the rest of the message is not fixed by this
    // test.
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.call << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.call;
    }
  }
}

// The reader and the bridge over one fake packager and a live runtime.
class ReactNativeLiveTest : public ::testing::Test {
 protected:
  // The order matters: the runtime needs the packager's port for its bundle URLs, and the packager
  // can list the runtime only once Node has written its debugger address. The reader then gets
  // that single port and the test's clock.
  void SetUp() override {
    KST_NEEDS_PROGRAM("node", "nodejs");
    runtime_.emplace(metro_.port());
    ASSERT_TRUE(runtime_->ok());
    metro_.List(js::Array{runtime_->Entry("com.shop", "iPhone 16")});
    enrichers_.push_back(NewEnricher(ReactNativeSpec(RNEnv{
        {metro_.port()}, [this] { return Clock::time_point(now_.load()); }})));
  }

  // Makes one bridge call on a new server, so nothing carries over between calls except the
  // arguments and what the enrichers themselves hold. On failure the test is marked failed and an
  // empty value returned; the error is read only then, as gtest evaluates the streamed message
  // only for a failed check.
  js::Value Call(const std::string& call,
                 const std::vector<std::string>& args) {
    BridgeServer server({}, enrichers_);
    Result<js::Value> v = server.Dispatch(call, args);
    EXPECT_TRUE(v) << call << ": " << v.error().message();
    return v ? *v : js::Value();
  }

  FakeMetro metro_;
  std::optional<RNRuntime> runtime_;
  std::vector<Enricher> enrichers_;
  // Test time, counted from the clock's epoch. It stands still until a test moves it, so the age
  // of the hover packager list does not depend on how fast the test runs.
  std::atomic<Clock::duration> now_{Clock::duration(0)};
};

TEST_F(ReactNativeLiveTest, APickOnAnEmulatorIsReadThroughTheBridge) {
  const std::string port = std::to_string(metro_.port());
  EXPECT_EQ(js::Stringify(Call("enrichers/react-native.js.findMetros",
                               {"[" + port + "]"})),
            R"([{"port":)" + port + R"(,"root":"/p"}])");
  EXPECT_EQ(js::Stringify(Call("enrichers/react-native.js.findMetro",
                               {"[" + port + "]"})),
            R"({"port":)" + port + R"(,"root":"/p"})");

  const std::string app = R"({"name":"Emulator"})";
  const std::string ctx =
      R"({"app":{"name":"Emulator","data":{"kind":"app","name":"Buy 3"}}})";
  js::Value connected = Call("enricher:react-native.connect", {app, ctx});
  // From here each step's result is turned back into JSON and handed to the next, as a caller
  // across the bridge would do. A field missing from a type's `Fields()` would be lost on the way.
  const js::Value handle = js::Get(connected, "handle");
  EXPECT_EQ(js::Stringify(handle),
            R"({"metros":[{"port":)" + port + R"(,"root":"/p"}]})");
  // Density 2 and a 48 px status bar: the picked card's frame lies 24
  // points below its box in the app.
  const std::string target =
      R"({"surface":"android","point":{"x":40,"y":268},"density":2,"insetTop":48,"front":"com.shop",)"
      R"("node":{"class":"android.view.ViewGroup","resourceId":"","text":"","desc":"","package":"com.shop","bounds":{"x1":0,"y1":248,"x2":800,"y2":328}}})";
  // Pixel (40, 268) at density 2 is point (20, 134). Taking off the 24-point status bar gives (20,
  // 110) in the app, which lies in the first card's text, at x 10 to 110 and y 105 to 125. The
  // rect comes back with the 24 added again: 105 + 24 = 129.
  js::Value result = Call("enricher:react-native.resolve",
                          {js::Stringify(handle), target, ctx});
  EXPECT_EQ(js::Stringify(js::Get(result, "app")), R"("com.shop")");
  EXPECT_EQ(js::Stringify(js::Get(result, "probed", "rect")),
            R"({"x":10,"y":129,"w":100,"h":20})");
  // Anchored because the node's 800 by 80 pixels are 400 by 40 points, the size of the first
  // card's view, and its top of 124 is that view's 100 plus the status bar.
  EXPECT_EQ(js::Stringify(js::Get(result, "probed", "anchored")), "true");
  js::Value context =
      Call("enricher:react-native.describe", {js::Stringify(result), ctx});
  EXPECT_EQ(js::Stringify(
                Call("enricher:react-native.format", {js::Stringify(context)})),
            js::Stringify(bridge::Encode(std::vector<std::string>{
                "stack: React Native (Metro on :" + port +
                    "), component read through its debugger  \u00b7  "
                    "project /p",
                "component: <ProductCard> \"Buy 3\"  testID card-1  in "
                "src/components/Card.tsx:12  (a <RCTText> it renders)",
                "props: title=\"" + std::string(59, 'T') +
                    "\u2026\" price=3 id=\"p1\" a=\"x\" b=true c=1",
                "inside: List (List.tsx:7) \u2190 App (App.tsx)"})));
  EXPECT_EQ(js::Stringify(
                Call("enricher:react-native.head", {js::Stringify(context)})),
            R"({"tag":"ProductCard","name":"Buy 3"})");
  // The names run outwards from the picked element, so the first is the component that rendered
  // it.
  EXPECT_EQ(js::Stringify(js::Get(context, "components")),
            R"(["ProductCard","List","App"])");
  EXPECT_EQ(js::Stringify(js::Get(context, "appId")), R"("com.shop")");
  // The debugger address stays in this process.
  EXPECT_EQ(js::Stringify(context).find("ws://"), std::string::npos);
}

// A picked frame that no view of the runtime has: on the simulator the
// runtime is not the app on screen; on Android its answer still counts.
TEST_F(ReactNativeLiveTest, AnUnanchoredAnswerCountsOnAndroidOnly) {
  const RNHandle h{{{metro_.port(), "/p"}}};
  // No view in the scene measures 123 by 77, at density 1 or 2, so the frame cannot confirm that
  // this runtime is the one on screen.
  lib::UINode odd;
  odd.bounds = lib::Box{0, 0, 123, 77};
  Target sim = SimTarget(lib::Point{20, 110}, "iPhone 16");
  sim.node = odd;
  RNResult on_sim = RNResolve(h, sim);
  EXPECT_EQ(on_sim.why, "no React Native view has the picked frame");
  EXPECT_TRUE(on_sim.background);

  // With density 2 this is point (20, 110), the same spot as in the simulator pick, so only the
  // surface makes the outcomes differ.
  Target android = AndroidTarget(lib::Point{40, 220}, 2, "com.shop");
  android.node = odd;
  RNResult on_android = RNResolve(h, android);
  EXPECT_FALSE(on_android.background) << on_android.why;
  ASSERT_TRUE(on_android.probed);
  EXPECT_EQ(on_android.probed->anchored, false);
  EXPECT_EQ(on_android.probed->host, "RCTText");
  // Without a matching frame the status bar is taken to be absent here
  // (no inset), so the point is read as it stands.
  EXPECT_EQ(js::Stringify(bridge::Encode(on_android.probed->rect)),
            R"({"x":10,"y":105,"w":100,"h":20})");
}

// Hovering needs no `connect` or handle: the spec looks for the packager itself and keeps the
// result, which the request counts below make visible.
TEST_F(ReactNativeLiveTest, HoveringOverTheSimulatorNarrowsTheBox) {
  Target t = SimTarget(lib::Point{20, 110}, "iPhone 16");
  // The simulator's screen sits at (100, 50) in screen points.
  t.to_screen = [](const lib::Box& b) {
    // Turns a box given by its corners into an origin and a size. The text's box from (10, 105) to
    // (110, 125) becomes x 110, y 155, 100 by 20.
    return lib::Rect{b.x1 + 100, b.y1 + 50, b.x2 - b.x1, b.y2 - b.y1};
  };
  // One enricher is used throughout, because the packager list belongs to its spec; a new one
  // would start with an empty list and spoil the counts.
  const Enricher& e = enrichers_[0];
  std::optional<Hover> h = e.refine_hover(App{}, t);
  ASSERT_TRUE(h);
  EXPECT_EQ(
      js::Stringify(bridge::Encode(*h)),
      R"({"rect":{"x":110,"y":155,"w":100,"h":20},"role":"ProductCard","name":"Buy 3"})");
  // Within ten seconds the packager is not searched again; its runtimes
  // are listed on every hover.
  now_ = now_.load() + 9s;
  ASSERT_TRUE(e.refine_hover(App{}, t));
  EXPECT_EQ(metro_.http.Requests("/status").size(), 1u);
  EXPECT_EQ(metro_.http.Requests("/json/list").size(), 2u);
  // The clock now stands at 11 seconds, past the list's ten, so this hover asks for the packager's
  // status a second time.
  now_ = now_.load() + 2s;
  ASSERT_TRUE(e.refine_hover(App{}, t));
  EXPECT_EQ(metro_.http.Requests("/status").size(), 2u);

  // Another device's runtime is never probed; without a point or a
  // screen mapping there is nothing to refine.
  EXPECT_FALSE(e.refine_hover(App{}, SimTarget(lib::Point{20, 110}, "iPad")));
  Target unmapped = t;
  unmapped.to_screen = nullptr;
  EXPECT_FALSE(e.refine_hover(App{}, unmapped));
  // The point, device and mapping are all still present, so the surface alone makes this one
  // refuse.
  Target android = t;
  android.surface = "android";
  EXPECT_FALSE(e.refine_hover(App{}, android));
}

}  // namespace
}  // namespace kst::integrations
