// What a request costs the hub, measured against what the socket alone
// costs, in one run:
//   - the round trip of a `status` request on one connection to a hub in
//     this process, and of the same request line through a socketpair
//     whose other end echoes it, taken in alternating blocks so that both
//     see the same machine; once as the machine is, and once more with
//     every core kept busy by a spinning thread (where no thread sleeps on
//     an idle core, so that wake-ups cost alike);
//   - a pick with a 1 MiB screenshot sent by a browser connection, until
//     the `pending` push reaches a connection that watches its session,
//     against the echo of the same line through a socketpair;
//   - the threads and memory it holds while a client's pipelined opens
//     (2,000) wait for a browser that never answers, and how soon they are
//     all answered once that browser goes;
//   - pipelined opens (20,000) from a client, and `peer_cmd` opens (5,000)
//     from a linked machine, to a browser that never answers, through
//     their 15 s time-out: the most threads the process holds meanwhile,
//     its memory, how many are answered and how soon, and how long
//     another client's `status` takes while the time-outs are answered;
//   - how long another client's `status` takes while the disk takes 4 s
//     to write one of the hub's files (the settings, a pick's
//     screenshot, the saved links, the machines list), and when the
//     change itself is answered;
//   - ten new agent sessions whose `git` takes a second each: how long
//     another client's `status` takes meanwhile, and when all are made;
//   - the first `status` of a hub starting with 50 machine links (an ssh
//     that runs until it is killed), against one with none;
//   - the threads and memory the process holds with 5,000 idle
//     connections open, and how long a new client's `status` takes then.
//
//   build/bench/hub_bench [--rounds=20] [--block=1000] [--picks=100]
//                         [--busy=1] [--opens=2000] [--timeouts=20000]
//                         [--peer_opens=5000] [--stall_ms=4000]
//                         [--git_sessions=10] [--links=50] [--idle=5000]
// (0 leaves a part out.)
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/descriptor_limit.h"
#include "base/file.h"
#include "base/subprocess.h"
#include "hub/machines/machines.h"
#include "hub/sessions/session.h"
#include "hub/test_conns.h"
#include "hub/test_hub.h"
#include "hubclient/stream.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using kst::hub::TestHub;

[[noreturn]] void Stop(const std::string& why) {
  std::fprintf(stderr, "hub_bench: %s\n", why.c_str());
  std::exit(1);
}

