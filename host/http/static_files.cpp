/*
 * Turns a URL path into an HTTP answer holding one file's bytes. Answer() calls Read(), which puts
 * the path through three stages in a fixed order: a check of the text, an open beneath the
 * directory, then checks on the opened descriptor. The output arguments are written after all
 * three pass. Size, type and owner come from fstat() on the descriptor that is later read, not
 * from the name, so replacing the name meanwhile cannot change which file was checked.
 */
#include "host/http/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cerrno>
#include <string>

#include "util/file_io.h"
#include "util/scoped_fd.h"

namespace orva_host {
namespace {

// 8 MiB, or 8388608 bytes: a file of exactly that size is still served, one byte more is refused.
constexpr off_t kMaxFileSize = 8 << 20;

// `segment_start` is true just after a '/', where neither another '/' nor a '.' may follow. "/a.b"
// passes, while "/a/.b" fails at the dot. Nothing is percent-decoded: '%' is simply not a plain
// character.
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
  for (const Type& t : kTypes) {
    const std::string_view ext(t.extension);
    // The comparison is case-sensitive: "/a.js" matches ".js", but "/A.PNG" falls through to the
    // octet-stream default.
    if (path.size() > ext.size() && path.substr(path.size() - ext.size()) == ext) return t.type;
  }
  return "application/octet-stream";
}

// Without O_NONBLOCK, opening a FIFO for reading would wait for a writer, before Read() could
// refuse it as not regular.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

}  // namespace

int OpenBeneathByWalk(int dir_fd, std::string_view relative) {
  orva::util::ScopedFd dir;  // owns every directory but `dir_fd`
  int current = dir_fd;
  for (;;) {
    // For "a/b/c.css" the loop opens "a", then "b" beneath it, and returns the descriptor of
    // "c.css", which the caller owns.
    const size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    if (slash == std::string_view::npos) return openat(current, part.c_str(), kFileFlags);
    // O_NOFOLLOW with O_PATH opens a link itself, which O_DIRECTORY refuses.
    const int next = openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    dir.Reset(next);
    current = next;
    relative.remove_prefix(slash + 1);
  }
}

int OpenBeneath(int dir_fd, std::string_view relative) {
  // Zeroed because openat2 fails with EINVAL when `mode` is set without a creating flag.
  open_how how = {};
  how.flags = static_cast<uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // A string_view need not end in a NUL, which the system call requires.
  const std::string path(relative);
  const long fd = syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof(how));
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  return OpenBeneathByWalk(dir_fd, relative);  // an older kernel, or a filter forbids it
}

bool StaticFiles::Read(std::string_view path, std::string* body, const char** content_type) const {
  if (path == "/") path = "/index.html";
  if (!IsSafePath(path)) return false;
  const orva::util::ScopedFd dir(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  struct stat dir_st;
  if (fstat(dir.get(), &dir_st) != 0) return false;
  // The leading '/' is dropped because RESOLVE_BENEATH refuses absolute paths.
  const orva::util::ScopedFd fd(OpenBeneath(dir.get(), path.substr(1)));
  if (!fd.valid()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    return false;
  }
  // A hard link is a file of elsewhere (/etc/shadow) under a page's name,
  // and a file of another owner was not put there by whoever owns the page.
  if (st.st_nlink != 1 || st.st_uid != dir_st.st_uid) return false;
  body->clear();
  // A read error keeps what was read, as a short read did before.
  orva::util::ReadAll(fd.get(), body, static_cast<size_t>(st.st_size));
  *content_type = ContentTypeOf(path);
  return true;
}

namespace http = boost::beast::http;

void StaticFiles::Answer(const HttpRequest& req, std::string_view path, HttpResponse* res) const {
  const bool head = req.method() == http::verb::head;
  std::string body;
  const char* content_type = nullptr;
  if (!Read(path, &body, &content_type)) {
    res->result(http::status::not_found);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->body() = head ? std::string() : std::string("not found\n");
    res->prepare_payload();
    return;
  }
  res->result(http::status::ok);
  res->set(http::field::content_type, content_type);
  res->set("Content-Security-Policy", "default-src 'self'");
  res->set("X-Content-Type-Options", "nosniff");
  res->set("X-Frame-Options", "DENY");
  res->set("Referrer-Policy", "no-referrer");
  if (path == "/" || path == "/index.html") res->set(http::field::cache_control, "no-store");
  // Taken before the move empties `body`; a HEAD answer states this length while its own body
  // stays empty.
  const size_t size = body.size();
  if (!head) res->body() = std::move(body);
  res->content_length(size);
}

}  // namespace orva_host
