#include "base/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "testkit/testkit.h"

namespace kst {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

RunOptions Sh(std::string script) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  o.timeout = std::chrono::seconds(20);
  return o;
}

TEST(RunProcessTest, CapturesOutputStatusAndInput) {
  struct Case {
    std::string script;
    std::optional<std::string> input;
    std::string want_out, want_err;
    int want_code;
  };
  const std::string big(3 << 20, 'x');  // more than any pipe buffer
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", {}, "out\n", "err\n", 3},
      {"cat", "hello\nworld", "hello\nworld", "", 0},
      // Both directions at once: must not deadlock on full pipes.
      {"cat; cat >&2 </dev/null", big, big, "", 0},
      // A child that never reads its input: the write fails quietly
      // instead of killing this process with SIGPIPE.
      {"exit 0", big, "", "", 0},
      // No input: the child reads end of file at once.
      {"read line || echo \"eof [$line]\"", {}, "eof []\n", "", 0},
  };
  for (const auto& c : cases) {
    RunOptions o = Sh(c.script);
    o.input = c.input;
    auto r = RunProcess(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out.size(), c.want_out.size()) << c.script;
    EXPECT_TRUE(r->out == c.want_out) << c.script;
    EXPECT_EQ(r->err, c.want_err) << c.script;
    EXPECT_TRUE(r->exited) << c.script;
    EXPECT_EQ(r->exit_code, c.want_code) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RunProcessTest, EnvironmentDirectoryAndPathLookup) {
  testkit::TempDir tmp;
  const std::string tool =
      tmp.Write("bin/fake-tool", "#!/bin/sh\necho fake \"$@\"\n");
  chmod(tool.c_str(), 0755);

  RunOptions o = Sh("echo \"$KST_A:${KST_B-unset}:$(pwd)\"");
  o.env = std::vector<std::string>{"KST_B=gone", "PATH=/usr/bin:/bin"};
  o.set_env = {{"KST_A", "1"}, {"KST_B", std::nullopt}};
  o.dir = tmp.path();
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "1:unset:" + tmp.path() + "\n");

  // The program is looked up on the child's PATH, as a fake tool on PATH
  // in a test expects.
  RunOptions fake;
  fake.argv = {"fake-tool", "a b"};
  fake.set_env = {{"PATH", tmp.Sub("bin") + ":/usr/bin:/bin"}};
  r = RunProcess(fake);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "fake a b\n");

  // The same lookup on this process's own PATH.
  {
    testkit::ScopedEnv path("PATH", tmp.Sub("bin") + ":/usr/bin:/bin");
    EXPECT_EQ(FindProgram("fake-tool"), tool);
    EXPECT_EQ(FindProgram("kst-no-such-tool"), std::nullopt);
    EXPECT_EQ(FindProgram("./x"), "./x");
  }

  RunOptions missing;
  missing.argv = {"kst-no-such-tool"};
  r = RunProcess(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kst-no-such-tool: not found in PATH");

  RunOptions bad_dir = Sh("true");
  bad_dir.dir = tmp.Sub("nope");
  r = RunProcess(bad_dir);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("directory " + tmp.Sub("nope")));
}

bool Gone(pid_t pid) {
  // Dead, or a zombie waiting for an init that may not reap in a container.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  if (text.empty()) return true;
  size_t paren = text.rfind(')');
  return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
}

TEST(RunProcessTest, TimeLimitKillsTheGroupAndReaps) {
  // A limited child leads its own group whether or not it asked to, so
  // what it started (a git hook, say) ends with it, also when the child
  // itself ends on a gentler signal that what it started ignores.
  struct Case {
    ProcessOptions::Group group;
    int timeout_signal;
    std::string script;
    int want_signal;
  };
  const Case cases[] = {
      {ProcessOptions::Group::kSame, SIGKILL, "sleep 30 & echo $!; wait",
       SIGKILL},
      {ProcessOptions::Group::kNewGroup, SIGKILL, "sleep 30 & echo $!; wait",
       SIGKILL},
      {ProcessOptions::Group::kSame, SIGTERM,
       "trap '' TERM; sleep 30 & echo $!; trap - TERM; wait", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunOptions o = Sh(c.script);
    o.group = c.group;
    o.timeout = std::chrono::milliseconds(300);
    o.timeout_signal = c.timeout_signal;
    const auto start = std::chrono::steady_clock::now();
    auto r = RunProcess(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(10));
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->exited);
    EXPECT_EQ(r->signal, c.want_signal);
    EXPECT_FALSE(r->ok());
    // The grandchild went with its group.
    const pid_t grandchild = std::stoi(r->out);
    EXPECT_TRUE(testkit::WaitUntil([&] { return Gone(grandchild); }))
        << "group " << static_cast<int>(c.group);
    if (!Gone(grandchild)) kill(grandchild, SIGKILL);
  }
}

