#include "integrations/lib/vmservice.h"

#include <gtest/gtest.h>

#include "integrations/lib/as_text_test.h"
#include "integrations/lib/fake_vm_service_test.h"
#include "testkit/http_server.h"

namespace kst::integrations::lib {
namespace {

using namespace std::chrono_literals;

TEST(VmServiceTest, EvaluationsAndWhatTheyAnswer) {
  FakeVmService vm;
  vm.SetObject("objects/5", "the whole text");
  vm.SetEvaluate([](const std::string& expression) -> js::Value {
    if (expression == "cut") {
      return js::NewObject("type", "@Instance", "kind", "String", "id",
                           "objects/5", "valueAsString", "the wh",
                           "valueAsStringIsTruncated", true);
    }
    if (expression == "null") {
      return js::NewObject("type", "@Instance", "kind", "Null", "valueAsString",
                           "null");
    }
    if (expression == "number") {
      return js::NewObject("type", "@Instance", "kind", "Double",
                           "valueAsString", "2.75");
    }
    if (expression == "bad") {
      return js::NewObject("type", "@Error", "kind", "CompilationError",
                           "message", "Error: Undefined name 'x'.");
    }
    if (expression == "silent") return js::NewObject("type", "ErrorRef");
    return js::NewObject("type", "@Instance", "kind", "PlainInstance");
  });
  Result<std::unique_ptr<Session>> s = VMSession(vm.DdsUrl(), 5s);
  ASSERT_TRUE(s) << s.error().message();
  Result<std::optional<Isolate>> isolate = FlutterIsolate(**s, 5s);
  ASSERT_TRUE(isolate) << isolate.error().message();
  ASSERT_TRUE(*isolate);
  EXPECT_EQ((*isolate)->id, "isolates/2");
  const std::string inspector(FakeVmService::kInspector);
  struct Case {
    std::string expression, want;
  };
  for (const Case& c :
       std::vector<Case>{{"cut", "the whole text"},
                         {"null", ""},
                         {"number", "2.75"},
                         {"plain", ""},
                         {"bad", "error: Error: Undefined name 'x'."},
                         {"silent", "error: evaluate failed"}}) {
    EXPECT_EQ(Text(EvaluateIn(**s, **isolate, inspector, c.expression, 5s)),
              c.want)
        << c.expression;
  }
  EXPECT_EQ(Text(EvaluateIn(**s, **isolate, "package:x/y.dart", "1", 5s)),
            "error: no library package:x/y.dart");
  EXPECT_EQ(vm.Sessions(), std::vector<std::string>{"/dDs=/ws"});
}

TEST(VmServiceTest, NoFlutterIsolateAndNoService) {
  FakeVmService vm;
  vm.SetInspectorLoaded(false);
  Result<std::unique_ptr<Session>> s = VMSession(vm.DdsUrl(), 5s);
  ASSERT_TRUE(s);
  Result<std::optional<Isolate>> isolate = FlutterIsolate(**s, 5s);
  ASSERT_TRUE(isolate && *isolate);
  EXPECT_EQ(Text(EvaluateIn(**s, **isolate,
                            std::string(FakeVmService::kInspector), "1", 5s)),
            "error: no library " + std::string(FakeVmService::kInspector));

  Result<std::unique_ptr<Session>> none =
      VMSession(testkit::RefusingUrl() + "/x=/", 2s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vm service socket error");
}

}  // namespace
}  // namespace kst::integrations::lib
