#include "services/run_command.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

// Whether `pid` is gone or a zombie waiting for whoever adopted it.
bool EndedNow(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// A SIGKILL sent to a process that is not our child lands asynchronously:
// up to 2 s for it to take effect.
bool Ended(pid_t pid) {
  for (int i = 0; i < 200 && !EndedNow(pid); ++i) usleep(10000);
  return EndedNow(pid);
}

pid_t ReadPid(const TestRoot& root, const char* file) {
  std::string text = root.Read(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

TEST(RunCommandTest, ExitCodesAndOutput) {
  const struct {
    const char* script;
    bool exited;
    int code;
    const char* output;
  } kCases[] = {
      {"echo out; echo err >&2", true, 0, "out\nerr\n"},
      {"exit 3", true, 3, ""},
      {"kill -9 $$", false, -1, ""},
      // Nothing of the caller's environment, only a fixed search path.
      {"echo \"$PATH|$HOME|$ORVA_ROOT\"", true, 0,
       "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin||\n"},
  };
  for (const auto& c : kCases) {
    CommandResult result;
    ASSERT_TRUE(RunCommand({"/bin/sh", "-c", c.script}, 10000, &result).ok()) << c.script;
    EXPECT_EQ(result.exited, c.exited) << c.script;
    EXPECT_FALSE(result.timed_out) << c.script;
    EXPECT_EQ(result.exit_code, c.code) << c.script;
    EXPECT_EQ(result.output, c.output) << c.script;
  }
}

TEST(RunCommandTest, RefusesWhatIsNoAbsoluteProgram) {
  CommandResult result;
  EXPECT_EQ(RunCommand({}, 1000, &result).code(), OLIBC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(RunCommand({"sh", "-c", "true"}, 1000, &result).code(), OLIBC_ERR_INVALID_ARGUMENT);
  ASSERT_TRUE(RunCommand({"/nonexistent/program"}, 1000, &result).ok());
  EXPECT_EQ(result.exit_code, 127);
}

// Each child outlives a short deadline in its own way; the call ends it and
// everything it started, instead of waiting for the sleep to finish.
TEST(RunCommandTest, DeadlineHoldsAfterTheOutputIsClosed) {
  TestRoot root(/*seed=*/false);
  const std::string pid_file = root.Path("pid");
  const struct {
    const char* what;
    std::string script;
  } kCases[] = {
      {"closes its output and sleeps",
       "echo $$ > '" + pid_file + "'; exec >&- 2>&-; exec /bin/sleep 60"},
      {"writes, then sleeps with its output open",
       "echo $$ > '" + pid_file + "'; echo started; exec /bin/sleep 60"},
      {"exits, leaving a sleeper that holds its output",
       "/bin/sleep 60 & echo $! > '" + pid_file + "'; exit 0"},
  };
  for (const auto& c : kCases) {
    root.Write("pid", "");
    CommandResult result;
    ASSERT_TRUE(RunCommand({"/bin/sh", "-c", c.script}, 300, &result).ok()) << c.what;
    EXPECT_TRUE(result.timed_out) << c.what;
    EXPECT_FALSE(result.exited) << c.what;
    EXPECT_EQ(result.exit_code, -1) << c.what;
    pid_t sleeper = ReadPid(root, "pid");
    ASSERT_GT(sleeper, 0) << c.what;
    EXPECT_TRUE(Ended(sleeper)) << c.what;
    if (!Ended(sleeper)) kill(sleeper, SIGKILL);  // never leave it behind
  }
}

// With SIGCHLD ignored the kernel reaps children itself, so their status
// is lost: the run is a failure, never an exit the child did not make.
TEST(RunCommandTest, LostExitStatusIsAFailure) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  CommandResult result;
  const Status ran = RunCommand({"/bin/sh", "-c", "exit 3"}, 10000, &result);
  const bool succeeded = RunCommandToSuccess({"/bin/sh", "-c", "exit 1"}, 10000, OLIBC_ERR_IO).ok();
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_FALSE(ran.ok());
  EXPECT_EQ(ran.code(), OLIBC_ERR_COMMAND);
  EXPECT_EQ(ran.error_number(), ECHILD);
  EXPECT_FALSE(succeeded);
}

// The host blocks its stop signals and ignores SIGPIPE; a command it starts
// (and any daemon that command starts) must not inherit either.
void NoPreparation() {}

TEST(RunCommandTest, CommandsGetStopSignalsUnblockedAndAtTheirDefaults) {
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore = {};
  struct sigaction pipe_before = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &pipe_before), 0);
  for (bool prepared : {false, true}) {
    CommandOptions options;
    if (prepared) options.prepare_child = NoPreparation;
    CommandResult result;
    ASSERT_TRUE(RunCommand({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 5000,
                           &result, options)
                    .ok());
    // SIGPIPE is bit 13 (0x1000), SIGTERM bit 15 (0x4000).
    for (const char* line : {"SigBlk:", "SigIgn:"}) {
      const size_t at = result.output.find(line);
      ASSERT_NE(at, std::string::npos) << result.output;
      const unsigned long long mask =
          std::stoull(result.output.substr(at + strlen(line)), nullptr, 16);
      EXPECT_EQ(mask & 0x5000ULL, 0u) << (prepared ? "fork: " : "spawn: ") << result.output;
    }
  }
  sigaction(SIGPIPE, &pipe_before, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace orva
