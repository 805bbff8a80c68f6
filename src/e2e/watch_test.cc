// Black-box tests of kst watch: the real program following a fake agent's
// session on a real hub, picks made by a fake browser, the hub killed
// under it, and the agent's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "e2e/watch_process.h"
#include "js/json.h"
#include "proc/harness.h"
#include "testkit/line_client.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::LineClient;

// Generous: the machine may be busy, and a hub may have to start.
constexpr auto kLineWait = 60s;

// A fake browser extension on the hub at `home`; null when none listens.
std::unique_ptr<LineClient> Browser(const std::string& home) {
  auto b = LineClient::Dial(home + "/hub.sock");
  if (b) Ask(*b, R"({"id":1,"op":"hello","role":"browser"})");
  return b;
}

// The fake browser picks a button for `session`; the id the hub gave it.
js::Value Pick(LineClient& browser, const std::string& session, int id) {
  browser.Send(
      R"({"id":)" + std::to_string(id) + R"(,"op":"pick","session":")" +
      session +
      R"(","tabId":12,"data":{"tag":"button","name":"Save","selector":"#save","url":"http://localhost:3000/"},"png":")" +
      std::string(kPngBase64) + R"("})");
  return js::Get(browser.ReadUntil("replyTo", id), "result", "id");
}

// The two lines a pick gives, checked whole against the pick that the
// first one carries.
void ExpectPickLines(Watch& w, const std::string& session,
                     const js::Value& id) {
  const js::Value first = w.Next();
  const js::Value& picked = js::Get(first, "picked");
  EXPECT_EQ(js::Get(picked, "id"), id) << w.lines.back();
  EXPECT_EQ(w.lines.back(),
            js::Stringify(js::NewObject("type", "picked", "session", session,
                                        "picked", picked)));
  w.Next();
  EXPECT_EQ(w.lines.back(), js::Stringify(js::NewObject(
                                "type", "pending", "session", session, "picked",
                                picked, "picks", js::Array{picked})));
}

TEST(WatchE2E, FollowsPicksAcrossAHubRestartUntilTheAgentEnds) {
  testkit::TempDir home, work;
  fs::create_directories(work.Sub("app"));
  auto hub = std::make_unique<HubProcess>(home.path());
  ASSERT_TRUE(hub->WaitListening()) << hub->Log();
  // Long enough to outlive the test's slowest run; the test ends it.
  Subprocess agent = FakeAgent(work.Sub("app"), 600);
  const std::string pid = std::to_string(agent.pid());
  const std::string session = "s_" + pid;

  Watch w = StartWatch(home.path(), pid);
  js::Value line = w.Next();
  EXPECT_EQ(js::Get(line, "type"), js::Value("session")) << w.lines.back();
  EXPECT_EQ(js::Get(line, "session", "id"), js::Value(session));

  auto browser = Browser(home.path());
  ASSERT_NE(browser, nullptr);
  const js::Value first = Pick(*browser, session, 3);
  EXPECT_EQ(first, js::Value("kst_1"));
  ExpectPickLines(w, session, first);

  // The hub dies without a word; watch starts another and watches again.
  hub->Signal(SIGKILL);
  ASSERT_TRUE(hub->WaitExit(kLineWait).has_value());
  browser.reset();
  EXPECT_EQ(w.Next(), js::Value(js::NewObject("type", "disconnected")))
      << w.lines.back();
  do {
    // A hub slow to start shows as an error line, and watch tries again.
    line = w.Next();
    ASSERT_TRUE(js::Get(line, "type") == js::Value("session") ||
                js::Get(line, "type") == js::Value("error"))
        << (w.lines.empty() ? "" : w.lines.back());
  } while (js::Get(line, "type") != js::Value("session"));
  EXPECT_EQ(js::Get(line, "session", "id"), js::Value(session));

  browser = Browser(home.path());
  ASSERT_NE(browser, nullptr);
  const js::Value again = Pick(*browser, session, 4);
  EXPECT_EQ(again, js::Value("kst_1"));  // numbered afresh by the new hub
  ExpectPickLines(w, session, again);

  // The agent ends: so does watch, on its own.
  agent.Kill(SIGKILL);
  agent.Wait();
  EXPECT_EQ(w.WaitExit(kLineWait), 0);
  // Whatever came, it came as whole lines of JSON.
  while (std::optional<std::string> rest = w.out->ReadLine(1s)) {
    w.lines.push_back(*rest);
  }
  for (const std::string& l : w.lines) {
    EXPECT_TRUE(js::Parse(l).has_value() && js::Parse(l)->IsObject()) << l;
  }

  browser.reset();
  testkit::KstOptions stop;
  stop.home = home.path();
  testkit::RunKst({"stop"}, stop);
}

