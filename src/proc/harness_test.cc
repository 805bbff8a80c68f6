/*
 * Checks the naming of agents at two levels. Tables of texts go through Base, KnownHarness and
 * HarnessLabel without starting a process, and a counter shows when the second source is asked.
 * HarnessName is then tried on live children whose argv[0] is forged with bash's exec -a, and on a
 * pid already collected.
 */
#include "proc/harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc/run.h"
#include "testkit/background.h"
#include "testkit/testkit.h"

namespace kst::proc {
namespace {

TEST(Base, CommandNames) {
  struct {
    std::string text, want;
  } cases[] = {
      {"/usr/local/bin/node", "node"},
      {"  -zsh \n", "zsh"},
      {"claude", "claude"},
      {"/opt/agents/", "agents"},
      {"", "."},
      {"/", "/"},
      {"-", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base(c.text), c.want) << c.text;
}

TEST(KnownHarness, FirstThreeWords) {
  struct {
    std::string line, want;
  } cases[] = {
      {"node /usr/local/lib/node_modules/x/claude --resume", "claude"},
      {"claude", "claude"},
      {"-claude", "claude"},
      {"codex-cli exec", "codex"},
      {"gemini.js", "gemini"},
      {"/home/ann/.local/bin/pi", "pi"},
      {"python3 -m aider", "aider"},
      {"cursor-agent --print", "cursor-agent"},
      // The fourth word is never looked at.
      {"env A=1 B=2 claude", ""},
      {"python3 -m x aider", ""},
      {"claude-code", ""},
      {"claude-cli.js", ""},
      {"/usr/bin/vim notes.txt", ""},
      {"", ""},
      // A bare "agent" is cursor's only when the line says so.
      {"agent --model x cursor-agent", "cursor-agent"},
      {"agent --model x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KnownHarness(c.line), c.want) << c.line;
}

TEST(KnownHarness, SecondSourceOnlyForAgentAndAskedOnce) {
  int calls = 0;
  auto source = [&](std::string text) {
    // The counter is captured by reference so the test sees each call; the text is copied, because
    // the returned lambda outlives the parameter.
    return [&calls, text] {
      ++calls;
      return text;
    };
  };
  EXPECT_EQ(KnownHarness("agent", source("/opt/cursor-agent/agent")),
            "cursor-agent");
  EXPECT_EQ(calls, 1);

  calls = 0;
  // All three words are "agent" and none is settled by the line, so this would ask three times
  // without the flag in KnownHarness.
  EXPECT_EQ(KnownHarness("agent agent agent", source("agent")), "");
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_EQ(KnownHarness("node server.js", source("cursor-agent")), "");
  EXPECT_EQ(calls, 0);
}

TEST(HarnessLabel, CursorIsShortened) {
  EXPECT_EQ(HarnessLabel("cursor-agent"), "cursor");
  EXPECT_EQ(HarnessLabel("claude"), "claude");
  EXPECT_EQ(HarnessLabel("node"), "node");
}

// Each script replaces bash by a program under another argv[0], which is what ps then shows. In
// the cursor-agent case the inner bash has a second command, true, so that it stays alive with its
// arguments instead of turning into sleep.
TEST(HarnessName, LiveFakeAgents) {
  struct {
    std::string script, want;
  } cases[] = {
      {"exec -a /some/dir/claude sleep 60", "claude"},
      {"exec -a codex-cli sleep 60", "codex"},
      // Not an agent: the command name the process was started by (a path
      // ending in /node), not the program that runs.
      {"exec -a /usr/local/bin/node sleep 60", "node"},
      {"exec -a agent bash -c 'sleep 60; true' x cursor-agent", "cursor-agent"},
      {"exec -a agent sleep 60", "agent"},
  };
  for (const auto& c : cases) {
    Subprocess fake = testkit::StartBash(c.script);
    const std::string pid = std::to_string(fake.pid());
    // Until exec has happened ps still reports the starting bash, and HarnessName would judge that
    // command line instead of the forged one.
    ASSERT_TRUE(testkit::WaitUntil([&] {
      return !proc::Run("", "ps", {"-o", "args=", "-p", pid})
                  .starts_with("bash");
    })) << c.script;
    EXPECT_EQ(HarnessName(fake.pid()), c.want) << c.script;
  }
}

TEST(HarnessName, GoneProcessIsAgent) {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  // Collecting the child removes it from the process table; as a zombie it could still be listed
  // by ps.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(HarnessName(pid), "agent");
}

}  // namespace
}  // namespace kst::proc
