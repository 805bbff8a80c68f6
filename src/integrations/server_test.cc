#include "integrations/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "bridge/adapter.h"
#include "integrations/fakes_test.h"
#include "integrations/func_registry.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::integrations {
namespace {

using Texts = std::vector<std::string>;

// Registers bridge-test.js once: functions that read the environment, give
// NaN, and throw.
void RegisterTestModule() {
  static const bool registered = [] {
    bridge::Register(
        "bridge-test.js",
        {{"env", bridge::Fn([](std::string name) {
            std::optional<std::string> v = GetEnv(name);
            return v ? js::Value(*v) : js::Value(js::null);
          })},
         {"nan", bridge::Fn([] {
            return js::Value(js::NewObject("ok", 1, "bad", std::nan("")));
          })},
         {"boom",
          bridge::Fn([]() -> int { throw std::runtime_error("exploded"); })},
         {"VALUE", bridge::Value(3)}});
    return true;
  }();
  (void)registered;
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : surfaces_(FakeSurfaces()), enrichers_({NewEnricher(FakeSpec())}) {
    RegisterTestModule();
  }
  ~BridgeTest() override { ClearEnvOverrides(); }

  struct Served {
    Status status;
    Texts replies;
  };

  // Serves `input` and collects the reply lines.
  Served Serve(const std::string& input) {
    const std::string in_path = tmp_.Write("in", input);
    const std::string out_path = tmp_.Sub("out");
    const int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out =
        open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    BridgeServer server(surfaces_, enrichers_);
    Served s{server.Serve(in, out), {}};
    close(in);
    close(out);
    const std::string text = ReadFile(out_path).value_or("");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      s.replies.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "a reply without its line end";
    return s;
  }

  // Serves one request per entry of `lines` and checks each reply.
  void Expect(const std::vector<std::pair<std::string, std::string>>& cases) {
    std::string input;
    for (const auto& [line, want] : cases) input += line + "\n";
    Served s = Serve(input);
    ASSERT_TRUE(s.status) << s.status.error().message();
    ASSERT_EQ(s.replies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(s.replies[i], cases[i].second) << cases[i].first;
    }
  }

  // Hover questions describe their app through the program's pipeline.
  ScopedQuietAppInfo quiet_;
  ScopedLongBudgets long_budgets_;
  testkit::TempDir tmp_;
  std::vector<Surface> surfaces_;
  std::vector<Enricher> enrichers_;
};

TEST_F(BridgeTest, CallsModulesAndTheirErrors) {
  const std::string macos_ref =
      R"({"data":{"id":"macos","name":"macOS"},"kind":"object","methods":["detect","locate","format"],"ref":"surface:macos"})";
  const std::string fake_ref =
      R"({"data":{"id":"fake","name":"Fake","surfaces":["macos"],"tier":"debug-protocol"},"kind":"object","methods":["matches","format","connect","resolve","describe"],"ref":"enricher:fake"})";
  Expect({
      {R"({"id":1,"call":"$module","args":["surfaces/macos.js"]})",
       R"({"id":1,"value":{"default":)" + macos_ref + "}}"},
      {R"({"id":2,"call":"$module","args":["enrichers/fake.js"]})",
       R"({"id":2,"value":{"default":)" + fake_ref + "}}"},
      {R"({"id":3,"call":"$module","args":["lib/proc.js"]})",
       R"({"id":3,"value":{"argValue":{"async":false,"kind":"fn"},"binaryMarkers":{"async":false,"kind":"fn"},"bundleOf":{"async":false,"kind":"fn"}}})"},
      {R"({"id":4,"call":"$module","args":["bridge-test.js"]})",
       R"({"id":4,"value":{"VALUE":{"kind":"value","value":3},"boom":{"async":false,"kind":"fn"},"env":{"async":false,"kind":"fn"},"nan":{"async":false,"kind":"fn"}}})"},
      {R"({"id":5,"call":"$module"})",
       R"({"error":"no module named \"\" is served","id":5})"},
      {R"({"id":6,"call":"$module","args":[7]})",
       R"({"error":"no module named \"\" is served","id":6})"},
      {R"({"id":7,"call":"$module","args":["nope.js"]})",
       R"({"error":"no module named \"nope.js\" is served","id":7})"},
      // Values are read only through $module.
      {R"({"id":8,"call":"index.js.SURFACES"})",
       R"({"error":"index.js.SURFACES is not served","id":8})"},
      {R"({"id":9,"call":"lib/proc.js.nope"})",
       R"({"error":"lib/proc.js.nope is not served","id":9})"},
      {R"({"id":10,"call":"nothing"})",
       R"({"error":"bad call nothing","id":10})"},
      {"null", R"({"error":"bad call ","id":0})"},
      // Extra arguments are ignored; fewer leave the rest empty.
      {R"({"call":"lib/proc.js.bundleOf","args":["/A.app/Contents/MacOS/A","x"]})",
       R"({"id":0,"value":"/A.app"})"},
      {R"({"id":11,"call":"lib/proc.js.argValue","args":["a --remote-debugging-port 9222","--remote-debugging-port"]})",
       R"({"id":11,"value":"9222"})"},
      {R"({"id":11,"call":"lib/proc.js.argValue","args":["app"]})",
       R"({"id":11,"value":null})"},
      {R"({"id":12,"call":"lib/proc.js.binaryMarkers","args":[5]})",
       R"({"error":"argument 1: cannot unmarshal number into string","id":12})"},
      // A result JSON cannot hold, and a call that throws, are answered
      // with errors and the server goes on.
      {R"({"id":13,"call":"bridge-test.js.nan"})",
       R"({"error":"json: unsupported value: NaN","id":13})"},
      {R"({"id":14,"call":"bridge-test.js.boom"})",
       R"({"error":"bridge-test.js.boom failed: exploded","id":14})"},
      {R"({"id":15,"call":"surface:android"})",
       R"({"error":"no method ","id":15})"},
      {R"({"id":16,"call":"surface:nope.detect"})",
       R"({"error":"no surface nope","id":16})"},
      {R"({"id":17,"call":"enricher:fake.hint"})",
       R"({"error":"no method hint","id":17})"},
      {R"({"id":18,"call":"enricher:nope.matches"})",
       R"({"error":"no enricher nope","id":18})"},
  });
}

