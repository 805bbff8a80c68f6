#include "integrations/lib/ui_server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/limits.h"
#include "base/subprocess.h"
#include "hubclient/lines.h"
#include "integrations/lib/adb.h"
#include "integrations/lib/ui_jar.h"
#include "js/strings.h"
#include "js/value.h"
#include "task/mutex.h"
#include "task/one_shot.h"

namespace kst::integrations::lib {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Clock::time_point kNever{};
constexpr size_t kReplyRoom = 4;
constexpr std::string_view kEnd = "<<end>>";
// The server's output is read this much at a time; a line may be longer.
constexpr size_t kReadBuffer = size_t{64} << 10;

// The replies the reader hands to requests, at most kReplyRoom waiting,
// and whether the server's output has ended.
class ReplyQueue {
 public:
  enum class Got { kReply, kExited, kTimedOut };

  // Waits while the queue is full; drops the reply once abandoned.
  void Push(std::string reply) {
    task::MutexLock l(&mu_);
    while (replies_.size() >= kReplyRoom && !abandoned_) cv_.Wait(&mu_);
    if (abandoned_) return;
    replies_.push_back(std::move(reply));
    cv_.SignalAll();
  }

  // The first of: a reply, the output's end, the deadline.
  Got Pop(Clock::time_point deadline, std::string& out) {
    task::MutexLock l(&mu_);
    while (replies_.empty() && !exited_ && cv_.WaitUntil(&mu_, deadline)) {
    }
    if (!replies_.empty()) {
      out = std::move(replies_.front());
      replies_.pop_front();
      cv_.SignalAll();
      return Got::kReply;
    }
    return exited_ ? Got::kExited : Got::kTimedOut;
  }

  void Exit() {
    task::MutexLock l(&mu_);
    exited_ = true;
    cv_.SignalAll();
  }
  bool Exited() const {
    task::MutexLock l(&mu_);
    return exited_;
  }
  // Nobody will ask again: the reader must not wait for room.
  void Abandon() {
    task::MutexLock l(&mu_);
    abandoned_ = true;
    cv_.SignalAll();
  }

 private:
  mutable task::Mutex mu_;
  task::CondVar cv_;
  std::deque<std::string> replies_ GUARDED_BY(mu_);
  bool exited_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
};

// The reader's word to the starter: true on "ready", false when the
// output ended first.
class StartSignal {
 public:
  void Put(bool value) {
    task::MutexLock l(&mu_);
    if (!value_) value_ = value;
    cv_.SignalAll();
  }
  // The first value, or false when `limit` passes.
  bool Wait(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    task::MutexLock l(&mu_);
    while (!value_ && cv_.WaitUntil(&mu_, deadline)) {
    }
    return value_.value_or(false);
  }

 private:
  task::Mutex mu_;
  task::CondVar cv_;
  std::optional<bool> value_ GUARDED_BY(mu_);
};

struct UiServer {
  // Guarded by the server lock.
  std::optional<Subprocess> cmd;
  int stdin_fd = -1;
  Clock::time_point failed_at = kNever;
  Clock::time_point used_at = kNever;
  bool stopped = false;  // quit or stopped: never to be used again

  task::OneShot ready;  // fired once, by the starter
  ReplyQueue replies;

