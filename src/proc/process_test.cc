#include "proc/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "proc/run.h"
#include "testing/process_group.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kst::proc {
namespace {

pid_t ReapedPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(IsAlive, Pids) {
  EXPECT_TRUE(IsAlive(getpid()));
  EXPECT_TRUE(IsAlive(1));
  EXPECT_FALSE(IsAlive(0));
  EXPECT_FALSE(IsAlive(-1));
  EXPECT_FALSE(IsAlive(-getpid()));
  EXPECT_FALSE(IsAlive(1LL << 40));
  EXPECT_FALSE(IsAlive(ReapedPid()));
}

TEST(IsAlive, ProcessOfAnotherUser) {
  // As root, look from a child that has become nobody.
  const pid_t owner = getpid();
  const pid_t child = fork();
  if (child == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(2);
    _exit(IsAlive(owner == 1 ? 1 : owner) && IsAlive(1) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessCwd, LiveAndGone) {
  testing::TempDir dir;
  testing::ProcessGroup sleeper("exec sleep 60", dir.path());
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return ProcessCwd(sleeper.pid()) == dir.path(); }));
  const pid_t pid = sleeper.pid();
  sleeper.Kill();
  EXPECT_EQ(ProcessCwd(pid), "");
}

TEST(GitBranch, WorkTrees) {
  testing::TempDir dir;
  const std::string repo = dir.Join("repo");
  const std::string plain = dir.Join("plain");
  std::filesystem::create_directories(repo + "/sub");
  std::filesystem::create_directories(plain);
  ASSERT_EQ(proc::Run(repo, "git", {"init", "-q", "-b", "feature/pick"}), "");
  ASSERT_TRUE(std::filesystem::exists(repo + "/.git"));
  proc::Run(repo, "git",
      {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
       "--allow-empty", "-m", "first"});

  struct {
    std::string dir, want;
  } cases[] = {
      {repo, "feature/pick"},
      {repo + "/sub", "feature/pick"},
      {plain, ""},
      {dir.Join("missing"), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GitBranch(c.dir), c.want) << c.dir;
}

TEST(Run, OutputAndFailures) {
  testing::TempDir dir;
  struct {
    std::string dir, program;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"", "printf", {"  two words \\n\\n"}, "two words"},
      {dir.path(), "pwd", {}, dir.path()},
      {"", "sh", {"-c", "echo partial; exit 3"}, ""},
      {"", "no-such-program-here", {}, ""},
      {dir.Join("missing"), "pwd", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proc::Run(c.dir, c.program, c.args), c.want) << c.program;
  }
}

TEST(Run, KilledAtTheLimit) {
  struct {
    std::string script;
  } cases[] = {
      {"echo early; sleep 30"},
      {"exec >&-; sleep 30"},  // closes its output, then lingers
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(proc::Run("", "sh", {"-c", c.script}), "") << c.script;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kRunLimit - std::chrono::milliseconds(100)) << c.script;
    EXPECT_LT(took, std::chrono::seconds(15)) << c.script;
  }
}

}  // namespace
}  // namespace kst::proc