TEST_F(BridgeTest, TheIndexListsAndRunOptions) {
  Served s = Serve(R"({"id":1,"call":"$module","args":["index.js"]})"
                   "\n");
  ASSERT_EQ(s.replies.size(), 1u);
  auto v = js::Parse(s.replies[0]);
  ASSERT_TRUE(v);
  const js::Value& index = js::Get(*v, "value");
  EXPECT_EQ(js::Stringify(js::Get(index, "SURFACES", "kind")), R"("list")");
  ASSERT_EQ(js::Arr(js::Get(index, "SURFACES", "value")).size(), 2u);
  EXPECT_EQ(
      js::Str(js::Get(js::Arr(js::Get(index, "SURFACES", "value"))[0], "ref")),
      "surface:android");
  ASSERT_EQ(js::Arr(js::Get(index, "ENRICHERS", "value")).size(), 1u);
  EXPECT_EQ(js::Stringify(js::Get(index, "enrichDesktopPick")),
            R"({"async":false,"kind":"fn"})");

  const std::string pick = R"({"data":{"kind":"app","app":{"pid":1}}})";
  Expect({
      {R"({"id":1,"call":"index.js.enrichDesktopPick","args":[)" + pick +
           R"(,{"surfaces":[{"$ref":"surface:nope"}]}]})",
       R"({"error":"surface \"nope\" is not built into this program and cannot be handed over","id":1})"},
      {R"({"id":2,"call":"index.js.enrichDesktopPick","args":[)" + pick +
           R"(,{"enrichers":[5]}]})",
       R"({"error":"enricher \"\" is not built into this program and cannot be handed over","id":2})"},
      {R"({"id":3,"call":"index.js.enrichDesktopPick","args":[)" + pick +
           R"(,{"surfaces":[],"enrichers":[{"$REF":"fake"}],"budget":"x"}]})",
       R"({"id":3,"value":null})"},
      {R"({"id":4,"call":"index.js.inspectDesktopPoint","args":[{"kind":"app"},{"surfaces":[{"$ref":"android"}]}]})",
       R"({"id":4,"value":null})"},
  });
}

