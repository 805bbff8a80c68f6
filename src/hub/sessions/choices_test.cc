#include "hub/sessions/choices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;

TEST(ChooseTimeoutTest, ReadsWholeMillisecondsOnly) {
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {"1500", 1500},
      {"+7", 7},
      {std::nullopt, 60000},
      {"", 60000},
      {"0", 60000},
      {"-5", 60000},
      {"1.5", 60000},
      {"abc", 60000},
      {"15s", 60000},
      {" 5", 60000},
      {"99999999999999999999", 60000},
      // A wait far past any use is cut, not left to overflow a clock.
      {"9000000000000000000", int64_t{365} * 24 * 3600 * 1000},
  };
  for (const auto& [text, want] : cases) {
    testkit::ScopedEnv env("KESTRINE_CHOOSE_TIMEOUT_MS", text);
    EXPECT_EQ(ChooseTimeout().count(), want) << text.value_or("(unset)");
  }
}

class ChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.AddSession("s_1", "claude · app");
    asker_ = h_.Connect();
  }

  std::unique_ptr<testkit::LineClient> Desktop() {
    auto d = h_.Connect();
    PicksHub::Ask(*d, R"({"id":0,"op":"hello","role":"desktop"})");
    return d;
  }
  // Sets the activity time of connection `n` (1 for the first made).
  void Active(int64_t n, double at) {
    h_.t().Task([&] {
      h_.hub().AssertHeld();
      for (const ConnRef& c : h_.hub().conns) {
        if (c->seq == n) c->last_active = at;
      }
    });
  }
  std::string Answer(testkit::LineClient& d, const std::string& chosen) {
    return js::Stringify(PicksHub::Ask(
        d, R"({"id":7,"op":"chosen","choice":"ch1")" + chosen + "}"));
  }
  std::string Reply() {
    return js::Stringify(js::Get(asker_->ReadUntil("replyTo", 1), "result"));
  }

  PicksHub h_;
  std::unique_ptr<testkit::LineClient> asker_;
};

