// orva-webapi-host: loads the API modules, authenticates callers and serves
// the web API and the administration page over HTTP. See --help.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/api/answer_delay.h"
#include "host/api/api_dispatcher.h"
#include "host/api/authenticator.h"
#include "host/api/host_api.h"
#include "host/api/login_handler.h"
#include "host/api/metrics_page.h"
#include "host/api/module_caller.h"
#include "host/api/module_registry.h"
#include "host/api/session_grants.h"
#include "host/api/start_gate.h"
#include "host/api/worker_pool.h"
#include "host/auth/admin_token.h"
#include "host/auth/device_cookies.h"
#include "host/auth/login_throttle.h"
#include "host/auth/password_check.h"
#include "host/auth/session_store.h"
#include "host/changes/audit_trail.h"
#include "host/changes/change_journal.h"
#include "host/changes/change_verifier.h"
#include "host/changes/refusal_tally.h"
#include "host/config/host_options.h"
#include "host/config/root_lock.h"
#include "host/config/root_permissions.h"
#include "host/http/host_routes.h"
#include "host/http/http_server.h"
#include "host/http/static_files.h"
#include "host/http/tls_setup.h"
#include "host/log/journal_log.h"
#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "util/dir_list.h"
#include "util/file_io.h"
#include "util/systemd_library.h"

namespace {

// SIGTERM ends the process within about kStopWithin: requests in progress
// get until kDrainTime to finish, then connections are closed, and a module
// call still running after that is left behind by exiting.
constexpr std::chrono::milliseconds kDrainTime{7000};
constexpr std::chrono::milliseconds kStopWithin{9000};
// How long a read on a worker waits for a restore in progress before
// answering busy.
constexpr std::chrono::milliseconds kRestoreWait{5000};
// The newest audit rows /metrics looks at for the last change that succeeded.
constexpr int32_t kAuditRowsForLastChange = 50;

bool IsEmptyDirectory(const std::string& dir) {
  std::vector<std::string> names;
  return orva::util::ListDirectory(dir, &names) == 0 && names.empty();
}

// Host part of a URL for `address`: wildcards become loopback, IPv6 gets
// brackets.
std::string UrlHost(const std::string& address, bool for_browser) {
  if (for_browser && (address == "0.0.0.0" || address == "::")) return "127.0.0.1";
  if (address.find(':') != std::string::npos) return "[" + address + "]";
  return address;
}

// The platform's view of the SSH daemon (`sshd -T`, a process start, the
// longest step of a start), made on a thread of its own while the host
// starts and already serves; then, once the change journal has put back
// what a crash cut off (Continue()), the port registry brought in line with
// the daemon; then the gate opens for module calls.
class PlatformWarmUp {
 public:
  explicit PlatformWarmUp(orva_host::StartGate* gate)
      : thread_([this, gate] {
          pthread_setname_np(pthread_self(), "orva-warm-up");
          SSH_SERVICE_CONF conf;
          ORVAServiceSSHConfGet(&conf);  // read only: a failure is the first call's to answer
          {
            std::unique_lock<std::mutex> lock(mu_);
            continued_cv_.wait(lock, [this] { return continued_; });
          }
          // After the journal's restores, which may put back another port.
          ORVAPlatformReconcileRoot();
          gate->Open();
        }) {}
  // Also when the start fails before Continue().
  ~PlatformWarmUp() { Join(); }
  PlatformWarmUp(const PlatformWarmUp&) = delete;
  PlatformWarmUp& operator=(const PlatformWarmUp&) = delete;

  // Waits for the thread's end (at once once the gate is open): also
  // before an _exit(), which would leave it unjoined.
  void Join() {
    Continue();
    if (thread_.joinable()) thread_.join();
  }

  // The journal has recovered.
  void Continue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      continued_ = true;
    }
    continued_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable continued_cv_;
  bool continued_ = false;
  std::thread thread_;  // last: it uses the members above
};

// Tells a Type=notify service manager `state`; without one ($NOTIFY_SOCKET
// unset) libsystemd is not even loaded.
void Notify(const std::string& state) {
  if (getenv("NOTIFY_SOCKET") == nullptr) return;
  if (const orva::util::SystemdLibrary* systemd = orva::util::LoadSystemdLibrary()) {
    systemd->notify(0, state.c_str());
  }
}