TEST_F(BridgeTest, ThePipelineRunsUnderTheCallersOptions) {
  // The fake android surface locates with the browsers in its serial and
  // formats whether its target maps back (it does: only the copy stored in
  // the enrichment never hands its mapping out).
  const std::string app =
      R"({"name":"Emulator","bundleId":"x","pid":3,"point":{"x":1,"y":2}})";
  Expect({
      {R"({"id":1,"call":"index.js.enrichDesktopPick","args":[{"data":{"kind":"app"}},{"app":)" +
           app + R"(,"browsers":2}]})",
       R"({"id":1,"value":{"integration":"android","surface":"android","name":"Android emulator","context":{"surface":"android","serial":"emulator-2","avd":null,"size":null,"point":{"x":1,"y":2},"mapped":false,"node":null,"front":null,"density":null,"insetTop":0,"activity":null},"target":{"surface":"android","serial":"emulator-2","avd":null,"size":null,"point":{"x":1,"y":2},"mapped":false,"node":null,"front":null,"density":null,"insetTop":0,"activity":null},"appLabel":"emulator-2/","head":null,"hint":null,"reason":null,"lines":["maps back: yes","enriched: no"]}})"},
      // Only the pick's data is read: a pick without it is no app pick.
      {R"({"id":2,"call":"index.js.enrichDesktopPick","args":[{"kind":"app"},{"app":)" +
           app + R"(}]})",
       R"({"id":2,"value":null})"},
      // The named surfaces only, in the order named.
      {R"({"id":3,"call":"index.js.enrichDesktopPick","args":[{"data":{"kind":"app"}},{"app":)" +
           app + R"(,"surfaces":[{"$ref":"surface:macos"}]}]})",
       R"({"id":3,"value":{"integration":"macos","surface":"macos","name":"macOS","context":{"surface":"macos","point":{"x":1,"y":2},"windowRect":null,"front":null},"target":{"surface":"macos","point":{"x":1,"y":2},"windowRect":null,"front":null},"appLabel":null,"head":null,"hint":null,"reason":null,"lines":["app: mac"]}})"},
      {R"({"id":4,"call":"index.js.enrichDesktopPick","args":[{"data":{"kind":"app"}},{"app":)" +
           app + R"(}],"env":{"KESTRINE_INTEGRATIONS":"0"}})",
       R"({"id":4,"value":null})"},
      {R"({"id":5,"call":"index.js.inspectDesktopPoint","args":[{"app":{"name":"Emulator"},"point":{"x":5,"y":6}}]})",
       R"({"id":5,"value":{"integration":"android","rect":{"x":5,"y":6,"w":1,"h":1},"role":"","name":null}})"},
      {R"({"id":6,"call":"index.js._resetIntegrations"})",
       R"({"id":6,"value":null})"},
  });
}

TEST_F(BridgeTest, TheSurfacesHelpers) {
  Expect({
      {R"({"id":1,"call":"$module","args":["surfaces/chromium-extension.js"]})",
       R"({"id":1,"value":{"CHROMIUM_BROWSERS":{"kind":"set","value":["com.google.Chrome","com.google.Chrome.canary","com.google.Chrome.beta","com.google.Chrome.dev","org.chromium.Chromium","com.brave.Browser","com.microsoft.edgemac","company.thebrowser.Browser","com.vivaldi.Vivaldi","com.operasoftware.Opera","com.operasoftware.OperaGX","ru.yandex.desktop.yandex-browser","company.thebrowser.dia","ai.perplexity.comet"]},"injectable":{"async":false,"kind":"fn"}}})"},
      {R"({"id":2,"call":"surfaces/chromium-extension.js.injectable","args":["file:///tmp/a.html"]})",
       R"({"id":2,"value":true})"},
      {R"({"id":3,"call":"surfaces/ios-simulator.js.mapping","args":[{"x":100,"y":50,"w":390,"h":844},{"w":390,"h":844,"scale":3}]})",
       R"({"id":3,"value":{"x":100,"y":50,"k":1}})"},
      {R"({"id":4,"call":"surfaces/ios-simulator.js.mapping","args":[{"x":0,"y":0,"w":400,"h":700},{"w":390,"h":844}]})",
       R"({"id":4,"value":null})"},
      {R"({"id":5,"call":"surfaces/ios-simulator.js.isSimulator","args":[{"bundleId":"com.apple.iphonesimulator"}]})",
       R"({"id":5,"value":true})"},
  });
}

