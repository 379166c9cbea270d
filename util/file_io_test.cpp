/*
 * Exercises descriptor ownership, whole reads and writes, and directory creation against real
 * kernel objects. The transfer tests put one end of a pipe on a second thread, since a pipe holds
 * only a limited amount, and use scopes to close the ends: a reader sees the end of the data only
 * once the write end is closed. Threads are joined before the strings they use are checked or
 * destroyed.
 */
#include "util/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "util/scoped_fd.h"
#include "util/test_dir.h"

namespace orva::util {
namespace {

// F_GETFD changes nothing and fails on a closed descriptor, so it serves as a probe.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(ScopedFdTest, ClosesOnceAndHandsOver) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    ScopedFd first(raw);
    ScopedFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    // The moved-from owner must not close the number; it closes once, when both owners leave the
    // scope.
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  int released;
  {
    ScopedFd owner(raw);
    released = owner.Release();
  }
  EXPECT_TRUE(IsOpen(released));
  close(released);
}

TEST(FileIoTest, ReadAllStopsAtEndOrLimit) {
  const std::string content(20000, 'x');
  // The limits lie around the 8192-byte buffer of ReadAll and the 20000 bytes sent: 8193 needs a
  // second read, and 30000 ends at the end of the data.
  struct Case {
    size_t limit;
    size_t expected;
  } cases[] = {{std::numeric_limits<size_t>::max(), 20000},
               {0, 0},
               {1, 1},
               {8192, 8192},
               {8193, 8193},
               {20000, 20000},
               {30000, 20000}};
  signal(SIGPIPE, SIG_IGN);  // the reader may close before the writer is done
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ScopedFd reader(p[0]);
    std::thread writer([&] {
      ScopedFd w(p[1]);
      WriteAll(w.get(), content);
    });
    // Existing content shows that ReadAll appends: limit 1 leaves 4 bytes, "pre" and one "x".
    std::string out = "pre";
    EXPECT_TRUE(ReadAll(reader.get(), &out, c.limit)) << c.limit;
    EXPECT_EQ(out.size(), 3 + c.expected) << c.limit;
    reader.Reset();  // a writer blocked on a full pipe ends with EPIPE
    writer.join();
  }
}

TEST(FileIoTest, WriteAllDeliversMoreThanAPipeHolds) {
  const std::string content(1 << 20, 'y');
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ScopedFd reader(p[0]);
  std::string got;
  // Must run before the write below: 1 MiB exceeds a default pipe, so WriteAll would block with
  // nobody reading.
  std::thread drain([&] { ReadAll(reader.get(), &got); });
  {
    ScopedFd w(p[1]);
    EXPECT_TRUE(WriteAll(w.get(), content));
  }
  drain.join();
  EXPECT_EQ(got, content);
}

TEST(FileIoTest, ReadAllAndWriteAllReportBadDescriptors) {
  std::string out;
  EXPECT_FALSE(ReadAll(-1, &out));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(WriteAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST(FileIoTest, MakeDirectoriesCreatesMissingParents) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string deep = tmp.path() + "/a/b/c";
  ASSERT_TRUE(MakeDirectories(deep, 0700));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirectories(deep, 0700));  // existing: fine
  EXPECT_TRUE(MakeDirectories(deep + "/", 0700));

  const std::string file = tmp.path() + "/file";
  ScopedFd fd(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(MakeDirectories(file, 0700));
  EXPECT_EQ(errno, ENOTDIR);
  // mkdir of the file itself gives EEXIST and is passed over; the next prefix, below a file, then
  // fails.
  EXPECT_FALSE(MakeDirectories(file + "/below", 0700));
  EXPECT_FALSE(MakeDirectories("", 0700));
}

}  // namespace
}  // namespace orva::util
