// What floods of stored things cost a real `kst hub` (the program of this
// build, or the one in $KST_BINARY_DIR) in a temporary home: its resident
// memory before and after, its peak, and the size of saves.json.
//   - clipboard: picks of about `kib` KiB each (most of it one attribute),
//     all for the clipboard and never pasted, from a browser connection;
//     with --uplink=1 as a relay or ssh browser device's picks arrive, through
//     the uplink's connection;
//   - saves: `share_saved` records from a linked machine (a `peer`
//     connection) whose page address is `kib` KiB long.
// And what waits cost it, in threads, while the user is signed in (an
// accounts server and a share server of the bench's own):
//   - relay_picks: a browser machine linked in (the uplink, as `kst uplink`
//     of the same home, over a socket the bench holds the other end of)
//     sends `count` clipboard picks with a selector and answers nothing;
//   - publishes: `count` clipboard picks from a client while the share
//     server takes their claims but never answers their publishing.
// Each gives the most threads the hub (and the uplink) held, how many
// requests were answered, and how long another client's status, and an
// active_tab answered by a browser, took meanwhile.
//
//   build/bench/stores_bench --flood=clipboard --count=300 --kib=900 --uplink=1
//   build/bench/stores_bench --flood=clipboard --count=400 --kib=900
//   build/bench/stores_bench --flood=saves --count=250 --kib=4096
//   build/bench/stores_bench --flood=relay_picks --count=500 --settle=8
//   build/bench/stores_bench --flood=publishes --count=800 --settle=8
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/accounts_server.h"
#include "testkit/share_server.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Stop(const std::string& why) {
  std::fprintf(stderr, "stores_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string Flag(int argc, char** argv, std::string_view name,
                 std::string fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::string(a.substr(prefix.size()));
  }
  return fallback;
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); -1 when unknown.
double StatusMiB(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() &&
        line[key.size()] == ':') {
      return std::atof(line.c_str() + key.size() + 1) / 1024;
    }
  }
  return -1;
}

// The processor time `pid` has used, in seconds (user and system); -1
// when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  // The fields after the command's name, which ends with the last ")".
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sends `line` and reads until a reply; the reply.
kst::js::Value Ask(kst::testkit::LineClient& c, const std::string& line) {
  c.Send(line);
  for (;;) {
    kst::js::Value v = c.ReadValue(std::chrono::seconds(120));
    if (v.IsUndefined()) Stop("no reply to " + line.substr(0, 80));
    if (!kst::js::Get(v, "replyTo").IsUndefined()) return v;
  }
}

