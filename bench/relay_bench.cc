// What the relay server can make a real `kst hub` keep and spend by
// announcing devices, on a relay server and an accounts server of our own:
//
//   - a machine that runs agents (no browser) is told of many browser
//     machines at once (in as few frames as the hub reads): the time until
//     it has taken them in, the channels it opens, and then the hub's CPU
//     time for many more frames of one new browser machine each;
//     links.json as the hub leaves it (after `shutdown`);
//   - a machine that runs agents is told of browser machines seen for the
//     first time, one frame each until links.json is full: how long each
//     waits for its channel to open (its trust is written first), and the
//     hub's CPU time for them all;
//   - a machine with a browser is told of many machines with agents at
//     once, three times over, new ones each time: the hub's resident
//     memory before and after each.
//
// Each hub runs in a fresh home. The frames are known to be handled when
// the hub logs the "err" frame sent after them (frames are handled in
// order).
//
//   build/bench/relay_bench [--devices=20000] [--frames=1500]
//                           [--agents=100000] [--first=64]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/limits.h"
#include "base/subprocess.h"
#include "js/json.h"
#include "testkit/accounts_server.h"
#include "testkit/line_client.h"
#include "testkit/relay_server.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kst;

[[noreturn]] void Stop(const std::string& why) {
  std::fprintf(stderr, "relay_bench: %s\n", why.c_str());
  std::exit(1);
}

// A 32-byte public key text, as devices announce theirs.
std::string RandomPub(std::mt19937_64& rng) {
  std::string bytes(32, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return EncodeBase64Url(bytes);
}

js::Value Device(const std::string& id, const std::string& pub, bool browser) {
  return js::Value(js::NewObject("id", id, "host", "box-" + id, "pub", pub,
                                 "browser", browser));
}

// "here" frames naming `devices`, as few as fit within the bound on what
// the hub reads of the relay.
std::vector<std::string> HereFrames(const js::Array& devices) {
  std::vector<std::string> frames;
  js::Array batch;
  size_t bytes = 64;
  auto flush = [&] {
    if (batch.empty()) return;
    frames.push_back(js::Stringify(
        js::Value(js::NewObject("t", "here", "devices", std::move(batch)))));
    batch = {};
    bytes = 64;
  };
  for (const js::Value& d : devices) {
    const size_t size = js::Stringify(d).size() + 1;
    if (bytes + size > kMaxRelayMessage) flush();
    batch.push_back(d);
    bytes += size;
  }
  flush();
  return frames;
}

// One `kst hub` signed in to the relay, in a home of its own.
class Hub {
 public:
  Hub(testkit::RelayServer& relay, testkit::AccountsServer& accounts,
      bool browser)
      : relay_(relay) {
    const std::string key = accounts.MintKey({});
    relay.AddKey(key, "acct");
    home_.Write("account-key", key + "\n");
    if (browser) home_.Write("browser-seen", "2026-01-01T00:00:00.000Z\n");
    const std::string log = home_.Sub("hub.log");
    const int fd =
        open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ProcessOptions o;
    o.argv = {testkit::KstPath(), "hub"};
    o.set_env = testkit::OwnHome(home_.Sub("user"));
    o.set_env.emplace_back("KESTRINE_HOME", home_.path());
    o.set_env.emplace_back("KESTRINE_RELAY_URL", relay.Url());
    o.set_env.emplace_back("KESTRINE_ACCOUNTS_URL", accounts.url());
    o.set_env.emplace_back("KESTRINE_CLIPBOARD_FILE",
                           home_.Sub("clipboard.txt"));
    o.group = ProcessOptions::Group::kNewGroup;
    o.in = Stdio::Null();
    o.out = Stdio::Fd(fd);
    o.err = Stdio::Fd(fd);
    Result<Subprocess> child = Subprocess::Start(o);
    close(fd);
    if (!child) Stop(child.error().message());
    child_.emplace(std::move(*child));
    const size_t before = relay.Devices().size();
    if (!relay.WaitFor([&](auto& s) { return s.Devices().size() > before; },
                       std::chrono::seconds(30))) {
      Stop("the hub did not come to the relay");
    }
    for (const auto& d : relay.Devices()) id_ = d.id;  // the newest
    Settle();
  }
  ~Hub() {
    child_->Kill(SIGKILL);
    child_->Wait();
  }

  const std::string& home() const { return home_.path(); }

  // Sends `frame` to this hub, then an "err" frame, and waits until the
  // hub has logged that: every frame before it has been handled.
  void SendAndSettle(const std::string& frame) {
    if (!relay_.SendRaw(id_, frame)) Stop("a frame could not be sent");
    Settle();
  }
  void Send(const std::string& frame) {
    if (!relay_.SendRaw(id_, frame)) Stop("a frame could not be sent");
  }
  void Settle() {
    const std::string mark = "bench-" + std::to_string(++marks_);
    Send(js::Stringify(js::Value(js::NewObject("t", "err", "error", mark))));
    const std::string line = "relay says " + mark + "\n";
    if (!testkit::WaitUntil(
            [&] {
              return testkit::ReadOrMissing(home_.Sub("hub.log")).find(line) !=
                     std::string::npos;
            },
            std::chrono::minutes(10))) {
      Stop("the hub did not get through its frames");
    }
  }

  // CPU seconds (user and system) the hub has used so far.
  double Cpu() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command's closing parenthesis: state is the
    // 3rd field, utime the 14th and stime the 15th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 13) Stop("no /proc stat for the hub");
    return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // The hub's resident memory in MiB.
  double RssMiB() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) {
        return std::stod(line.substr(6)) / 1024.0;
      }
    }
    Stop("no /proc status for the hub");
  }

  // Asks the hub to end (writing what it keeps) and waits for it.
  void Shutdown() {
    auto c = testkit::LineClient::Dial(home_.Sub("hub.sock"));
    if (!c) Stop("the hub does not answer");
    c->Send(R"({"id":1,"op":"shutdown"})");
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!child_->TryWait()) {
      if (Clock::now() > until) Stop("the hub did not end");
      usleep(10000);
    }
  }

 private:
  testkit::RelayServer& relay_;
  testkit::TempDir home_;
  std::optional<Subprocess> child_;
  std::string id_;
  int marks_ = 0;
};

