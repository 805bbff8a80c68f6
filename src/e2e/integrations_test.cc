// Black-box tests of app integrations in a running hub: the real `kst hub`
// in a temporary home reads the desktop app's picks and answers its hover
// questions, unless KESTRINE_INTEGRATIONS switches that off.
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

TEST(IntegrationsE2E, AChromiumWindowBelongsToTheConnectedExtension) {
  struct Case {
    std::optional<std::string> integrations;
    bool read;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"false", true},
                        Case{"0", false}}) {
    SCOPED_TRACE(c.integrations.value_or("(unset)"));
    testkit::TempDir home;
    HubProcess hub(home.path(), {{"KESTRINE_INTEGRATIONS", c.integrations}});
    ASSERT_TRUE(hub.WaitListening()) << hub.Log();

    // This test stands for the agent process.
    const std::string pid = std::to_string(getpid());
    auto agent = hub.Connect();
    const std::string session =
        js::Str(js::Get(Ask(*agent, R"({"id":1,"op":"ensure","pid":)" + pid +
                                        "}"),
                        "id"));
    auto browser = hub.Connect();
    Ask(*browser, R"({"id":1,"op":"hello","role":"browser"})");
    auto desktop = hub.Connect();
    Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");

    // A click in a page of Chrome, as the menu-bar app reports it.
    const js::Value picked = Ask(
        *desktop,
        R"({"id":2,"op":"pick","session":")" + session +
            R"(","data":{"kind":"app","role":"AXButton","name":"Save","url":"https://example.com/","window":"Example","app":{"name":"Google Chrome","bundleId":"com.google.Chrome","pid":0},"point":{"x":120,"y":80}}})");
    ASSERT_EQ(js::Get(picked, "id"), js::Value("kst_1")) << hub.Log();
    // Taking the pick waits for its reading.
    const js::Value taken =
        Ask(*agent, R"({"id":2,"op":"take","pid":)" + pid +
                        R"(,"ids":["kst_1"]})");
    ASSERT_EQ(js::Arr(js::Get(taken, "picks")).size(), 1u)
        << js::Stringify(taken);
    // The extension reads the page itself: nothing is stored on the pick.
    EXPECT_TRUE(
        js::Get(js::Arr(js::Get(taken, "picks"))[0], "integration")
            .IsUndefined())
        << js::Stringify(taken);
    EXPECT_EQ(HasLogLine(hub.Log(),
                         "integration kst_1 chromium-extension claimed"),
              c.read)
        << hub.Log();

    // Nothing that can hover knows a Finder window.
    for (const std::string& request :
         {std::string(
              R"({"id":3,"op":"inspect","data":{"app":{"name":"Finder","bundleId":"com.apple.finder","pid":1},"point":{"x":5,"y":5},"windowRect":{"x":0,"y":0,"w":800,"h":600}}})"),
          std::string(R"({"id":4,"op":"inspect"})")}) {
      EXPECT_EQ(js::Stringify(Ask(*desktop, request)), R"({"hit":null})")
          << request;
    }
  }
}

}  // namespace
}  // namespace kst::e2e