TEST(RunProcessTest, GentlerTimeLimitSignalIsFollowedBySigkill) {
  struct Case {
    std::string script;
    std::chrono::milliseconds kill_after;
    int want_signal;
  };
  const Case cases[] = {
      // Ends on the first signal. SIGKILL comes only if it has not ended
      // long after, however slowly a busy machine lets it die.
      {"sleep 30", std::chrono::seconds(20), SIGTERM},
      // Ignores it (as does its sleep, which inherits the ignored signal):
      // SIGKILL follows, so the call still returns.
      {"trap '' TERM; echo armed; sleep 30", std::chrono::milliseconds(300),
       SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The first signal may come before a slow shell has set its trap;
    // such a run shows nothing, and goes again with a longer limit.
    const bool needs_trap = c.script.starts_with("trap");
    std::optional<ProcessResult> r;
    for (auto limit = std::chrono::milliseconds(200);
         limit <= std::chrono::seconds(15); limit *= 2) {
      RunOptions o = Sh(c.script);
      o.group = ProcessOptions::Group::kNewGroup;
      o.timeout = limit;
      o.timeout_signal = SIGTERM;
      o.kill_after = c.kill_after;
      const auto start = std::chrono::steady_clock::now();
      auto run = RunProcess(o);
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                limit + std::chrono::seconds(10));
      r = std::move(*run);
      if (!needs_trap || r->out == "armed\n") break;
    }
    if (needs_trap) {
      ASSERT_EQ(r->out, "armed\n");
    }
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, c.want_signal);
  }
}

TEST(RunProcessTest, ChildClosingItsOutputStillCountsAgainstTheLimit) {
  RunOptions o = Sh("exec >/dev/null 2>&1; sleep 30");
  o.timeout = std::chrono::milliseconds(300);
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
}

TEST(RunProcessTest, UncapturedOutputIsNotWaitedFor) {
  // A tool that leaves a background child holding its output, as the X11
  // and Wayland clipboard owners do, returns as soon as it exits.
  testkit::TempDir tmp;
  RunOptions o = Sh("read line; sleep 30 & echo $! >\"$line\"; exit 3");
  o.input = tmp.Sub("pid") + "\n";
  o.capture_out = false;
  o.capture_err = false;
  o.group = ProcessOptions::Group::kNewGroup;
  o.timeout = std::chrono::seconds(20);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "");
  auto pid = ReadFile(tmp.Sub("pid"));
  ASSERT_TRUE(pid) << pid.error().message();
  kill(std::stoi(*pid), SIGKILL);
}

TEST(RunProcessTest, DrainLimitStopsWaitingForAGrandchildsPipes) {
  // The tool exits at once; the grandchild it leaves behind keeps the
  // output pipes open for half a minute.
  RunOptions o = Sh("sleep 30 & echo $! >&2; echo partial");
  o.drain_limit = std::chrono::milliseconds(100);
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->output_cut);
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->out, "partial\n");
  const pid_t left = std::stoi(r->err);
  EXPECT_EQ(kill(left, 0), 0) << "the grandchild is left as it was";
  kill(left, SIGKILL);

  // Asked to end with its group, what the child left goes with it.
  o.end_group = true;
  r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->output_cut);
  EXPECT_EQ(r->out, "partial\n");
  const pid_t ended = std::stoi(r->err);
  EXPECT_TRUE(testkit::WaitUntil([&] { return Gone(ended); }))
      << "what the child left still runs";
  if (!Gone(ended)) kill(ended, SIGKILL);

  // A child that closes its pipes by exiting is read to the end as before.
  o = Sh("echo whole");
  o.drain_limit = std::chrono::milliseconds(100);
  r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "whole\n");
}

