// An in-memory stand-in for liborva_platform.so, linked into the benchmark
// in its place: every function of platform/orva_services.h answers from the
// plain state below, with no file, lock or system call, so that a benchmark
// measures the module and the JSON work around it rather than the platform.
//
// Not thread-safe: the benchmark drives it from one thread.
#ifndef ORVA_BENCH_MEMORY_PLATFORM_H_
#define ORVA_BENCH_MEMORY_PLATFORM_H_

#include <cstdint>
#include <string>

#include "platform/orva_services.h"

struct MemoryPlatformState {
  bool ssh_shell_enabled = true;
  bool sftp_enabled = false;
  bool rsyncd_enabled = false;
  bool telnet_on = false;
  SSH_SERVICE_CONF ssh_conf = {22, 1, 0};
  std::string support_ssh = "yes";  // the system configuration's "supportssh"
  int32_t restarts = 0;             // OLIBServiceRestart() calls
  int32_t firewall_reloads = 0;     // ORVAFwRuleHup() calls
  int32_t events = 0;               // ORVALogSet1() calls
};

// The platform's whole state; tests of the benchmark may change it freely.
MemoryPlatformState& MemoryPlatform();

#endif  // ORVA_BENCH_MEMORY_PLATFORM_H_
