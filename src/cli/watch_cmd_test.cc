#include "cli/watch_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "cli/terminal_text.h"
#include "js/json.h"
#include "js/value.h"
#include "proc/harness.h"
#include "testkit/line_server.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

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

// The real kst watch against a hub whose session label, pick and narration
// carry a page's control sequences, to a terminal and to a pipe. Without an
// anchor the run ends at the watchdog's first look, 5 s in.
TEST(WatchCmdTest, OutsideTextReachesATerminalOnlyAsText) {
  const std::string evil =
      "\x1b]0;TITLE\x07\x1b]52;c;aGk=\x07\xc2\x9b"
      "31mred\x7f";
  auto run = [&](bool json, bool terminal) {
    testkit::TempDir home;
    testkit::LineServer hub(home.Sub("hub.sock"), [&](testkit::LinePeer& peer,
                                                      const std::string&) {
      const js::Value picked =
          js::NewObject("id", "kst_1", "tag", "p", "name", evil);
      peer.SendValue(js::NewObject("replyTo", 1, "result",
                                   js::NewObject("id", "s_1", "label", evil)));
      peer.SendValue(js::NewObject("type", "pending", "session", "s_1",
                                   "picked", picked, "picks",
                                   js::Array{picked}));
      peer.SendValue(
          js::NewObject("type", "narration", "session", "s_1", "text", evil));
    });
    testkit::KstOptions options;
    options.home = home.path();
    options.env = {{"KESTRINE_SESSION_PID", "none"}};
    options.output_terminal = terminal;
    std::vector<std::string> args = {"watch"};
    if (json) args.push_back("--json");
    return testkit::RunKst(args, options).out;
  };
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::future<std::string> piped =
        std::async(std::launch::async, run, json, false);
    std::future<std::string> shown =
        std::async(std::launch::async, run, json, true);
    const std::string raw = piped.get();
    // Three lines for text, four for JSON, all the bytes as they came
    // (JSON writes DEL and the C1 controls as escapes of its own).
    EXPECT_NE(raw.find(json ? "\\u009b31mred\\u007f"
                            : "\xc2\x9b"
                              "31mred\x7f"),
              std::string::npos)
        << raw;
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), json ? 4 : 3) << raw;
    if (!json) {
      EXPECT_NE(raw.find("watching " + evil + "\n"), std::string::npos);
    }
    const std::string out = shown.get();
    // The session line and the pushes come from two threads, in either
    // order.
    auto sorted_lines = [](const std::string& text) {
      std::vector<std::string> lines;
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
      }
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    EXPECT_EQ(sorted_lines(out), sorted_lines(ForTerminal(raw)));
    for (std::string_view control : {"\x1b", "\x07", "\xc2\x9b", "\x7f"}) {
      EXPECT_EQ(out.find(control), std::string::npos) << out;
    }
  }
}

// The hub refuses a run that belongs to no agent session every time it
// asks, every 1.5 s until the watchdog ends the run: the refusal is
// written once.
TEST(WatchCmdTest, ARefusalThatRepeatsItselfIsWrittenOnce) {
  auto run = [](bool json) {
    testkit::TempDir home;
    testkit::LineServer hub(home.Sub("hub.sock"), [](testkit::LinePeer& peer,
                                                     const std::string& line) {
      peer.SendValue(js::NewObject("replyTo", js::Get(*js::Parse(line), "id"),
                                   "error",
                                   "no agent session found for this process"));
    });
    testkit::KstOptions options;
    options.home = home.path();
    options.env = {{"KESTRINE_SESSION_PID", "none"}};
    std::vector<std::string> args = {"watch"};
    if (json) args.push_back("--json");
    ProcessResult r = testkit::RunKst(args, options);
    return std::make_pair(r, hub.PeerCount());
  };
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const auto [r, asked] = run(json);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    EXPECT_EQ(r.out,
              json ? "{\"type\":\"error\",\"error\":\"no agent session found "
                     "for this process\"}\n"
                   : "kst: no agent session found for this process\n");
    // It did ask again: only the line was left out.
    EXPECT_GE(asked, 2u);
  }
}

