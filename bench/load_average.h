// The benchmarks' common frame: the load average they print beside their
// figures, and a main() that prints it at the start and the end.
#ifndef ORVA_BENCH_LOAD_AVERAGE_H_
#define ORVA_BENCH_LOAD_AVERAGE_H_

#include <string>

namespace bench {

// "1.00 0.50 0.25" (1, 5 and 15 minutes), or "unknown".
std::string LoadAverage();

// Runs the registered benchmarks with the load average as context at the
// start and printed at the end; what main() returns.
int RunBenchmarksWithLoadAverage(int argc, char** argv);

}  // namespace bench

#endif  // ORVA_BENCH_LOAD_AVERAGE_H_
