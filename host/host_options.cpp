/*
 * Turns the command line into HostOptions and supplies the help text. ParseHostOptions walks the
 * arguments once, splits each into a flag and a value, and stores the value in the matching field;
 * numbers go through ParseInt with the range of their flag. A field whose flag is absent keeps
 * what the caller put there. Parsing ends at the first error, with the earlier flags already
 * stored.
 */
#include "host/host_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orva_host {
namespace {

// Succeeds only when the number uses up the whole text and lies in min..max; otherwise `*out`
// stays as it was. "80x" fails because strtol stops at the x, while " 80" passes because strtol
// skips leading blanks.
bool ParseInt(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
  // strtol reports overflow through errno but does not clear it on success, so a stale error would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

std::string HostUsage(const char* program) {
  return std::string("Usage: ") + program +
         " [flags]\n"
         "Serves the web API modules of a directory over HTTP.\n\n"
         "  --address ADDR          address to listen on (default 127.0.0.1)\n"
         "  --port N                TCP port (default 8080; 0: any free port)\n"
         "  --root DIR              platform root, seeded when empty\n"
         "                          (default $ORVA_ROOT_DIR)\n"
         "  --modules DIR           directory of *.so API modules\n"
         "                          (default: the build's modules directory)\n"
         "  --web DIR               directory of the administration page\n"
         "                          (default: the checkout's web directory)\n"
         "  --threads N             server threads (default: number of cores)\n"
         "  --token-file FILE       admin token (default <root>/var/lib/webapi/admin.token)\n"
         "  --session-idle SECONDS  browser session idle timeout (default 900)\n"
         "  --request-timeout SECONDS  deadline of one request (default 10)\n"
         "  --max-connections N     open connections at most (default 256)\n"
         "  --workers N             threads for module calls\n"
         "                          (default: number of cores, at least 2)\n"
         "  --call-queue N          module calls waiting for a worker at most (default 256)\n"
         "  --help                  this text\n";
}

bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Tested before a value is looked for, so that help may be the last argument. Parsing goes on,
    // and a bad flag after it still fails.
    if (flag == "--help" || flag == "-h") {
      options->help = true;
      continue;
    }
    std::string value;
    // Only the first '=' splits: "--root=/a=b" gives the value "/a=b", and "--root=" gives an
    // empty one.
    const size_t equals = flag.find('=');
    if (equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.resize(equals);
    } else if (i + 1 < argc) {
      // Takes the next argument even when it starts with dashes, and moves `i` past it so that it
      // is not read as a flag.
      value = argv[++i];
    } else {
      *error = "missing value for " + flag;
      return false;
    }
    long number = 0;
    bool ok = true;
    if (flag == "--address") {
      options->server.address = value;
    } else if (flag == "--port") {
      ok = ParseInt(value, 0, 65535, &number);
      // The range keeps the cast from losing bits. After a bad value `number` is still 0 and is
      // stored before the check of `ok` below, so the options are not usable once this function
      // returned false.
      options->server.port = static_cast<uint16_t>(number);
    } else if (flag == "--root") {
      options->root = value;
    } else if (flag == "--modules") {
      options->modules = value;
    } else if (flag == "--web") {
      options->web = value;
    } else if (flag == "--threads") {
      ok = ParseInt(value, 1, 1024, &number);
      options->server.threads = static_cast<int>(number);
    } else if (flag == "--token-file") {
      options->token_file = value;
    } else if (flag == "--session-idle") {
      // The upper bound is seven days, 604800 seconds.
      ok = ParseInt(value, 1, 7 * 24 * 3600, &number);
      options->session_idle_seconds = static_cast<int>(number);
    } else if (flag == "--request-timeout") {
      ok = ParseInt(value, 1, 3600, &number);
      options->server.request_timeout = std::chrono::seconds(number);
    } else if (flag == "--workers") {
      ok = ParseInt(value, 1, 1024, &number);
      options->workers = static_cast<int>(number);
    } else if (flag == "--call-queue") {
      ok = ParseInt(value, 1, 1000000, &number);
      options->call_queue = static_cast<int>(number);
    } else if (flag == "--max-connections") {
      ok = ParseInt(value, 1, 1000000, &number);
      options->server.max_connections = static_cast<int>(number);
    } else {
      *error = "unknown flag " + flag;
      return false;
    }
    if (!ok) {
      *error = "bad value for " + flag + ": " + value;
      return false;
    }
  }
  return true;
}

}  // namespace orva_host
