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
// Then the same with large picks (about 900 KiB of data each, on a fresh
// hub, a first one and then 210 more): the median round trip of the
// copies 2-11 and of the copies 202-211, made while 200 large picks are
// held on the stack, and their ratio, which stays near 1 when a copy costs
// what the first ones did; the slowest `status` of another connection
// meanwhile; and the CPU time the process (hub and client) spent on them.
//
//   build/bench/clipboard_bench [picks] [large picks, at least 210]
#include <sys/resource.h>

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

// The CPU time this process has used so far (user and system), in s.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The resident memory of this process now, in MiB; 0 when unknown.
double RssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

// A pick of about 900 KiB as a large element's comes: a cut of its HTML
// with quotes, line breaks and accents to escape, and a thousand computed
// styles.
std::string LargePick() {
  std::string html;
  while (html.size() < 640 * 1024) {
    html += R"(<div class=\"row\" data-i=\")" + std::to_string(html.size()) +
            R"(\">Café «crème», \"quoted\"\n  <span>total</span></div>\n)";
  }
  std::string styles;
  for (int i = 0; i < 1000; ++i) {
    if (!styles.empty()) styles += ",";
    styles += "\"--prop-" + std::to_string(i) + "\":\"calc(" +
              std::to_string(i) + "px + 1em) 'Helvetica Neue', sans-serif\"";
  }
  return std::string(R"({"id":1,"op":"pick","png":")") + kPng +
         R"(","data":{"tag":"main","name":"Report","selector":"#report",)"
         R"("url":"http://localhost:3000/","html":")" +
         html + R"(","styles":{)" + styles + "}}}";
}

// Copies `count` large picks (LargePick) to the clipboard of a fresh hub;
// the round trip of each, and the slowest `status` of another connection
// asked between them.
std::vector<double> CopyLarge(int count, double& slowest_status) {
  kst::testkit::TempDir home;
  // Set before the hub's threads start.
  kst::testkit::ScopedEnv board_env("KESTRINE_CLIPBOARD_FILE",
                                    home.Sub("clipboard.txt"));
  std::filesystem::create_directories(home.Sub("shots"));
  kst::hub::HubOptions options;
  options.home = home.path();
  kst::hub::TestHub hub({}, std::move(options));
  auto picker = hub.Connect();
  auto other = hub.Connect();
  const std::string pick = LargePick();
  // A pick the hub refuses would measure nothing.
  picker->Send(pick);
  if (!kst::js::Get(picker->ReadValue(std::chrono::seconds(60)), "result",
                    "copiedText")
           .IsString()) {
    std::fprintf(stderr, "the large pick was not copied\n");
    std::exit(1);
  }
  std::vector<double> times;
  slowest_status = 0;
  for (int i = 0; i < count; ++i) {
    times.push_back(RoundTrip(*picker, pick));
    slowest_status = std::max(slowest_status,
                              RoundTrip(*other, R"({"id":2,"op":"status"})"));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int picks = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 210;
  if (picks < 200 || large < 210) {
    std::fprintf(stderr,
                 "usage: clipboard_bench [picks, at least 200] [large picks, "
                 "at least 210]\n");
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

  double slowest_status = 0;
  const double cpu_before = CpuSeconds();
  const std::vector<double> big = CopyLarge(large, slowest_status);
  const double cpu = CpuSeconds() - cpu_before;
  const std::vector<double> big_first(big.begin(), big.begin() + 10);
  const std::vector<double> big_held(big.begin() + 200, big.begin() + 210);
  std::printf(
      "900 KiB picks, copies 2-11: median %.2f ms; copies 202-211 (200 "
      "large picks held): median %.2f ms, max %.2f ms; ratio %.2f\n",
      Median(big_first), Median(big_held), Max(big_held),
      Median(big_held) / Median(big_first));
  std::printf(
      "900 KiB picks: slowest status of another connection %.2f ms; CPU of "
      "the hub and its client %.1f s for %d copies\n",
      slowest_status, cpu, large + 1);
  return 0;
}
