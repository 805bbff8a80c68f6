// What floods of stored things cost a real `kst hub` (the program of this
// build, or the one in $KST_BINARY_DIR) in a temporary home: its resident
// memory before and after, its peak, and the size of saves.json.
//   - clipboard: picks of about `kib` KiB each (most of it one attribute),
//     all for the clipboard and never pasted, from a browser connection;
//     with --uplink=1 as a relay or ssh browser device's picks arrive, through
//     the uplink's connection;
//   - saves: `share_saved` records from a linked machine (a `peer`
//     connection) whose page address is `kib` KiB long.
//
//   build/bench/stores_bench --flood=clipboard --count=300 --kib=900 --uplink=1
//   build/bench/stores_bench --flood=clipboard --count=400 --kib=900
//   build/bench/stores_bench --flood=saves --count=250 --kib=4096
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "e2e/hub_process.h"
#include "js/json.h"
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

}  // namespace

int main(int argc, char** argv) {
  const std::string flood = Flag(argc, argv, "flood", "clipboard");
  const int count = std::atoi(Flag(argc, argv, "count", "300").c_str());
  const size_t kib =
      std::strtoul(Flag(argc, argv, "kib", "900").c_str(), nullptr, 10);
  const bool uplink = Flag(argc, argv, "uplink", "0") == "1";
  if (flood != "clipboard" && flood != "saves") Stop("--flood=clipboard|saves");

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
