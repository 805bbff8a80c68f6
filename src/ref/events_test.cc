/*
 * Drives the event reports against a local server and checks both sides: the requests that arrived
 * and the marks in the ref file. WriteRecord sets up that file directly, so a test can start from
 * any state of "sent". The first-use tests pass their own times to NoteFirstUseAt and wait for the
 * background report to end before counting; back-off state belongs to the process and carries over
 * from test to test.
 */
#include "ref/events.h"

#include <gtest/gtest.h>

#include <fstream>

#include "js/json.h"
#include "ref/opt_out.h"
#include "ref/record.h"
#include "testkit/accounts_server.h"
#include "testkit/testkit.h"

namespace kst::ref {
namespace {

using testkit::HttpReply;

class EventsTest : public ::testing::Test {
 protected:
  // `sent` is pasted in as raw JSON, so it must be a valid JSON value but needn't be an object.
  void WriteRecord(std::string_view sent) {
    tmp_.Write("ref", R"({"code":"friend-1","at":1,"installId":")" +
                          std::string(kId) + R"(","sent":)" +
                          std::string(sent) + "}");
  }
  size_t Events() { return server_.http().Requests("/v1/events").size(); }

  static constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
  testkit::TempDir tmp_;
  testkit::AccountsServer server_;
  testkit::ScopedEnv home_{"KESTRINE_HOME", tmp_.path()};
  // The added slash checks that the address is joined without doubling it: requests must still
  // arrive at /v1/events.
  testkit::ScopedEnv url_{"KESTRINE_ACCOUNTS_URL", server_.url() + "/"};
  testkit::ScopedEnv counts_{"KESTRINE_NO_COUNTS", std::nullopt};
};

TEST_F(EventsTest, ReportsEachEventOnce) {
  WriteRecord("{}");
  ASSERT_TRUE(SendEvent("install"));
  const auto requests = server_.http().Requests("/v1/events");
  ASSERT_EQ(requests.size(), 1u);
  const testkit::HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"event":"install","code":"friend-1","id":")" +
                        std::string(kId) + R"("})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "kestrine-cli");
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_TRUE(Read()->sent.Get("install").IsNumber());

  EXPECT_FALSE(SendEvent("install"));  // reported already
  // An unknown name is refused before anything is sent, so the count below stays at one.
  EXPECT_FALSE(SendEvent("uninstall"));
  EXPECT_EQ(Events(), 1u);
  EXPECT_TRUE(SendEvent("first_use"));
  EXPECT_EQ(Events(), 2u);
}

TEST_F(EventsTest, WhatCountsAsReported) {
  // The flag says whether a report is expected. Falsy marks let the event go out again, truthy
  // ones such as {} block it, and a "sent" that isn't an object counts as holding no marks.
  const std::pair<std::string, bool> cases[] = {
      {R"({"first_use":0})", true},      {R"({"first_use":""})", true},
      {R"({"first_use":false})", true},  {R"({"first_use":null})", true},
      {R"({"first_use":"yes"})", false}, {R"({"first_use":1})", false},
      {R"({"first_use":{}})", false},    {R"("not an object")", true},
  };
  for (const auto& [sent, want] : cases) {
    SCOPED_TRACE(sent);
    WriteRecord(sent);
    // The server keeps its requests across the loop, so each case is measured against the count
    // before it.
    const size_t before = Events();
    EXPECT_EQ(SendEvent("first_use"), want);
    EXPECT_EQ(Events(), before + (want ? 1 : 0));
  }
}

