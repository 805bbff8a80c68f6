// Parse and Stringify throughput on a generated 10 MB document, next to
// Node's JSON.parse and JSON.stringify on the same file when node is on the
// PATH, with the ratios of the two; Parse of one flat array of 2^20 small
// numbers, which must read at least as many bytes per second as the
// document of objects does; and Parse of one line holding a single 1 MiB
// string (base64 text, as a screenshot travels in a pick).
//
// The Google Benchmark runs come first (--benchmark_filter=NONE skips
// them); the figures after them are the ones to quote.
//
//   build/bench/json_bench [--doc=/tmp/kst-json-bench.json] [--rounds=10]
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "js/json.h"

namespace {

std::string g_doc_path = "/tmp/kst-json-bench.json";

// Nested objects, many numbers and strings, some of them non-ASCII.
std::string MakeDocument(size_t target) {
  std::mt19937_64 rng(42);
  const char* words[] = {"button",
                         "card",
                         "header",
                         "résumé",
                         "naïve",
                         "日本語",
                         "emoji 😀",
                         "path/to/file.tsx",
                         "a \"quoted\" text",
                         "line\nbreak"};
  std::string out = "[";
  int n = 0;
  while (out.size() < target) {
    if (n++) out += ",";
    kst::js::Object o = kst::js::NewObject(
        "id", static_cast<double>(rng() % 1000000), "name", words[rng() % 10],
        "score", static_cast<double>(rng() % 100000) / 1000.0, "rect",
        kst::js::NewObject("x", static_cast<double>(rng() % 2000), "y",
                           static_cast<double>(rng() % 2000), "width", 120.5,
                           "height", 33.25),
        "tags",
        kst::js::Array{words[rng() % 10], words[rng() % 10], true, nullptr},
        "nested",
        kst::js::NewObject(
            "deep",
            kst::js::NewObject("deeper", kst::js::Array{1e-7, 1e21, -0.5}),
            "text", std::string(40, 'x')));
    out += kst::js::Stringify(o);
  }
  out += "]";
  return out;
}

const std::string& Document() {
  static const std::string* doc = [] {
    auto* d = new std::string(MakeDocument(10 << 20));
    std::ofstream(g_doc_path, std::ios::binary) << *d;
    return d;
  }();
  return *doc;
}

// One line holding 2^20 small whole numbers: a flat array, no objects.
const std::string& FlatArray() {
  static const std::string* line = [] {
    std::mt19937_64 rng(7);
    auto* out = new std::string("[");
    for (int i = 0; i < (1 << 20); ++i) {
      if (i) *out += ",";
      *out += std::to_string(rng() % 1000);
    }
    *out += "]";
    return out;
  }();
  return *line;
}

// A message line holding one string of 1 MiB of base64 letters.
const std::string& LongStringLine() {
  static const std::string* line = [] {
    std::mt19937_64 rng(3);
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto* out = new std::string(R"({"op":"pick","png":")");
    for (int i = 0; i < (1 << 20); ++i) *out += kLetters[rng() % 64];
    *out += R"("})";
    return out;
  }();
  return *line;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = kst::js::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * doc.size()));
}
// The best of several runs, as node's figure below is its best of 10: on a
// shared machine the best run is the one least disturbed.
double Best(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
BENCHMARK(BM_Parse)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("best", Best, benchmark::StatisticUnit::kTime)
    ->ReportAggregatesOnly(true);

void BM_ParseFlatArray(benchmark::State& state) {
  const std::string& line = FlatArray();
  for (auto _ : state) {
    auto v = kst::js::Parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseFlatArray)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("best", Best, benchmark::StatisticUnit::kTime)
    ->ReportAggregatesOnly(true);

void BM_ParseLongString(benchmark::State& state) {
  const std::string& line = LongStringLine();
  for (auto _ : state) {
    auto v = kst::js::Parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseLongString)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("best", Best, benchmark::StatisticUnit::kTime)
    ->ReportAggregatesOnly(true);

void BM_Stringify(benchmark::State& state) {
  const auto v = *kst::js::Parse(Document());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = kst::js::Stringify(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Stringify)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("best", Best, benchmark::StatisticUnit::kTime)
    ->ReportAggregatesOnly(true);

// One side of the comparison: times one Parse of the document, one
// Stringify of its value, or one Parse of the flat array, in seconds.
class Side {
 public:
  virtual ~Side() = default;
  virtual double Parse() = 0;
  virtual double Stringify() = 0;
  virtual double ParseFlat() = 0;
};

class Ours : public Side {
 public:
  Ours() : value_(*kst::js::Parse(Document())) {}
  double Parse() override {
    return Time([] { return kst::js::Parse(Document()); });
  }
  double Stringify() override {
    return Time([this] {
      std::string s = kst::js::Stringify(value_);
      out_bytes_ = s.size();
      return s;
    });
  }
  double ParseFlat() override {
    return Time([] { return kst::js::Parse(FlatArray()); });
  }
  size_t out_bytes() const { return out_bytes_; }

 private:
  // What was made is freed after the clock stops, as node frees it later.
  template <class F>
  static double Time(F make) {
    using Clock = std::chrono::steady_clock;
    const auto a = Clock::now();
    auto made = make();
    const auto b = Clock::now();
    benchmark::DoNotOptimize(made);
    return std::chrono::duration<double>(b - a).count();
  }

  kst::js::Value value_;
  size_t out_bytes_ = 0;
};

// Node's JSON.parse and JSON.stringify on the same texts, in a node process
// that does one of them for each line it is sent and answers with its
// time.
class Node : public Side {
 public:
  static std::unique_ptr<Node> Start() {
    std::ofstream(g_doc_path + ".flat", std::ios::binary) << FlatArray();
    const std::string script_path = g_doc_path + ".js";
    std::ofstream(script_path) << R"(
const fs = require('fs');
const doc = fs.readFileSync(process.argv[2], 'utf8');
const flat = fs.readFileSync(process.argv[2] + '.flat', 'utf8');
let v = JSON.parse(doc), o = JSON.stringify(v), f;
console.log(`ready ${process.version} ${Buffer.byteLength(o)}`);
require('readline').createInterface({input: process.stdin}).on('line', w => {
  const s = process.hrtime.bigint();
  if (w === 'parse') v = JSON.parse(doc);
  else if (w === 'stringify') o = JSON.stringify(v);
  else f = JSON.parse(flat);
  console.log(Number(process.hrtime.bigint() - s) / 1e9);
});
)";
    kst::ProcessOptions options;
    options.argv = {"node", script_path, g_doc_path};
    options.in = kst::Stdio::Pipe();
    options.out = kst::Stdio::Pipe();
    auto child = kst::Subprocess::Start(options);
    if (!child) return nullptr;
    auto node = std::unique_ptr<Node>(new Node(std::move(*child)));
    const std::string ready = node->ReadLine();
    char version[64];
    if (std::sscanf(ready.c_str(), "ready %63s %zu", version,
                    &node->out_bytes_) != 2) {
      return nullptr;
    }
    node->version_ = version;
    return node;
  }
  ~Node() override {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
  }

  double Parse() override { return Ask("parse"); }
  double Stringify() override { return Ask("stringify"); }
  double ParseFlat() override { return Ask("flat"); }
  pid_t pid() const { return child_.pid(); }
  const std::string& version() const { return version_; }
  size_t out_bytes() const { return out_bytes_; }

 private:
  explicit Node(kst::Subprocess child) : child_(std::move(child)) {
    in_ = fdopen(child_.TakeStdin(), "w");
    out_ = fdopen(child_.TakeStdout(), "r");
  }
  std::string ReadLine() {
    char buf[256];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) {
      return "";
    }
    return buf;
  }
  double Ask(const char* what) {
    std::fprintf(in_, "%s\n", what);
    std::fflush(in_);
    const std::string answer = ReadLine();
    return answer.empty() ? 1e9 : std::strtod(answer.c_str(), nullptr);
  }

  kst::Subprocess child_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::string version_;
  size_t out_bytes_ = 0;
};

// Best times of one side, in seconds.
struct Bests {
  double parse = 1e9, stringify = 1e9, flat = 1e9;
};

// One round of each kind on each side, ours first, kept where faster.
void Round(Side& ours, Side& node, Bests& our_best, Bests& node_best) {
  our_best.parse = std::min(our_best.parse, ours.Parse());
  node_best.parse = std::min(node_best.parse, node.Parse());
  our_best.stringify = std::min(our_best.stringify, ours.Stringify());
  node_best.stringify = std::min(node_best.stringify, node.Stringify());
  our_best.flat = std::min(our_best.flat, ours.ParseFlat());
  node_best.flat = std::min(node_best.flat, node.ParseFlat());
}

// The comparison with node. Both sides take turns, each on the same core:
// on a shared machine, cores can run at different speeds from one second
// to the next (on the machine this was written on, one parse of the
// document took 30 ms on some cores and 55 ms on others at the same
// moment), and a comparison of two processes on different cores, or at
// different moments, measures the cores. Only node's main thread is kept
// to the core: its collector's helper threads run where they like, as
// they would anywhere.
void Compare(int rounds) {
  const double mb = static_cast<double>(Document().size()) / 1048576;
  const double flat_mb = static_cast<double>(FlatArray().size()) / 1048576;
  Ours ours;
  std::unique_ptr<Node> node;
  if (system("command -v node >/dev/null 2>&1") == 0) node = Node::Start();
  if (node == nullptr) {
    std::printf("node is not on the PATH: no comparison\n");
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0 ||
      sched_setaffinity(node->pid(), sizeof one, &one) != 0) {
    std::printf("could not keep both sides to one core\n");
  }
  Bests our_best, node_best;
  Round(ours, *node, our_best, node_best);  // the warm-up, not counted
  our_best = node_best = {};
  for (int i = 0; i < rounds; ++i) Round(ours, *node, our_best, node_best);
  const double our_out_mb = static_cast<double>(ours.out_bytes()) / 1048576;
  const double node_out_mb = static_cast<double>(node->out_bytes()) / 1048576;
  std::printf("in turns on one core, best of %d each:\n", rounds);
  std::printf("  kst: Parse %.1f MB/s, Stringify %.1f MB/s\n",
              mb / our_best.parse, our_out_mb / our_best.stringify);
  std::printf("  node %s: JSON.parse %.1f MB/s, JSON.stringify %.1f MB/s\n",
              node->version().c_str(), mb / node_best.parse,
              node_out_mb / node_best.stringify);
  std::printf(
      "  flat array of 2^20 numbers (%.1f MB): kst %.1f ms (%.1f MB/s), "
      "node %.1f ms\n",
      flat_mb, our_best.flat * 1000, flat_mb / our_best.flat,
      node_best.flat * 1000);
  std::printf(
      "ratio to node: Parse %.2fx, Stringify %.2fx\n",
      node_best.parse / our_best.parse,
      (our_out_mb / our_best.stringify) / (node_out_mb / node_best.stringify));
}

// A line holding one 1 MiB string, ours alone: the bound is absolute.
void LongString() {
  using Clock = std::chrono::steady_clock;
  const std::string& line = LongStringLine();
  double best = 1e9;
  for (int i = 0; i < 50; ++i) {
    const auto a = Clock::now();
    auto v = kst::js::Parse(line);
    best =
        std::min(best, std::chrono::duration<double>(Clock::now() - a).count());
  }
  const double mb = static_cast<double>(line.size()) / 1048576;
  std::printf(
      "kst: Parse of a line holding one 1 MiB string %.0f us, %.1f MB/s "
      "(best of 50)\n",
      best * 1e6, mb / best);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--doc=", 0) == 0) g_doc_path = a.substr(6);
    if (a.rfind("--rounds=", 0) == 0) rounds = std::atoi(a.c_str() + 9);
  }
  benchmark::Initialize(&argc, argv);
  Document();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  LongString();
  Compare(rounds);
  return 0;
}
