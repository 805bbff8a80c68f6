#include "hub/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/coded.h"
#include "base/limits.h"
#include "hub/test_conns.h"
#include "js/json.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;

// What these tests wait for happens in this process within milliseconds,
// even under the sanitizers on a busy machine: a line the hub pushes, a
// command it settles, its end. A fault that loses one fails the test after
// this, not after the suite's minute of patience, and never hangs it.
constexpr milliseconds kSoon(10000);

// Starts a command on `to` in a task.
task::Future Start(TestHub& t, const ConnRef& to, const std::string& cmd,
                   const js::Object& args, milliseconds limit) {
  task::Future f;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    f = StartCmd(hub, to, cmd, args, limit);
  });
  return f;
}

// The settled result of `f`, once it is settled; a failure of the test and
// an error when it is not within kSoon (waiting on it would wait for as
// long as the command's own limit, an hour for some).
Result<js::Value> Outcome(TestHub& t, const task::Future& f) {
  if (!testkit::WaitUntil([&] { return f.Settled(); }, kSoon)) {
    ADD_FAILURE() << "the command was not settled within " << kSoon.count()
                  << " ms";
    return std::unexpected(Error("not settled"));
  }
  Result<js::Value> r;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    r = hub.rt.Wait(f);
  });
  return r;
}

TEST(CommandsTest, AnswersSettleCommands) {
  TestHub t;
  TestConn browser = ConnectAs(t, "browser");
  const milliseconds limit(10000);
  struct Case {
    std::string cmd;
    js::Object args;
    std::string want_push;
    std::string answer;
    std::string want;  // the result's JSON, or the error's text
    bool ok;
  };
  const Case cases[] = {
      {"open", js::NewObject("url", "https://x.test/", "session", "s_1"),
       R"({"type":"cmd","cmdId":"c1","cmd":"open","url":"https://x.test/","session":"s_1"})",
       R"({"replyTo":"c1","result":{"tabId":4}})", R"({"tabId":4})", true},
      {"shot", js::NewObject("tabId", 7, "selector", js::Value()),
       R"({"type":"cmd","cmdId":"c2","cmd":"shot","tabId":7})",
       R"({"replyTo":"c2","error":"no tab"})", "no tab", false},
      // Arguments named like the fixed keys take their places.
      {"snapshot", js::NewObject("tabId", 1, "cmd", "other", "type", "x"),
       R"({"type":"x","cmdId":"c3","cmd":"other","tabId":1})",
       R"({"replyTo":"c3"})", "undefined", true},
      {"active_tab", nullptr,
       R"({"type":"cmd","cmdId":"c4","cmd":"active_tab"})",
       R"({"replyTo":"c4","result":null,"error":""})", "null", true},
  };
  for (const Case& c : cases) {
    const std::string args = js::Stringify(c.args);
    const task::Future f = Start(t, browser.conn, c.cmd, c.args, limit);
    EXPECT_EQ(browser.client->ReadLine(kSoon), c.want_push) << c.cmd;
    // Arguments the caller still holds are copied, not taken.
    EXPECT_EQ(js::Stringify(c.args), args) << c.cmd;
    browser.client->Send(c.answer);
    Result<js::Value> r = Outcome(t, f);
    ASSERT_EQ(r.has_value(), c.ok) << c.cmd;
    if (c.ok) {
      EXPECT_EQ(r->IsUndefined() ? "undefined" : js::Stringify(*r), c.want);
    } else {
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(CodeOf(r.error()), nullptr);
    }
  }
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_TRUE(hub.commands.pending.empty());
  });
}

TEST(CommandsTest, AnUnansweredCommandTimesOut) {
  TestHub t;
  TestConn browser = ConnectAs(t, "browser");
  const auto start = std::chrono::steady_clock::now();
  const task::Future f =
      Start(t, browser.conn, "shot", js::NewObject(), milliseconds(300));
  const task::Future other =
      Start(t, browser.conn, "open", js::NewObject(), milliseconds(10000));
  Result<js::Value> r = Outcome(t, f);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(browser did not answer "shot")");
  EXPECT_FALSE(other.Settled());
  // A late answer matches nothing: it is taken for a request.
  EXPECT_EQ(browser.client->ReadLine(kSoon),
            R"({"type":"cmd","cmdId":"c1","cmd":"shot"})");
  EXPECT_EQ(browser.client->ReadLine(kSoon),
            R"({"type":"cmd","cmdId":"c2","cmd":"open"})");
  browser.client->Send(R"({"replyTo":"c1","result":1})");
  EXPECT_EQ(browser.client->ReadLine(kSoon),
            R"({"error":"unknown op undefined"})");
  browser.client->Send(R"({"replyTo":"c2","result":2})");
  EXPECT_EQ(js::Stringify(*Outcome(t, other)), "2");
}

