// What a read pays to keep out of a restore's way (host/api/restore_fence.h),
// with threads reading at once, beside the reader-writer lock it replaced:
// every read of that lock wrote one line that every thread writes.
#include <benchmark/benchmark.h>

#include <shared_mutex>

#include "host/api/restore_fence.h"

namespace {

orva_host::RestoreFence g_fence;
std::shared_timed_mutex g_lock;

void BM_FenceRead(benchmark::State& state) {
  for (auto _ : state) {
    const orva_host::RestoreFence::Read read(&g_fence, std::chrono::milliseconds(0));
    benchmark::DoNotOptimize(read.entered());
  }
}
BENCHMARK(BM_FenceRead)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime();

void BM_SharedLockRead(benchmark::State& state) {
  for (auto _ : state) {
    const std::shared_lock<std::shared_timed_mutex> read(g_lock, std::try_to_lock);
    benchmark::DoNotOptimize(read.owns_lock());
  }
}
BENCHMARK(BM_SharedLockRead)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