int Fail(const std::string& message) {
  syslog(LOG_ERR, "%s", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double start_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  orva_host::OpenHostLog("orva-webapi-host");
  setvbuf(stdout, nullptr, _IOLBF, 0);

  const orva_host::HostDefaults defaults = orva_host::InstalledHostDefaults();
  orva_host::HostOptions options;
  orva_host::HostCommand command = orva_host::HostCommand::kRun;
  std::string error;
  if (!orva_host::LoadHostOptions(argc, argv, defaults, &options, &command, &error)) {
    std::fprintf(stderr, "%s: %s\nTry %s --help\n", argv[0], error.c_str(), argv[0]);
    return 2;
  }
  if (command == orva_host::HostCommand::kHelp) {
    std::fputs(orva_host::HostUsage(argv[0], defaults).c_str(), stdout);
    return 0;
  }
  if (command == orva_host::HostCommand::kVersion) {
    std::printf("%s\n", orva_host::HostVersion().c_str());
    return 0;
  }

  if (!orva::util::MakeDirectories(options.root, 0755)) {
    return Fail("cannot create root " + options.root);
  }
  char resolved[PATH_MAX];
  if (realpath(options.root.c_str(), resolved) == nullptr) {
    return Fail("cannot resolve root " + options.root);
  }
  const std::string root = resolved;
  orva::util::ScopedFd root_lock;
  if (!orva_host::LockRoot(root, &root_lock, &error)) return Fail(error);
  if (!orva_host::CheckRootPermissions(root, geteuid(), &error)) return Fail(error);
  // Signals are taken by sigwait() below; every thread inherits the
  // blocked mask. A peer closing early must not kill the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);  // a new certificate on disk
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The port first: a host that cannot have it changes nothing (seeds no
  // root, makes no token). Connections that come meanwhile wait in the
  // listening socket's queue until Start().
  orva_host::HttpServer server(options.server);
  if (!server.Listen(&error)) return Fail(error);
  // A backend named on the command line goes into a root that may be a
  // machine's own (/), not empty: its missing files are seeded then too.
  const bool seed = IsEmptyDirectory(root) || !options.platform.empty();
  if (seed) {
    if (ORVAPlatformSeedRoot(root.c_str()) < 0) return Fail("cannot seed platform root " + root);
    syslog(LOG_INFO, "seeded platform root %s", root.c_str());
  }
  if (!options.platform.empty() &&
      ORVAPlatformSetBackend(root.c_str(), options.platform.c_str()) != 0) {
    return Fail("cannot record platform " + options.platform + " in " + root);
  }
  if (ORVAPlatformSetRootDeferred(root.c_str()) != 0) {
    return Fail("cannot use platform root " + root);
  }
  // The longest step of a start, beside the rest of it and serving.
  orva_host::StartGate start_gate;
  PlatformWarmUp warm_up(&start_gate);

  // Under the root "/" too without a doubled slash.
  if (options.state_dir.empty()) {
    options.state_dir = (root == "/" ? std::string() : root) + "/var/lib/webapi";
  }
  if (options.token_file.empty()) options.token_file = options.state_dir + "/admin.token";
  std::string token;
  bool token_created = false;
  if (!orva_host::LoadOrCreateAdminToken(options.token_file, &token, &token_created, &error)) {
    return Fail(error);
  }
  std::string metrics_token;
  if (!options.metrics_token_file.empty()) {
    bool created = false;
    if (!orva_host::LoadOrCreateAdminToken(options.metrics_token_file, &metrics_token, &created,
                                           &error)) {
      return Fail(error);
    }
    if (created) syslog(LOG_INFO, "new metrics token in %s", options.metrics_token_file.c_str());
  }
  // The key of the browsers' device cookies, kept across restarts so that
  // a restart does not expose a user's known browsers to guessing limits.
  std::string device_key;
  {
    bool created = false;
    const std::string path = options.state_dir + "/device.key";
    if (!orva_host::LoadOrCreateAdminToken(path, &device_key, &created, &error)) {
      return Fail(error);
    }
    if (created) syslog(LOG_INFO, "new device cookie key in %s", path.c_str());
  }
  std::unique_ptr<orva_host::TlsContext> tls;
  std::string fingerprint;
  if (options.tls == orva_host::TlsMode::kOn) {
    tls = orva_host::SetUpTls(options, options.state_dir, &fingerprint, &error);
    if (tls == nullptr) return Fail(error);
  }
  const char* scheme = tls ? "https" : "http";

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  orva_host::WorkerPool pool(options.workers > 0 ? options.workers : std::max(2, cores),
                             static_cast<size_t>(options.call_queue));
  // Every change, confirm, revert and expiry, one at a time.
  orva_host::WriterQueue writers(&pool, static_cast<size_t>(options.call_queue));
  orva_host::ModuleCaller caller(&pool, &writers, kRestoreWait);
  caller.SetStartGate(&start_gate);
  orva_host::PlatformAuditTrail audit(options.audit_max_rows, options.audit_max_refused_rows,
                                      options.audit_max_login_rows);
  orva_host::ModuleRegistry registry;
  // The modules load below, beside the settling of the last run's changes;
  // a restore of one reads the settings through them, so it waits for them.
  std::promise<void> modules_loaded;
  const std::shared_future<void> modules_ready = modules_loaded.get_future().share();
  // Every change is checked against the machine before it is answered.
  orva_host::DirectChangeVerifier verifier;
  orva_host::ChangeJournalParts parts;
  parts.records = &audit;
  parts.verifier = &verifier;
  parts.read_settings = [&registry, modules_ready](const std::string& api) {
    modules_ready.wait();
    return registry.ReadSettings(api);
  };
  parts.writers = &writers;
  parts.keep_on_error = options.keep_on_error;
  parts.min_window_seconds = options.min_confirm_window_seconds;
  // Before serving: changes cut off by the last stop, or whose window ran
  // out meanwhile, are settled first, as the writer queue's first task
  // (a change or confirm posted later runs after it), while the rest of
  // the start goes on here. Each undo the host makes by itself is recorded
  // in the audit trail.
  orva_host::ChangeJournal changes(std::move(parts));
  std::promise<void> settled;
  std::future<void> recovered = settled.get_future();
  changes.Recover([&warm_up, &settled] {
    warm_up.Continue();
    settled.set_value();
  });

  registry.DeclareNonBlockingReads(options.non_blocking_reads);
  registry.LoadDirectory(options.modules);
  registry.Finish();
  modules_loaded.set_value();

  // Password checks on threads of their own, so that a flood of them never
  // holds up a module call, a token login or /healthz; a full queue
  // answers busy at once.
  orva_host::WorkerPool password_pool(options.pam_threads, static_cast<size_t>(options.pam_queue));
  // Logins from a known browser or address: a lane of their own, which a
  // flood from elsewhere cannot fill (their guesses are never known).
  orva_host::WorkerPool known_password_pool(1, 4);
  // After the server: it goes first, while the server's I/O loops it posts
  // answers to still exist.
  orva_host::AnswerDelay answer_delay;
  caller.SetPasswordPool(&password_pool, &answer_delay, &known_password_pool);

  orva_host::SessionStore sessions{std::chrono::seconds(options.session_idle_seconds)};
  orva_host::LoginThrottle throttle;
  orva_host::StaticFiles files(options.web);
  orva_host::PamPasswordChecker passwords(options.pam_service, options.pam_config_dir);
  orva_host::RefusalTally refusals(
      &audit, std::chrono::seconds(options.refusal_minute_seconds), [] { return time(nullptr); },
      [](const std::string& user) {
        return user == orva_host::kAdminTokenUser || orva_host::IsSystemUser(user);
      });
  const orva_host::DeviceCookies devices(device_key);
  const orva_host::SessionGrants grants(&sessions, &passwords, options.role_groups, &audit);
  orva_host::AdminTokenSource admin_token(options.token_file, token);
  std::unique_ptr<orva_host::AdminTokenSource> metrics_token_source;
  if (!options.metrics_token_file.empty()) {
    metrics_token_source =
        std::make_unique<orva_host::AdminTokenSource>(options.metrics_token_file, metrics_token);
  }
  const orva_host::Authenticator authenticator(&admin_token, &sessions, &throttle,
                                               metrics_token_source.get());
  orva_host::HostCounters counters;
  const orva_host::LoginHandler logins(&authenticator, &sessions, &throttle,
                                       {&passwords, options.role_groups, &audit, &refusals,
                                        &devices, &counters, options.token_file});
  const orva_host::HostApi host_api(&registry, &changes, &sessions);
  const orva_host::ApiDispatcher api(&registry, &host_api, &audit, &changes, &counters, &grants);
  orva_host::MetricsSources metrics_sources;
  metrics_sources.registry = &registry;
  metrics_sources.host_api = &host_api;
  metrics_sources.changes = &changes;
  metrics_sources.writers = &writers;
  metrics_sources.counters = &counters;
  if (tls) metrics_sources.certificate_not_after = [&tls] { return tls->NotAfter(); };
  metrics_sources.last_change_time = [&audit] {
    return audit.LastSuccessfulChange(kAuditRowsForLastChange);
  };
  metrics_sources.start_time_seconds = start_time;
  const std::string version = orva_host::HostVersion();
  metrics_sources.version = version.substr(version.rfind(' ') + 1);
  const orva_host::MetricsPage metrics(std::move(metrics_sources));
  const orva_host::RouteTable routes =
      orva_host::HostRoutes({&authenticator, &api, &logins, &files, &metrics});
  // Answering first: logins, the page and /healthz from now on, module
  // calls once the warm-up opens the gate. The registry write syncs a file
  // and its directory, milliseconds on a busy disk, and the firewall's rules
  // need the SSH daemon's view, which the warm-up makes: both after it.
  // Meanwhile the listening socket already marks the port as taken for
  // WebUtils::IsPortConflict, and firewall rules regenerated by a request in
  // that window carry the port registered before, until the reload below.
  // Nothing is served before the last run's changes are settled: no read
  // or login sees the state of before.
  recovered.wait();
  server.Start(&routes, &caller, tls.get());
  const uint16_t port = server.port();
  auto record_port = [port] {
    if (ORVAPortRegistrySet("webapi", port) != 0) {
      syslog(LOG_WARNING, "cannot record port %u in the port registry", port);
    } else if (ORVAFwRuleHup() < 0) {
      // The rules in place may still open the port of an earlier start.
      syslog(LOG_WARNING, "cannot reload the firewall rules for port %u", port);
    }
  };
  start_gate.Wait();
  record_port();
  // A snapshot of an earlier start holds that start's port.
  changes.SetAfterEarlierRestore(record_port);
  std::printf("listening on %s://%s:%u/\n", scheme, UrlHost(options.server.address, false).c_str(),
              server.port());
  if (tls) std::printf("certificate SHA-256 fingerprint %s\n", fingerprint.c_str());
  // The token goes to a terminal only, never into a journal or a log file.
  if (token_created && isatty(STDOUT_FILENO)) {
    std::printf("open %s://%s:%u/#token=%s\n", scheme,
                UrlHost(options.server.address, true).c_str(), server.port(), token.c_str());
  }
  if (token_created) {
    syslog(LOG_INFO, "new admin token in %s", options.token_file.c_str());
  }
  std::fflush(stdout);
  // Under a Type=notify service manager: the port is served from now on.
  Notify("READY=1\nSTATUS=listening on port " + std::to_string(server.port()));

  // Once a second, without a signal: a token written into the token file
  // takes the old one's place.
  const struct timespec token_check = {1, 0};
  int signal_number = 0;
  for (;;) {
    signal_number = sigtimedwait(&stop_signals, nullptr, &token_check);
    if (signal_number < 0) {
      admin_token.Reload(false);
      if (metrics_token_source) metrics_token_source->Reload(false);
      continue;
    }
    if (signal_number != SIGHUP) break;
    signal_number = 0;
    admin_token.Reload(false);
    if (!tls) {
      syslog(LOG_INFO, "SIGHUP: no TLS certificate to reload");
      continue;
    }
    Notify("RELOADING=1");
    orva_host::ReloadTls(tls.get());
    Notify("READY=1");
  }
  syslog(LOG_INFO, "stopping on signal %d", signal_number);
  const auto stop_started = std::chrono::steady_clock::now();
  Notify("STOPPING=1");
  server.Stop();
  if (!server.JoinFor(kDrainTime)) {
    syslog(LOG_WARNING, "requests still in progress after %lld ms: closing their connections",
           static_cast<long long>(kDrainTime.count()));
    server.Abort();
    server.Join();
  }
  pool.Stop();
  password_pool.Stop();
  known_password_pool.Stop();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      kStopWithin - (std::chrono::steady_clock::now() - stop_started));
  const auto left_after = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        kStopWithin - (std::chrono::steady_clock::now() - stop_started)),
                    std::chrono::milliseconds(0));
  };
  // Both asked, even when the first gives up: each joins the threads of
  // its own that ended, so that none is left unjoined by _exit().
  const bool calls_ended = pool.JoinFor(std::max(left, std::chrono::milliseconds(0)));
  const bool checks_ended = password_pool.JoinFor(left_after());
  const bool known_checks_ended = known_password_pool.JoinFor(left_after());
  if (!calls_ended || !checks_ended || !known_checks_ended) {
    // A module call that never returns must not keep the process alive;
    // the platform's writes are atomic, so leaving it behind tears nothing.
    syslog(LOG_WARNING, "a module call is still running: stopped without waiting for it");
    warm_up.Join();  // ended: the gate opened before serving
    closelog();
    std::fflush(stdout);
    _exit(0);
  }
  syslog(LOG_INFO, "stopped");
  return 0;
}
