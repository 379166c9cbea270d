/*
 * Sends each line to syslog first, then to an optional process-wide observer.
 */
#include "services/platform_log.h"

#include <syslog.h>

#include <atomic>

namespace orva {
namespace {
std::atomic<LogObserver> g_observer{nullptr};
}  // namespace

void WriteLogLine(const char* line) {
  syslog(LOG_ERR, "%s", line);
  // One load into a local, so a concurrent reset cannot null the pointer between test and call.
  LogObserver observer = g_observer.load(std::memory_order_acquire);
  if (observer != nullptr) observer(line);
}

void SetLogObserverForTesting(LogObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

}  // namespace orva
