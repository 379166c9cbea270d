/*
 * A request path is first checked as text, before the file system is touched. The file is then
 * opened, and its kind and size are judged on the open descriptor. Only after that is the body
 * filled and the content type chosen from the extension.
 */
#include "host/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orva_host {
namespace {

// 8 MiB; a file of exactly this size is still served.
constexpr off_t kMaxFileSize = 8 << 20;

// The path is taken as it stands, without percent-decoding: "/%2e%2e/x" fails at '%', and
// "/sub/../app.js" at the '.' that starts a segment.
bool IsSafePath(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return false;
  bool segment_start = true;
  for (size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/') {
      if (segment_start) return false;  // "//" or a trailing '/'
      segment_start = true;
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain || (segment_start && c == '.')) return false;
    segment_start = false;
  }
  return !segment_start;
}

const char* ContentTypeOf(std::string_view path) {
  struct Type {
    const char* extension;
    const char* type;
  };
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  // The comparison is case-sensitive, so "/a.PNG" gets the default type.
  for (const Type& t : kTypes) {
    const std::string_view ext(t.extension);
    if (path.size() > ext.size() && path.substr(path.size() - ext.size()) == ext) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace

bool StaticFiles::Read(std::string_view path, std::string* body, const char** content_type) const {
  if (path == "/") path = "/index.html";
  if (!IsSafePath(path)) return false;
  const std::string full = dir_ + std::string(path);
  // O_NOFOLLOW makes open fail if the last name is a symbolic link. O_NONBLOCK keeps the open of a
  // FIFO from waiting for a writer; the S_ISREG test then refuses it.
  const int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    close(fd);
    return false;
  }
  body->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return less than asked for, so it is repeated until the size from fstat is reached or
  // the file ends.
  while (got < body->size()) {
    const ssize_t n = read(fd, &(*body)[got], body->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Drops the unfilled tail if the file shrank after fstat.
  body->resize(got);
  *content_type = ContentTypeOf(path);
  return true;
}

}  // namespace orva_host
