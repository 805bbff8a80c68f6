#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/descriptor_limit.h"

namespace kst {
int CloexecPipe(int fds[2]) {
#if defined(__APPLE__)
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return pipe2(fds, O_CLOEXEC);
#endif
}

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// A descriptor of ours that is about to be duplicated onto 0, 1 or 2 in the
// child must not itself be 0, 1 or 2: dup2 onto the same number keeps its
// close-on-exec flag, and a later dup2 could overwrite it before it is
// copied. Moves it to a fresh close-on-exec number of 3 or more.
int Above2(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

std::string_view EnvName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> ChildEnvironment(const ProcessOptions& o) {
  std::vector<std::string> env = o.env ? *o.env : CurrentEnvironment();
  for (const auto& [name, value] : o.set_env) {
    std::erase_if(env,
                  [&](const std::string& e) { return EnvName(e) == name; });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// The program's path: itself when it names a path, else the first
// executable file of that name along `env`'s PATH.
std::optional<std::string> FindProgram(const std::string& program,
                                       const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (EnvName(e) == "PATH") path = std::string_view(e).substr(5);
  }
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate =
        dir.empty() ? program : std::string(dir) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// write() that turns a closed reader into EPIPE without letting SIGPIPE
// kill a process that has not chosen to ignore it. SIGPIPE for a pipe write
// goes to the writing thread, so blocking it here is enough.
ssize_t WriteQuietly(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      int sig;
      sigwait(&pipe_set, &sig);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Owns the descriptors one Start call makes for its child, closed here
// once the child has them (or has failed).
struct ChildEnds {
  std::vector<int> fds;
  ChildEnds() = default;
  ~ChildEnds() {
    for (int fd : fds) close(fd);
  }
  ChildEnds(const ChildEnds&) = delete;
  ChildEnds& operator=(const ChildEnds&) = delete;
};

// What the child does between fork and exec, all laid out beforehand:
// another thread may have held malloc's lock, or any other, at the fork,
// so the child makes only async-signal-safe calls and allocates nothing.
struct ChildPlan {
  std::vector<std::pair<int, int>> dups;  // (ours, its number there), in order
  const char* dir = nullptr;
  ProcessOptions::Group group = ProcessOptions::Group::kSame;
  std::optional<rlimit> nofile;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report = -1;  // close-on-exec: errno goes there when exec is not reached
};

[[noreturn]] void RunChild(const ChildPlan& p) {
  // Every signal at its default action: a handler of ours must never run
  // in the child, and an ignored SIGPIPE must not reach the tools we run.
  // The mask, filled by the parent around the fork, is emptied last.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  bool ok = true;
  if (p.group == ProcessOptions::Group::kNewGroup) {
    ok = setpgid(0, 0) == 0;
  } else if (p.group == ProcessOptions::Group::kNewSession) {
    ok = setsid() >= 0;
  }
  for (size_t i = 0; ok && i < p.dups.size(); ++i) {
    ok = dup2(p.dups[i].first, p.dups[i].second) >= 0;
  }
  if (ok && p.dir != nullptr) ok = chdir(p.dir) == 0;
  if (ok) {
    // Best effort: a child that keeps our raised limit still runs.
    if (p.nofile) setrlimit(RLIMIT_NOFILE, &*p.nofile);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    execve(p.path, p.argv, p.envp);
  }
  const int err = errno;
  (void)!write(p.report, &err, sizeof err);
  _exit(127);
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& program) {
  return FindProgram(program, CurrentEnvironment());
}

Result<Subprocess> Subprocess::Start(const ProcessOptions& options) {
  if (options.argv.empty()) return Fail("start: no program given");
  const std::string& program = options.argv[0];
  std::vector<std::string> env = ChildEnvironment(options);
  std::optional<std::string> path = FindProgram(program, env);
  if (!path) return Failf("{}: not found in PATH", program);

  Subprocess child;
  ChildEnds ends;
  ChildPlan plan;
  // Sets up child descriptor `target` as `stdio` asks; `ours` receives our
  // end of a pipe.
  auto setup = [&](const Stdio& stdio, int target, int& ours) -> Status {
    int child_end = -1;
    switch (stdio.kind) {
      case Stdio::Kind::kInherit:
        return {};
      case Stdio::Kind::kNull:
        child_end =
            open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        break;
      case Stdio::Kind::kFd:
        child_end = fcntl(stdio.fd, F_DUPFD_CLOEXEC, 3);
        break;
      case Stdio::Kind::kPipe: {
        int p[2];
        if (CloexecPipe(p) != 0) break;
        int parent_end = target == 0 ? p[1] : p[0];
        child_end = target == 0 ? p[0] : p[1];
        if (parent_end <= 2) parent_end = Above2(parent_end);
        ours = parent_end;
        if (ours < 0) {
          close(child_end);
          child_end = -1;
        }
        break;
      }
    }
    if (child_end >= 0 && child_end <= 2) child_end = Above2(child_end);
    if (child_end < 0) {
      return Failf("start {}: {}", program, std::strerror(errno));
    }
    ends.fds.push_back(child_end);
    plan.dups.emplace_back(child_end, target);
    return {};
  };
  if (auto st = setup(options.in, 0, child.in_); !st) return Fail(st.error());
  if (auto st = setup(options.out, 1, child.out_); !st) {
    return Fail(st.error());
  }
  if (auto st = setup(options.err, 2, child.err_); !st) {
    return Fail(st.error());
  }
  // Each descriptor handed on is first copied above every number the child
  // gets, so that no dup2 overwrites a source still to be copied.
  int above = 3;
  for (const auto& [target, ours] : options.fds)
    above = std::max(above, target + 1);
  for (const auto& [target, ours] : options.fds) {
    if (target < 3)
      return Failf("start {}: descriptor {} is not 3 or more", program, target);
    const int copy = fcntl(ours, F_DUPFD_CLOEXEC, above);
    if (copy < 0) return Failf("start {}: {}", program, std::strerror(errno));
    ends.fds.push_back(copy);
    plan.dups.emplace_back(copy, target);
  }
  // The child says why it did not reach exec through a pipe that exec
  // closes; above every number the child gets, so no dup2 lands on it.
  int report[2];
  if (CloexecPipe(report) != 0) {
    return Failf("start {}: {}", program, std::strerror(errno));
  }
  ends.fds.push_back(report[0]);
  plan.report = fcntl(report[1], F_DUPFD_CLOEXEC, above);
  close(report[1]);
  if (plan.report < 0) {
    return Failf("start {}: {}", program, std::strerror(errno));
  }
  ends.fds.push_back(plan.report);

  std::vector<char*> argv, envp;
  for (const auto& a : options.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  plan.group = options.group;
  plan.nofile = ChildDescriptorLimit();
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();

  // No signal is handled between the fork and the child's reset of its
  // handlers: ours would run in the child.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    return Failf("start {}: {}", program, std::strerror(fork_error));
  }
  // Our copy of the write end goes, so that the read ends at the exec.
  close(plan.report);
  std::erase(ends.fds, plan.report);
  int rc = 0;
  ssize_t n;
  do {
    n = read(report[0], &rc, sizeof rc);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof rc)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    struct stat st;
    if (!options.dir.empty() &&
        (stat(options.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return Failf("start {}: directory {}: {}", program, options.dir,
                   std::strerror(rc));
    }
    return Failf("start {}: {}", program, std::strerror(rc));
  }
  child.pid_ = pid;
  child.leads_group_ = options.group != ProcessOptions::Group::kSame;
  return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      reaped_(other.reaped_),
      status_(other.status_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    Subprocess old(std::move(*this));  // ends our previous child, if any
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = other.leads_group_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

Subprocess::~Subprocess() {
  CloseAll();
  if (pid_ > 0 && !reaped_) {
    Kill(SIGKILL);
    Wait();
  }
}

void Subprocess::CloseAll() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void Subprocess::CloseStdin() { CloseFd(in_); }

void Subprocess::Kill(int signal) {
  if (pid_ <= 0 || reaped_) return;
  kill(leads_group_ ? -pid_ : pid_, signal);
}

int Subprocess::Wait() {
  if (pid_ <= 0 || reaped_) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;  // ECHILD: someone else reaped it
  }
  reaped_ = true;
  status_ = status;
  return status_;
}

std::optional<int> Subprocess::TryWait() {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  status_ = r < 0 ? 0 : status;
  return status_;
}

void Subprocess::Release() {
  CloseAll();
  pid_ = -1;
}

Result<ProcessResult> RunProcess(const RunOptions& options) {
  ProcessOptions po = options;
  // What a helper starts (a git hook, a clipboard owner) must end with it
  // when the limit passes, so a limited child leads a group of its own.
  if ((options.timeout.count() > 0 || options.end_group) &&
      po.group == ProcessOptions::Group::kSame) {
    po.group = ProcessOptions::Group::kNewGroup;
  }
  po.in = Stdio::Pipe();
  po.out = options.capture_out ? Stdio::Pipe() : Stdio::Null();
  po.err = options.capture_err ? Stdio::Pipe() : Stdio::Inherit();
  auto started = Subprocess::Start(po);
  if (!started) return Fail(started.error());
  Subprocess& child = *started;

  const bool limited = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;
  auto ms_until = [](Clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  };
  auto remaining_ms = [&]() -> int {
    return limited ? ms_until(deadline) : -1;
  };

  ProcessResult result;
  std::string_view input = options.input ? *options.input : std::string_view();
  int in = child.TakeStdin();
  int out = child.TakeStdout();
  int err = child.TakeStderr();
  if (input.empty()) CloseFd(in);
  if (in >= 0) fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);

  // With a drain limit the child's end is looked for while reading, so
  // that a grandchild holding the pipes cannot hold the call.
  constexpr int kEndPollMs = 10;
  std::optional<int> ended;
  Clock::time_point drain_deadline;

  char buf[65536];
  while (in >= 0 || out >= 0 || err >= 0) {
    pollfd fds[3];
    int n = 0;
    int* owners[3];
    std::string* sinks[3] = {nullptr, nullptr, nullptr};
    if (in >= 0) {
      fds[n] = {in, POLLOUT, 0};
      owners[n++] = &in;
    }
    if (out >= 0) {
      fds[n] = {out, POLLIN, 0};
      sinks[n] = &result.out;
      owners[n++] = &out;
    }
    if (err >= 0) {
      fds[n] = {err, POLLIN, 0};
      sinks[n] = &result.err;
      owners[n++] = &err;
    }
    int wait_ms = remaining_ms();
    if (options.drain_limit) {
      if (!ended && (ended = child.TryWait())) {
        drain_deadline = Clock::now() + *options.drain_limit;
      }
      const int slice = ended ? ms_until(drain_deadline) : kEndPollMs;
      if (wait_ms < 0 || slice < wait_ms) wait_ms = slice;
    }
    int ready = poll(fds, n, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (limited && Clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      if (ended && Clock::now() >= drain_deadline) {
        result.output_cut = true;
        break;
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (sinks[i] == nullptr) {  // the child's standard input
        ssize_t w = WriteQuietly(fd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
          CloseFd(fd);
        }
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(fd);
      }
    }
  }
  CloseFd(in);
  CloseFd(out);
  CloseFd(err);

  // The pipes are closed; the child may still be running (it closed its
  // ends, or the time limit passed).
  std::optional<int> status = ended;
  if (!status && !result.timed_out) {
    if (!limited) {
      status = child.Wait();
    } else {
      auto pause = std::chrono::milliseconds(1);
      while (!(status = child.TryWait()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
      }
      if (!status) result.timed_out = true;
    }
  }
  if (!status && options.timeout_signal != SIGKILL) {
    child.Kill(options.timeout_signal);
    const auto give_up = Clock::now() + options.kill_after;
    auto pause = std::chrono::milliseconds(1);
    while (!(status = child.TryWait()) && Clock::now() < give_up) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  if (!status) {
    child.Kill(SIGKILL);
    status = child.Wait();
  }
  // A child that ended on a gentler signal may leave some of its group
  // behind (one that ignores the signal): they go too, as what a child
  // asked to end with its group left. The group keeps its number while any
  // of it lives.
  if ((result.timed_out || options.end_group) &&
      po.group != ProcessOptions::Group::kSame) {
    kill(-child.pid(), SIGKILL);
  }
  result.status = *status;
  result.exited = WIFEXITED(*status);
  if (result.exited) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.signal = WTERMSIG(*status);
  }
  return result;
}

}  // namespace kst
