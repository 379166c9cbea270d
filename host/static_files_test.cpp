/*
 * Serves a temporary directory holding two plain files, a hidden one and a symbolic link, and
 * checks which paths are answered.
 */
#include "host/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace orva_host {
namespace {

TEST(StaticFiles, ServesPlainNamesOnly) {
  char pattern[] = "/tmp/orva-web-XXXXXX";
  // mkdtemp writes the chosen name into its argument, hence the writable array.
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
  // "/missing.css" and "/link.txt" pass the name check and fail only at open; the other paths are
  // refused by their text alone.
  for (const char* path : {"/../etc/passwd", "/.hidden", "/link.txt", "/missing.css", "//app.js",
                           "/app.js/", "/%2e%2e/x", "app.js", "/sub/../app.js"}) {
    EXPECT_FALSE(web.Read(path, &body, &type)) << path;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace orva_host
