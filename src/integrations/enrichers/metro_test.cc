// Finding packagers, listing their runtimes and symbolication, against
// fake packagers on 127.0.0.1.
#include "integrations/enrichers/metro.h"

#include <gtest/gtest.h>

#include "integrations/enrichers/rn_app_test.h"
#include "js/json.h"

namespace kst::integrations {
namespace {

using namespace std::chrono_literals;

TEST(MetroTest, PackagersAreFoundInPortOrder) {
  FakeMetro slow("/p/slow");
  // Answers last, yet comes first.
  slow.http.Route(
      "GET", "/status",
      testkit::HttpReply{200,
                         {{"X-React-Native-Project-Root", "/p/slow"}},
                         "packager-status:running",
                         100ms});
  FakeMetro no_root("");
  testkit::HttpServer not_metro;
  not_metro.Route("GET", "/status", testkit::HttpReply{200, {}, "ok"});
  testkit::HttpServer refusing_status;
  refusing_status.Route("GET", "/status",
                        testkit::HttpReply{503, {}, "packager-status:running"});
  const std::vector<int> ports = {slow.port(), not_metro.port(), DeadPort(),
                                  refusing_status.port(), no_root.port()};
  EXPECT_EQ(js::Stringify(bridge::Encode(FindMetros(ports))),
            R"([{"port":)" + std::to_string(slow.port()) +
                R"(,"root":"/p/slow"},{"port":)" +
                std::to_string(no_root.port()) + R"(,"root":null}])");
  EXPECT_TRUE(FindMetros({}).empty());
}

TEST(MetroTest, TargetListsBecomeRuntimes) {
  const struct {
    std::string entry;
    std::string want;
  } cases[] = {
      {R"j({"title":"Hermes","appId":"com.shop","description":"com.other (x)","deviceName":"Pixel","vm":"Hermes","webSocketDebuggerUrl":"ws://h/1"})j",
       R"({"title":"Hermes","app":"com.shop","device":"Pixel","vm":"Hermes"})"},
      // Older packagers name the app only at the start of the description.
      {R"j({"title":"t","description":"com.shop.dev (Pixel 8)"})j",
       R"({"title":"t","app":"com.shop.dev","device":null,"vm":null})"},
      {R"({"title":"t","description":" spaced"})",
       R"({"title":"t","app":null,"device":null,"vm":null})"},
  };
  for (const auto& c : cases) {
    lib::DebugTarget d;
    ASSERT_EQ(bridge::Decode(*js::Parse(c.entry), d), "");
    std::vector<RNTarget> t = ParseTargets({d});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(js::Stringify(bridge::Encode(t[0])), c.want) << c.entry;
    EXPECT_EQ(t[0].ws, d.web_socket_debugger_url) << c.entry;
  }

  FakeMetro first, second("");
  first.List(
      js::Array{js::NewObject("title", "a", "appId", "com.a",
                              "webSocketDebuggerUrl", "ws://127.0.0.1:1/a"),
                // Listed even without a debugger address.
                js::NewObject("title", "b", "appId", "com.b")});
  second.List(js::Array{js::NewObject("title", "c")});
  testkit::HttpServer broken;
  broken.Route("GET", "/json/list", testkit::HttpReply{200, {}, "not json"});
  std::vector<RNTarget> all = AllTargets({{broken.port(), "/x"},
                                          {first.port(), "/p"},
                                          {second.port(), std::nullopt}});
  const std::string p1 = std::to_string(first.port());
  const std::string p2 = std::to_string(second.port());
  EXPECT_EQ(
      js::Stringify(bridge::Encode(all)),
      R"([{"title":"a","app":"com.a","device":null,"vm":null,"port":)" + p1 +
          R"(,"root":"/p"},{"title":"b","app":"com.b","device":null,"vm":null,"port":)" +
          p1 +
          R"(,"root":"/p"},{"title":"c","app":null,"device":null,"vm":null,"port":)" +
          p2 + "}]");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ws, "ws://127.0.0.1:1/a");
  EXPECT_EQ(all[1].ws, "");
}

TEST(MetroTest, SymbolicationKeepsEachPlaceWithItsFrame) {
  FakeMetro metro;
  std::vector<lib::Frame> frames = {
      {"ProductCard", "http://127.0.0.1/index.bundle", 120, 30},
      {std::nullopt, "http://127.0.0.1/index.bundle", 5, 1},
      {"List", "http://127.0.0.1/index.bundle", 200, 5}};
  auto places = Symbolicate(metro.port(), frames);
  ASSERT_TRUE(places) << places.error().message();
  EXPECT_EQ(js::Stringify(bridge::Encode(*places)),
            R"([{"file":"/p/src/components/Card.tsx","line":12,"column":4},)"
            R"(null,{"file":"/p/src/List.tsx","line":7,"column":2}])");
  auto sent = metro.http.Requests("/symbolicate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("content-type"), "application/json");
  EXPECT_EQ(
      sent[0].body,
      R"({"stack":[{"file":"http://127.0.0.1/index.bundle","lineNumber":120,"column":30,"methodName":"ProductCard"},)"
      R"({"file":"http://127.0.0.1/index.bundle","lineNumber":5,"column":1,"methodName":""},)"
      R"({"file":"http://127.0.0.1/index.bundle","lineNumber":200,"column":5,"methodName":"List"}]})");

  // The status is not looked at; an answer that does not read is an
  // error, as is no answer.
  metro.http.Route("POST", "/symbolicate",
                   testkit::HttpReply{500, {}, R"({"stack":[{"file":""}]})"});
  auto empty = Symbolicate(metro.port(), frames);
  ASSERT_TRUE(empty);
  EXPECT_EQ(js::Stringify(bridge::Encode(*empty)), "[null]");
  metro.http.Route("POST", "/symbolicate",
                   testkit::HttpReply{200, {}, "<html>"});
  EXPECT_FALSE(Symbolicate(metro.port(), frames));
  EXPECT_FALSE(Symbolicate(DeadPort(), frames));
}

}  // namespace
}  // namespace kst::integrations
