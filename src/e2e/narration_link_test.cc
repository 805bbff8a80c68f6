// Black-box test of a narration for a session on a linked machine: two
// real hubs of one account, linked through a relay server of our own, and
// a speech-to-text server on 127.0.0.1 in place of xAI. The machine with
// the browser hears the narration and hands its picks, then the narration
// with its chips renumbered, to the machine that runs the agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "e2e/hub_process.h"
#include "e2e/two_machines.h"
#include "js/json.h"
#include "narrate/test_speech.h"
#include "testkit/http_server.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

using testkit::HttpReply;
using testkit::LineClient;

constexpr double kRecordingStartedAt = 1700000000000;

std::string NarratedPick(const std::string& session, double at_ms) {
  return R"({"id":2,"op":"pick","narrate":true,"session":")" + session +
         R"(","at":)" + js::Stringify(js::Value(kRecordingStartedAt + at_ms)) +
         R"(,"tabId":3,"data":{"tag":"button","name":"Save"},"png":")" +
         std::string(kPngBase64) + "\"}";
}

TEST(NarrationLinkTest, ANarrationTravelsToTheMachineOfItsSession) {
  testkit::HttpServer stt;
  stt.Route("POST", "/v1/stt",
            HttpReply::Json(200, *js::Parse(R"({"text":"make this bigger",
                 "words":[{"text":"make","start":0.1,"end":0.3},
                          {"text":"this","start":0.4,"end":0.6},
                          {"text":"bigger","start":1.0,"end":1.3}]})")));
  TwoMachines machines;
  testkit::TempDir work;
  std::vector<std::pair<std::string, std::optional<std::string>>> env =
      machines.Servers();
  env.insert(env.end(), {{"KESTRINE_XAI_STT_URL", stt.url() + "/v1/stt"},
                         {"XAI_API_KEY", "xai-test"},
                         {"TOGETHER_API_KEY", std::nullopt}});
  HubProcess desk(machines.desk_home.path(), env);
  ASSERT_TRUE(desk.WaitListening());
  auto browser = desk.Connect();
  browser->Send(R"({"id":1,"op":"hello","role":"browser"})");
  ASSERT_TRUE(browser->ReadUntil("type", "link_requests").IsObject());

  HubProcess agent(machines.agent_home.path(), env);
  ASSERT_TRUE(agent.WaitListening());
  std::filesystem::create_directories(work.Sub("proj/app"));
  Subprocess claude = FakeAgent(work.Sub("proj/app"));
  const std::string pid = std::to_string(claude.pid());
  auto agent_client = agent.Connect();
  ASSERT_EQ(js::Get(Ask(*agent_client,
                        R"({"id":1,"op":"ensure","pid":")" + pid + "\"}"),
                    "label"),
            "claude · app");
  auto watcher = agent.Connect();
  Ask(*watcher, R"({"id":1,"op":"watch","pid":)" + pid + "}");
  // A pick made there first: the copies of this machine's picks get
  // other numbers there.
  ASSERT_EQ(js::Get(Ask(*agent_client, R"({"id":2,"op":"pick","session":"s_)" +
                                           pid + R"(","data":{"tag":"a"}})"),
                    "id"),
            "kst_1");

  // The agent's machine asks to link in; this machine allows it.
  const js::Value request = NextLinkRequest(*browser);
  ASSERT_TRUE(request.IsObject());
  const std::string host = js::Str(js::Get(request, "host"));
  auto desktop = desk.Connect();
  Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");
  ASSERT_EQ(js::Get(Ask(*desktop, R"({"id":2,"op":"link_answer","device":")" +
                                      js::Str(js::Get(request, "code")) +
                                      R"(","allow":true})"),
                    "allowed"),
            true);
  const std::string remote = host + "/s_" + pid;
  js::Value listed;
  ASSERT_TRUE(WaitForSession(*desktop, remote, listed))
      << js::Stringify(listed) << desk.Log() << agent.Log();

  const std::string id =
      js::Str(js::Get(Ask(*desktop, R"({"id":4,"op":"narrate_start"})"), "id"));
  EXPECT_EQ(js::Get(Ask(*desktop, NarratedPick(remote, 350)), "id"), "kst_1");
  EXPECT_EQ(js::Get(Ask(*desktop, NarratedPick(remote, 900)), "id"), "kst_2");
  const js::Value reply = AskReply(
      *desktop, R"({"id":5,"op":"narrate_stop","narration":")" + id +
                    R"(","startedAt":)" +
                    js::Stringify(js::Value(kRecordingStartedAt)) +
                    R"(,"audio":")" +
                    EncodeBase64(narrate::Speech("make this bigger")) + "\"}");
  EXPECT_EQ(
      js::Stringify(js::Get(reply, "result")),
      R"({"text":"make [element #1] this [element #2] bigger","session":")" +
          remote + R"(","label":"claude · app ()" + host +
          R"x()","picks":["kst_1","kst_2"],"apps":[]})x")
      << js::Stringify(reply) << desk.Log() << agent.Log();
  EXPECT_TRUE(
      desk.WaitLogLine("narrate " + id + " -> " + remote + " on " + host))
      << desk.Log();

  // There: the copies, and the narration with their numbers.
  const js::Value heard = watcher->ReadUntil("type", "narration");
  EXPECT_EQ(js::Get(heard, "session"), js::Value("s_" + pid));
  EXPECT_EQ(js::Get(heard, "text"),
            js::Value("make [element #2] this [element #3] bigger"))
      << js::Stringify(heard) << agent.Log();
  const js::Array& picks = js::Arr(js::Get(heard, "picks"));
  ASSERT_EQ(picks.size(), 2u) << js::Stringify(heard);
  EXPECT_EQ(js::Get(picks[0], "id"), js::Value("kst_2"));
  EXPECT_EQ(js::Get(picks[1], "id"), js::Value("kst_3"));
  // What was picked here travelled with them.
  EXPECT_EQ(js::Get(picks[1], "name"), js::Value("Save"))
      << js::Stringify(heard);
}

}  // namespace
}  // namespace kst::e2e