// In a home kst may not use, watch says why and that it waits, once, and
// asks again each pause: once the home is fixed it watches.
TEST(WatchCmdTest, InARefusedHomeItSaysItWaitsThenWatchesOnceItIsFixed) {
  testkit::TempDir tmp;
  const std::string open = tmp.Sub("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string home = open + "/kestrine";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  testkit::LineServer hub(
      home + "/hub.sock", testkit::Replier([](const js::Object&) {
        return js::NewObject("result",
                             js::NewObject("id", "s_1", "label", "pi · shop"));
      }));
  // Its output goes to a file the test reads as the run goes on.
  const std::string output = tmp.Sub("output");
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ProcessOptions options;
  options.argv = {testkit::KstPath(), "watch"};
  options.set_env = testkit::OwnHome(tmp.Sub("user"));
  // This test's own process is the agent it watches for: it lives as
  // long as the run must.
  options.set_env.insert(options.set_env.end(),
                         {{"KESTRINE_HOME", home},
                          {"KESTRINE_SESSION_PID", std::to_string(getpid())}});
  options.group = ProcessOptions::Group::kNewGroup;
  options.in = Stdio::Null();
  options.out = Stdio::Fd(out);
  options.err = Stdio::Fd(out);
  Result<Subprocess> watch = Subprocess::Start(options);
  close(out);
  ASSERT_TRUE(watch) << watch.error().message();
  const std::string refused =
      "kst: every user may write to " + open +
      " (mode 0777) and so replace the kestrine home " + home +
      " inside it: refusing to use it; run chmod o-w " + open +
      ", or use another home outside " + open +
      ": KESTRINE_HOME=<a folder only you may write> in your login profile, "
      "where your agents see it too, and kst install with it for the "
      "browser. Waiting for the home to be fixed…\n";
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return testkit::ReadOrMissing(output) == refused;
  })) << "waited for the refusal, got: "
      << testkit::ReadOrMissing(output);
  EXPECT_EQ(hub.PeerCount(), 0u);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return testkit::ReadOrMissing(output) == refused + "watching pi · shop\n";
  })) << "waited for it to watch, got: "
      << testkit::ReadOrMissing(output);
  EXPECT_EQ(hub.PeerCount(), 1u);
}

// A process of another user, which this test may not signal, as the anchor
// of a real kst watch: as root, kst runs as nobody and watches a process of
// root's; otherwise the first process of another user that refuses us.
TEST(WatchCmdTest, SaysWhyItEndsWhenItsProgramBelongsToAnotherUser) {
  testkit::KstOptions options;
  std::vector<std::string> args = {"watch"};
  const testkit::AnotherUsersProcess other = testkit::FindAnotherUsersProcess();
  if (!other.unavailable.empty()) KST_SKIP(other.unavailable);
  const long long anchor = other.pid;
  const std::string name = other.sleeper ? "sleep" : proc::HarnessName(anchor);
  if (!other.as_user.empty()) {
    options.program = other.as_user[0];
    args.assign(other.as_user.begin() + 1, other.as_user.end());
    args.insert(args.end(), {testkit::KstPath(), "watch"});
  }
  // Run as nobody, kst cannot read what lies in a checkout only its owner
  // may enter, nor write there: a sanitizer build's kst gets its options
  // readable, and reports on its standard error, which the test reads.
  options.env = other.env;
  options.env.emplace_back("KESTRINE_SESSION_PID", std::to_string(anchor));
  const ProcessResult r = testkit::RunKst(args, options);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_EQ(r.err, "kst: the program kst watches for, " + name + " (pid " +
                       std::to_string(anchor) +
                       "), belongs to another user: watch from inside your "
                       "agent\n");
}

int FakeKill(pid_t pid, int) {
  // The pid picks the answer: 1 lives, 2 has gone, 3 is another user's.
  switch (pid) {
    case 1:
      return 0;
    case 2:
      errno = ESRCH;
      return -1;
    default:
      errno = EPERM;
      return -1;
  }
}

TEST(AnchorStateTest, OnlyALiveProcessAboveZeroIsAnAnchor) {
  // A process that has ended and been reaped.
  ProcessOptions gone_options;
  gone_options.argv = {"true"};
  Result<Subprocess> gone = Subprocess::Start(gone_options);
  ASSERT_TRUE(gone);
  gone->Wait();
  using enum AnchorState;
  struct Case {
    js::Value anchor;
    AnchorState want;
  };
  const Case cases[] = {
      {js::Value(static_cast<double>(getpid())), kLives},
      {js::Value(static_cast<double>(getppid())), kLives},
      {js::Value(static_cast<double>(gone->pid())), kGone},
      // Signal 0 to these reaches a group or every process, and always
      // succeeds: they must not count as live.
      {js::Value(0.0), kGone},
      {js::Value(-1.0), kGone},
      {js::Value(-static_cast<double>(getpgrp())), kGone},
      {js::Value(getpid() + 0.5), kGone},
      {js::Value(1e300), kGone},
      {js::null, kGone},
      {js::Value(), kGone},
      {js::Value(std::to_string(getpid())), kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(js::Stringify(c.anchor));
    EXPECT_EQ(AnchorStateOf(c.anchor), c.want);
  }
  // What the signal's refusal says, through a stand-in for kill(2).
  const Case refused[] = {
      {js::Value(1.0), kLives},
      {js::Value(2.0), kGone},
      {js::Value(3.0), kNotOurs},
      // Never asked about, whatever the stand-in would say.
      {js::Value(0.0), kGone},
      {js::Value(3.5), kGone},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(js::Stringify(c.anchor));
    EXPECT_EQ(AnchorStateOf(c.anchor, FakeKill), c.want);
  }
}

}  // namespace
}  // namespace kst::cli
