// ReadWholeFile() on what may stand in place of a configuration file.
#include "services/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
    r.ok = ReadWholeFile(path, &r.content);
    r.error = OLIBCErrGet();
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

}  // namespace
}  // namespace orva