#if defined(__linux__)
// The mask and ignored set of the child, from its /proc status.
std::string StatusLine(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return "?";
}

TEST(SubprocessTest, ChildStartsWithCleanSignals) {
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);

  RunOptions o;
  o.argv = {"cat", "/proc/self/status"};
  auto r = RunProcess(o);

  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(StatusLine(r->out, "SigBlk"), "\t0000000000000000");
  // The C library may keep its own real-time signals ignored; the classic
  // ones, SIGPIPE among them, must be at their defaults.
  const uint64_t ignored =
      std::stoull(StatusLine(r->out, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << std::hex << ignored;
}

TEST(SubprocessTest, PipesAreNotInheritedByOtherChildren) {
  ProcessOptions held;
  held.argv = {"sleep", "30"};
  held.in = Stdio::Pipe();
  held.out = Stdio::Pipe();
  auto sleeper = Subprocess::Start(held);
  ASSERT_TRUE(sleeper) << sleeper.error().message();

  RunOptions o;
  o.argv = {"ls", "/proc/self/fd"};
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  std::istringstream in(r->out);
  for (std::string fd; in >> fd;) {
    EXPECT_NE(fd, std::to_string(sleeper->stdin_fd()));
    EXPECT_NE(fd, std::to_string(sleeper->stdout_fd()));
  }
}
#endif

#if defined(__linux__)
// Descriptors handed on land on the numbers asked for, crosswise ones
// included, and nothing else of ours comes along.
TEST(SubprocessTest, FurtherDescriptorsLandWhereAsked) {
  auto all = [](int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fd);
    return out;
  };
  int a[2], b[2];
  ASSERT_EQ(CloexecPipe(a), 0);
  ASSERT_EQ(CloexecPipe(b), 0);
  // b's write end goes to 3 and a's to 4: each source is a number the
  // other's target may be.
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo three >&3; echo four >&4"};
  o.fds = {{3, b[1]}, {4, a[1]}};
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child) << child.error().message();
  // Which of 3, 4 and our own descriptors the child has.
  std::string asked = "3 4";
  for (int fd : {a[0], a[1], b[0], b[1]}) {
    if (fd != 3 && fd != 4) asked += " " + std::to_string(fd);
  }
  ProcessOptions listing;
  listing.argv = {"/bin/sh", "-c",
                  "for fd in " + asked +
                      "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; true"};
  listing.out = Stdio::Pipe();
  listing.fds = o.fds;
  auto lister = Subprocess::Start(listing);
  ASSERT_TRUE(lister) << lister.error().message();
  close(a[1]);
  close(b[1]);
  EXPECT_EQ(all(b[0]), "three\n");
  EXPECT_EQ(all(a[0]), "four\n");
  EXPECT_EQ(all(lister->TakeStdout()), "3\n4\n");
  child->Wait();
  lister->Wait();

  ProcessOptions low;
  low.argv = {"true"};
  low.fds = {{2, 0}};
  EXPECT_FALSE(Subprocess::Start(low));
}
#endif

TEST(SubprocessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    ProcessOptions o;
    o.argv = {"sleep", "30"};
    auto child = Subprocess::Start(o);
    ASSERT_TRUE(child) << child.error().message();
    pid = child->pid();
    EXPECT_FALSE(child->TryWait());
  }
  // Reaped already: no zombie is left for us to collect.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SubprocessTest, NewSessionDetachesFromOurs) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "ps -o sid= -p $$"};
  o.out = Stdio::Pipe();
  o.group = ProcessOptions::Group::kNewSession;
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(child->stdout_fd(), buf, sizeof buf)) > 0;) {
    out.append(buf, n);
  }
  int status = child->Wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(std::stoi(out), child->pid());
  EXPECT_NE(getsid(0), child->pid());
}

TEST(ReadFileTest, ReadsWholeFilesAndNamesMissingOnes) {
  testkit::TempDir tmp;
  std::string content(200000, 'a');
  content += "end";
  auto r = ReadFile(tmp.Write("f", content));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r == content);
  auto missing = ReadFile(tmp.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            tmp.Sub("none") + ": No such file or directory");
}

}  // namespace
}  // namespace kst