// The threads of `pid` now; 0 when it has gone.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// How long `line` takes to be answered on a new connection to `hub`, in
// ms; -1 when no answer comes within 30 s.
double AnsweredWithin(const kst::e2e::HubProcess& hub,
                      const std::string& line) {
  auto c = hub.Connect();
  if (!c) return -1;
  const auto start = Clock::now();
  c->Send(line);
  for (;;) {
    kst::js::Value v = c->ReadValue(std::chrono::seconds(30));
    if (v.IsUndefined()) return -1;
    if (!kst::js::Get(v, "replyTo").IsUndefined()) break;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// A browser on `hub` that answers every command it is sent at once, on a
// thread of its own, until the hub closes it.
class AnsweringBrowser {
 public:
  explicit AnsweringBrowser(const kst::e2e::HubProcess& hub)
      : c_(hub.Connect()) {
    if (!c_) Stop("no browser connection");
    Ask(*c_, R"({"id":0,"op":"hello","role":"browser","tabs":[]})");
    thread_ = std::thread([this] {
      while (!done_) {
        const kst::js::Value v = c_->ReadValue(std::chrono::milliseconds(100));
        if (kst::js::Get(v, "type") == kst::js::Value("cmd")) {
          c_->SendValue(kst::js::Value(kst::js::NewObject(
              "replyTo", kst::js::Get(v, "cmdId"), "result", true)));
        }
      }
    });
  }
  ~AnsweringBrowser() {
    done_ = true;
    thread_.join();
  }

 private:
  std::unique_ptr<kst::testkit::LineClient> c_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The flood of waits: relay_picks or publishes (see the top).
int WaitsFlood(const std::string& flood, int count, int settle_s) {
  using kst::js::Value;
  kst::testkit::AccountsServer accounts;
  kst::testkit::ShareServer share;
  std::atomic<bool> released{false};
  if (flood == "publishes") {
    // Claims are answered; publishing is not, until the bench lets it.
    share.http().Route(
        "POST", "/v1/snapshots", [&released](const kst::testkit::HttpRequest&) {
          while (!released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          return kst::testkit::HttpReply::Error(503, "", "stalled");
        });
  }
  kst::testkit::TempDir home;
  home.Write("account-key", accounts.MintKey({}) + "\n");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"KESTRINE_ACCOUNTS_URL", accounts.url()},
      {"KESTRINE_SHARE_URL", share.url()}};
  kst::e2e::HubProcess hub(home.path(), env);
  if (!hub.WaitListening()) Stop("the hub did not start");
  AnsweringBrowser browser(hub);

  // The device's ends: one read on a thread of its own, one written.
  std::optional<kst::Subprocess> uplink;
  std::unique_ptr<kst::testkit::LineClient> device_in, device_out;
  if (flood == "relay_picks") {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      Stop("no socketpair");
    }
    kst::ProcessOptions o;
    o.argv = {kst::testkit::KstPath(), "uplink"};
    o.set_env = kst::testkit::OwnHome(home.Sub("user"));
    o.set_env.emplace_back("KESTRINE_HOME", home.path());
    for (const auto& e : env) o.set_env.push_back(e);
    o.group = kst::ProcessOptions::Group::kNewGroup;
    o.in = kst::Stdio::Fd(fds[0]);
    o.out = kst::Stdio::Fd(fds[0]);
    o.err = kst::Stdio::Null();
    kst::Result<kst::Subprocess> started = kst::Subprocess::Start(o);
    close(fds[0]);
    if (!started) Stop(started.error().message());
    uplink.emplace(std::move(*started));
    device_in = kst::testkit::LineClient::FromFd(fds[1]);
    device_out = kst::testkit::LineClient::FromFd(dup(fds[1]));
    if (Value hello = device_in->ReadValue(std::chrono::seconds(30));
        kst::js::Get(hello, "op") != Value("hello")) {
      Stop("the uplink said no hello");
    }
    device_out->Send(R"({"replyTo":1,"result":{"linked":true}})");
    // Linked once the hub counts the uplink's browser beside the bench's.
    auto c = hub.Connect();
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (kst::js::Arr(kst::js::Get(Ask(*c, R"({"id":1,"op":"status"})"),
                                     "result", "browsers"))
               .size() != 2) {
      if (Clock::now() > until) Stop("the uplink did not reach the hub");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto threads = [&] {
    return Threads(hub.pid()) + (uplink ? Threads(uplink->pid()) : 0);
  };
  const int threads_before = threads();
  int threads_max = threads_before;

  std::atomic<int> answered{0}, refused{0}, asked_up{0};
  std::string first_refusal;
  std::atomic<bool> reading{true};
  std::thread reader;
  std::unique_ptr<kst::testkit::LineClient> client;
  const auto start = Clock::now();
  if (flood == "relay_picks") {
    reader = std::thread([&] {
      while (reading) {
        const Value v = device_in->ReadValue(std::chrono::milliseconds(100));
        if (v.IsUndefined()) continue;
        if (kst::js::Get(v, "op") == Value("peer_cmd")) {
          ++asked_up;  // never answered
        } else if (!kst::js::Get(v, "replyTo").IsUndefined()) {
          if (!kst::js::Get(v, "error").IsUndefined() && refused++ == 0) {
            first_refusal = kst::js::Str(kst::js::Get(v, "error"));
          }
          ++answered;
        }
      }
    });
    for (int i = 0; i < count; ++i) {
      device_out->Send(
          R"({"type":"cmd","cmdId":"c)" + std::to_string(i) +
          R"(","cmd":"pick","session":"clipboard","tabId":5,"png":")" +
          std::string(kst::e2e::kPngBase64) +
          R"(","data":{"tag":"b","selector":"#buy","url":"http://shop.test/"}})");
      threads_max = std::max(threads_max, threads());
    }
  } else {
    client = hub.Connect();
    if (!client) Stop("no connection");
    for (int i = 0; i < count; ++i) {
      const Value reply =
          Ask(*client,
              R"({"id":1,"op":"pick","session":"clipboard","png":")" +
                  std::string(kst::e2e::kPngBase64) +
                  R"(","data":{"kind":"app","tag":"button","name":"Buy"}})");
      if (!kst::js::Get(reply, "error").IsUndefined() && refused++ == 0) {
        first_refusal = kst::js::Str(kst::js::Get(reply, "error"));
      }
      ++answered;
      threads_max = std::max(threads_max, threads());
    }
  }
  // Then the waits settle in: uploads reach their snapshots, the commands
  // their peers.
  const auto settle_until = Clock::now() + std::chrono::seconds(settle_s);
  while (Clock::now() < settle_until) {
    threads_max = std::max(threads_max, threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double all_in =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double status_ms = AnsweredWithin(hub, R"({"id":1,"op":"status"})");
  const double active_tab_ms =
      AnsweredWithin(hub, R"({"id":1,"op":"active_tab"})");
  threads_max = std::max(threads_max, threads());
  const int threads_after = threads();
  reading = false;
  if (reader.joinable()) reader.join();
  std::printf(
      "%s flood: %d sent, %d answered (%d with an error%s%s), %d commands "
      "asked upstream, over %.1f s\n",
      flood.c_str(), count, answered.load(), refused.load(),
      refused ? ": " : "", first_refusal.c_str(), asked_up.load(), all_in);
  std::printf(
      "threads (hub%s): %d before, at most %d, %d at the end; resident "
      "memory peak %.0f MiB\n",
      uplink ? " and uplink" : "", threads_before, threads_max, threads_after,
      StatusMiB(hub.pid(), "VmHWM"));
  std::printf(
      "meanwhile: another client's status %.1f ms, an active_tab the browser "
      "answers %.1f ms\n",
      status_ms, active_tab_ms);
  released = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string flood = Flag(argc, argv, "flood", "clipboard");
  const int count = std::atoi(Flag(argc, argv, "count", "300").c_str());
  const size_t kib =
      std::strtoul(Flag(argc, argv, "kib", "900").c_str(), nullptr, 10);
  const bool uplink = Flag(argc, argv, "uplink", "0") == "1";
  if (flood == "relay_picks" || flood == "publishes") {
    return WaitsFlood(flood, count,
                      std::atoi(Flag(argc, argv, "settle", "8").c_str()));
  }
  if (flood != "clipboard" && flood != "saves") {
    Stop("--flood=clipboard|saves|relay_picks|publishes");
  }

  kst::testkit::TempDir home;
  kst::e2e::HubProcess hub(home.path());
  if (!hub.WaitListening()) Stop("the hub did not start");
  auto c = hub.Connect();
  if (!c) Stop("no connection");
  const std::string hello =
      flood == "saves"
          ? R"({"id":0,"op":"hello","role":"peer","host":"bench"})"
          : std::string(R"({"id":0,"op":"hello","role":"browser","uplink":)") +
                (uplink ? "true" : "false") + "}";
  Ask(*c, hello);
  const double rss_before = StatusMiB(hub.pid(), "VmRSS");
  const double cpu_before = CpuSeconds(hub.pid());

  const std::string filler(kib * 1024, 'x');
  int refused = 0;
  std::string first_error;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string line;
    if (flood == "clipboard") {
      line =
          std::string(R"({"id":1,"op":"pick","session":"clipboard",)") +
          R"("png":")" + std::string(kst::e2e::kPngBase64) +
          R"(","data":{"tag":"img","selector":"#hero","attributes":{"src":")" +
          filler + "\"}}}";
    } else {
      line = R"({"id":1,"op":"share_saved","save":{"id":"link)" +
             std::to_string(i) + R"(","viewUrl":"https://share.example/s/k)" +
             std::to_string(i) +
             R"(","title":"Cart","url":"https://example.com/?q=)" + filler +
             "\"}}";
    }
    const kst::js::Value reply = Ask(*c, line);
    if (!kst::js::Get(reply, "error").IsUndefined()) {
      if (refused++ == 0)
        first_error = kst::js::Str(kst::js::Get(reply, "error"));
    }
  }
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(hub.pid()) - cpu_before;
  const double rss_after = StatusMiB(hub.pid(), "VmRSS");
  const double peak = StatusMiB(hub.pid(), "VmHWM");
  std::printf(
      "%s flood: %d of %zu KiB%s in %.1f s (hub processor time %.1f s), %d "
      "refused%s%s\n",
      flood.c_str(), count, kib, uplink ? " (uplink)" : "", took, cpu, refused,
      refused ? ": " : "", first_error.c_str());
  std::printf(
      "hub resident memory: %.0f MiB before, %.0f MiB after, peak %.0f MiB\n",
      rss_before, rss_after, peak);
  if (flood == "saves") {
    // The hub writes what is pending as it stops; a linked machine may
    // not stop it.
    auto local = hub.Connect();
    if (!local) Stop("no connection");
    Ask(*local, R"({"id":2,"op":"shutdown"})");
    if (!hub.WaitExit(std::chrono::seconds(30))) Stop("the hub did not stop");
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(home.Sub("saves.json"), ec);
    std::printf("saves.json: %.1f MiB\n",
                ec ? 0.0 : static_cast<double>(bytes) / (1 << 20));
  }
  return 0;
}
