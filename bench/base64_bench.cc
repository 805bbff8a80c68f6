// Base64 throughput, as a screenshot's text is decoded in a pick: the
// strict decoder on 1 MiB of bytes (1.4 MB of text), in GB/s of text read,
// against a plain memcpy of the same text in the same run; and the
// encoder on the same bytes.
//
//   build/bench/base64_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "base/base64.h"

namespace {

const std::string& Bytes() {
  static const std::string bytes = [] {
    std::mt19937_64 rng(7);
    std::string b(size_t{1} << 20, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return bytes;
}

const std::string& Text() {
  static const std::string text = kst::EncodeBase64(Bytes());
  return text;
}

void BM_Decode(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto out = kst::DecodeBase64(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Decode)->Repetitions(5)->ReportAggregatesOnly();

// The floor: reading the text and writing as much, with nothing decoded.
void BM_CopyOfTheText(benchmark::State& state) {
  const std::string& text = Text();
  std::string out;
  for (auto _ : state) {
    out.resize(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    out = std::string();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CopyOfTheText)->Repetitions(5)->ReportAggregatesOnly();

void BM_Encode(benchmark::State& state) {
  const std::string& bytes = Bytes();
  for (auto _ : state) {
    auto out = kst::EncodeBase64(bytes);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Encode)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
