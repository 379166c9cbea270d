// Listing a directory's entries, shared by the platform library and the
// host.
#ifndef ORVA_UTIL_DIR_LIST_H_
#define ORVA_UTIL_DIR_LIST_H_

#include <string>
#include <vector>

namespace orva::util {

// The names in `dir` ("." and ".." left out), sorted, into `*names`; 0, or a
// negative errno (-ENOENT when there is no such directory, -ENOTDIR when it
// is something else).
int ListDirectory(const std::string& dir, std::vector<std::string>* names);

}  // namespace orva::util

#endif  // ORVA_UTIL_DIR_LIST_H_
