#include "proc/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "proc/run.h"
#include "testkit/background.h"
#include "testkit/testkit.h"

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
    _exit(IsAlive(owner) && IsAlive(1) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IsEnding, States) {
  EXPECT_FALSE(IsEnding(getpid()));
  EXPECT_FALSE(IsEnding(ReapedPid()));
  EXPECT_FALSE(IsEnding(0));
  // A child that has exited and is not collected yet.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return IsEnding(zombie); }));
  waitpid(zombie, nullptr, 0);
  // A process that runs on, stopped or not.
  Subprocess sleeper = testkit::StartBash("exec sleep 60");
  EXPECT_FALSE(IsEnding(sleeper.pid()));
  sleeper.Kill(SIGSTOP);
  EXPECT_FALSE(IsEnding(sleeper.pid()));
  // Killed while stopped: SIGKILL ends it even so, and until it is
  // collected it is ending.
  sleeper.Kill(SIGKILL);
  EXPECT_TRUE(testkit::WaitUntil([&] { return IsEnding(sleeper.pid()); }));
  sleeper.Wait();
}

TEST(ProcessCwd, LiveAndGone) {
  testkit::TempDir dir;
  const std::string where = std::filesystem::canonical(dir.path());
  Subprocess sleeper = testkit::StartBash("exec sleep 60", dir.path());
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return ProcessCwd(sleeper.pid()) == where; }));
  const pid_t pid = sleeper.pid();
  sleeper.Kill(SIGKILL);
  sleeper.Wait();
  EXPECT_EQ(ProcessCwd(pid), "");
}

TEST(ProcessCwd, UnreadableDirectoryIsNone) {
  // What lsof prints for another user's process: no folder, not its text.
  // The pid is one no system hands out, so that the kernel, which a test
  // run as root could ask for any process, says nothing first.
  testkit::TempDir dir;
  std::filesystem::permissions(
      dir.Write("lsof",
                "#!/bin/sh\nprintf 'p4194400\\ntunknown\\nn/proc/4194400/cwd "
                "(readlink: Permission denied)\\n'\n"),
      std::filesystem::perms::owner_all);
  testkit::ScopedEnv path("PATH", dir.path() + ":" + std::getenv("PATH"));
  EXPECT_EQ(ProcessCwd(4194400), "");
}

TEST(ProcessCwd, AnOwnProcessNeedsNoLsof) {
  // An lsof slower than any limit (a loaded machine's): the folder of the
  // user's own process is told all the same, at once.
  testkit::TempDir tools;
  std::filesystem::permissions(
      tools.Write("lsof", "#!/bin/sh\nexec sleep 30\n"),
      std::filesystem::perms::owner_all);
  testkit::TempDir dir;
  const std::string where = std::filesystem::canonical(dir.path());
  Subprocess sleeper = testkit::StartBash("exec sleep 60", dir.path());
  testkit::ScopedEnv path("PATH", tools.path() + ":" + std::getenv("PATH"));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return ProcessCwd(sleeper.pid(), std::chrono::milliseconds(200)) == where;
  }));
}

TEST(GitBranch, WorkTrees) {
  testkit::TempDir dir;
  const std::string repo = dir.Sub("repo");
  const std::string plain = dir.Sub("plain");
  std::filesystem::create_directories(repo + "/sub");
  std::filesystem::create_directories(plain);
  ASSERT_EQ(proc::Run(repo, "git", {"init", "-q", "-b", "feature/pick"}), "");
  ASSERT_TRUE(std::filesystem::exists(repo + "/.git"));
  proc::Run(repo, "git",
            {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
             "-q", "--allow-empty", "-m", "first"});

  struct {
    std::string dir, want;
  } cases[] = {
      {repo, "feature/pick"},
      {repo + "/sub", "feature/pick"},
      {plain, ""},
      {dir.Sub("missing"), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GitBranch(c.dir), c.want) << c.dir;
}

TEST(Run, OutputAndFailures) {
  testkit::TempDir dir;
  struct {
    std::string dir, program;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"", "printf", {"  two words \\n\\n"}, "two words"},
      {dir.path(), "pwd", {}, dir.path()},
      {"", "sh", {"-c", "echo partial; exit 3"}, ""},
      {"", "no-such-program-here", {}, ""},
      {dir.Sub("missing"), "pwd", {}, ""},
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
