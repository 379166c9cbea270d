// The module's one way to write a line to the system log: at LOG_ERR, as
// "<source file>:<line> <message>". `format` starts with "%s:%d "; the file's
// base name and the line of the logging statement fill those two, and the
// remaining arguments follow them.
#ifndef ORVA_MODULE_TERMINALLOG_H_
#define ORVA_MODULE_TERMINALLOG_H_

#include <syslog.h>

#if defined(__FILE_NAME__)
#define TERMINAL_LOG_FILE __FILE_NAME__
#else
#define TERMINAL_LOG_FILE TerminalLogBaseName(__FILE__)
constexpr const char* TerminalLogBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}
#endif

#define TERMINAL_LOG_ERR(format, ...) \
  syslog(LOG_ERR, format, TERMINAL_LOG_FILE, __LINE__, ##__VA_ARGS__)

#endif  // ORVA_MODULE_TERMINALLOG_H_
