#include "hub/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hub/test_log.h"
#include "js/value.h"

namespace kst::hub {
namespace {

using namespace std::chrono;

TEST(LogString, EachKindOfValue) {
  js::Object obj = js::NewObject("a", 1, "b", "x \"y\"");
  struct Row {
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {LogString(js::undefined), "undefined"},
      {LogString(js::Value()), "undefined"},
      {LogString(4711), "4711"},
      {LogString(int64_t{-9007199254740993}), "-9007199254740993"},
      {LogString(true), "true"},
      {LogString(js::Value(false)), "false"},
      {LogString(4711.0), "4711"},
      {LogString(0.5), "0.5"},
      {LogString(1e21), "1e+21"},
      {LogString(-0.0), "0"},
      {LogString(std::nan("")), "NaN"},
      {LogString(js::Value(1e-7)), "1e-7"},
      {LogString("a text with \"quotes\" and\ttabs"),
       "a text with \"quotes\" and\ttabs"},
      {LogString(std::string("owned")), "owned"},
      {LogString(js::Value("dynamic \"text\"")), "dynamic \"text\""},
      {LogString(std::string()), ""},
      {LogString(Error("socket closed")), "socket closed"},
      {LogString(Error::Wrap("dial", Error("refused"))), "dial: refused"},
      {LogString(js::null), "null"},
      {LogString(nullptr), "null"},
      {LogString(obj), R"({"a":1,"b":"x \"y\""})"},
      {LogString(js::Value(js::Array{1, "two", js::null})),
       R"([1,"two",null])"},
      {LogString(std::vector<std::string>{"s_1", "s_2"}), R"(["s_1","s_2"])"},
      {LogString(std::vector<int>{3, 4}), "[3,4]"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want);
}

TEST(LogString, LongTextIsWrittenWhole) {
  std::string long_text(100000, 'x');
  EXPECT_EQ(LogString(long_text), long_text);
}

TEST(Logger, LineIsTimeStampThenValuesSeparatedBySingleSpaces) {
  struct Row {
    std::function<void(const Logger&)> log;
    std::string want;  // the line after the time stamp
  };
  const Row rows[] = {
      {[](const Logger& l) {
         l.Log("hub listening", "/tmp/k/hub.sock", "pid", 4711);
       },
       " hub listening /tmp/k/hub.sock pid 4711\n"},
      {[](const Logger& l) { l.Log("idle, exiting"); }, " idle, exiting\n"},
      {[](const Logger& l) { l.Log(); }, "\n"},
      {[](const Logger& l) {
         l.Log("hub error", "status", Error("bad \"value\""));
       },
       " hub error status bad \"value\"\n"},
      {[](const Logger& l) {
         l.Log("pick", js::Value("kst_1"), "->", js::null, js::undefined,
               js::NewObject("k", true), 0.25, false);
       },
       " pick kst_1 -> null undefined {\"k\":true} 0.25 false\n"},
  };
  for (const Row& row : rows) {
    TestLog log;
    const std::string before = TimeStamp(system_clock::now());
    row.log(log.logger());
    const std::string after = TimeStamp(system_clock::now());
    const std::string text = log.Text();
    ASSERT_GE(text.size(), 24u) << row.want;
    const std::string stamp = text.substr(0, 24);
    EXPECT_THAT(
        stamp,
        testing::MatchesRegex(
            R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
    // The stamps are fixed-width, so their text order is their time order.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(text.substr(24), row.want);
  }
}

TEST(Logger, LinesFromManyThreadsNeverMix) {
  TestLog log;
  const Logger logger = log.logger();
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  // Longer than a pipe's atomic write, so only one write per line keeps
  // the lines whole.
  const std::string payload(6000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.Log("thread", t, payload, i);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const std::string& line : lines) {
    ASSERT_THAT(
        line, testing::MatchesRegex(R"([^ ]{24} thread [0-7] p{6000} [0-9]+)"));
  }
}

}  // namespace
}  // namespace kst::hub
