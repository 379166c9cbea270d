#include "host/http/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace orva_host {
namespace {

TEST(StaticFiles, ServesPlainNamesOnly) {
  char pattern[] = "/tmp/orva-web-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/index.html") << "<p>hi</p>";
  std::ofstream(dir + "/app.js") << "x";
  std::ofstream(dir + "/.hidden") << "secret";
  ASSERT_EQ(symlink("/etc/hostname", (dir + "/link.txt").c_str()), 0);

  StaticFiles web(dir);
  std::string body;
  const char* type = nullptr;
  ASSERT_TRUE(web.Read("/", &body, &type));
  EXPECT_EQ(body, "<p>hi</p>");
  EXPECT_STREQ(type, "text/html; charset=utf-8");
  ASSERT_TRUE(web.Read("/app.js", &body, &type));
  EXPECT_STREQ(type, "text/javascript; charset=utf-8");
  for (const char* path : {"/../etc/passwd", "/.hidden", "/link.txt", "/missing.css", "//app.js",
                           "/app.js/", "/%2e%2e/x", "app.js", "/sub/../app.js"}) {
    EXPECT_FALSE(web.Read(path, &body, &type)) << path;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A web directory with real files beside links: a linked directory, a linked
// file and a link in the middle of a path, all pointing at files that exist.
class LinkedWebDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orva-web-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(mkdir((dir_ + "/web").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/web/css").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/outside").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/outside/deep").c_str(), 0755), 0);
    std::ofstream(dir_ + "/web/css/app.css") << "body{}";
    std::ofstream(dir_ + "/outside/secret.txt") << "secret";
    std::ofstream(dir_ + "/outside/deep/secret.txt") << "secret";
    ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (dir_ + "/web/x").c_str()), 0);
    ASSERT_EQ(symlink("../../outside/secret.txt", (dir_ + "/web/css/linked.txt").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/web/a").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../../outside", (dir_ + "/web/a/mid").c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
};

TEST_F(LinkedWebDir, NoSymbolicLinkOnAnyPartOfThePath) {
  const struct {
    const char* path;
    bool served;
  } kCases[] = {
      {"/css/app.css", true},
      {"/x/secret.txt", false},       // a directory link
      {"/x/deep/secret.txt", false},  // ... with more beneath
      {"/css/linked.txt", false},     // a file link
      {"/a/mid/secret.txt", false},   // a link in the middle
      {"/a/mid/deep/secret.txt", false},
  };
  StaticFiles web(dir_ + "/web");
  for (const auto& c : kCases) {
    std::string body;
    const char* type = nullptr;
    EXPECT_EQ(web.Read(c.path, &body, &type), c.served) << c.path;
    if (c.served) {
      EXPECT_EQ(body, "body{}");
    }
  }
  // The walk that stands in where the kernel has no openat2 refuses the same.
  const int web_fd = open((dir_ + "/web").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(web_fd, 0);
  for (const auto& c : kCases) {
    const int fd = OpenBeneathByWalk(web_fd, std::string_view(c.path).substr(1));
    EXPECT_EQ(fd >= 0, c.served) << c.path;
    if (fd >= 0) close(fd);
  }
  close(web_fd);
}

// A hard link looks like a plain file of the page; so does a file someone
// else put there. Neither is served; the owner's single-linked file is.
TEST_F(LinkedWebDir, HardLinksAndFilesOfAnotherOwnerAreNotServed) {
  ASSERT_EQ(link((dir_ + "/outside/secret.txt").c_str(), (dir_ + "/web/css/hard.css").c_str()), 0);
  std::ofstream(dir_ + "/web/css/foreign.css") << "foreign";
  const bool can_chown = geteuid() == 0;
  if (can_chown) {
    ASSERT_EQ(chown((dir_ + "/web/css/foreign.css").c_str(), 65534, 65534), 0);
  }
  StaticFiles web(dir_ + "/web");
  std::string body;
  const char* type = nullptr;
  EXPECT_FALSE(web.Read("/css/hard.css", &body, &type));
  if (can_chown) {
    EXPECT_FALSE(web.Read("/css/foreign.css", &body, &type));
  }
  ASSERT_TRUE(web.Read("/css/app.css", &body, &type));
  EXPECT_EQ(body, "body{}");
  // The link gone, the file left is single-linked and served again.
  ASSERT_EQ(unlink((dir_ + "/outside/secret.txt").c_str()), 0);
  ASSERT_TRUE(web.Read("/css/hard.css", &body, &type));
  EXPECT_EQ(body, "secret");
}

}  // namespace
}  // namespace orva_host
