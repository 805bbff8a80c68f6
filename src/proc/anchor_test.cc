#include "proc/anchor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/file.h"
#include "js/json.h"
#include "testkit/background.h"
#include "testkit/testkit.h"

namespace kst::proc {
namespace {

TEST(ParseProcessTable, RowsAndSkippedLines) {
  const ProcessTable table = ParseProcessTable(
      "    1     0 /sbin/init splash\n"
      "  PID  PPID ARGS\n"
      "   42     1 node  /usr/bin/claude --resume\n"
      "\n"
      "   43    42 \n"
      "   44    42\n"
      "garbage\n"
      "   45 42 -zsh");
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at(1).ppid, 0);
  EXPECT_EQ(table.at(1).args, "/sbin/init splash");
  EXPECT_EQ(table.at(1).comm, "/sbin/init");
  EXPECT_EQ(table.at(42).args, "node  /usr/bin/claude --resume");
  EXPECT_EQ(table.at(42).comm, "node");
  EXPECT_EQ(table.at(43).args, "");
  EXPECT_EQ(table.at(43).comm, "");
  EXPECT_EQ(table.at(45).ppid, 42);
  EXPECT_EQ(table.at(45).comm, "-zsh");
}

// A table of `rows` {pid, ppid, args}.
ProcessTable Table(
    std::initializer_list<std::tuple<long long, long long, std::string>> rows) {
  std::string text;
  for (const auto& [pid, ppid, args] : rows) {
    text +=
        std::to_string(pid) + " " + std::to_string(ppid) + " " + args + "\n";
  }
  return ParseProcessTable(text);
}

TEST(AnchorIn, Walks) {
  struct {
    std::string name;
    ProcessTable table;
    long long start, want;
  } cases[] = {
      {"agent found through a login shell and a shell running kst",
       Table({{100, 1, "-zsh"},
              {200, 100, "node /usr/local/lib/claude --resume"},
              {300, 200, "/bin/zsh -c kst take"},
              {400, 300, "kst take"}}),
       300, 200},
      {"agent as the fourth word is neither anchor nor fallback",
       Table({{100, 1, "-bash"},
              {200, 100, "env A=1 B=2 claude"},
              {300, 200, "sh -c kst"}}),
       300, 0},
      {"no agent: the nearest ancestor that is not a wrapper",
       Table({{100, 1, "-zsh"},
              {150, 100, "tmux new"},
              {200, 150, "/usr/bin/python3 run.py"},
              {300, 200, "bash -c kst"}}),
       300, 200},
      {"the agent wins over a nearer fallback",
       Table({{100, 1, "codex"}, {200, 100, "make test"}}), 200, 100},
      {"pid 1 is never taken", Table({{1, 0, "claude"}}), 1, 0},
      {"a start outside the table", Table({{100, 1, "claude"}}), 999, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnchorIn(c.table, c.start), c.want) << c.name;
  }
}

TEST(AnchorIn, ThirtyTwoGenerations) {
  // Shells 1000, 1001, ... each the child of the next, with an agent as
  // the parent of the last shell: reached only within 32 generations.
  auto chain = [](int shells) {
    std::string text = "5000 1 claude\n";
    for (int i = 0; i < shells; ++i) {
      const long long parent = i + 1 < shells ? 1000 + i + 1 : 5000;
      text += std::to_string(1000 + i) + " " + std::to_string(parent) +
              " sh -c x\n";
    }
    return ParseProcessTable(text);
  };
  EXPECT_EQ(AnchorIn(chain(31), 1000), 5000);
  EXPECT_EQ(AnchorIn(chain(32), 1000), 0);
}

TEST(AnchorPid, SessionPidVariable) {
  // A ps on PATH that notes each run tells whether the tree was walked.
  testkit::TempDir dir;
  const std::string marker = dir.Sub("walked");
  std::filesystem::permissions(
      dir.Write("ps", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n"),
      std::filesystem::perms::owner_all);
  testkit::ScopedEnv path("PATH", dir.path() + ":" + std::getenv("PATH"));

  struct {
    std::optional<std::string> env;
    std::string want;  // JSON of the result
    bool walks;
  } cases[] = {
      {"1234", "1234", false},
      {" 42 ", "42", false},
      {"letters", "null", false},
      {"", "null", true},  // walks; this fake ps lists nothing
      {std::nullopt, "null", true},
  };
  for (const auto& c : cases) {
    std::remove(marker.c_str());
    testkit::ScopedEnv session("KESTRINE_SESSION_PID", c.env);
    EXPECT_EQ(js::Stringify(AnchorPid()), c.want) << c.env.value_or("(unset)");
    EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.walks)
        << c.env.value_or("(unset)");
  }
}

TEST(AnchorIn, LiveChainOfFakeAgent) {
  // A login shell runs an agent (node with a script whose path ends in
  // /claude), which runs a shell that stands where kst's parent would.
  testkit::TempDir dir;
  dir.Write("claude",
            "echo $$ > \"$1/node.pid\"\n"
            "sh -c 'echo $$ > \"$0/sh.pid\"; sleep 60; true' \"$1\"\n");
  // Named like a login shell, the shell would read the user's profile first,
  // which can take seconds on a busy machine: --noprofile keeps it quick.
  Subprocess login = testkit::StartBash(
      "exec -a -zsh bash --noprofile --norc -c '(exec -a node bash "
      "\"$0/claude\" \"$0\" --resume); true' " +
      dir.path());
  auto pid_in = [&](const char* name) {
    return std::atoll(ReadFile(dir.Sub(name)).value_or("0").c_str());
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return pid_in("sh.pid") > 0; }));
  const long long node = pid_in("node.pid");
  const long long sh = pid_in("sh.pid");

  const ProcessTable table = ReadProcessTable();
  ASSERT_TRUE(table.contains(node));
  EXPECT_EQ(table.at(node).comm, "node");
  EXPECT_EQ(table.at(table.at(node).ppid).comm, "-zsh");
  EXPECT_EQ(AnchorIn(table, sh), node);
}

}  // namespace
}  // namespace kst::proc
