#include "hub/questions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hub/test_conns.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The outcome of a settled future as text: its value's string, or "error:"
// and the error's message.
std::string Text(TestHub& t, const task::Future& f) {
  std::string text;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    Result<js::Value> r = hub.rt.Wait(f);
    text = r ? js::Str(*r) : "error:" + r.error().message();
  });
  return text;
}

// Every way a question ends ends it once: off the table, its future settled
// with that way's outcome, later ends refused, and the time-out's callback
// heard only when the time-out is what ended it.
TEST(QuestionsTest, EachQuestionEndsOnceByWhicheverComesFirst) {
  TestHub t;
  TestConn a = ConnectAs(t, "desktop");
  TestConn b = ConnectAs(t, "desktop");
  Questions qs("q");
  std::vector<std::string> expired;
  struct Asked {
    std::string id;
    task::Future f;
  };
  std::vector<Asked> asked;
  // The time-outs of the questions that end otherwise: stopped as they end.
  std::vector<task::Timer> disarmed;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    auto ask = [&](const ConnRef& to, task::Runtime::Duration limit) {
      hub.AssertHeld();
      auto [id, f] =
          qs.Ask(hub, to, limit, js::Value("timed out"),
                 [&](const std::string& id) { expired.push_back(id); });
      asked.push_back({id, f});
    };
    ask(a.conn, hours(1));          // q1: answered
    ask(a.conn, milliseconds(50));  // q2: times out
    ask(a.conn, hours(1));          // q3: ended with its connection
    ask(b.conn, hours(1));          // q4: ended with the table
    for (const char* id : {"q1", "q3", "q4"}) {
      ASSERT_NE(qs.Find(id), nullptr) << id;
      disarmed.push_back(qs.Find(id)->timer);
    }
    EXPECT_EQ(qs.Find("q1")->conn, a.conn);
    EXPECT_TRUE(qs.End("q1", js::Value("answer")));
    EXPECT_FALSE(qs.End("q1", js::Value("again")));
    EXPECT_FALSE(qs.End("q9", js::Value("never asked")));
    EXPECT_EQ(qs.Find("q1"), nullptr);
  });
  ASSERT_EQ(asked.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(asked[i].id, "q" + std::to_string(i + 1));
  }
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return asked[1].f.Settled(); }, testkit::kSoon))
      << "the question with a 50 ms limit did not time out";
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_FALSE(qs.End("q2", js::Value("late answer")));
    // Only the questions put to `a` go with it.
    qs.EndAllOf(a.conn, Result<js::Value>(Fail("link lost")));
    EXPECT_EQ(qs.size(), 1u);
    EXPECT_NE(qs.Find("q4"), nullptr);
    qs.EndAllOf(nullptr, js::Value("closing"));
    EXPECT_TRUE(qs.empty());
  });
  const std::string want[] = {"answer", "timed out", "error:link lost",
                              "closing"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(asked[i].f.Settled()) << asked[i].id;
    EXPECT_EQ(Text(t, asked[i].f), want[i]) << asked[i].id;
  }
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_EQ(expired, std::vector<std::string>{"q2"});
  });
  for (const task::Timer& timer : disarmed) {
    EXPECT_FALSE(timer.Stop())
        << "a question that ended left its time-out armed";
  }
}

// A time-out that falls due while the answer is being taken (its task
// waits for the hub lock meanwhile) finds the question ended: the answer
// stands, and the time-out's callback is not heard.
TEST(QuestionsTest, ATimeOutDueWhileTheAnswerIsTakenLeavesTheAnswer) {
  // What the time-out refers to outlives the hub, which runs it.
  Questions qs("q");
  std::vector<std::string> expired;
  // Held by the time-out until its task has run.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> time_out_held = held;
  task::Future f;
  TestHub t;
  TestConn a = ConnectAs(t, "desktop");
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    constexpr milliseconds kLimit(1);
    auto [id, asked] =
        qs.Ask(hub, a.conn, kLimit, js::Value("timed out"),
               [&expired, held = std::move(held)](const std::string& id) {
                 expired.push_back(id);
               });
    f = asked;
    // Armed after the time-out, with the same limit, on the one timer
    // thread: once it has fired, so has the time-out, whose task now
    // waits for the lock that this task holds.
    const task::Runtime::Awaited fired_after =
        hub.rt.AwaitSettledWithin(kLimit, {task::Future()});
    ASSERT_TRUE(testkit::WaitUntil([&] { return fired_after.await_ready(); },
                                   testkit::kSoon))
        << "the time-out did not fire";
    EXPECT_TRUE(qs.End(id, js::Value("answer")));
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return time_out_held.expired(); },
                                 testkit::kSoon))
      << "the time-out's task did not run";
  EXPECT_EQ(Text(t, f), "answer");
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_TRUE(expired.empty()) << "the time-out was heard after the answer";
  });
}

}  // namespace
}  // namespace kst::hub
