#include "util/process_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orva::util {
namespace {

// A forked child answers its own id, not its parent's kept one; the parent
// keeps its own.
TEST(ProcessIdTest, IsTheCallersAlsoInAForkedChild) {
  const pid_t parent = CurrentProcessId();
  EXPECT_EQ(parent, getpid());
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t seen = CurrentProcessId();
    const char ok = seen == getpid() && seen != parent ? 'y' : 'n';
    _exit(write(pipe_fds[1], &ok, 1) == 1 ? 0 : 1);
  }
  close(pipe_fds[1]);
  char answer = 0;
  EXPECT_EQ(read(pipe_fds[0], &answer, 1), 1);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(CurrentProcessId(), parent);
}

}  // namespace
}  // namespace orva::util