size_t Opens(testkit::RelayServer& relay) {
  size_t n = 0;
  for (const auto& e : relay.Envelopes()) {
    Result<js::Value> d = js::Parse(e.d);
    if (d && js::Str(js::Get(*d, "k")) == "open") ++n;
  }
  return n;
}

void AgentsMachine(size_t devices, size_t frames) {
  testkit::AccountsServer accounts;
  testkit::RelayServer relay;
  std::mt19937_64 rng(devices);
  Hub hub(relay, accounts, /*browser=*/false);

  js::Array list;
  for (size_t i = 0; i < devices; ++i) {
    list.push_back(Device("dev_b" + std::to_string(i), RandomPub(rng), true));
  }
  const std::vector<std::string> here = HereFrames(list);
  list.clear();
  const double cpu0 = hub.Cpu();
  const auto start = Clock::now();
  for (const std::string& frame : here) hub.Send(frame);
  hub.Settle();
  const double wall =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu1 = hub.Cpu();
  std::printf(
      "agents machine, %zu browser machines in %zu frames: %.3f s, "
      "%.2f s CPU, %zu channels opened\n",
      devices, here.size(), wall, cpu1 - cpu0, Opens(relay));
  std::fflush(stdout);

  const auto start2 = Clock::now();
  for (size_t i = 0; i < frames; ++i) {
    hub.Send(js::Stringify(js::Value(js::NewObject(
        "t", "hi", "device",
        Device("dev_l" + std::to_string(i), RandomPub(rng), true)))));
  }
  hub.Settle();
  const double wall2 =
      std::chrono::duration<double>(Clock::now() - start2).count();
  const double cpu2 = hub.Cpu();
  std::printf(
      "agents machine, %zu more frames of one browser machine: %.3f s, "
      "%.2f s CPU, %zu channels opened in all\n",
      frames, wall2, cpu2 - cpu1, Opens(relay));
  hub.Shutdown();
  const Result<std::string> links = ReadFile(hub.home() + "/links.json");
  size_t lend = 0;
  if (links) {
    Result<js::Value> v = js::Parse(*links);
    if (v)
      lend = js::Get(*v, "lend").IsObject()
                 ? js::Get(*v, "lend").AsObject().Keys().size()
                 : 0;
  }
  std::printf("links.json after shutdown: %zu bytes, %zu machines lent to\n",
              links ? links->size() : 0, lend);
  std::fflush(stdout);
}