// The smallest client: blocking writes and reads on a socket, lines split
// from its own buffer. The same for the hub and the echo, so that the two
// differ only in what answers.
class RawClient {
 public:
  explicit RawClient(int fd) : fd_(fd) {}
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Stop("write failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next line, without its line feed.
  std::string ReadLine() {
    for (;;) {
      // Only what came since the last look: a long line is searched once.
      const size_t feed = buffer_.find('\n', std::max(at_, searched_));
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(at_, feed - at_);
        at_ = feed + 1;
        searched_ = at_;
        if (at_ == buffer_.size()) {
          buffer_.clear();
          at_ = 0;
          searched_ = 0;
        }
        return line;
      }
      searched_ = buffer_.size();
      char chunk[1 << 16];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Stop("the connection ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next line that holds `part`; the others are dropped.
  std::string ReadLineWith(std::string_view part) {
    for (;;) {
      std::string line = ReadLine();
      if (line.find(part) != std::string::npos) return line;
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t at_ = 0;
  size_t searched_ = 0;
};

std::unique_ptr<RawClient> Dial(const std::string& socket) {
  auto stream = kst::hubclient::Dial(socket);
  if (!stream) Stop(stream.error().message());
  // A descriptor of the client's own: the stream closes its one.
  return std::make_unique<RawClient>(dup((*stream)->fd()));
}

// Echoes every byte it reads back, until the other end closes.
void Echo(int fd) {
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(fd, chunk + done, static_cast<size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
  close(fd);
}

struct Figures {
  double median_us;
  double p99_us;
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  return {at(0.5), at(0.99)};
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Round trips of `line` on `c`, appended to `samples`.
void RoundTrips(RawClient& c, std::string_view line, int n,
                std::vector<double>& samples) {
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    c.Write(line);
    (void)c.ReadLine();
    samples.push_back(Micros(Clock::now() - start));
  }
}

// Round trips of `request` to the hub and to the echo, in alternating
// blocks, and their figures side by side.
void StatusRoundTrips(RawClient& to_hub, RawClient& to_echo,
                      std::string_view request, int rounds, int block,
                      const char* how) {
  // --rounds=0 leaves this part out: there is nothing to summarise.
  if (rounds <= 0 || block <= 0) return;
  std::vector<double> warm;
  RoundTrips(to_hub, request, block, warm);
  RoundTrips(to_echo, request, block, warm);
  std::vector<double> hub_us, echo_us;
  for (int r = 0; r < rounds; ++r) {
    RoundTrips(to_echo, request, block, echo_us);
    RoundTrips(to_hub, request, block, hub_us);
  }
  const Figures e = Summarise(echo_us);
  const Figures h = Summarise(hub_us);
  std::printf(
      "status round trip, one connection, %s (%d each, in blocks of %d)\n", how,
      rounds * block, block);
  std::printf("  %-26s median %8.1f us   p99 %8.1f us\n", "socketpair echo",
              e.median_us, e.p99_us);
  std::printf("  %-26s median %8.1f us   p99 %8.1f us   (%.2fx the echo)\n",
              "hub status", h.median_us, h.p99_us, h.median_us / e.median_us);
  std::fflush(stdout);
}

// The process's resident memory in KiB, from /proc.
long ResidentKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// The most threads the process holds, sampled every millisecond while it
// lives.
class ThreadPeak {
 public:
  ThreadPeak() : thread_([this] { Sample(); }) {}
  ~ThreadPeak() {
    stop_ = true;
    thread_.join();
  }
  int most() const { return most_; }

 private:
  void Sample() {
    while (!stop_) {
      most_ = std::max(most_.load(), kst::testkit::ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> stop_ = false;
  std::atomic<int> most_ = 0;
  std::thread thread_;
};

// A `status` round trip on a new connection, in milliseconds.
double StatusMs(const std::string& socket) {
  const auto start = Clock::now();
  std::unique_ptr<RawClient> c = Dial(socket);
  c->Write(R"({"id":1,"op":"status"})"
           "\n");
  (void)c->ReadLine();
  return Micros(Clock::now() - start) / 1000;
}

// `lines` (one request each) written to `asker`, their commands read off
// `silent`, which never answers; then every answer read off `asker`,
// which come at the commands' time-out. Prints what it cost.
void TimeOuts(const std::string& what, const std::string& socket,
              RawClient& asker, RawClient& silent, const std::string& lines,
              int n) {
  const int threads_before = kst::testkit::ThreadCount();
  const long kb_before = ResidentKb();
  std::thread writer([&] { asker.Write(lines); });
  for (int i = 0; i < n; ++i) (void)silent.ReadLineWith(R"("cmd":"open")");
  writer.join();
  const int threads_waiting = kst::testkit::ThreadCount();
  const long kb_waiting = ResidentKb();
  auto peak = std::make_unique<ThreadPeak>();
  int timed_out = 0, answered = 0;
  (void)asker.ReadLine();  // the first answer: the time-outs have begun
  const auto first = Clock::now();
  ++answered;
  // Another client asks while the rest are answered.
  double status_ms = 0;
  std::thread other([&] { status_ms = StatusMs(socket); });
  for (; answered < n; ++answered) {
    const std::string line = asker.ReadLine();
    if (line.find(R"(browser did not answer \"open\")") != std::string::npos) {
      ++timed_out;
    }
  }
  const double spread_ms = Micros(Clock::now() - first) / 1000;
  other.join();
  const int most = peak->most();
  peak.reset();
  std::printf(
      "%d %s to a browser that never answers, through their time-out:\n"
      "  threads %d before, %d while they wait, at most %d as they time "
      "out; resident memory %ld -> %ld KiB\n"
      "  %d answered (%d of them \"browser did not answer\"), the last "
      "%.1f ms after the first; another client's status took %.1f ms "
      "meanwhile\n",
      n, what.c_str(), threads_before, threads_waiting, most, kb_before,
      kb_waiting, answered, timed_out + 1, spread_ms, status_ms);
  std::fflush(stdout);
}

// Waits until `done` holds, looking every millisecond.
void Await(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The hub's options with a disk under them that takes `stall_ms` to write
// files whose path ends in `stalled` (noting when one begins in
// `entered`), and no ssh.
kst::hub::HubOptions StallingDisk(std::string stalled, int stall_ms,
                                  std::atomic<bool>& entered) {
  kst::hub::HubOptions o;
  o.write_file = [stalled = std::move(stalled), stall_ms, &entered](
                     const std::string& path, std::string_view content,
                     const kst::AtomicWrite& how) {
    if (path.ends_with(stalled)) {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    }
    return kst::WriteFileAtomic(path, content, how);
  };
  o.start_ssh = [](const kst::ProcessOptions&)
      -> kst::Result<std::shared_ptr<kst::hub::SshProcess>> {
    return kst::Fail("no ssh here");
  };
  return o;
}

// Another client's status while each kind of the hub's files takes
// `stall_ms` to write.
void StalledWrites(int stall_ms) {
  struct Kind {
    const char* name;
    const char* file;
    std::string request;
  };
  const Kind kinds[] = {
      {"settings", "/settings.json",
       R"({"id":1,"op":"settings_set","patch":{"local":true}})"},
      {"screenshot", "/shots/kst_1.png",
       R"({"id":1,"op":"pick","session":"s_1","png":")" +
           kst::EncodeBase64("a screenshot") + R"(","data":{"tag":"a"}})"},
      {"saved links", "/saves.json",
       R"({"id":1,"op":"saves_put","save":{"id":"a"}})"},
      {"machines list", "/machines.json",
       R"({"id":1,"op":"machine_connect","host":"box"})"},
  };
  std::printf("another client's status while the disk takes %d ms to write\n",
              stall_ms);
  for (const Kind& k : kinds) {
    std::atomic<bool> entered = false;
    TestHub t({}, StallingDisk(k.file, stall_ms, entered));
    t.Task([&] {
      kst::hub::Hub& hb = t.hub();
      hb.AssertHeld();
      auto s = std::make_shared<kst::hub::Session>();
      s->id = "s_1";
      s->harness = "claude";
      s->label = "claude · bench";
      hb.sessions.store.Set(s);
    });
    std::unique_ptr<RawClient> changer = Dial(t.socket());
    std::unique_ptr<RawClient> other = Dial(t.socket());
    other->Write(R"({"id":0,"op":"status"})"
                 "\n");
    (void)other->ReadLine();
    const auto sent = Clock::now();
    changer->Write(k.request + "\n");
    double answered_ms = 0;
    std::thread answer([&] {
      (void)changer->ReadLineWith(R"("replyTo":1)");
      answered_ms = Micros(Clock::now() - sent) / 1000;
    });
    Await([&] { return entered.load(); });
    const auto asked = Clock::now();
    other->Write(R"({"id":2,"op":"status"})"
                 "\n");
    (void)other->ReadLine();
    const double status_ms = Micros(Clock::now() - asked) / 1000;
    answer.join();
    std::printf(
        "  %-15s status %8.1f ms; the change answered %8.1f ms after it was "
        "sent\n",
        k.name, status_ms, answered_ms);
    std::fflush(stdout);
  }
}

// Another client's status while `n` new agent sessions are made whose
// git takes a second each.
void SlowGitSessions(int n) {
  kst::testkit::TempDir tools;
  const std::string git = tools.Write("git", "#!/bin/sh\nsleep 1\necho main\n");
  chmod(git.c_str(), 0700);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (tools.path() + ":" + path).c_str(), 1);
  {
    TestHub t;
    std::vector<kst::Subprocess> agents;
    for (int i = 0; i < n; ++i) {
      const std::string dir = tools.Sub("app" + std::to_string(i));
      std::filesystem::create_directories(dir);
      agents.push_back(kst::hub::FakeAgent(dir));
    }
    std::vector<std::unique_ptr<RawClient>> asking;
    for (int i = 0; i < n; ++i) asking.push_back(Dial(t.socket()));
    std::unique_ptr<RawClient> other = Dial(t.socket());
    const std::string status = R"({"id":2,"op":"status"})"
                               "\n";
    other->Write(status);
    (void)other->ReadLine();
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      asking[i]->Write(R"({"id":1,"op":"ensure","pid":)" +
                       std::to_string(agents[i].pid()) + "}\n");
    }
    std::atomic<bool> all = false;
    double all_ms = 0;
    std::thread answers([&] {
      for (auto& c : asking) (void)c->ReadLine();
      all_ms = Micros(Clock::now() - start) / 1000;
      all = true;
    });
    std::vector<double> status_us;
    while (!all) RoundTrips(*other, status, 1, status_us);
    answers.join();
    const Figures f = Summarise(status_us);
    const double worst = *std::max_element(status_us.begin(), status_us.end());
    std::printf(
        "%d new sessions whose git takes 1 s: all made after %.1f ms; "
        "another client's status meanwhile (%zu round trips) median %.2f ms, "
        "p99 %.2f ms, worst %.1f ms\n",
        n, all_ms, status_us.size(), f.median_us / 1000, f.p99_us / 1000,
        worst / 1000);
    std::fflush(stdout);
  }
  setenv("PATH", path.c_str(), 1);
}

// The first status of a hub that starts `links` machine links at once,
// over an ssh that runs until it is killed; the median of `runs`.
double FirstStatusWithLinks(int links, int runs) {
  kst::testkit::TempDir tools;
  const std::string ssh = tools.Write("ssh", "#!/bin/sh\nexec sleep 600\n");
  chmod(ssh.c_str(), 0700);
  setenv("KESTRINE_SSH", ssh.c_str(), 1);
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    TestHub t;
    std::string hosts = "[";
    for (int i = 0; i < links; ++i) {
      hosts += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\"";
    }
    t.dir().Write("machines.json", hosts + "]");
    std::unique_ptr<RawClient> c = Dial(t.socket());
    const std::string status = R"({"id":1,"op":"status"})"
                               "\n";
    c->Write(status);
    (void)c->ReadLine();
    // From the links' start to the first status that lists them, without
    // this thread waiting for the task that starts them: on a busy machine
    // its wake-up is the machine's time, not the hub's.
    const auto start = Clock::now();
    t.hub().rt.Later([&t] {
      t.hub().AssertHeld();
      kst::hub::StartMachines(t.hub());
    });
    do {
      c->Write(status);
    } while (links > 0 &&
             c->ReadLine().find("\"machines\"") == std::string::npos);
    if (links == 0) (void)c->ReadLine();
    ms.push_back(Micros(Clock::now() - start) / 1000);
    t.Task([&](kst::hub::Hub& hub) {
      hub.AssertHeld();
      kst::hub::StopMachines(hub);
    });
  }
  unsetenv("KESTRINE_SSH");
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int Flag(int argc, char** argv, std::string_view name, int fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::atoi(a.data() + prefix.size());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Flag(argc, argv, "rounds", 20);
  const int block = Flag(argc, argv, "block", 1000);
  const int picks = Flag(argc, argv, "picks", 100);

  // The hub writes screenshots under its home; copies go to a file.
  kst::testkit::TempDir home;
  setenv("KESTRINE_HOME", home.path().c_str(), 1);
  setenv("KESTRINE_CLIPBOARD_FILE", home.Sub("clipboard.txt").c_str(), 1);
  std::filesystem::create_directories(home.Sub("shots"));

  const int threads_at_start = kst::testkit::ThreadCount();
  auto hub = std::make_unique<TestHub>();

  // --- status round trips, against an echo of the same bytes ---
  const std::string request = R"({"id":1,"op":"status"})"
                              "\n";
  std::unique_ptr<RawClient> to_hub = Dial(hub->socket());
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    Stop("no socketpair");
  }
  std::thread echo([fd = pair[1]] { Echo(fd); });
  auto to_echo = std::make_unique<RawClient>(pair[0]);

  StatusRoundTrips(*to_hub, *to_echo, request, rounds, block,
                   "as the machine is");
  if (Flag(argc, argv, "busy", 1) != 0) {
    // One spinning thread per core: the hub's and the echo's threads then
    // find no idle core to wake, as on a loaded machine.
    std::atomic<bool> spin{true};
    std::vector<std::thread> spinners;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      spinners.emplace_back([&spin] {
        while (spin.load(std::memory_order_relaxed)) {
        }
      });
    }
    StatusRoundTrips(*to_hub, *to_echo, request, rounds, block,
                     "with every core busy");
    spin = false;
    for (std::thread& t : spinners) t.join();
  }
  to_echo.reset();
  echo.join();

  // --- a pick with a 1 MiB screenshot, to the pending push ---
  std::unique_ptr<RawClient> browser = Dial(hub->socket());
  browser->Write(R"({"id":"hi","op":"hello","role":"browser"})"
                 "\n");
  (void)browser->ReadLineWith(R"("replyTo":"hi")");
  std::unique_ptr<RawClient> watcher = Dial(hub->socket());
  watcher->Write(request);
  (void)watcher->ReadLine();
  hub->Task([&] {
    kst::hub::Hub& hb = hub->hub();
    hb.AssertHeld();
    auto s = std::make_shared<kst::hub::Session>();
    s->id = "s_1";
    s->harness = "claude";
    s->label = "claude · bench";
    hb.sessions.store.Set(s);
    // The watcher is the last connection made.
    hb.conns.back()->watch = "s_1";
  });
  std::string shot(1 << 20, '\0');
  std::mt19937_64 rng(7);
  for (char& ch : shot) ch = static_cast<char>(rng());
  const std::string pick = R"({"id":2,"op":"pick","session":"s_1","png":")" +
                           kst::EncodeBase64(shot) +
                           R"(","data":{"tag":"button","text":"Save"}})"
                           "\n";
  // The echo of the same line: what the socket alone costs to carry it
  // there and back, the least a pick can cost.
  int pick_pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pick_pair) != 0) {
    Stop("no socketpair");
  }
  std::thread pick_echo([fd = pick_pair[1]] { Echo(fd); });
  RawClient to_pick_echo(pick_pair[0]);
  std::vector<double> pick_us, pick_echo_us;
  auto picks_to_hub = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      browser->Write(pick);
      (void)watcher->ReadLineWith(R"("type":"pending")");
      pick_us.push_back(Micros(Clock::now() - start));
      (void)browser->ReadLineWith(R"("replyTo":2)");
    }
  };
  // The echo's writer must not wait for its reader: the line goes out on
  // a thread of its own while this one reads it back.
  auto picks_to_echo = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      std::thread writer([&] { to_pick_echo.Write(pick); });
      (void)to_pick_echo.ReadLine();
      pick_echo_us.push_back(Micros(Clock::now() - start));
      writer.join();
    }
  };
  constexpr int kPickBlock = 10;
  for (int done = 0; done < picks; done += kPickBlock) {
    const int n = std::min(kPickBlock, picks - done);
    picks_to_echo(n);
    picks_to_hub(n);
  }
  shutdown(pick_pair[0], SHUT_WR);
  pick_echo.join();
  if (picks > 0) {
    const Figures p = Summarise(pick_us);
    const Figures pe = Summarise(pick_echo_us);
    std::printf(
        "pick with a 1 MiB screenshot (a %zu-byte line) to the pending push "
        "(%d picks, in blocks of %d)\n",
        pick.size(), picks, kPickBlock);
    std::printf("  %-26s median %8.1f us   p99 %8.1f us\n",
                "socketpair echo of it", pe.median_us, pe.p99_us);
    std::printf("  %-26s median %8.1f us   p99 %8.1f us   (%.2fx the echo)\n",
                "pick -> pending", p.median_us, p.p99_us,
                p.median_us / pe.median_us);
  }

  // --- opens waiting for a browser that never answers ---
  const int opens = Flag(argc, argv, "opens", 2000);
  if (opens > 0) {
    // The newest browser is the one asked.
    std::unique_ptr<RawClient> silent = Dial(hub->socket());
    silent->Write(R"({"id":"quiet","op":"hello","role":"browser"})"
                  "\n");
    (void)silent->ReadLineWith(R"("replyTo":"quiet")");
    std::unique_ptr<RawClient> asker = Dial(hub->socket());
    const int threads_before = kst::testkit::ThreadCount();
    const long kb_before = ResidentKb();
    std::string lines;
    for (int i = 1; i <= opens; ++i) {
      lines += R"({"id":)" + std::to_string(i) +
               R"(,"op":"open","url":"http://x.test/","pid":)" +
               std::to_string(getpid()) + "}\n";
    }
    // Written on a thread of its own: the hub's commands to the browser
    // are read here meanwhile.
    std::thread writer([&] { asker->Write(lines); });
    for (int i = 0; i < opens; ++i) {
      (void)silent->ReadLineWith(R"("cmd":"open")");
    }
    writer.join();
    const int threads_waiting = kst::testkit::ThreadCount();
    const long kb_waiting = ResidentKb();
    const auto gone = Clock::now();
    silent.reset();
    for (int i = 0; i < opens; ++i) (void)asker->ReadLine();
    std::printf(
        "%d pipelined opens waiting for a browser that never answers: "
        "threads %d -> %d, resident memory %ld -> %ld KiB; all answered "
        "%.1f ms after the browser went\n",
        opens, threads_before, threads_waiting, kb_before, kb_waiting,
        Micros(Clock::now() - gone) / 1000);
  }

  // --- pipelined opens through their time-out ---
  const int timeouts = Flag(argc, argv, "timeouts", 20000);
  if (timeouts > 0) {
    std::unique_ptr<RawClient> silent = Dial(hub->socket());
    silent->Write(R"({"id":"quiet","op":"hello","role":"browser"})"
                  "\n");
    (void)silent->ReadLineWith(R"("replyTo":"quiet")");
    std::unique_ptr<RawClient> asker = Dial(hub->socket());
    std::string lines;
    for (int i = 1; i <= timeouts; ++i) {
      lines += R"({"id":)" + std::to_string(i) +
               R"(,"op":"open","url":"http://x.test/","pid":)" +
               std::to_string(getpid()) + "}\n";
    }
    TimeOuts("pipelined opens", hub->socket(), *asker, *silent, lines,
             timeouts);
  }

  // --- a linked machine's opens through their time-out ---
  const int peer_opens = Flag(argc, argv, "peer_opens", 5000);
  if (peer_opens > 0) {
    std::unique_ptr<RawClient> silent = Dial(hub->socket());
    silent->Write(R"({"id":"quiet","op":"hello","role":"browser"})"
                  "\n");
    (void)silent->ReadLineWith(R"("replyTo":"quiet")");
    kst::hub::TestConn link = kst::hub::LinkConn(*hub, "d:mini");
    RawClient peer(dup(link.client->fd()));
    peer.Write(R"({"id":"hi","op":"hello","role":"peer","host":"mini"})"
               "\n");
    (void)peer.ReadLineWith(R"("replyTo":"hi")");
    peer.Write(R"({"id":"s","op":"peer_sessions","sessions":[{"id":"s_1"}]})"
               "\n");
    (void)peer.ReadLineWith(R"("replyTo":"s")");
    std::string lines;
    for (int i = 1; i <= peer_opens; ++i) {
      lines += R"({"id":)" + std::to_string(i) +
               R"(,"op":"peer_cmd","cmd":"open","url":"http://x.test/",)"
               R"("session":"s_1"})"
               "\n";
    }
    TimeOuts("peer_cmd opens from a linked machine", hub->socket(), peer,
             *silent, lines, peer_opens);
  }

  // --- the hub's files written while the disk stalls ---
  if (const int stall_ms = Flag(argc, argv, "stall_ms", 4000); stall_ms > 0) {
    StalledWrites(stall_ms);
  }

  // --- new sessions whose git is slow ---
  if (const int n = Flag(argc, argv, "git_sessions", 10); n > 0) {
    SlowGitSessions(n);
  }

  // --- a hub starting with many machine links ---
  if (const int links = Flag(argc, argv, "links", 50); links > 0) {
    constexpr int kRuns = 5;
    const double none = FirstStatusWithLinks(0, kRuns);
    const double with = FirstStatusWithLinks(links, kRuns);
    std::printf(
        "a hub starting its machine links answers its first status after "
        "%.1f ms with %d links, %.1f ms with none (median of %d)\n",
        with, links, none, kRuns);
    std::fflush(stdout);
  }

  // --- threads with idle connections ---
  const int idle_conns = Flag(argc, argv, "idle", 5000);
  (void)kst::RaiseDescriptorLimit();
  const int before = kst::testkit::ThreadCount();
  const long kb_before_idle = ResidentKb();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < idle_conns; ++i) {
    idle.push_back(Dial(hub->socket()));
    idle.back()->Write(request);
    (void)idle.back()->ReadLine();
  }
  const double status_ms = StatusMs(hub->socket());
  std::printf(
      "threads: %d at start, %d with the hub and its connections, "
      "%d with %d more idle connections; resident memory %ld -> %ld KiB; "
      "a new client's status took %.1f ms then\n",
      threads_at_start, before, kst::testkit::ThreadCount(), idle_conns,
      kb_before_idle, ResidentKb(), status_ms);
  idle.clear();
  browser.reset();
  watcher.reset();
  to_hub.reset();
  hub.reset();
  return 0;
}
