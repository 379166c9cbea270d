#include "services/run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/orva_services.h"
#include "util/scoped_fd.h"

namespace orva {
namespace {

// Where pidfds are missing, the wait for an exit polls at this interval.
constexpr int kExitPollMs = 5;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts `args` in a process group of its own with `in` as its standard
// input and `out` as its standard output and error: posix_spawn, which
// shares the caller's memory until the exec (a fork copies the page tables
// of a large threaded process and makes every thread's next write to a page
// a copy: the tail latency of every request served meanwhile), or fork
// where the child must run `prepare_child` first. A program that cannot be
// executed exits with 127, as after a failed exec in a forked child.
// *pid is 0 for such a program under posix_spawn (nothing to wait for).
Status StartChild(char* const* args, char* const* env, int in, int out,
                  void (*prepare_child)(), pid_t* pid) {
  if (prepare_child == nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    // The host blocks its stop signals for a signal thread: a command (and a
    // daemon it starts) gets them unblocked and at their defaults.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    const int error = posix_spawn(pid, args[0], &actions, &attr, args, env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) return Status();
    if (error == EAGAIN || error == ENOMEM) {
      return ORVA_ERRNO(OLIBC_ERR_COMMAND, error, "cannot start %s", args[0]);
    }
    *pid = 0;  // the exec failed; the child is gone already
    return Status();
  }
  *pid = fork();
  if (*pid < 0) return ORVA_ERRNO(OLIBC_ERR_COMMAND, errno, "cannot fork for %s", args[0]);
  if (*pid == 0) {
    // Only async-signal-safe calls here, in a threaded process.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaction(sig, &default_action, nullptr);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    prepare_child();
    execve(args[0], args, env);
    _exit(127);
  }
  setpgid(*pid, *pid);  // also here: the kill below must not race the child's own call
  return Status();
}

int LeftMs(int64_t deadline) {
  int64_t left = deadline - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads the child's output until it closes it or the deadline passes;
// false when the deadline passed first.
bool ReadOutput(int fd, int64_t deadline, size_t max_output, std::string* output) {
  for (;;) {
    int left = LeftMs(deadline);
    if (left == 0) return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    int n = poll(&pfd, 1, left);
    if (n <= 0) continue;  // EINTR or nothing yet: the deadline decides
    char buf[1024];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return true;
    if (output->size() < max_output) {
      output->append(buf, std::min(static_cast<size_t>(got), max_output - output->size()));
    }
  }
}

enum class Wait { kReaped, kStillRunning, kFailed };

// Reaps `pid` once it exits before the deadline; kStillRunning (not reaped)
// when it runs at the deadline, kFailed when it cannot be waited for (its
// status is then unknown).
Wait WaitForExit(pid_t pid, int64_t deadline, int* status) {
  util::ScopedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t waited = waitpid(pid, status, WNOHANG);
    if (waited == pid) return Wait::kReaped;
    if (waited < 0 && errno != EINTR) return Wait::kFailed;
    int left = LeftMs(deadline);
    if (left == 0) return Wait::kStillRunning;
    if (pidfd.valid()) {
      struct pollfd pfd = {pidfd.get(), POLLIN, 0};
      poll(&pfd, 1, left);
    } else {
      struct timespec pause = {0, (left < kExitPollMs ? left : kExitPollMs) * 1000000L};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

Status RunCommand(const std::vector<std::string>& argv, int timeout_ms, CommandResult* result,
                  const CommandOptions& options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "a command needs an absolute path, not \"%s\"",
                      argv.empty() ? "" : argv[0].c_str());
  }
  // Everything the child needs is prepared before it starts.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Only a fixed search path: helpers a command runs in turn (systemctl
  // enable runs the SysV script helper, which runs update-rc.d) are found
  // without anything of the caller's environment.
  char search_path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {search_path, nullptr};
  util::ScopedFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out[2];
  if (!devnull.valid() || pipe2(out, O_CLOEXEC) != 0) {
    return ORVA_ERRNO(OLIBC_ERR_COMMAND, errno, "cannot run %s", argv[0].c_str());
  }
  util::ScopedFd read_end(out[0]);
  util::ScopedFd write_end(out[1]);
  // A group of its own, so that the deadline ends whatever it started too.
  pid_t pid = 0;
  ORVA_RETURN_IF_ERROR(StartChild(args.data(), env, devnull.get(), write_end.get(),
                                  options.prepare_child, &pid));
  devnull.Reset();
  write_end.Reset();
  if (pid == 0) {
    result->output.clear();
    result->timed_out = false;
    result->exited = true;
    result->exit_code = 127;
    return Status();
  }

  result->output.clear();
  const int64_t deadline = NowMs() + timeout_ms;
  int status = 0;
  // Closing its output does not end a child: the deadline holds until it
  // has exited, and a child that outlives it is killed with its group.
  bool in_time = ReadOutput(read_end.get(), deadline, options.max_output, &result->output);
  read_end.Reset();
  if (in_time) {
    const Wait wait = WaitForExit(pid, deadline, &status);
    if (wait == Wait::kFailed) {
      return ORVA_ERRNO(OLIBC_ERR_COMMAND, errno, "cannot wait for %s", argv[0].c_str());
    }
    in_time = wait == Wait::kReaped;
  }
  if (!in_time) {
    // Unreaped, the child keeps its group's id from being reused meanwhile.
    kill(-pid, SIGKILL);
    pid_t waited;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
      return ORVA_ERRNO(OLIBC_ERR_COMMAND, errno, "cannot wait for %s", argv[0].c_str());
    }
  }
  result->timed_out = !in_time;
  result->exited = in_time && WIFEXITED(status);
  result->exit_code = result->exited ? WEXITSTATUS(status) : -1;
  return Status();
}

Status RunCommandToSuccess(const std::vector<std::string>& argv, int timeout_ms, int32_t error,
                           CommandResult* result) {
  CommandResult own;
  if (result == nullptr) result = &own;
  ORVA_RETURN_IF_ERROR(RunCommand(argv, timeout_ms, result));
  if (result->exited && result->exit_code == 0) return Status();
  const std::string first_line = result->output.substr(0, result->output.find('\n'));
  if (result->timed_out) {
    return ORVA_ERROR(error, "%s did not end within %d ms", argv[0].c_str(), timeout_ms);
  }
  if (!result->exited) return ORVA_ERROR(error, "%s was killed by a signal", argv[0].c_str());
  return ORVA_ERROR(error, "%s exited with status %d: %s", argv[0].c_str(), result->exit_code,
                    first_line.c_str());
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
