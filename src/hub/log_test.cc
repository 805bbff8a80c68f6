#include "hub/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/test_log.h"
#include "js/value.h"
#include "task/test_deadline.h"
#include "testkit/full_pipe.h"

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

// The words of each whole line of `text`, after the time stamp and its
// space.
std::vector<std::string> WordsOfLines(const std::string& text) {
  std::vector<std::string> words;
  for (size_t at = 0;;) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return words;
    words.push_back(end - at > 25 ? text.substr(at + 25, end - at - 25) : "");
    at = end + 1;
  }
}

// A log on a disk that stalls (a pipe nobody reads) holds up nobody who
// logs; its lines come out whole and in order once the disk comes back.
TEST(Logger, ALogThatCannotKeepUpHoldsUpNobody) {
  testkit::FullPipe pipe;
  const Logger logger(pipe.write_fd());
  std::atomic<bool> logged = false;
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) logger.Log("line", i);
    logged = true;
  });
  task::WaitOrEnd([&] { return logged.load(); },
                  "100 lines logged while the log could not take one");
  writer.join();
  // Nothing can have been written: the pipe is still full.
  EXPECT_FALSE(logger.Flush(milliseconds(50)));

  const std::string text = pipe.ReadUntil(" line 99\n", task::kHangLimit);
  EXPECT_TRUE(logger.Flush(milliseconds(task::kHangLimit)));
  const std::vector<std::string> words = WordsOfLines(text);
  ASSERT_EQ(words.size(), 100u) << text;
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(words[i], "line " + std::to_string(i));
}

// What waits for a stuck log is bounded: the lines past the bound are
// dropped, and once the log takes lines again it says how many, where they
// were lost.
TEST(Logger, WhatWaitsIsBoundedAndTheLostLinesAreTold) {
  constexpr size_t kLimit = 1000;
  constexpr int kLines = 50;
  testkit::FullPipe pipe;
  const Logger logger(pipe.write_fd(), kLimit);
  const std::string payload(100, 'p');
  for (int i = 0; i < kLines; ++i) logger.Log("line", i, payload);
  std::string text = pipe.ReadUntil("could not keep up\n", task::kHangLimit);
  logger.Log("after");
  text = pipe.ReadUntil(" after\n", task::kHangLimit);

  const std::vector<std::string> lines = WordsOfLines(text);
  // The lines kept, in order, each run of lines lost told where it was
  // lost, then what came once the log had caught up.
  ASSERT_FALSE(lines.empty()) << text;
  EXPECT_EQ(lines.back(), "after");
  int next = 0;
  size_t kept = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& words = lines[i];
    constexpr std::string_view kLost = "hub log lost ";
    if (words.starts_with(kLost)) {
      const int n = std::atoi(words.c_str() + kLost.size());
      EXPECT_EQ(words, std::string(kLost) + std::to_string(n) +
                           (n == 1 ? " line" : " lines") +
                           " while it could not keep up");
      EXPECT_GT(n, 0);
      next += n;
    } else {
      EXPECT_EQ(words, "line " + std::to_string(next) + " " + payload);
      ++next;
      ++kept;
    }
  }
  EXPECT_EQ(next, kLines) << text;
  // Nothing could be written meanwhile: the line being written, and what
  // waits behind it within the bound, are all that were kept.
  const size_t line_bytes = 25 + lines[0].size() + 1;
  EXPECT_LE(kept, 1 + kLimit / line_bytes) << text;
  EXPECT_LT(kept, size_t{kLines}) << text;
}

}  // namespace
}  // namespace kst::hub
