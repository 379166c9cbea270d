// What the host adds to every module call for /metrics: two clock reads, a
// code's counter and a histogram bucket (host/metrics/call_metrics.h), alone
// and with threads counting into the same method at once.
#include <benchmark/benchmark.h>

#include <chrono>

#include "host/metrics/call_metrics.h"

namespace {

orva_host::CallMetrics g_shared;

// The whole of ModuleCaller's per-call record.
void BM_RecordOneCall(benchmark::State& state) {
  orva_host::CallMetrics& metrics = g_shared;
  int32_t code = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(started);
    metrics.latency.Observe(std::chrono::steady_clock::now() - started);
    metrics.answers.Count(code);
    code = code == 0 ? 2403 : 0;  // two codes: the second slot is looked at too
  }
}
BENCHMARK(BM_RecordOneCall)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime();

// The clock reads alone: what the record costs beyond them.
void BM_TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(std::chrono::steady_clock::now() - started);
  }
}
BENCHMARK(BM_TwoClockReads);

}  // namespace

BENCHMARK_MAIN();
