#include "hub/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/subprocess.h"
#include "paths/paths.h"
#include "proc/process.h"
#include "task/after.h"
#include "task/test_after.h"
#include "testkit/background.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

// A process whose command line is `name` followed by "60", alive until the
// test ends.
Subprocess Named(const std::string& name) {
  Subprocess p = testkit::StartBash("exec -a '" + name + "' sleep 60");
  const std::string cmdline = "/proc/" + std::to_string(p.pid()) + "/cmdline";
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return testkit::ReadOrMissing(cmdline).starts_with(name); }));
  return p;
}

long long DeadPid() {
  Subprocess gone = testkit::StartBash("exit 0");
  const long long pid = gone.pid();
  gone.Wait();
  return pid;
}

TEST(LockFileTest, TakesWhatNoLiveHubHolds) {
  const long long self = getpid();
  Subprocess hub = Named("kst hub");
  Subprocess other = Named("kst native");
  const std::string hub_pid = std::to_string(hub.pid());
  struct Case {
    std::optional<std::string> content;  // none: no file
    LockOutcome want;
  };
  const Case cases[] = {
      {std::nullopt, LockOutcome::kTaken},
      {std::to_string(DeadPid()) + "\n", LockOutcome::kTaken},
      {std::to_string(self), LockOutcome::kTaken},
      {"not a number", LockOutcome::kTaken},
      {"", LockOutcome::kTaken},
      {std::to_string(other.pid()), LockOutcome::kTaken},
      {" " + hub_pid + "\n", LockOutcome::kHeld},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    const std::string path = dir.Sub("hub.lock");
    if (c.content) dir.Write("hub.lock", *c.content);
    Lock lock = TakeLock(path, self);
    EXPECT_EQ(lock.outcome, c.want) << c.content.value_or("(none)");
    if (lock.outcome == LockOutcome::kTaken) {
      EXPECT_EQ(testkit::ReadOrMissing(path), std::to_string(self));
      close(lock.fd);
    } else {
      EXPECT_EQ(testkit::ReadOrMissing(path), *c.content);
    }
  }
}

TEST(LockFileTest, TheKernelLockDecides) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("hub.lock");
  Lock first = TakeLock(path, 111);
  ASSERT_EQ(first.outcome, LockOutcome::kTaken);
  // Whatever the file says, a held kernel lock wins.
  Lock second = TakeLock(path, 222);
  EXPECT_EQ(second.outcome, LockOutcome::kHeld);
  EXPECT_EQ(testkit::ReadOrMissing(path), "111");
  // An empty file that someone holds counts as held too.
  ASSERT_EQ(ftruncate(first.fd, 0), 0);
  EXPECT_EQ(TakeLock(path, 222).outcome, LockOutcome::kHeld);
  close(first.fd);
  Lock third = TakeLock(path, 333);
  EXPECT_EQ(third.outcome, LockOutcome::kTaken);
  EXPECT_EQ(testkit::ReadOrMissing(path), "333");
  close(third.fd);
}

// Not a test of its own but a helper process (the suite HelperProcess,
// which CTest never lists): a process that takes the lock named by
// KST_LOCK_HOLDER, says so, and then ends slowly: its main thread exits
// (a zombie from then on, as a killed hub is while its threads go) while
// another thread keeps the lock until the process's standard input ends.
TEST(HelperProcess, LockHolderEndsSlowly) {
  const char* path = std::getenv("KST_LOCK_HOLDER");
  if (path == nullptr) return;  // run by hand: there is no lock to hold
  Lock lock = TakeLock(path, getpid());
  if (lock.outcome != LockOutcome::kTaken) _exit(3);
  std::thread([] {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    _exit(0);
  }).detach();
  std::printf("held\n");
  std::fflush(stdout);
  pthread_exit(nullptr);
}

// Starts LockHolderEndsSlowly on the lock at `path`; once it has said "held",
// waits until its main thread has ended. Its lock goes when CloseStdin is
// called.
Result<Subprocess> StartEndingHolder(const std::string& path) {
  ProcessOptions options;
  // The main thread's exit unwinds its stack, which gtest must not catch.
  options.argv = {paths::Self(),
                  "--gtest_filter=HelperProcess.LockHolderEndsSlowly",
                  "--gtest_catch_exceptions=0"};
  options.set_env = {{"KST_LOCK_HOLDER", path}};
  options.in = Stdio::Pipe();
  options.out = Stdio::Pipe();
  Result<Subprocess> holder = Subprocess::Start(options);
  if (!holder) return holder;
  std::string said;
  char buf[256];
  for (ssize_t n; !said.ends_with("held\n") &&
                  (n = read(holder->stdout_fd(), buf, sizeof buf)) > 0;) {
    said.append(buf, static_cast<size_t>(n));
  }
  if (!said.ends_with("held\n")) return Fail("the holder said: " + said);
  if (!testkit::WaitUntil([&] { return proc::IsEnding(holder->pid()); })) {
    return Fail("the holder's main thread did not end");
  }
  return holder;
}

