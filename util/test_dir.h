// A temporary directory for tests, removed with everything in it.
#ifndef ORVA_UTIL_TEST_DIR_H_
#define ORVA_UTIL_TEST_DIR_H_

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace orva::util {

// Makes a uniquely named directory under TMPDIR, or under /tmp when that is unset or empty; path()
// stays empty if this fails. The destructor walks depth first, because a directory must be empty
// before remove() succeeds, and does not follow symbolic links.
class TempDir {
 public:
  TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orva-util-test.XXXXXX";
    if (mkdtemp(&templ[0]) != nullptr) path_ = templ;
  }
  ~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orva::util

#endif  // ORVA_UTIL_TEST_DIR_H_
