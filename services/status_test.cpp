// A failure keeps the errno that caused it, is logged once where it is
// decided, and reaches the C boundary with the file and line that decided it.
#include "services/status.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/test_log.h"
#include "services/test_root.h"

namespace orva {
namespace {

TEST(StatusTest, AFailedReadKeepsItsErrnoAndIsLoggedOnceWithItsText) {
  TestRoot root(false);
  root.Write("private", "secret\n");
  ASSERT_EQ(chmod(root.Path("private").c_str(), 0), 0);
  const struct {
    const char* name;
    std::string path;
    bool unprivileged;  // read with the file-system identity of nobody
    int error_number;
    const char* text;
  } kCases[] = {
      {"missing", root.Path("absent"), false, ENOENT, "No such file or directory"},
      {"unreadable", root.Path("private"), true, EACCES, "Permission denied"},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    Status read;
    std::string content;
    // fsuid is the calling thread's own: the test's other threads keep root.
    std::thread reader([&] {
      if (c.unprivileged && geteuid() == 0) setfsuid(65534);
      read = ReadWholeFile(c.path, &content);
      if (c.unprivileged && geteuid() == 0) setfsuid(0);
    });
    reader.join();
    EXPECT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.code(), OLIBC_ERR_IO) << c.name;
    EXPECT_EQ(read.error_number(), c.error_number) << c.name;
    EXPECT_STREQ(read.file(), "file_util.cpp") << c.name;
    EXPECT_GT(read.line(), 0) << c.name;
    ASSERT_EQ(log.Lines().size(), 1u) << c.name;
    const std::string line = log.Lines()[0];
    EXPECT_NE(line.find(c.path), std::string::npos) << line;
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
    EXPECT_NE(line.find("file_util.cpp:" + std::to_string(read.line())), std::string::npos) << line;
  }
}

TEST(StatusTest, AMissingFileTheCallerExpectsIsNoFailureAndLogsNothing) {
  TestRoot root(false);
  LogCapture log;
  std::string content = "left over";
  bool exists = true;
  EXPECT_TRUE(ReadFileIfExists(root.Path("absent"), &content, &exists).ok());
  EXPECT_FALSE(exists);
  EXPECT_EQ(content, "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(StatusTest, TheCBoundaryReportsTheCauseWhereItWasDecided) {
  TestRoot root;
  ASSERT_EQ(unlink(root.Path("etc/ssh/sshd_config").c_str()), 0);
  LogCapture log;
  SSH_SERVICE_CONF conf = {};
  EXPECT_LT(ORVAServiceSSHConfGet(&conf), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
  EXPECT_STREQ(OLIBCErrorGetFile(), "file_util.cpp");
  EXPECT_GT(OLIBCErrorGetLine(), 0);
  // Once, by the primitive that saw it, with the line the C boundary reports.
  EXPECT_EQ(log.Count("No such file or directory"), 1);
  EXPECT_EQ(log.Count("file_util.cpp:" + std::to_string(OLIBCErrorGetLine())), 1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace orva
