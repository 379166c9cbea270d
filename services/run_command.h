// Running a program with a fixed argument vector: fork and execv, never a
// shell, so no argument is ever interpreted.
#ifndef ORVA_SERVICES_RUN_COMMAND_H_
#define ORVA_SERVICES_RUN_COMMAND_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace orva {

struct CommandResult {
  bool exited = false;  // ended by exit(), not by a signal or the deadline
  int exit_code = -1;
  std::string output;  // stderr and stdout, the first few KiB
};

struct CommandOptions {
  size_t max_output = 4096;  // bytes of output kept in CommandResult::output
  // Called in the child between fork and exec (so async-signal-safe calls
  // only), e.g. to give it namespaces of its own; null for none.
  void (*prepare_child)() = nullptr;
};

// Runs `argv` (argv[0] an absolute path) with stdin from /dev/null and an
// empty environment, waiting at most `timeout_ms` before killing it. False
// (with OLIBC_ERR_COMMAND) when it cannot be started or waited for.
bool RunCommand(const std::vector<std::string>& argv, int timeout_ms, CommandResult* result,
                const CommandOptions& options = CommandOptions());

// The absolute path of the executable `name`: `preferred` when executable,
// else the first match in $PATH's absolute directories; "" when none.
std::string FindExecutable(const char* preferred, const char* name);

}  // namespace orva

#endif  // ORVA_SERVICES_RUN_COMMAND_H_