  task::Mutex dump_mu;  // held for a whole exchange
  // Replies still owed to requests that timed out (guarded by dump_mu).
  // Replies come back in request order, so the next ones to arrive are
  // theirs and must not be taken for a later request's.
  int stale GUARDED_BY(dump_mu) = 0;
};

struct Servers {
  task::Mutex mu;  // the server lock
  std::map<std::string, std::shared_ptr<UiServer>, std::less<>> table
      GUARDED_BY(mu);
  bool watching GUARDED_BY(mu) = false;
  ServerTimings timings GUARDED_BY(mu);
};

Servers& S() {
  static Servers* servers = new Servers;
  return *servers;
}

// REQUIRES: the server lock. Marks a failure unless one is marked.
void MarkFailed(UiServer& s) {
  if (s.failed_at == kNever) s.failed_at = Clock::now();
}

// REQUIRES: the server lock.
void Quit(UiServer& s) {
  s.stopped = true;
  s.replies.Abandon();
  if (s.stdin_fd < 0) return;
  static constexpr std::string_view kQuit = "quit\n";
  [[maybe_unused]] ssize_t n = write(s.stdin_fd, kQuit.data(), kQuit.size());
  close(s.stdin_fd);
  s.stdin_fd = -1;
}

void Reader(std::shared_ptr<UiServer> s, int fd, pid_t pid,
            std::shared_ptr<StartSignal> start) {
  bool seen_ready = false;
  std::string buffer;
  auto skip_line_end = [](std::string& text) {
    if (text.starts_with('\r')) text.erase(0, 1);
    if (text.starts_with('\n')) text.erase(0, 1);
  };
  // One line of the output, with its line feed when `fed`.
  auto take_line = [&](std::string_view line, bool fed) {
    // Where the end mark may begin: not in what was looked at before, bar
    // its last few bytes, so a reply of many lines costs its size once.
    size_t from = 0;
    if (!seen_ready) {
      size_t at = line.find("ready");
      if (at == std::string::npos) return;
      seen_ready = true;
      start->Put(true);
      buffer = line.substr(at + 5);
      if (fed) buffer += '\n';
      skip_line_end(buffer);
    } else {
      from = buffer.size() - std::min(buffer.size(), kEnd.size() - 1);
      buffer += line;
      if (fed) buffer += '\n';
    }
    for (size_t end; (end = buffer.find(kEnd, from)) != std::string::npos;) {
      std::string reply = js::Trim(std::string_view(buffer).substr(0, end));
      buffer.erase(0, end + kEnd.size());
      skip_line_end(buffer);
      s->replies.Push(std::move(reply));
      from = 0;
    }
  };
  // A device whose output runs on without a line feed, or without the end
  // of a reply, past the bound every reader of lines shares is cut off:
  // its server ends as one that failed.
  bool cut = false;
  hubclient::FdReader output(fd);
  hubclient::LineReader lines(output, kReadBuffer);
  for (;;) {
    Result<std::optional<std::string_view>> line = lines.NextText();
    if (!line) {
      cut = line.error().Find<MessageTooLong>() != nullptr;
      break;
    }
    if (!*line) break;
    take_line(**line, true);
    if (buffer.size() > kMaxLine) {
      cut = true;
      break;
    }
  }
  if (cut) {
    task::MutexLock l(&S().mu);
    if (s->cmd) s->cmd->Kill(SIGKILL);
  } else if (!lines.LastPiece().empty()) {
    take_line(lines.LastPiece(), false);
  }
  close(fd);
  // Waits for the end without reaping, so that the process is reaped (and
  // killed) only under the server lock and its pid never goes stale there.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  {
    task::MutexLock l(&S().mu);
    if (s->cmd) s->cmd->Wait();
    MarkFailed(*s);
  }
  s->replies.Exit();
  start->Put(false);
}

void Starter(std::string adb, std::string serial, std::shared_ptr<UiServer> s) {
  auto fail = [&] {
    {
      task::MutexLock l(&S().mu);
      MarkFailed(*s);
      if (s->cmd) s->cmd->Kill(SIGKILL);
    }
    s->ready.Fire();
  };
  if (!EnsureJar(adb, serial)) return fail();
  ProcessOptions options;
  options.argv = {adb, "-s", serial, "shell", std::string(kLaunchLine)};
  options.in = Stdio::Pipe();
  options.out = Stdio::Pipe();
  options.err = Stdio::Null();
  options.group = ProcessOptions::Group::kNewGroup;
  Result<Subprocess> started = Subprocess::Start(options);
  if (!started) return fail();
  const int out_fd = started->TakeStdout();
  const pid_t pid = started->pid();
  milliseconds start_limit;
  {
    task::MutexLock l(&S().mu);
    s->stdin_fd = started->TakeStdin();
    // Requests are written under the server lock, which must never wait on
    // a device that stopped reading.
    fcntl(s->stdin_fd, F_SETFL, fcntl(s->stdin_fd, F_GETFL) | O_NONBLOCK);
    s->cmd = std::move(*started);
    start_limit = S().timings.start;
    // Stopped while it was starting: it must not run on unowned.
    if (s->stopped) {
      Quit(*s);
      s->cmd->Kill(SIGKILL);
    }
  }
  auto start = std::make_shared<StartSignal>();
  std::thread(Reader, s, out_fd, pid, start).detach();
  if (!start->Wait(start_limit)) return fail();
  s->ready.Fire();
}

// REQUIRES: the server lock. A new record for `serial` in the table, its
// starter running.
std::shared_ptr<UiServer> StartUIServer(const std::string& adb,
                                        const std::string& serial)
    REQUIRES(S().mu) {
  // A server that ends between two requests must not end this process
  // with it when a request is written to its input.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  auto s = std::make_shared<UiServer>();
  S().table[serial] = s;
  std::thread(Starter, adb, serial, s).detach();
  return s;
}

void IdleWatch() {
  for (;;) {
    milliseconds tick;
    {
      task::MutexLock l(&S().mu);
      tick = S().timings.tick;
    }
    std::this_thread::sleep_for(tick);
    task::MutexLock l(&S().mu);
    const Clock::time_point now = Clock::now();
    for (auto it = S().table.begin(); it != S().table.end();) {
      UiServer& s = *it->second;
      if (s.failed_at == kNever && s.used_at != kNever &&
          now - s.used_at >= S().timings.idle) {
        Quit(s);
        it = S().table.erase(it);
      } else {
        ++it;
      }
    }
    if (S().table.empty()) {
      S().watching = false;
      return;
    }
  }
}

