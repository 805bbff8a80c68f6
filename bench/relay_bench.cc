// What one "here" frame from the relay server costs the relay client when
// it names many devices, each a machine with a browser seen for the first
// time (so each is trusted on first use and gets a channel): the time from
// the frame's sending until the client has taken in every device, with the
// hub lock held all along. A fresh home per run, so links.json and
// channel-ids start empty.
//
//   build/bench/relay_bench [--devices=1000,4000,20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "js/json.h"
#include "relay/relay.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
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

// One relay client, as the hub runs it, on an agents machine (no browser):
// every browser machine that arrives is linked to.
class Client {
 public:
  explicit Client(const std::string& url) : url_("KESTRINE_RELAY_URL", url) {
    relay::Callbacks c;
    c.key = [] { return std::string("bench-key"); };
    c.browser = [] { return false; };
    c.host = [] { return std::string("bench"); };
    c.changed = [] {};
    c.log = [](std::string_view) {};
    c.run = [this](std::function<void()> fn) {
      task::MutexLock lock(&mu_);
      fn();
    };
    c.after = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<bool()>([] { return false; });
    };
    c.spawn = [this](std::function<void()> fn) {
      task::MutexLock lock(&threads_mu_);
      threads_.emplace_back(std::move(fn));
    };
    relay_ = std::make_unique<relay::Relay>(std::move(c), home_.path());
  }
  ~Client() {
    {
      task::MutexLock lock(&mu_);
      relay_->Stop("off");
    }
    for (;;) {
      std::vector<std::thread> done;
      {
        task::MutexLock lock(&threads_mu_);
        done.swap(threads_);
      }
      if (done.empty()) break;
      for (auto& t : done) t.join();
    }
  }

  template <class F>
  auto Task(F fn) {
    task::MutexLock lock(&mu_);
    return fn();
  }
  relay::Relay& relay() { return *relay_; }

 private:
  testkit::TempDir home_;
  testkit::ScopedEnv url_;
  // The hub lock: `run` and Task hold it.
  task::Mutex mu_;
  task::Mutex threads_mu_;
  std::vector<std::thread> threads_ GUARDED_BY(threads_mu_);
  std::unique_ptr<relay::Relay> relay_;
};

// Seconds from sending a "here" frame of `n` new browser machines until
// the client lists them all.
double OneFrame(size_t n) {
  testkit::RelayServer server;
  server.AddKey("bench-key", "acct");
  Client client(server.Url());
  client.Task([&] { client.relay().Refresh(); });
  if (!server.WaitFor([](auto& s) { return s.Devices().size() == 1; })) {
    Stop("the client did not come up");
  }
  const std::string me = server.Devices()[0].id;
  std::mt19937_64 rng(n);
  js::Array devices;
  for (size_t i = 0; i < n; ++i) {
    devices.emplace_back(js::NewObject("id", "dev_" + std::to_string(i), "host",
                                       "box" + std::to_string(i), "pub",
                                       RandomPub(rng), "browser", true));
  }
  const std::string frame = js::Stringify(
      js::Value(js::NewObject("t", "here", "devices", std::move(devices))));
  const auto start = Clock::now();
  if (!server.SendRaw(me, frame)) Stop("the frame could not be sent");
  // The frame is handled in one task: once it lists the devices, it is
  // done. Polled, since the hub lock is held until then.
  for (;;) {
    const size_t listed = client.Task([&] {
      const js::Object status = client.relay().Status();
      return js::Arr(status.Get("devices")).size();
    });
    if (listed == n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts = {1000, 4000, 20000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--devices=")) {
      counts.clear();
      std::stringstream list(arg.substr(10));
      for (std::string n; std::getline(list, n, ',');) {
        counts.push_back(std::stoul(n));
      }
    } else {
      Stop("unknown argument " + arg);
    }
  }
  for (size_t n : counts) {
    const double s = OneFrame(n);
    std::printf("%6zu devices in one frame: %8.3f s (%.1f us each)\n", n, s,
                s * 1e6 / static_cast<double>(n));
    std::fflush(stdout);
  }
}
