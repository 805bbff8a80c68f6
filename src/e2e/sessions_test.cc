// Black-box tests of the hub's agent sessions, browser handshakes, browser
// commands and linked hubs: the real `kst hub` in a temporary home, fake
// agents, browsers, desktops and peers on its socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/background.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testkit::LineClient;

std::string Pid(const Subprocess& p) { return std::to_string(p.pid()); }

// The next `sessions` push, as the list of its labels.
std::vector<std::string> NextSessions(LineClient& c) {
  std::vector<std::string> labels;
  const js::Value push = c.ReadUntil("type", "sessions");
  EXPECT_FALSE(push.IsUndefined());
  for (const js::Value& s : js::Arr(js::Get(push, "sessions"))) {
    labels.push_back(js::Str(js::Get(s, "label")));
  }
  return labels;
}

class SessionsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hub_.WaitListening()) << hub_.Log(); }

  std::unique_ptr<LineClient> Connect() {
    auto c = hub_.Connect();
    if (!c) std::abort();
    return c;
  }

  testkit::TempDir home_;
  testkit::TempDir work_;
  HubProcess hub_{home_.path()};
};

TEST_F(SessionsDaemonTest, AgentSessionsComeAndGo) {
  std::filesystem::create_directories(work_.Sub("one/app"));
  std::filesystem::create_directories(work_.Sub("two/app"));
  auto desktop = Connect();
  EXPECT_EQ(
      js::Stringify(Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})")),
      R"({"sessions":[],"version":"0.2.15"})");
  auto browser = Connect();
  Ask(*browser, R"({"id":1,"op":"hello","role":"browser"})");
  EXPECT_EQ(js::Stringify(desktop->ReadUntil("type", "browsers")),
            R"({"type":"browsers","count":1})");
  EXPECT_EQ(NextSessions(*browser), std::vector<std::string>{});
  EXPECT_EQ(NextSessions(*desktop), std::vector<std::string>{});

  auto agent = Connect();
  Subprocess first = FakeAgent(work_.Sub("one/app"));
  const js::Value one =
      Ask(*agent, R"({"id":1,"op":"ensure","pid":)" + Pid(first) + "}");
  EXPECT_EQ(js::Get(one, "id"), "s_" + Pid(first));
  EXPECT_EQ(js::Get(one, "label"), "claude · app");
  EXPECT_EQ(js::Get(one, "color"), "purple");
  EXPECT_EQ(NextSessions(*browser), std::vector<std::string>{"claude · app"});
  EXPECT_EQ(NextSessions(*desktop), std::vector<std::string>{"claude · app"});

  Subprocess second = FakeAgent(work_.Sub("two/app"));
  const js::Value two =
      Ask(*agent, R"({"id":2,"op":"ensure","pid":")" + Pid(second) + "\"}");
  EXPECT_EQ(js::Get(two, "label"), "claude · app #2");
  EXPECT_EQ(js::Get(two, "color"), "blue");
  EXPECT_EQ(NextSessions(*browser),
            (std::vector<std::string>{"claude · app", "claude · app #2"}));

  const js::Value status = Ask(*agent, R"({"id":3,"op":"status"})");
  const js::Array& listed = js::Arr(js::Get(status, "sessions"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(js::Get(listed[0], "label"), "claude · app");
  EXPECT_EQ(js::Get(listed[0], "watchers"), 0);
  EXPECT_EQ(js::Stringify(js::Get(status, "browsers")),
            R"([{"id":"b3","tabs":0}])");
  EXPECT_EQ(js::Stringify(js::Get(status, "desktops")), R"(["d2"])");
  EXPECT_EQ(js::Stringify(js::Get(status, "relay")),
            R"({"state":"off","devices":[],"requests":[]})");

  // The process ends: its session goes at the next reap (every 3 s).
  first.Kill(SIGKILL);
  first.Wait();
  const auto killed = steady_clock::now();
  EXPECT_EQ(NextSessions(*browser),
            std::vector<std::string>{"claude · app #2"});
  EXPECT_LT(steady_clock::now() - killed, seconds(3) + seconds(3));
  EXPECT_TRUE(hub_.WaitLogLine("session - s_" + Pid(first) + " claude · app"))
      << hub_.Log();
  EXPECT_EQ(js::Stringify(Ask(
                *agent, R"({"id":4,"op":"ensure","pid":)" + Pid(first) + "}")),
            "null");

  // A second browser: the desktop hears of it, and again when it goes.
  auto other = Connect();
  Ask(*other, R"({"id":1,"op":"hello","role":"browser"})");
  EXPECT_EQ(js::Stringify(desktop->ReadUntil("type", "browsers")),
            R"({"type":"browsers","count":2})");
  other.reset();
  EXPECT_EQ(js::Stringify(desktop->ReadUntil("type", "browsers")),
            R"({"type":"browsers","count":1})");
}

TEST_F(SessionsDaemonTest, LinkedHubsUseThisBrowser) {
  auto browser = Connect();
  EXPECT_EQ(
      js::Stringify(Ask(*browser, R"({"id":1,"op":"hello","role":"browser"})")),
      R"({"sessions":[],"version":"0.2.15"})");
  EXPECT_EQ(NextSessions(*browser), std::vector<std::string>{});

  // Not a linked hub yet: its ops are refused.
  auto peer = Connect();
  EXPECT_EQ(
      js::Get(Ask(*peer, R"({"id":1,"op":"peer_cmd","cmd":"shot"})"), "error"),
      "peer_cmd is for linked hubs");
  EXPECT_EQ(js::Stringify(Ask(
                *peer, R"({"id":2,"op":"hello","role":"peer","host":"mini"})")),
            R"({"linked":true})");
  EXPECT_EQ(js::Stringify(peer->ReadUntil("type", "tabs")),
            R"({"type":"tabs","tabs":[]})");
  EXPECT_TRUE(hub_.WaitLogLine("link up mini")) << hub_.Log();

  // Its sessions are listed under its name.
  Ask(*peer,
      R"({"id":3,"op":"peer_sessions","sessions":[{"id":"s_7","label":"claude · app"}]})");
  std::vector<std::string> labels = NextSessions(*browser);
  if (labels.empty()) labels = NextSessions(*browser);
  EXPECT_EQ(labels, std::vector<std::string>{"claude · app (mini)"});

  // A tab of its session: it hears of it, and may have it shot.
  Ask(*browser,
      R"({"id":2,"op":"tabs_update","tabs":[{"tabId":5,"session":"mini/s_7"}]})");
  EXPECT_EQ(js::Stringify(peer->ReadUntil("type", "tabs")),
            R"({"type":"tabs","tabs":[{"tabId":5,"session":"s_7"}]})");
  peer->Send(R"({"id":4,"op":"peer_cmd","cmd":"shot","tabId":5})");
  const js::Value cmd = browser->ReadUntil("type", "cmd");
  EXPECT_EQ(js::Stringify(cmd),
            R"({"type":"cmd","cmdId":"c1","cmd":"shot","tabId":5})");
  browser->Send(R"({"replyTo":"c1","result":{"png":"AAAA"}})");
  EXPECT_EQ(js::Stringify(peer->ReadUntil("replyTo", 4)),
            R"({"replyTo":4,"result":{"png":"AAAA"}})");

  // Unanswered: it fails at its limit, and a late answer is a request.
  const auto asked = steady_clock::now();
  peer->Send(R"({"id":5,"op":"peer_cmd","cmd":"shot","tabId":5})");
  EXPECT_EQ(js::Get(browser->ReadUntil("type", "cmd"), "cmdId"), "c2");
  EXPECT_EQ(js::Stringify(peer->ReadUntil("replyTo", 5, seconds(30))),
            R"({"replyTo":5,"error":"browser did not answer \"shot\""})");
  EXPECT_GE(steady_clock::now() - asked, seconds(14));
  browser->Send(R"({"replyTo":"c2","result":{"png":"late"}})");
  // The hub's pushes (the link requests) may come before the answer.
  EXPECT_EQ(js::Stringify(
                browser->ReadUntil("error", js::Value("unknown op undefined"))),
            R"({"error":"unknown op undefined"})");

  // Left out of its list: gone.
  Ask(*peer, R"({"id":6,"op":"peer_sessions","sessions":[]})");
  EXPECT_EQ(NextSessions(*browser), std::vector<std::string>{});
  EXPECT_TRUE(hub_.WaitLogLine("session - mini/s_7 claude · app (mini)"))
      << hub_.Log();
}

