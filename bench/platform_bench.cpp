// The SSH settings of the file-backed platform: what "get" costs now that the
// daemon's own view (sshd -T) decides, with the file unchanged (the cached
// path every status page takes) and just changed (an sshd -T run), and what
// a "set" that changes the port costs, and the platform calls of a "get" v2
// made by several threads at once (the host's I/O threads). Prints figures
// and the load average; asserts no timing. Fails when a call fails.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/load_average.h"
#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/sshd_config.h"
#include "services/test_root.h"

namespace {

constexpr char kSshdConfig[] = "etc/ssh/sshd_config";

void Get(benchmark::State& state) {
  SSH_SERVICE_CONF conf = {};
  if (ORVAServiceSSHConfGet(&conf) != 0) state.SkipWithError("get failed");
  benchmark::DoNotOptimize(conf);
}

// A new file by rename, as every writer of the platform makes one.
void Replace(const orva::TestRoot& root, const std::string& text) {
  if (!orva::ReplaceFileAtomically(root.Path(kSshdConfig), text, 0644).ok()) abort();
}

void BM_GetUnchanged(benchmark::State& state) {
  orva::TestRoot root;
  if (state.range(0) != 0) {
    root.Write("etc/ssh/a.conf", "X11Forwarding no\n");
    root.Write("etc/ssh/b.conf", "Include " + root.Path("etc/ssh/a.conf") + "\n");
    Replace(root, "Include " + root.Path("etc/ssh/*.conf") + "\n" + root.Read(kSshdConfig));
  }
  Get(state);
  for (auto _ : state) Get(state);
}
BENCHMARK(BM_GetUnchanged)->ArgName("included_files")->Arg(0)->Arg(2);

// The platform calls of the terminal module's "get" v2, as one read: what
// each of the host's I/O threads pays when they all read at once, with
// nothing changed.
void BM_GetV2Threads(benchmark::State& state) {
  static orva::TestRoot* root = nullptr;
  if (state.thread_index() == 0) root = new orva::TestRoot;  // before the loop's barrier
  for (auto _ : state) {
    ORVAPlatformBeginRead();
    SSH_SERVICE_CONF conf = {};
    const bool ok = OLIBServiceIsEnabled("ssh-shell") >= 0 &&
                    ORVAServiceStatusGet(SERVICE_TELNET) >= 0 && ORVAServiceSSHConfGet(&conf) == 0;
    ORVAPlatformEndRead();
    if (!ok) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(conf);
  }
  if (state.thread_index() == 0) {
    delete root;
    root = nullptr;
  }
}
BENCHMARK(BM_GetV2Threads)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime();

void BM_GetAfterChange(benchmark::State& state) {
  orva::TestRoot root;
  const std::string texts[2] = {"Port 2201\n", "Port 2202\n"};
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Replace(root, texts[i++ % 2]);
    state.ResumeTiming();
    Get(state);
  }
}
BENCHMARK(BM_GetAfterChange)->Unit(benchmark::kMillisecond);

// What a changed file cost before the daemon was asked: the text's reading.
void BM_TextReadingOnly(benchmark::State& state) {
  orva::TestRoot root;
  const std::string text = root.Read(kSshdConfig);
  for (auto _ : state) {
    orva::SshdSettings settings;
    if (!orva::ParseSshdConfig(text, &settings)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_TextReadingOnly);

void BM_SetPortChange(benchmark::State& state) {
  orva::TestRoot root;
  uint32_t port = 2201;
  for (auto _ : state) {
    port = port == 2201 ? 2202 : 2201;
    SSH_SERVICE_CONF conf = {port, 0, 0};
    if (ORVAServiceSSHConfSet(&conf) != 0) state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_SetPortChange)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunBenchmarksWithLoadAverage(argc, argv); }