TEST_F(BridgeTest, SurfaceStepsAndScreenMappings) {
  const std::string app = R"({"name":"Emulator","pid":"12"})";
  const std::string located =
      R"({"surface":"android","serial":"emulator-2","avd":null,"size":null,"point":{"x":3,"y":4},"mapped":false,"node":null,"front":null,"density":null,"insetTop":0,"activity":null,"toScreen":{"$fn":)";
  Expect({
      {R"({"id":1,"call":"surface:android.detect","args":[{"NAME":"Emulator"}]})",
       R"({"id":1,"value":true})"},
      {R"({"id":2,"call":"surface:android.detect","args":[]})",
       R"({"id":2,"value":false})"},
      // An argument of the wrong shape is read as far as it goes: the pid
      // is unreadable, the rest is not.
      {R"({"id":3,"call":"surface:android.locate","args":[{"name":"x","pid":7},{"x":3,"y":4},{"browsers":2}]})",
       R"({"id":3,"value":)" + located + "0}}}"},
      {R"({"id":4,"call":"surface:android.locate","args":[)" + app +
           R"(,{"x":3,"y":4},{"browsers":2}]})",
       R"({"id":4,"value":{"reason":"no-device"}})"},
      // Writing a target again hands out another number.
      {R"({"id":5,"call":"surface:android.locate","args":[{"pid":7},{"x":3,"y":4},{"browsers":2}]})",
       R"({"id":5,"value":)" + located + "1}}}"},
      // A target sent back gets its mapping again, only by a number handed
      // out.
      {R"({"id":6,"call":"surface:android.format","args":[{"surface":"android","toScreen":{"$fn":1}},{"enriched":true}]})",
       R"({"id":6,"value":["maps back: yes","enriched: yes"]})"},
      {R"({"id":7,"call":"surface:android.format","args":[{"toScreen":{"$fn":9}}]})",
       R"({"id":7,"value":["maps back: no","enriched: no"]})"},
      {R"({"id":8,"call":"$fn","args":[1,{"x1":1,"y1":2,"x2":4,"y2":8}]})",
       R"({"id":8,"value":{"x":2,"y":4,"w":6,"h":12}})"},
      {R"({"id":9,"call":"$fn"})",
       R"({"id":9,"value":{"x":0,"y":0,"w":0,"h":0}})"},
      {R"({"id":10,"call":"$fn","args":[0,{"x1":"a"}]})",
       R"({"error":"x1: cannot unmarshal string into double","id":10})"},
      {R"({"id":11,"call":"$fn","args":[2]})",
       R"({"error":"no function 2","id":11})"},
      {R"({"id":12,"call":"surface:android.hover","args":[{},{"x":5,"y":6}]})",
       R"({"id":12,"value":{"rect":{"x":5,"y":6,"w":1,"h":1},"name":null}})"},
      {R"({"id":13,"call":"surface:android.label","args":[{"serial":"s"},"com.x"]})",
       R"({"id":13,"value":"s/com.x"})"},
      {R"({"id":14,"call":"surface:android.hint","args":["no-device"]})",
       R"({"id":14,"value":"start an emulator"})"},
      {R"({"id":15,"call":"surface:android.hint","args":["other"]})",
       R"({"id":15,"value":null})"},
      {R"({"id":16,"call":"surface:android.claims","args":[]})",
       R"({"error":"no method claims","id":16})"},
  });
  // The registry lives as long as the run.
  EXPECT_EQ(CurrentFuncRegistry(), nullptr);
}

