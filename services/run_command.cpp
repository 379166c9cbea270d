#include "services/run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/orva_services.h"
#include "services/last_error.h"

namespace orva {
namespace {

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool RunCommand(const std::vector<std::string>& argv, int timeout_ms, CommandResult* result,
                const CommandOptions& options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT);
  }
  // Everything the child needs is prepared before fork: after it, in a
  // threaded process, only async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* empty_env[] = {nullptr};
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2];
  if (devnull < 0) return ORVA_FAIL(OLIBC_ERR_COMMAND);
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(devnull);
    return ORVA_FAIL(OLIBC_ERR_COMMAND);
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(devnull);
    close(out[0]);
    close(out[1]);
    return ORVA_FAIL(OLIBC_ERR_COMMAND);
  }
  if (pid == 0) {
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (options.prepare_child != nullptr) options.prepare_child();
    execve(args[0], args.data(), empty_env);
    _exit(127);
  }
  close(devnull);
  close(out[1]);

  result->output.clear();
  int64_t deadline = NowMs() + timeout_ms;
  bool timed_out = false;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd pfd = {out[0], POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[1024];
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child closed its output: it is ending
    if (result->output.size() < options.max_output) {
      result->output.append(
          buf, std::min(static_cast<size_t>(got), options.max_output - result->output.size()));
    }
  }
  close(out[0]);
  if (timed_out) kill(pid, SIGKILL);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return ORVA_FAIL(OLIBC_ERR_COMMAND);
  result->exited = !timed_out && WIFEXITED(status);
  result->exit_code = result->exited ? WEXITSTATUS(status) : -1;
  return true;
}

std::string FindExecutable(const char* preferred, const char* name) {
  if (preferred != nullptr && access(preferred, X_OK) == 0) return preferred;
  const char* path = getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  for (size_t start = 0, end; start <= dirs.size(); start = end + 1) {
    end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty() || dir[0] != '/') continue;  // a relative entry depends on the cwd
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace orva
