// The administration page's files, read from one directory on each request
// (so an edited page shows on reload). Only plain names made of letters,
// digits, '.', '-' and '_' in that directory or its subdirectories are
// served; no name part may start with '.', so nothing outside the directory
// and no hidden file can be reached. A file that is a symbolic link is not
// served.
// Thread-safe.
#ifndef ORVA_HOST_STATIC_FILES_H_
#define ORVA_HOST_STATIC_FILES_H_

#include <string>
#include <string_view>

namespace orva_host {

class StaticFiles {
 public:
  explicit StaticFiles(std::string dir) : dir_(std::move(dir)) {}

  // Reads the file for the URL path `path` ("/" is "/index.html") into
  // `*body` and sets `*content_type`. False when there is no such servable
  // file.
  bool Read(std::string_view path, std::string* body, const char** content_type) const;

 private:
  const std::string dir_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_STATIC_FILES_H_
