/*
 * Reads the load averages with getloadavg() and wraps the benchmark library's start, run and
 * shutdown so that they frame the figures.
 */
#include "bench/load_average.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

namespace bench {

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  // getloadavg() returns how many samples it got, or -1, so a partial reading is "unknown" too.
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

int RunBenchmarksWithLoadAverage(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Added before the run because the context is printed ahead of the results.
  benchmark::AddCustomContext("load average (start)", LoadAverage());
  benchmark::RunSpecifiedBenchmarks();
  printf("load average (end): %s\n", LoadAverage().c_str());
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