TEST_F(ChoicesTest, TheDesktopUsedLastIsAskedAndItsAnswerCounts) {
  // No desktop app: said at once, nothing logged.
  EXPECT_EQ(js::Stringify(
                PicksHub::Ask(*asker_, R"({"id":1,"op":"choose_session"})")),
            R"({"replyTo":1,"result":{"session":null,"noApp":true}})");
  EXPECT_TRUE(h_.t().log().Lines("choose").empty());

  auto first = Desktop();   // connection 2
  auto second = Desktop();  // connection 3
  Active(2, 2000);
  Active(3, 1000);
  asker_->Send(
      R"({"id":1,"op":"choose_session","where":{"url":"http://a/","x":1}})");
  js::Value push = first->ReadUntil("type", "choose");
  const js::Value sessions =
      PicksHub::Ask(*second, R"({"id":2,"op":"sessions"})");
  EXPECT_EQ(js::Stringify(push),
            R"({"type":"choose","id":"ch1","sessions":)" +
                js::Stringify(js::Get(sessions, "result")) +
                R"(,"where":{"url":"http://a/","x":1}})");
  EXPECT_TRUE(
      second->ReadUntil("type", "choose", milliseconds(100)).IsUndefined());
  EXPECT_EQ(Answer(*first, R"(,"session":"s_1")"),
            R"({"replyTo":7,"result":true})");
  EXPECT_EQ(Reply(), R"({"session":"s_1"})");
  EXPECT_EQ(Answer(*first, R"(,"session":"s_1")"),
            R"({"replyTo":7,"result":false})");
  const auto& log = h_.t().log();
  EXPECT_EQ(log.Lines("choose ch1 asked d2 http://a/").size(), 1u)
      << log.Text();
  // Both answers are logged; only the first counted.
  EXPECT_EQ(log.Lines("chosen ch1 s_1 ").size(), 2u) << log.Text();
  EXPECT_EQ(log.Lines("choose ch1 -> s_1").size(), 1u) << log.Text();
}

TEST_F(ChoicesTest, NoSessionForDismissalsUnknownSessionsAndEqualTimes) {
  auto first = Desktop();
  auto second = Desktop();
  Active(2, 1000);
  Active(3, 1000);
  struct Case {
    std::string chosen;  // the members the desktop answers with
    std::string log;
  };
  const Case cases[] = {
      {"", "chosen ch1 (dismissed) "},
      {R"(,"session":null)", "chosen ch2 (dismissed) "},
      {R"(,"session":"s_9")", "chosen ch3 s_9 (not a known session)"},
      {R"(,"session":7)", "chosen ch4 7 (not a known session)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "ch" + std::to_string(++n);
    asker_->Send(R"({"id":1,"op":"choose_session","where":"x"})");
    // With equal times, the one that connected first; `where` that is no
    // object is null.
    js::Value push = first->ReadUntil("type", "choose");
    EXPECT_EQ(js::Get(push, "id"), js::Value(id));
    EXPECT_EQ(js::Get(push, "where"), js::Value(js::null));
    EXPECT_EQ(js::Stringify(
                  PicksHub::Ask(*second, R"({"id":7,"op":"chosen","choice":")" +
                                             id + "\"" + c.chosen + "}")),
              R"({"replyTo":7,"result":true})");
    EXPECT_EQ(Reply(), R"({"session":null})");
    EXPECT_EQ(h_.t().log().Lines(c.log).size(), 1u) << h_.t().log().Text();
    // The answer made the second the one used last.
    Active(3, 1000);
  }
  // The clipboard is a target like a session.
  asker_->Send(R"({"id":1,"op":"choose_session"})");
  EXPECT_EQ(js::Get(first->ReadUntil("type", "choose"), "id"),
            js::Value("ch5"));
  PicksHub::Ask(
      *first, R"({"id":7,"op":"chosen","choice":"ch5","session":"clipboard"})");
  EXPECT_EQ(Reply(), R"({"session":"clipboard"})");
  EXPECT_EQ(h_.t().log().Lines("choose ch5 -> (none)").size(), 0u);
}

TEST_F(ChoicesTest, TheEverythingSessionAnswersAtOnce) {
  ASSERT_TRUE(WriteFileAtomic(h_.home() + "/settings.json",
                              R"({"everything":"s_1"})", 0600));
  auto d = Desktop();
  EXPECT_EQ(js::Stringify(
                PicksHub::Ask(*asker_, R"({"id":1,"op":"choose_session"})")),
            R"({"replyTo":1,"result":{"session":"s_1"}})");
  EXPECT_TRUE(d->ReadUntil("type", "choose", milliseconds(100)).IsUndefined());
  EXPECT_EQ(h_.t().log().Lines("choose everything s_1").size(), 1u);
  // A session that has gone takes nothing: the user is asked.
  ASSERT_TRUE(WriteFileAtomic(h_.home() + "/settings.json",
                              R"({"everything":"s_gone"})", 0600));
  asker_->Send(R"({"id":1,"op":"choose_session"})");
  EXPECT_EQ(js::Get(d->ReadUntil("type", "choose"), "id"), js::Value("ch1"));
}

TEST_F(ChoicesTest, ATimeOutOrALostDesktopAnswersNoSession) {
  testkit::ScopedEnv env("KESTRINE_CHOOSE_TIMEOUT_MS", "300");
  auto d = Desktop();
  // Answered in time: the desktop hears nothing more of it.
  asker_->Send(R"({"id":1,"op":"choose_session"})");
  ASSERT_EQ(js::Get(d->ReadUntil("type", "choose"), "id"), js::Value("ch1"));
  EXPECT_EQ(Answer(*d, R"(,"session":"s_1")"),
            R"({"replyTo":7,"result":true})");
  EXPECT_EQ(Reply(), R"({"session":"s_1"})");

  asker_->Send(R"({"id":1,"op":"choose_session"})");
  ASSERT_EQ(js::Get(d->ReadUntil("type", "choose"), "id"), js::Value("ch2"));
  EXPECT_EQ(Reply(), R"({"session":null})");
  EXPECT_EQ(h_.t().log().Lines("choose ch2 -> (none)").size(), 1u);
  // The desktop hears that the hub stopped waiting, for that question
  // alone (the first one's time-out passed before).
  EXPECT_EQ(js::Stringify(d->ReadUntil("type", "choose_expired")),
            R"({"type":"choose_expired","id":"ch2"})");
  // Too late.
  EXPECT_EQ(
      js::Stringify(PicksHub::Ask(
          *d, R"({"id":7,"op":"chosen","choice":"ch2","session":"s_1"})")),
      R"({"replyTo":7,"result":false})");

  // The desktop goes while the question waits: answered long before the
  // time-out.
  testkit::ScopedEnv long_wait("KESTRINE_CHOOSE_TIMEOUT_MS", "600000");
  asker_->Send(R"({"id":1,"op":"choose_session"})");
  ASSERT_EQ(js::Get(d->ReadUntil("type", "choose"), "id"), js::Value("ch3"));
  d.reset();
  EXPECT_EQ(Reply(), R"({"session":null})");
  EXPECT_EQ(h_.t().log().Lines("mac app disconnected d2").size(), 1u);
}

}  // namespace
}  // namespace kst::hub
