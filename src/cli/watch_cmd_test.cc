#include "cli/watch_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "js/json.h"
#include "js/value.h"

namespace kst::cli {
namespace {

// The lines a writer in the given mode prints for `push`.
std::vector<std::string> LinesFor(bool json, const std::string& push) {
  std::vector<std::string> lines;
  WatchWriter out(json,
                  [&](std::string_view line) { lines.emplace_back(line); });
  out.Push(*js::Parse(push));
  return lines;
}

TEST(WatchWriterTest, PushesBecomeLines) {
  const std::string pick =
      R"({"id":"kst_3","tag":"button","name":"Save","host":"localhost:3000"})";
  const std::string pending = R"({"type":"pending","session":"s_1","picked":)" +
                              pick + R"(,"picks":[)" + pick + "]}";
  struct Case {
    std::string push;
    std::vector<std::string> want_text, want_json;
  };
  const Case cases[] = {
      {pending,
       {"picked kst_3 <button> \"Save\" · localhost:3000\n"},
       {R"({"type":"picked","session":"s_1","picked":)" + pick + "}\n",
        R"({"type":"pending","session":"s_1","picked":)" + pick +
            R"(,"picks":[)" + pick + "]}\n"}},
      // A push of type picked reads the same; a missing session stays out.
      {R"({"type":"picked","picked":)" + pick + "}",
       {"picked kst_3 <button> \"Save\" · localhost:3000\n"},
       {R"({"type":"picked","picked":)" + pick + "}\n",
        R"({"type":"pending","picked":)" + pick + R"(,"picks":[)" + pick +
            "]}\n"}},
      // A narration goes out exactly as it came, whatever it carries.
      {R"({"type":"narration","text":"make [element #3] bigger","z":1,"session":"s_1"})",
       {"narrated: make [element #3] bigger\n"},
       {R"({"type":"narration","text":"make [element #3] bigger","z":1,"session":"s_1"})"
        "\n"}},
      // No pick to tell of, or a push of another kind: nothing.
      {R"({"type":"pending","session":"s_1","picked":null})", {}, {}},
      {R"({"type":"pending","session":"s_1","picked":false})", {}, {}},
      {R"({"type":"pending","session":"s_1","picked":0})", {}, {}},
      {R"({"type":"pending","session":"s_1","picked":""})", {}, {}},
      {R"({"type":"pending","session":"s_1"})", {}, {}},
      {R"({"type":"sessions","picked":)" + pick + "}", {}, {}},
      {R"({"picked":)" + pick + "}", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.push);
    EXPECT_EQ(LinesFor(false, c.push), c.want_text);
    EXPECT_EQ(LinesFor(true, c.push), c.want_json);
  }
}

TEST(WatchWriterTest, LinesOfTheConnectionInBothModes) {
  for (bool json : {false, true}) {
    std::vector<std::string> lines;
    WatchWriter out(json, [&](std::string_view l) { lines.emplace_back(l); });
    out.Session(*js::Parse(R"({"id":"s_9","label":"claude · app"})"));
    out.Error("no agent session found for this process");
    out.Disconnected();
    if (json) {
      EXPECT_EQ(
          lines,
          (std::vector<std::string>{
              R"({"type":"session","session":{"id":"s_9","label":"claude · app"}})"
              "\n",
              R"({"type":"error","error":"no agent session found for this process"})"
              "\n",
              "{\"type\":\"disconnected\"}\n"}));
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "watching claude · app\n",
                           "kst: no agent session found for this process\n",
                           "hub disconnected, reconnecting…\n"}));
    }
  }
}

TEST(WatchWriterTest, LinesFromManyThreadsStayWhole) {
  // A sink that writes a byte at a time and lets others run in between:
  // only a lock held for the whole line keeps lines apart.
  std::string written;
  WatchWriter out(false, [&](std::string_view line) {
    for (char ch : line) {
      written += ch;
      std::this_thread::yield();
    }
  });
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&out, t] {
      const std::string text(20, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) out.Line(js::Value(), text);
    });
  }
  for (std::thread& t : threads) t.join();
  size_t lines = 0;
  for (size_t at = 0; at < written.size(); ++lines) {
    const size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = written.substr(at, end - at);
    ASSERT_EQ(line, std::string(20, line[0]));
    at = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST(AnchorLivesTest, OnlyALiveProcessAboveZeroIsAnAnchor) {
  // A process that has ended and been reaped.
  ProcessOptions gone_options;
  gone_options.argv = {"true"};
  Result<Subprocess> gone = Subprocess::Start(gone_options);
  ASSERT_TRUE(gone);
  gone->Wait();
  struct Case {
    js::Value anchor;
    bool want;
  };
  const Case cases[] = {
      {js::Value(static_cast<double>(getpid())), true},
      {js::Value(static_cast<double>(getppid())), true},
      {js::Value(static_cast<double>(gone->pid())), false},
      // Signal 0 to these reaches a group or every process, and always
      // succeeds: they must not count as live.
      {js::Value(0.0), false},
      {js::Value(-1.0), false},
      {js::Value(-static_cast<double>(getpgrp())), false},
      {js::Value(getpid() + 0.5), false},
      {js::Value(1e300), false},
      {js::null, false},
      {js::Value(), false},
      {js::Value(std::to_string(getpid())), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(js::Stringify(c.anchor));
    EXPECT_EQ(AnchorLives(c.anchor), c.want);
  }
}

}  // namespace
}  // namespace kst::cli