TEST(LockFileTest, LockOfAnEndingHolderIsWaitedFor) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("hub.lock");
  Result<Subprocess> holder = StartEndingHolder(path);
  ASSERT_TRUE(holder) << holder.error().message();

  // Taken at once, it is held; waited for, it is ours once the holder has
  // gone.
  EXPECT_EQ(TakeLock(path, getpid()).outcome, LockOutcome::kHeld);
  std::future<Lock> waited = std::async(std::launch::async, [&path] {
    return TakeLockWaiting(path, getpid(), std::chrono::seconds(60),
                           task::ThreadAfter());
  });
  holder->CloseStdin();
  Lock lock = waited.get();
  EXPECT_EQ(lock.outcome, LockOutcome::kTaken);
  EXPECT_EQ(testkit::ReadOrMissing(path), std::to_string(getpid()));
  if (lock.fd >= 0) close(lock.fd);
  holder->Wait();

  // A holder that runs on is not waited for.
  Lock first = TakeLock(path, getpid());
  ASSERT_EQ(first.outcome, LockOutcome::kTaken);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      TakeLockWaiting(path, 222, std::chrono::seconds(10), task::ThreadAfter())
          .outcome,
      LockOutcome::kHeld);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(first.fd);
}

TEST(LockFileTest, AnEndingHolderIsTriedAgainOnTheTimers) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("hub.lock");
  Result<Subprocess> holder = StartEndingHolder(path);
  ASSERT_TRUE(holder) << holder.error().message();
  task::ManualTimers timers;
  auto taking = [&](std::chrono::milliseconds limit) {
    return std::async(std::launch::async, [&path, limit, &timers] {
      return TakeLockWaiting(path, getpid(), limit, timers.after());
    });
  };

  // The holder stays: one try, then one after each pause until the pauses
  // come to the limit, and the lock is left to it.
  std::future<Lock> given_up = taking(5 * kLockRetry);
  for (int pause = 0; pause < 5; ++pause) {
    EXPECT_EQ(timers.FireNext(), kLockRetry) << pause;
  }
  ASSERT_EQ(given_up.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_EQ(given_up.get().outcome, LockOutcome::kHeld);
  EXPECT_TRUE(timers.Pending().empty());

  // The holder goes while its lock is waited for: the next try takes it.
  std::future<Lock> taken = taking(std::chrono::seconds(10));
  for (int pause = 0; pause < 2; ++pause) {
    EXPECT_EQ(timers.FireNext(), kLockRetry) << pause;
  }
  holder->CloseStdin();
  holder->Wait();
  auto ready = [&taken] {
    return taken.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  int pauses_after = 0;
  for (;;) {
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return ready() || !timers.Pending().empty(); }));
    if (ready()) break;
    ASSERT_EQ(timers.FireNext(), kLockRetry);
    ++pauses_after;
  }
  EXPECT_LE(pauses_after, 1);
  Lock lock = taken.get();
  EXPECT_EQ(lock.outcome, LockOutcome::kTaken);
  EXPECT_EQ(testkit::ReadOrMissing(path), std::to_string(getpid()));
  if (lock.fd >= 0) close(lock.fd);
}

TEST(LockFileTest, FailuresOtherThanExistence) {
  testkit::TempDir dir;
  dir.Write("file", "");
  Lock lock = TakeLock(dir.Sub("file/hub.lock"), 1);
  EXPECT_EQ(lock.outcome, LockOutcome::kFailed);
  EXPECT_EQ(lock.error.message(),
            "create " + dir.Sub("file/hub.lock") + ": Not a directory");
  std::filesystem::create_directory(dir.Sub("hub.lock"));
  EXPECT_EQ(TakeLock(dir.Sub("hub.lock"), 1).outcome, LockOutcome::kFailed);
}

TEST(LockFileTest, ReleaseOnlyOwnLock) {
  testkit::TempDir dir;
  const std::string path = dir.Write("hub.lock", "42");
  ReleaseLock(path, 43);
  EXPECT_TRUE(std::filesystem::exists(path));
  ReleaseLock(path, 42);
  EXPECT_FALSE(std::filesystem::exists(path));
  ReleaseLock(path, 42);  // nothing there: nothing happens
}

TEST(LockFileTest, IsHub) {
  Subprocess hub = Named("/usr/local/bin/kst hub");
  Subprocess hubble = Named("kst hubble");
  Subprocess plain = Named("sleep");
  EXPECT_TRUE(IsHub(hub.pid()));
  EXPECT_FALSE(IsHub(hubble.pid()));
  EXPECT_FALSE(IsHub(plain.pid()));
  EXPECT_FALSE(IsHub(DeadPid()));
}

}  // namespace
}  // namespace kst::hub
