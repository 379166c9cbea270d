// Running a program with a fixed argument vector: fork and execv, never a
// shell, so no argument is ever interpreted.
#ifndef ORVA_SERVICES_RUN_COMMAND_H_
#define ORVA_SERVICES_RUN_COMMAND_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "services/status.h"

namespace orva {

struct CommandResult {
  bool exited = false;     // ended by exit(), not by a signal or the deadline
  bool timed_out = false;  // killed at the deadline
  int exit_code = -1;
  std::string output;  // stderr and stdout, the first few KiB
};

struct CommandOptions {
  size_t max_output = 4096;  // bytes of output kept in CommandResult::output
  // Called in the child between fork and exec (so async-signal-safe calls
  // only), e.g. to give it namespaces of its own; null for none.
  void (*prepare_child)() = nullptr;
};

// Runs `argv` (argv[0] an absolute path) in a process group of its own, with
// stdin from /dev/null and an environment of only a fixed PATH. The deadline `timeout_ms`
// covers the whole run: a child that has closed its output but not exited,
// or that left a process holding its output open, is killed with its group
// at the deadline and reaped before this returns. OLIBC_ERR_COMMAND when it
// cannot be started or waited for (logged with the errno).
Status RunCommand(const std::vector<std::string>& argv, int timeout_ms, CommandResult* result,
                  const CommandOptions& options = CommandOptions());

// RunCommand that also fails with `error` unless the program exited with
// status 0, logging how it ended and the first line it printed. *result
// (when given) receives what it printed.
Status RunCommandToSuccess(const std::vector<std::string>& argv, int timeout_ms, int32_t error,
                           CommandResult* result = nullptr);

// The absolute path of the executable `name`: `preferred` when executable,
// else the first match in $PATH's absolute directories; "" when none.
std::string FindExecutable(const char* preferred, const char* name);

}  // namespace orva

#endif  // ORVA_SERVICES_RUN_COMMAND_H_
