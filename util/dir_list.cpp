/*
 * Collects a directory's entry names through the error-code side of std::filesystem and hands them
 * over only when the whole listing has succeeded.
 */
#include "util/dir_list.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orva::util {

int ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> found;
  // increment(ec) reports a read error where ++ would throw; a failed open ends the loop before
  // its first round.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path().filename().string());
  }
  if (ec) return -(ec.value() != 0 ? ec.value() : EIO);
  std::sort(found.begin(), found.end());
  names->swap(found);
  return 0;
}

}  // namespace orva::util