TEST_F(BridgeTest, EnricherStepsRoundTripTheirValues) {
  Expect({
      {R"({"id":1,"call":"enricher:fake.connect","args":[{"pid":9}]})",
       R"({"id":1,"value":{"handle":{"port":9}}})"},
      {R"({"id":2,"call":"enricher:fake.connect","args":[{"pid":0}]})",
       R"({"id":2,"value":{"reason":"not running"}})"},
      {R"({"id":3,"call":"enricher:fake.resolve","args":[{"port":9},{"surface":"macos"}]})",
       R"({"id":3,"value":{"text":"port 9 at macos"}})"},
      // A missing target is an empty one.
      {R"({"id":4,"call":"enricher:fake.resolve","args":[{"port":9}]})",
       R"({"id":4,"value":{"text":"port 9 at "}})"},
      {R"({"id":5,"call":"enricher:fake.resolve","args":[null]})",
       R"({"id":5,"value":null})"},
      {R"({"id":6,"call":"enricher:fake.resolve","args":[{"port":"x"}]})",
       R"({"error":"port: cannot unmarshal string into int32","id":6})"},
      {R"({"id":7,"call":"enricher:fake.resolve","args":[{"port":-1}]})",
       R"({"error":"refused","id":7})"},
      {R"({"id":8,"call":"enricher:fake.describe","args":[{"text":"t"}]})",
       R"({"id":8,"value":{"widget":"t"}})"},
      {R"({"id":9,"call":"enricher:fake.describe","args":[]})",
       R"({"id":9,"value":null})"},
      {R"({"id":10,"call":"enricher:fake.format","args":[{"widget":"w"}]})",
       R"({"id":10,"value":["widget: w"]})"},
      {R"({"id":11,"call":"enricher:fake.format","args":[[]]})",
       R"({"error":"cannot unmarshal array into object","id":11})"},
      // Written without matches: it never applies.
      {R"({"id":12,"call":"enricher:fake.matches","args":[{},{}]})",
       R"({"id":12,"value":false})"},
  });
}

TEST_F(BridgeTest, EachCallRunsUnderItsCallersEnvironment) {
  testkit::ScopedEnv inherited("KESTRINE_BRIDGE_INHERITED", "from-parent");
  Expect({
      {R"({"id":1,"call":"bridge-test.js.env","args":["KESTRINE_BRIDGE_INHERITED"],"env":{"KESTRINE_BRIDGE_INHERITED":"from-parent"}})",
       R"({"id":1,"value":"from-parent"})"},
      {R"({"id":2,"call":"bridge-test.js.env","args":["KESTRINE_ADB"],"env":{"KESTRINE_ADB":"/x/adb","BRIDGE_OTHER":"kept"}})",
       R"({"id":2,"value":"/x/adb"})"},
      // Without env every KESTRINE_ variable is gone, the caller's and the
      // process's own; others stay as the last request set them.
      {R"({"id":3,"call":"bridge-test.js.env","args":["KESTRINE_ADB"]})",
       R"({"id":3,"value":null})"},
      {R"({"id":4,"call":"bridge-test.js.env","args":["KESTRINE_BRIDGE_INHERITED"]})",
       R"({"id":4,"value":null})"},
      {R"({"id":5,"call":"bridge-test.js.env","args":["BRIDGE_OTHER"]})",
       R"({"id":5,"value":"kept"})"},
      // Two requests with one id get two replies.
      {R"({"id":5,"call":"bridge-test.js.env","args":["BRIDGE_OTHER"],"env":{"BRIDGE_OTHER":"changed"}})",
       R"({"id":5,"value":"changed"})"},
  });
}

TEST_F(BridgeTest, LinesAndTheEndOfTheRun) {
  const std::string call =
      R"({"id":1,"call":"lib/proc.js.bundleOf","args":["/B.app/Contents/x"]})";
  const std::string reply = R"({"id":1,"value":"/B.app"})";
  // "\r\n" ends a line like "\n"; a last line without one is served.
  Served s = Serve(call + "\r\n" + call);
  EXPECT_TRUE(s.status);
  EXPECT_EQ(s.replies, (Texts{reply, reply}));

  // A line that is no request stops the run with its error; what came
  // before is answered.
  for (const std::string& bad :
       {std::string(""), std::string("{oops"), std::string(R"({"id":"1"})")}) {
    s = Serve(call + "\n" + bad + "\n" + call + "\n");
    EXPECT_FALSE(s.status) << bad;
    EXPECT_EQ(s.replies, Texts{reply}) << bad;
  }

  // A line must fit 64 MiB with its line end.
  s = Serve(call + "\n" + std::string(size_t{64} << 20, ' ') + "\n");
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().message(), "request line longer than 64 MiB");
  EXPECT_EQ(s.replies, Texts{reply});

  // A long line within the limit is served whole.
  const std::string path = "/" + std::string(2 << 20, 'p') + ".app";
  s = Serve(R"({"id":2,"call":"lib/proc.js.bundleOf","args":[")" + path +
            R"(/Contents/x"]})" + "\n");
  EXPECT_TRUE(s.status);
  EXPECT_EQ(s.replies, Texts{R"({"id":2,"value":")" + path + R"("})"});
}

}  // namespace
}  // namespace kst::integrations
