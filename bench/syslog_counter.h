// Counts the system log lines written by code linked into the benchmark:
// this executable replaces the C library's syslog functions, so nothing is
// sent and each call is counted instead.
#ifndef ORVA_BENCH_SYSLOG_COUNTER_H_
#define ORVA_BENCH_SYSLOG_COUNTER_H_

#ifdef __cplusplus
extern "C" {
#endif

// Lines written since the process started.
long orva_bench_syslog_lines(void);

#ifdef __cplusplus
}
#endif

#endif  // ORVA_BENCH_SYSLOG_COUNTER_H_
