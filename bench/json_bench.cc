// Parse and Stringify throughput on a generated 10 MB document, next to
// Node's JSON.parse and JSON.stringify on the same file when node is on the
// PATH, with the ratios of the two; Parse of one flat array of 2^20 small
// numbers, which must read at least as many bytes per second as the
// document of objects does; and Parse of one line holding a single 1 MiB
// string (base64 text, as a screenshot travels in a pick).
//
//   build/bench/json_bench [--doc=/tmp/kst-json-bench.json]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

struct Figures {
  double parse = 0;      // MB/s on the document
  double stringify = 0;  // MB/s of its output
};

// Our best of ten, in the same units as node's line below, so that the two
// read side by side.
Figures RunOurs() {
  using Clock = std::chrono::steady_clock;
  const std::string& doc = Document();
  double parse = 1e9, stringify = 1e9;
  size_t out_bytes = 0;
  for (int i = 0; i < 10; ++i) {
    const auto a = Clock::now();
    auto v = kst::js::Parse(doc);
    const auto b = Clock::now();
    std::string s = kst::js::Stringify(*v);
    const auto c = Clock::now();
    out_bytes = s.size();
    parse = std::min(parse, std::chrono::duration<double>(b - a).count());
    stringify =
        std::min(stringify, std::chrono::duration<double>(c - b).count());
  }
  const std::string& flat = FlatArray();
  double flat_parse = 1e9;
  for (int i = 0; i < 10; ++i) {
    const auto a = Clock::now();
    auto v = kst::js::Parse(flat);
    flat_parse = std::min(
        flat_parse, std::chrono::duration<double>(Clock::now() - a).count());
  }
  const std::string& long_line = LongStringLine();
  double long_parse = 1e9;
  for (int i = 0; i < 50; ++i) {
    const auto a = Clock::now();
    auto v = kst::js::Parse(long_line);
    long_parse = std::min(
        long_parse, std::chrono::duration<double>(Clock::now() - a).count());
  }
  const double mb = static_cast<double>(doc.size()) / 1048576;
  const double flat_mb = static_cast<double>(flat.size()) / 1048576;
  const double long_mb = static_cast<double>(long_line.size()) / 1048576;
  std::printf("kst: Parse %.1f MB/s, Stringify %.1f MB/s (best of 10)\n",
              mb / parse, static_cast<double>(out_bytes) / 1048576 / stringify);
  std::printf(
      "kst: Parse of a flat array of 2^20 numbers (%.1f MB) %.1f ms, "
      "%.1f MB/s (best of 10)\n",
      flat_mb, flat_parse * 1000, flat_mb / flat_parse);
  std::printf(
      "kst: Parse of a line holding one 1 MiB string %.0f us, %.1f MB/s "
      "(best of 50)\n",
      long_parse * 1e6, long_mb / long_parse);
  std::fflush(stdout);
  return {mb / parse, static_cast<double>(out_bytes) / 1048576 / stringify};
}

// Node's figures, read back from the line it prints; zero when it fails.
Figures RunNode() {
  const std::string script =
      "const fs=require('fs');const t=fs.readFileSync('" + g_doc_path +
      "','utf8');const mb=Buffer.byteLength(t)/1048576;"
      "function best(f){let b=1e9;for(let i=0;i<10;i++){const "
      "s=process.hrtime.bigint();f();"
      "const d=Number(process.hrtime.bigint()-s)/1e9;if(d<b)b=d;}return b;}"
      "let v;const p=best(()=>{v=JSON.parse(t)});let o;const "
      "s=best(()=>{o=JSON.stringify(v)});"
      "console.log(`node ${process.version}: JSON.parse ${(mb/p).toFixed(1)} "
      "MB/s, "
      "JSON.stringify ${(Buffer.byteLength(o)/1048576/s).toFixed(1)} MB/s "
      "(best of 10)`);"
      "const f=fs.readFileSync('" +
      g_doc_path +
      ".flat','utf8');"
      "const fp=best(()=>{v=JSON.parse(f)});"
      "console.log(`node ${process.version}: JSON.parse of the flat array "
      "${(fp*1000).toFixed(1)} ms, "
      "${(Buffer.byteLength(f)/1048576/fp).toFixed(1)} MB/s (best of 10)`);"
      "console.log(`figures ${mb/p} ${Buffer.byteLength(o)/1048576/s}`)";
  std::ofstream(g_doc_path + ".flat", std::ios::binary) << FlatArray();
  const std::string script_path = g_doc_path + ".js";
  std::ofstream(script_path) << script;
  const std::string cmd = "node '" + script_path + "' 2>&1";
  Figures node;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return node;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    if (std::sscanf(buf, "figures %lf %lf", &node.parse, &node.stringify) ==
        2) {
      continue;
    }
    std::fputs(buf, stdout);
  }
  pclose(p);
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--doc=", 0) == 0) g_doc_path = a.substr(6);
  }
  benchmark::Initialize(&argc, argv);
  Document();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Ours and node's one after the other, twice, so that both runs see
  // about the same machine.
  for (int round = 0; round < 2; ++round) {
    const Figures ours = RunOurs();
    if (system("command -v node >/dev/null 2>&1") != 0) break;
    const Figures node = RunNode();
    if (node.parse > 0 && node.stringify > 0) {
      std::printf("ratio to node: Parse %.2fx, Stringify %.2fx\n",
                  ours.parse / node.parse, ours.stringify / node.stringify);
    }
  }
  return 0;
}
