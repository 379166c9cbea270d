// The administration page's files, read from one directory on each request
// (so an edited page shows on reload). Only plain names made of letters,
// digits, '.', '-' and '_' in that directory or its subdirectories are
// served; no name part may start with '.', so nothing outside the directory
// and no hidden file can be reached. The file is opened beneath the
// directory with no symbolic link on any part of its path (a linked file, a
// linked directory or a link in the middle of the path is not served): a
// link to /etc in the page's directory must not serve the machine's files.
// Nor is a regular file with more than one hard link, or one whose owner is
// not the directory's owner. Thread-safe.
#ifndef ORVA_HOST_STATIC_FILES_H_
#define ORVA_HOST_STATIC_FILES_H_

#include <string>
#include <string_view>

#include "host/wire/http_answers.h"

namespace orva_host {

// Opens `relative` ("a/b.css") beneath the directory `dir_fd` for reading,
// following no symbolic link and never blocking on a special file: with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or, where the kernel lacks
// it, by opening one component at a time with O_NOFOLLOW. -1 with errno set
// on failure. `relative` must have no "." or ".." parts.
int OpenBeneath(int dir_fd, std::string_view relative);
// The component walk alone (what OpenBeneath() falls back to).
int OpenBeneathByWalk(int dir_fd, std::string_view relative);

class StaticFiles {
 public:
  explicit StaticFiles(std::string dir) : dir_(std::move(dir)) {}

  // Reads the file for the URL path `path` ("/" is "/index.html") into
  // `*body` and sets `*content_type`. False when there is no such servable
  // file.
  bool Read(std::string_view path, std::string* body, const char** content_type) const;

  // The answer to GET or HEAD of `path`: the file with the page's security
  // headers (the page itself never cached), or 404 in plain text.
  void Answer(const HttpRequest& req, std::string_view path, HttpResponse* res) const;

 private:
  const std::string dir_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_STATIC_FILES_H_
