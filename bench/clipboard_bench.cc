// The cost of a pick copied to the clipboard as the stack of copies grows:
// 2000 picks, each with a small screenshot, from one connection to an
// in-process hub whose clipboard is a file, with no agent session (so
// every pick is a copy on the one stack, never pasted). Prints the median
// and the slowest round trip of the first ten picks and of the last ten,
// the slowest `status` of another connection asked between picks, the
// process's resident memory after 200 picks (a full store) and after the
// last, and how many Markdown files are left beside the screenshots (the
// store keeps 200 picks).
//
//   build/bench/clipboard_bench [picks]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hub/test_hub.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// A 16×16 PNG, as the extension sends a screenshot: standard base64.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAABlklEQVR4nBXRURVEIQhFUS"
    "MYgQhGMAIRiGCEE8EIRiACEYhABCLMG7/ZrMt1jMEcyGAN9kAHNjgDBnfwBj6IQQ5q0IMx"
    "JnMikzXZE53Y5EyY3Mmb+CQmOalJzw8IUxBhCVtQwYQjIFzhCS6EkEIJLR9YzIUs1mIvdG"
    "GLs2BxF2/hi1jkoha9PrCZG9mszd7oxjZnw+Zu3sY3sclNbXp/QJmKKEvZiiqmHAXlKk9x"
    "JZRUSmn9gDENMZaxDTXMOAbGNZ7hRhhplNH2gcM8yGEd9kEPdjgHDvfwDn6IQx7q0OcD/w"
    "K/Sr4jv9hfkG/1N/x/Fx44BCQU9Pc94zIvclmXfdGLXc79j9/Lu/glLnmpS98PPOZDHuux"
    "H/qwx3n/5ffxHv6IRz7q0e8DznTEWc521DHn+D/KdZ7jTjjplNP+gWAGEqxgBxpYcOIf/A"
    "Yv8CCCDCro+EAyE0lWshNNLDn5P/MmL/Ekkkwq6fxAMQspVrELLaw49S/lFq/wIoosquj6"
    "QDMbaVazG22sOf2v8Dav8SaabKrp5geIAnAQEbP2+wAAAABJRU5ErkJggg==";

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

// Sends `line` and reads until its reply; the time that took.
double RoundTrip(kst::testkit::LineClient& c, const std::string& line) {
  const auto start = Clock::now();
  c.Send(line);
  for (;;) {
    kst::js::Value v = c.ReadValue(std::chrono::seconds(60));
    if (v.IsUndefined()) {
      std::fprintf(stderr, "no reply to %s\n", line.c_str());
      std::exit(1);
    }
    if (kst::js::Get(v, "replyTo").IsNumber()) break;
  }
  return Ms(Clock::now() - start);
}

// The resident memory of this process now, in MiB; 0 when unknown.
double RssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int picks = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (picks < 200) {
    std::fprintf(stderr, "usage: clipboard_bench [picks, at least 200]\n");
    return 2;
  }
  kst::testkit::TempDir home;
  // Set before the hub's threads start.
  kst::testkit::ScopedEnv board_env("KESTRINE_CLIPBOARD_FILE",
                                    home.Sub("clipboard.txt"));
  std::filesystem::create_directories(home.Sub("shots"));
  std::vector<double> times, status;
  double rss_full_store = 0, rss_last = 0;
  {
    kst::hub::HubOptions options;
    options.home = home.path();
    kst::hub::TestHub hub({}, std::move(options));
    auto picker = hub.Connect();
    auto other = hub.Connect();
    const std::string pick =
        std::string(R"({"id":1,"op":"pick","png":")") + kPng +
        R"(","data":{"tag":"button","name":"Save","selector":"#save",)"
        R"("url":"http://localhost:3000/","text":"Save changes"}})";
    for (int i = 0; i < picks; ++i) {
      times.push_back(RoundTrip(*picker, pick));
      status.push_back(RoundTrip(*other, R"({"id":2,"op":"status"})"));
      if (i + 1 == 200) rss_full_store = RssMiB();
    }
    rss_last = RssMiB();
  }
  int md = 0, png = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.Sub("shots"))) {
    if (e.path().extension() == ".md") ++md;
    if (e.path().extension() == ".png") ++png;
  }
  const std::vector<double> first(times.begin(), times.begin() + 10);
  const std::vector<double> last(times.end() - 10, times.end());
  std::printf("pick round trip, copies 1-10: median %.2f ms, max %.2f ms\n",
              Median(first), Max(first));
  std::printf("pick round trip, copies %d-%d: median %.2f ms, max %.2f ms\n",
              picks - 9, picks, Median(last), Max(last));
  std::printf("status of another connection: median %.2f ms, max %.2f ms\n",
              Median(status), Max(status));
  std::printf(
      "resident memory: %.1f MiB after 200 picks, %.1f MiB after "
      "%d\n",
      rss_full_store, rss_last, picks);
  std::printf("files left in shots/: %d .md, %d .png\n", md, png);
  return 0;
}
