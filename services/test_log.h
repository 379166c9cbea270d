// The platform's log lines written while a LogCapture is alive, for tests
// that check what a failure logged. One capture at a time.
#ifndef ORVA_SERVICES_TEST_LOG_H_
#define ORVA_SERVICES_TEST_LOG_H_

#include <string>
#include <vector>

namespace orva {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, oldest first.
  std::vector<std::string> Lines() const;
  // How many of them contain `text`.
  int Count(const std::string& text) const;
};

}  // namespace orva

#endif  // ORVA_SERVICES_TEST_LOG_H_