// One request. REQUIRES: s.dump_mu held.
Result<std::string> Dump(UiServer& s, milliseconds timeout)
    REQUIRES(s.dump_mu) {
  {
    task::MutexLock l(&S().mu);
    static constexpr std::string_view kDump = "dump\n";
    if (s.stdin_fd < 0) return Fail("view-tree server input is closed");
    if (write(s.stdin_fd, kDump.data(), kDump.size()) < 0) {
      return Fail(std::string("view-tree server: ") + strerror(errno));
    }
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::string reply;
    switch (s.replies.Pop(deadline, reply)) {
      case ReplyQueue::Got::kReply:
        if (s.stale > 0) {
          --s.stale;
          continue;
        }
        return reply;
      case ReplyQueue::Got::kExited:
        return Fail("view-tree server exited");
      case ReplyQueue::Got::kTimedOut:
        ++s.stale;
        return Fail("dump timed out");
    }
  }
}

}  // namespace

const std::string& JarDigest() {
  static const std::string* digest = [] {
    const std::string_view jar = UiJar();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(jar.data(), jar.size(), md, &len, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    auto* hex = new std::string;
    for (unsigned int i = 0; i < len; ++i) {
      *hex += kHex[md[i] >> 4];
      *hex += kHex[md[i] & 15];
    }
    return hex;
  }();
  return *digest;
}

bool EnsureJar(const std::string& adb, std::string_view serial) {
  std::optional<std::string> sum =
      ADB(adb, serial,
          {"shell", "md5sum " + std::string(kDeviceJar) + " 2>/dev/null"},
          milliseconds(1500));
  if (sum) {
    const size_t blank = sum->find_first_of(" \t\r\n\v\f");
    if (sum->substr(0, blank) == JarDigest()) return true;
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return false;
  std::string name = (dir / "kestrine-ui-XXXXXX.jar").string();
  const int fd = mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return false;
  bool written = true;
  for (std::string_view jar = UiJar(); written && !jar.empty();) {
    ssize_t n = write(fd, jar.data(), jar.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      jar.remove_prefix(static_cast<size_t>(n));
  }
  written = close(fd) == 0 && written;
  const bool pushed =
      written && ADB(adb, serial, {"push", name, std::string(kDeviceJar)},
                     milliseconds(5000))
                     .has_value();
  unlink(name.c_str());
  return pushed;
}

std::optional<std::string> ServerDump(const std::string& adb,
                                      const std::string& serial,
                                      milliseconds timeout) {
  if (GetEnvText("KESTRINE_ANDROID_SERVER") == "0") return std::nullopt;
  std::shared_ptr<UiServer> s;
  {
    task::MutexLock l(&S().mu);
    auto it = S().table.find(serial);
    if (it != S().table.end() && it->second->failed_at == kNever) {
      s = it->second;
    } else if (it != S().table.end() &&
               Clock::now() - it->second->failed_at < S().timings.retry) {
      return std::nullopt;
    } else {
      s = StartUIServer(adb, serial);
    }
  }
  s->ready.Wait();
  bool healthy;
  {
    task::MutexLock l(&S().mu);
    healthy = s->failed_at == kNever;
    s->used_at = Clock::now();
    if (!S().watching) {
      S().watching = true;
      std::thread(IdleWatch).detach();
    }
  }
  if (!healthy) return std::nullopt;
  task::MutexLock exchange(&s->dump_mu);
  // A tree without nodes comes while no window is active, for instance
  // between two activities: one more look a moment later.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(60));
    Result<std::string> reply = Dump(*s, timeout);
    if (!reply || reply->starts_with("<error>")) return std::nullopt;
    if (reply->find("<node ") != std::string::npos) return std::move(*reply);
  }
  return std::nullopt;
}

bool ServerUp(std::string_view serial) {
  task::MutexLock l(&S().mu);
  auto it = S().table.find(serial);
  if (it == S().table.end()) return false;
  const UiServer& s = *it->second;
  return s.cmd.has_value() && s.failed_at == kNever && !s.replies.Exited();
}

void StopServers() {
  task::MutexLock l(&S().mu);
  for (auto& [serial, s] : S().table) {
    Quit(*s);
    if (s->cmd) s->cmd->Kill(SIGKILL);
  }
  S().table.clear();
}

void SetServerTimings(const ServerTimings& timings) {
  task::MutexLock l(&S().mu);
  S().timings = timings;
}

}  // namespace kst::integrations::lib
