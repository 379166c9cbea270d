/*
 * Gives a test a platform root of its own on disk, with helpers to read, write and inspect files
 * below it. The constructor creates the directory, seeds it if asked and only then makes it the
 * process's root; the destructor deletes the tree. Failures in setup and in Write throw, so a test
 * stops there.
 */
#include "services/test_root.h"

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "services/run_command.h"
#include "services/sshd_check.h"

namespace orva {

TestRoot::TestRoot(bool seed) {
  const char* tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orva-platform-test.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  if (seed && ORVAPlatformSeedRoot(dir_.c_str()) != 0) throw std::runtime_error("seed failed");
  if (ORVAPlatformSetRoot(dir_.c_str()) != 0) throw std::runtime_error("set root failed");
}

TestRoot::~TestRoot() {
  // FTW_DEPTH visits a directory after its contents, as remove() needs it empty; FTW_PHYS removes
  // symbolic links themselves instead of following them out of the root.
  nftw(
      dir_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string TestRoot::Read(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void TestRoot::Write(const std::string& relative, const std::string& content) const {
  std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + relative);
}

// Returns -1 when the directory cannot be opened, which keeps a missing directory apart from one
// with no such files.
int TestRoot::TempFiles(const std::string& relative_dir) const {
  int count = 0;
  DIR* d = opendir(Path(relative_dir).c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    // Both marks are needed: ".a.tmp.1" counts, "a.tmp.1" does not.
    if (e->d_name[0] == '.' && strstr(e->d_name, ".tmp.") != nullptr) ++count;
  }
  closedir(d);
  return count;
}

// Runs a real query, since an installed sshd may still print nothing; *why is set only when the
// result is false.
bool SshdShowsConfigurations(const TestRoot& root, std::string* why) {
  if (FindExecutable("/usr/sbin/sshd", "sshd").empty()) {
    *why = "no sshd installed";
    return false;
  }
  SshdEffective effective;
  bool shown = false;
  if (!QuerySshdConfig(root.dir(), root.Path("etc/ssh/sshd_config"), &effective, &shown).ok() ||
      !shown) {
    *why =
        "sshd -T prints nothing here: no /run/sshd, and the kernel refused the private mount "
        "namespace that provides one";
    return false;
  }
  return true;
}

}  // namespace orva