TEST(SessionsGitTest, NewSessionsReadTheirBranchWithoutHoldingAnyoneUp) {
  // A git that answers only once the hub has answered another client: a
  // hub that held its lock while git ran could not, and git would be cut
  // off at its time limit with no branch.
  testkit::TempDir home;
  testkit::TempDir work;
  testkit::TempDir tools;
  tools.Write("git", "#!/bin/sh\n'" + testkit::KstPath() +
                         "' sessions >/dev/null 2>&1 && echo main\n");
  std::filesystem::permissions(tools.Sub("git"),
                               std::filesystem::perms::owner_all);
  HubProcess hub(home.path(),
                 {{"PATH", tools.path() + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();

  // Ten new sessions at once, each reading its branch.
  constexpr int kAgents = 10;
  std::vector<Subprocess> agents;
  std::vector<std::unique_ptr<LineClient>> asking;
  for (int i = 0; i < kAgents; ++i) {
    const std::string dir = work.Sub("app" + std::to_string(i));
    std::filesystem::create_directories(dir);
    agents.push_back(FakeAgent(dir));
  }
  for (int i = 0; i < kAgents; ++i) {
    asking.push_back(hub.Connect());
    asking.back()->Send(R"({"id":1,"op":"ensure","pid":)" + Pid(agents[i]) +
                        "}");
  }
  for (int i = 0; i < kAgents; ++i) {
    const js::Value reply =
        js::Parse(asking[i]->ReadLine().value_or("")).value_or(js::Value());
    EXPECT_EQ(js::Str(js::Get(reply, "result", "branch")), "main") << i;
    EXPECT_EQ(js::Str(js::Get(reply, "result", "label")),
              "claude · app" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kst::e2e
