/*
 * Keeps the process id in one atomic, filled by a registration that runs once and stored again in
 * each forked child, so later calls only load it.
 */
#include "util/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace orva::util {
namespace {

std::atomic<pid_t> g_pid{0};

void RenewInChild() { g_pid.store(getpid(), std::memory_order_relaxed); }

void Register() {
  pthread_atfork(nullptr, nullptr, RenewInChild);
  g_pid.store(getpid(), std::memory_order_relaxed);
}

}  // namespace

pid_t CurrentProcessId() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, Register);
  return g_pid.load(std::memory_order_relaxed);
}

}  // namespace orva::util