TEST_F(EventsTest, FailedReportsLeaveTheEventUnmarked) {
  WriteRecord("{}");
  HttpReply slow;
  // Twice the 3 s limit, so the client has to give up first.
  slow.delay = std::chrono::milliseconds(6000);
  HttpReply reset;
  reset.fault = HttpReply::Fault::kReset;
  const HttpReply cases[] = {HttpReply::Error(500, "oops"),
                             HttpReply::Redirect(302, "/elsewhere"), reset,
                             slow};
  for (const HttpReply& reply : cases) {
    server_.http().Queue("POST", "/v1/events", reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendEvent("install"));
    // Bounded to 3 s whatever the server does.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(4500));
    EXPECT_FALSE(Read()->sent.Has("install"));
  }
  // Hides the fixture's address until the test ends, to cover a connection that is refused
  // outright.
  testkit::ScopedEnv nowhere{"KESTRINE_ACCOUNTS_URL", testkit::RefusingUrl()};
  EXPECT_FALSE(SendEvent("install"));
  EXPECT_FALSE(Read()->sent.Has("install"));
}

TEST_F(EventsTest, NothingIsSentWhileCountingIsOffOrWithoutARecord) {
  EXPECT_FALSE(SendEvent("install"));  // no record
  EXPECT_EQ(CountedCode(), "");
  WriteRecord("{}");
  EXPECT_EQ(CountedCode(), "friend-1");
  {
    // The value "yes" switches counting off too, not just "1".
    testkit::ScopedEnv off{"KESTRINE_NO_COUNTS", "yes"};
    EXPECT_FALSE(SendEvent("install"));
    EXPECT_EQ(CountedCode(), "");
  }
  // The marker alone switches counting off, even with a ref file present.
  tmp_.Write("no-counts", "");
  EXPECT_FALSE(SendEvent("install"));
  EXPECT_EQ(CountedCode(), "");
  NoteFirstUse();
  // Can be checked at once: NoteFirstUse returns before it starts a thread while counting is off.
  EXPECT_FALSE(FirstUseInFlight());
  EXPECT_EQ(Events(), 0u);
}

TEST_F(EventsTest, FirstUseBacksOffTenMinutesAfterAFailure) {
  WriteRecord("{}");
  server_.http().Queue("POST", "/v1/events", HttpReply::Error(500, "oops"));
  const auto now = std::chrono::steady_clock::now();
  NoteFirstUseAt(now);
  // The flag falls only after the back-off time is set, both under one lock, so the calls below
  // are sure to see it.
  ASSERT_TRUE(testkit::WaitUntil([] { return !FirstUseInFlight(); }));
  EXPECT_EQ(Events(), 1u);

  // Deliveries within the next 10 minutes try nothing.
  NoteFirstUseAt(now + std::chrono::minutes(9));
  EXPECT_FALSE(FirstUseInFlight());
  EXPECT_EQ(Events(), 1u);

  // After that the next delivery reports, and once it has, nothing more.
  NoteFirstUseAt(now + std::chrono::minutes(11));
  ASSERT_TRUE(testkit::WaitUntil([] { return !FirstUseInFlight(); }));
  EXPECT_EQ(Events(), 2u);
  EXPECT_TRUE(Read()->sent.Get("first_use").IsNumber());
  // No back-off applies at this time, so it is the mark in the ref file that stops the report.
  NoteFirstUseAt(now + std::chrono::minutes(30));
  EXPECT_FALSE(FirstUseInFlight());
  EXPECT_EQ(Events(), 2u);
}

TEST_F(EventsTest, OneFirstUseReportInFlight) {
  WriteRecord("{}");
  HttpReply slow;
  // A success other than 200, as the whole 2xx range is accepted.
  slow.status = 204;
  // Long enough for the calls below to arrive while the report is still under way.
  slow.delay = std::chrono::milliseconds(500);
  server_.http().Queue("POST", "/v1/events", slow);
  // Far in the future, so that no earlier back-off of this process counts.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  NoteFirstUseAt(later);
  EXPECT_TRUE(FirstUseInFlight());
  // Nothing is marked yet and no back-off holds, so only the in-flight flag can turn these five
  // away.
  for (int i = 0; i < 5; ++i) NoteFirstUseAt(later);
  // The report must end before the fixture takes down the server and variables its thread uses.
  ASSERT_TRUE(testkit::WaitUntil([] { return !FirstUseInFlight(); }));
  EXPECT_EQ(Events(), 1u);
}

}  // namespace
}  // namespace kst::ref