TEST(CommandsTest, ClosingTheHubEndsItsCommands) {
  // A task that waits for a browser that never answers must not keep an
  // ending hub (and the test program) waiting for ever.
  auto t = std::make_unique<TestHub>();
  TestConn browser = ConnectAs(*t, "browser");
  std::atomic<bool> answered = false;
  std::string error;
  std::promise<void> closed;
  t->hub().rt.Later([&, &hub = t->hub()] {
    hub.AssertHeld();
    Result<js::Value> r = hub.rt.Wait(StartCmd(
        hub, browser.conn, "snapshot", js::NewObject(), milliseconds(3600000)));
    if (!r) error = r.error().message();
    answered = true;
  });
  EXPECT_TRUE(browser.client->ReadLine(kSoon).has_value());
  // A close that waits for the command would wait an hour: the test ends
  // the program after kSoon instead, saying why.
  std::thread watchdog([&, done = closed.get_future()]() mutable {
    if (done.wait_for(kSoon) == std::future_status::timeout) {
      std::fprintf(stderr,
                   "the hub's close still waits for its command "
                   "after %lld ms\n",
                   static_cast<long long>(kSoon.count()));
      std::_Exit(1);
    }
  });
  t->Close();
  closed.set_value();
  watchdog.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(error, "hub closing");
}

TEST(CommandsTest, ACommandToABrowserThatHasGoneFailsAtOnce) {
  TestHub t;
  TestConn browser = ConnectAs(t, "browser");
  TestConn other = ConnectAs(t, "browser");
  const milliseconds hour(3600000);
  const task::Future pending =
      Start(t, browser.conn, "snapshot", js::NewObject(), hour);
  const task::Future elsewhere =
      Start(t, other.conn, "snapshot", js::NewObject(), hour);
  ASSERT_TRUE(browser.client->ReadLine(kSoon).has_value());
  browser.client.reset();
  // Pending when it went: failed as it goes, not an hour later.
  Result<js::Value> r = Outcome(t, pending);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the browser disconnected");
  // Asked once it has gone: failed at once, and nothing is left pending.
  r = Outcome(t, Start(t, browser.conn, "shot", js::NewObject(), hour));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the browser disconnected");
  EXPECT_FALSE(elsewhere.Settled());
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_EQ(hub.commands.pending.size(), 1u);
  });
  other.client->Send(R"({"replyTo":"c2","result":1})");
  EXPECT_EQ(js::Stringify(*Outcome(t, elsewhere)), "1");
}

TEST(CommandsTest, TimeOutsTakeTheRunnersNotAThreadEach) {
  // Thousands of commands to a browser that never answers time out
  // together: each time-out is a task queued for the runtime's runners,
  // not a thread of its own, and every one is answered.
  constexpr int kCommands = 2000;
  TestHub t;
  TestConn browser = ConnectAs(t, "browser");
  const int before = testkit::ThreadCount();
  std::vector<task::Future> futures;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    for (int i = 0; i < kCommands; ++i) {
      futures.push_back(StartCmd(hub, browser.conn, "open", js::NewObject(),
                                 milliseconds(300)));
    }
  });
  int most = 0;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        most = std::max(most, testkit::ThreadCount());
        return std::ranges::all_of(futures, &task::Future::Settled);
      },
      kSoon));
  EXPECT_LE(most - before, kRunners + 16);
  for (const task::Future& f : futures) {
    Result<js::Value> r = Outcome(t, f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), R"(browser did not answer "open")");
  }
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_TRUE(hub.commands.pending.empty());
  });
}

TEST(CommandsTest, RequestsWaitingForABrowserHoldNoThread) {
  // A client pipelines many opens to a browser that never answers; each
  // waits for the browser, none with a thread of its own, and all are
  // answered once the browser goes.
  constexpr int kOpens = 500;
  TestHub t;
  const std::string me = std::to_string(getpid());
  TestConn browser = ConnectAs(t, "browser");
  auto client = t.Connect();
  const int before = testkit::ThreadCount();
  std::string opens;
  for (int i = 1; i <= kOpens; ++i) {
    opens += R"({"id":)" + std::to_string(i) +
             R"(,"op":"open","url":"http://x.test/","pid":)" + me + "}\n";
  }
  client->SendRaw(opens);
  for (int n = 0; n < kOpens;) {
    js::Value line = browser.client->ReadValue();
    ASSERT_FALSE(line.IsUndefined()) << n;
    if (js::Get(line, "cmd") == js::Value("open")) ++n;
  }
  EXPECT_LE(testkit::ThreadCount() - before, 32);

  browser.client.reset();
  std::set<int> answered;
  for (int i = 1; i <= kOpens; ++i) {
    js::Value reply = client->ReadValue(std::chrono::seconds(10));
    ASSERT_FALSE(reply.IsUndefined()) << i;
    EXPECT_EQ(js::Get(reply, "error"), js::Value("the browser disconnected"));
    answered.insert(static_cast<int>(js::Number(js::Get(reply, "replyTo"))));
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kOpens));
}

}  // namespace
}  // namespace kst::hub