// A watch for a program of another user, which this user may not signal
// (under su the program above a shell is root's): neither kst watch nor a
// watch request of the hub's protocol leaves a session the browser would
// be offered; each hears why at once. As root, the hub and kst run as
// nobody and the program is root's; otherwise the program is the first
// process of another user that refuses us.
TEST(WatchE2E, AWatchForAProgramOfAnotherUserLeavesNoSession) {
  testkit::TempDir tmp;
  const testkit::AnotherUsersProcess other = testkit::FindAnotherUsersProcess();
  if (!other.unavailable.empty()) KST_SKIP(other.unavailable);
  // What runs kst as the test's user.
  const std::vector<std::string>& as_user = other.as_user;
  const long long anchor = other.pid;
  const std::string name = other.sleeper ? "sleep" : proc::HarnessName(anchor);
  if (!as_user.empty()) {
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  }
  const std::string why = "the program kst watches for, " + name + " (pid " +
                          std::to_string(anchor) +
                          "), belongs to another user: watch from inside "
                          "your agent";
  const std::string home = tmp.Sub("home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  if (!as_user.empty()) {
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  }
  // As nobody, the hub and kst get the sanitizers' options they can use
  // from a checkout only its owner may enter (reports on standard error).
  HubProcess hub(home, other.env, as_user);
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto browser = Browser(home);
  ASSERT_NE(browser, nullptr);

  testkit::KstOptions options;
  options.home = home;
  options.env = other.env;
  options.env.emplace_back("KESTRINE_SESSION_PID", std::to_string(anchor));
  std::vector<std::string> args = {"watch"};
  if (!as_user.empty()) {
    options.program = as_user.front();
    args.assign(as_user.begin() + 1, as_user.end());
    args.insert(args.end(), {testkit::KstPath(), "watch"});
  }
  const ProcessResult r = testkit::RunKst(args, options);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kst: " + why + "\n");

  auto agent = hub.Connect();
  ASSERT_NE(agent, nullptr);
  const js::Value refused = AskReply(
      *agent, R"({"id":1,"op":"watch","pid":)" + std::to_string(anchor) + "}");
  EXPECT_EQ(js::Get(refused, "error"), js::Value(why))
      << js::Stringify(refused);
  EXPECT_EQ(js::Stringify(Ask(*agent, R"({"id":2,"op":"sessions"})")), "[]");
  EXPECT_EQ(js::Stringify(Ask(*browser, R"({"id":2,"op":"sessions"})")), "[]");
}

TEST(WatchE2E, ARunWithoutALiveAgentEnds) {
  testkit::TempDir home;
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  // Signal 0 to pid 0 reaches this process group and to -1 every process:
  // neither may pass for an agent that lives.
  for (const std::string env : {"none", " ", "0", "-1"}) {
    SCOPED_TRACE("KESTRINE_SESSION_PID=\"" + env + "\"");
    testkit::KstOptions options;
    options.home = home.path();
    options.env = {{"KESTRINE_SESSION_PID", env}};
    options.timeout = 90s;
    ProcessResult r = testkit::RunKst({"watch"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("kst: ")) << r.out;
  }
}

}  // namespace
}  // namespace kst::e2e
