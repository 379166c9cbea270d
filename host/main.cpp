// orva-webapi-host: loads the API modules, authenticates callers and serves
// the web API and the administration page over HTTP. See --help.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/admin_token.h"
#include "host/host_options.h"
#include "host/http_router.h"
#include "host/http_server.h"
#include "host/login_throttle.h"
#include "host/module_caller.h"
#include "host/module_registry.h"
#include "host/session_store.h"
#include "host/static_files.h"
#include "host/worker_pool.h"
#include "platform/orva_services.h"
#include "services/orva_platform_admin.h"

namespace {

// SIGTERM ends the process within about kStopWithin: requests in progress
// get until kDrainTime to finish, then connections are closed, and a module
// call still running after that is left behind by exiting.
constexpr std::chrono::milliseconds kDrainTime{7000};
constexpr std::chrono::milliseconds kStopWithin{9000};
// How long a module call waits for its API's lock before answering busy.
constexpr std::chrono::milliseconds kApiLockWait{5000};

bool MakeDirectories(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    if (mkdir(dir.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool IsEmptyDirectory(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = readdir(d)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

// Host part of a URL for `address`: wildcards become loopback, IPv6 gets
// brackets.
std::string UrlHost(const std::string& address, bool for_browser) {
  if (for_browser && (address == "0.0.0.0" || address == "::")) return "127.0.0.1";
  if (address.find(':') != std::string::npos) return "[" + address + "]";
  return address;
}

int Fail(const std::string& message) {
  syslog(LOG_ERR, "%s", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  openlog("orva-webapi-host", LOG_PID | LOG_PERROR, LOG_USER);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  orva_host::HostOptions options;
  options.server.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.modules = ORVA_DEFAULT_MODULES_DIR;
  options.web = ORVA_DEFAULT_WEB_DIR;
  if (const char* root = std::getenv("ORVA_ROOT_DIR")) options.root = root;
  std::string error;
  if (!orva_host::ParseHostOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), orva_host::HostUsage(argv[0]).c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(orva_host::HostUsage(argv[0]).c_str(), stdout);
    return 0;
  }
  if (options.root.empty()) {
    std::fprintf(stderr, "--root is required\n%s", orva_host::HostUsage(argv[0]).c_str());
    return 2;
  }

  if (!MakeDirectories(options.root)) return Fail("cannot create root " + options.root);
  char resolved[PATH_MAX];
  if (realpath(options.root.c_str(), resolved) == nullptr) {
    return Fail("cannot resolve root " + options.root);
  }
  const std::string root = resolved;
  const bool seed = IsEmptyDirectory(root);
  if (ORVAPlatformSetRoot(root.c_str()) != 0) return Fail("cannot use platform root " + root);
  if (seed) {
    if (ORVAPlatformSeedRoot(root.c_str()) < 0) return Fail("cannot seed platform root " + root);
    syslog(LOG_INFO, "seeded platform root %s", root.c_str());
  }

  if (options.token_file.empty()) options.token_file = root + "/var/lib/webapi/admin.token";
  std::string token;
  bool token_created = false;
  if (!orva_host::LoadOrCreateAdminToken(options.token_file, &token, &token_created, &error)) {
    return Fail(error);
  }

  // Signals are taken by sigwait() below; the server threads inherit the
  // blocked mask. A peer closing early must not kill the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  orva_host::ModuleRegistry registry;
  registry.LoadDirectory(options.modules);
  registry.Finish();

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  orva_host::WorkerPool pool(options.workers > 0 ? options.workers : std::max(2, cores),
                             static_cast<size_t>(options.call_queue));
  orva_host::ModuleCaller caller(&pool, static_cast<size_t>(options.call_queue), kApiLockWait);

  orva_host::SessionStore sessions{std::chrono::seconds(options.session_idle_seconds)};
  orva_host::LoginThrottle throttle;
  orva_host::StaticFiles files(options.web);
  orva_host::Router router(token, &registry, &sessions, &throttle, &files);
  orva_host::HttpServer server(options.server, &router, &caller);
  if (!server.Listen(&error)) return Fail(error);
  // Answering first: the registry write syncs a file and its directory,
  // milliseconds on a busy disk. Meanwhile the listening socket already
  // marks the port as taken for WebUtils::IsPortConflict, and firewall rules
  // regenerated by a request in that window carry the port registered before,
  // until the reload below.
  server.Start();
  if (ORVAPortRegistrySet("webapi", server.port()) != 0) {
    syslog(LOG_WARNING, "cannot record port %u in the port registry", server.port());
  } else if (ORVAFwRuleHup() < 0) {
    // The rules in place may still open the port of an earlier start.
    syslog(LOG_WARNING, "cannot reload the firewall rules for port %u", server.port());
  }
  std::printf("listening on http://%s:%u/\n", UrlHost(options.server.address, false).c_str(),
              server.port());
  if (token_created) {
    std::printf("open http://%s:%u/#token=%s\n", UrlHost(options.server.address, true).c_str(),
                server.port(), token.c_str());
  }
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  syslog(LOG_INFO, "stopping on signal %d", signal_number);
  const auto stop_started = std::chrono::steady_clock::now();
  server.Stop();
  if (!server.JoinFor(kDrainTime)) {
    syslog(LOG_WARNING, "requests still in progress after %lld ms: closing their connections",
           static_cast<long long>(kDrainTime.count()));
    server.Abort();
    server.Join();
  }
  pool.Stop();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      kStopWithin - (std::chrono::steady_clock::now() - stop_started));
  if (!pool.JoinFor(std::max(left, std::chrono::milliseconds(0)))) {
    // A module call that never returns must not keep the process alive;
    // the platform's writes are atomic, so leaving it behind tears nothing.
    syslog(LOG_WARNING, "a module call is still running: stopped without waiting for it");
    closelog();
    std::fflush(stdout);
    _exit(0);
  }
  syslog(LOG_INFO, "stopped");
  return 0;
}