void FirstSight(size_t first) {
  testkit::AccountsServer accounts;
  testkit::RelayServer relay;
  std::mt19937_64 rng(first);
  Hub hub(relay, accounts, /*browser=*/false);
  std::vector<double> waits;
  const double cpu0 = hub.Cpu();
  const auto start = Clock::now();
  for (size_t i = 0; i < first; ++i) {
    const auto sent = Clock::now();
    hub.Send(js::Stringify(js::Value(js::NewObject(
        "t", "hi", "device",
        Device("dev_f" + std::to_string(i), RandomPub(rng), true)))));
    // Polled finely: the wait is a few milliseconds.
    while (Opens(relay) < i + 1) {
      if (Clock::now() - sent > std::chrono::seconds(30)) {
        Stop("a browser machine seen for the first time got no channel");
      }
      usleep(200);
    }
    waits.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  const double wall =
      std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(waits.begin(), waits.end());
  std::printf(
      "agents machine, %zu browser machines seen for the first time, a "
      "frame each: %.3f s, %.2f s CPU; until its channel opens: median "
      "%.1f ms, slowest %.1f ms\n",
      first, wall, hub.Cpu() - cpu0, waits[waits.size() / 2], waits.back());
  std::fflush(stdout);
}

void BrowserMachine(size_t agents) {
  testkit::AccountsServer accounts;
  testkit::RelayServer relay;
  std::mt19937_64 rng(agents);
  Hub hub(relay, accounts, /*browser=*/true);
  const double before = hub.RssMiB();
  // Three floods of new machines: what they leave is the list's bound.
  for (int round = 1; round <= 3; ++round) {
    js::Array list;
    for (size_t i = 0; i < agents; ++i) {
      list.push_back(
          Device(fmt::format("dev_a{}_{}", round, i), RandomPub(rng), false));
    }
    const std::vector<std::string> here = HereFrames(list);
    list.clear();
    const auto start = Clock::now();
    for (const std::string& frame : here) hub.Send(frame);
    hub.Settle();
    const double wall =
        std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "browser machine, flood %d of %zu machines with agents in %zu "
        "frames: %.3f s, resident %.1f -> %.1f MiB\n",
        round, agents, here.size(), wall, before, hub.RssMiB());
    std::fflush(stdout);
  }
}

size_t Flag(const std::string& arg, const std::string& name, size_t& out) {
  if (!arg.starts_with(name)) return 0;
  out = std::stoul(arg.substr(name.size()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t devices = 20000, frames = 1500, agents = 100000, first = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!Flag(arg, "--devices=", devices) && !Flag(arg, "--frames=", frames) &&
        !Flag(arg, "--agents=", agents) && !Flag(arg, "--first=", first)) {
      Stop("unknown argument " + arg);
    }
  }
  AgentsMachine(devices, frames);
  if (first > 0) FirstSight(first);
  BrowserMachine(agents);
}
