// ReadWholeFile() and ResolveWriteTarget() on what may stand in place of a
// configuration file.
#include "services/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

struct ReadOutcome {
  bool ok = false;
  int32_t error = OLIBC_ERR_NONE;
  std::string content;
};

// Reads `path` on a thread of its own; a read still blocked after a bound
// is failed, then unblocked (a writer opens and closes the FIFO) so the
// thread can end.
ReadOutcome ReadBounded(const std::string& path) {
  std::promise<ReadOutcome> result;
  std::future<ReadOutcome> outcome = result.get_future();
  std::thread reader([&path, &result] {
    ReadOutcome r;
    const Status read = ReadWholeFile(path, &r.content);
    r.ok = read.ok();
    r.error = read.code();
    result.set_value(std::move(r));
  });
  const bool answered = outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  reader.join();
  EXPECT_TRUE(answered) << path << ": the read blocked";
  return outcome.get();
}

TEST(ReadWholeFileTest, RefusesSpecialFilesAtOnceAndReadsRegularOnes) {
  TestRoot root(false);
  const std::string fifo = root.Path("fifo");
  const std::string dir = root.Path("dir");
  const std::string regular = root.Path("regular");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  root.Write("regular", "Port 22\n");
  const struct {
    std::string path;
    bool ok;
    int32_t error;
  } kCases[] = {
      {fifo, false, OLIBC_ERR_NOT_REGULAR},        {dir, false, OLIBC_ERR_NOT_REGULAR},
      {"/dev/zero", false, OLIBC_ERR_NOT_REGULAR},  // would never end
      {root.Path("missing"), false, OLIBC_ERR_IO}, {regular, true, OLIBC_ERR_NONE},
  };
  for (const auto& c : kCases) {
    const ReadOutcome got = ReadBounded(c.path);
    EXPECT_EQ(got.ok, c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(got.error, c.error) << c.path;
    }
  }
  EXPECT_EQ(ReadBounded(regular).content, "Port 22\n");
}

TEST(ResolveWriteTargetTest, WritesGoThroughLinksAndNeverReplaceThem) {
  const struct {
    const char* what;
    const char* link_to;  // what "f" links to; null: "f" is no link
    bool file_exists;     // whether "real" (or "f" when no link) is a regular file
    bool ok;
    const char* target;  // relative to the root
  } kCases[] = {
      {"regular file", nullptr, true, true, "f"},
      {"nothing there yet", nullptr, false, true, "f"},
      {"link to a file", "real", true, true, "real"},
      {"link to a link to a file", "second", true, true, "real"},
      {"dangling link", "real", false, false, ""},
      {"link to a directory", "dir", true, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TestRoot root(/*seed=*/false);
    ASSERT_EQ(mkdir(root.Path("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", root.Path("second").c_str()), 0);
    if (c.file_exists) root.Write(c.link_to != nullptr ? "real" : "f", "x\n");
    if (c.link_to != nullptr) {
      ASSERT_EQ(symlink(c.link_to, root.Path("f").c_str()), 0);
    }
    std::string target;
    const Status resolved = ResolveWriteTarget(root.Path("f"), &target);
    EXPECT_EQ(resolved.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(resolved.code(), OLIBC_ERR_IO);
      continue;
    }
    // The root's own directory may lie behind a link; only what is below it counts.
    char dir[PATH_MAX];
    ASSERT_NE(realpath(root.dir().c_str(), dir), nullptr);
    const std::string expected =
        std::string(c.link_to != nullptr ? dir : root.dir()) + "/" + c.target;
    EXPECT_EQ(target, expected);
  }
}

}  // namespace
}  // namespace orva
