// The platform library's log: one line per failure, written where the
// failure is decided, to syslog(3) at LOG_ERR (the host sends it to the
// journal with its own records). Thread-safe.
#ifndef ORVA_SERVICES_PLATFORM_LOG_H_
#define ORVA_SERVICES_PLATFORM_LOG_H_

namespace orva {

// Writes `line` (without a trailing newline) to the log.
void WriteLogLine(const char* line);

// Tests: while set, each line is also passed to `observer`, on the thread
// that writes it. Null stops it.
using LogObserver = void (*)(const char* line);
void SetLogObserverForTesting(LogObserver observer);

}  // namespace orva

#endif  // ORVA_SERVICES_PLATFORM_LOG_H_
