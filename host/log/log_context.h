// The call a thread is serving, for its log records: while a LogScope lives,
// every record the thread writes (the host's, the platform's, a module's)
// carries the call's API, method and client as journal fields (see
// journal_log.h). Only the thread's own records: the scope is per thread.
#ifndef ORVA_HOST_LOG_CONTEXT_H_
#define ORVA_HOST_LOG_CONTEXT_H_

#include <string>

namespace orva_host {

struct LogFields {
  std::string api;
  std::string method;
  std::string client;
};

// The fields of the innermost LogScope of this thread, or null.
const LogFields* CurrentLogFields();

class LogScope {
 public:
  // `fields` must outlive the scope.
  explicit LogScope(const LogFields* fields);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  const LogFields* const outer_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_LOG_CONTEXT_H_
