/*
 * Keeps a current picture of the configured units, the SSH daemon's listening sockets and the
 * ports the firewall accepts, taken by one background thread and published as read-only snapshots.
 * Run sleeps in poll until a request, a change or the period wakes it, and Take builds and
 * publishes the next snapshot. Seen hands readers the latest one, while Refresh asks for a newer
 * one and waits for it. mu_ guards the requests, the stop flag and reachability, seen_mu_ the
 * snapshot; where both are held, mu_ is taken first.
 */
#include "services/systemd/unit_model.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "services/firewall_table.h"
#include "services/nftables_watch.h"
#include "services/platform.h"
#include "services/process_sockets.h"

namespace orva {
namespace {

// Monotonic, so that setting the machine's clock neither delays nor hastens the periods and
// retries computed from it.
int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// "ADDRESS:PORT" or "[ADDRESS]:PORT" of a socket unit's Listen, or a bare
// port; 0 when it names none.
uint32_t PortOfListen(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  const std::string digits = colon == std::string::npos ? listen : listen.substr(colon + 1);
  // Five digits at most keep stoul from throwing on overflow. "[::]:2222" gives 2222, while a path
  // such as "/run/x.sock" has a non-digit and gives 0.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const unsigned long port = std::stoul(digits);
  return port >= 1 && port <= 65535 ? static_cast<uint32_t>(port) : 0;
}

// Ids start at 1, so the empty per-thread copy in Seen, whose model is 0, matches no model. An
// address would not do, as a later model can be allocated at the same one.
uint64_t NextModelId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

const WatchedUnit* UnitsSeen::Find(const std::string& unit) const {
  for (size_t i = 0; i < units.size() && i < states.size(); ++i) {
    if (units[i] == unit) return &states[i];
  }
  return nullptr;
}

UnitModel::UnitModel(Platform* platform, const SystemdConfig& config, const std::string& nft)
    : platform_(platform), config_(config), nft_(nft), owner_(getpid()), id_(NextModelId()) {
  // A name configured for two services is watched once, and an empty one not at all.
  for (const std::string* unit :
       {&config.ssh_socket_unit, &config.ssh_shell_unit, &config.telnet_unit, &config.rsyncd_unit,
        &config.sftp_unit}) {
    if (!unit->empty() && std::find(units_.begin(), units_.end(), *unit) == units_.end()) {
      units_.push_back(*unit);
    }
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without the descriptor no thread is started, and Refresh then returns false at once.
  if (wake_fd_ < 0) return;
  const int wake = wake_fd_;
  const pid_t owner = owner_;
  platform_->AttachRefresher([wake, owner] {
    uint64_t one = 1;
    // A full counter has woken the thread already; a forked child has none.
    if (getpid() == owner && write(wake, &one, sizeof one) < 0) return;
  });
  // Started last, because Run reads the unit list and the wake descriptor without a lock.
  thread_ = std::thread([this] { Run(); });
}

UnitModel::~UnitModel() {
  if (thread_.joinable()) {
    if (owner_ == getpid()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      uint64_t one = 1;
      if (write(wake_fd_, &one, sizeof one) < 0) {
        // The thread also looks at stop_ at each period.
      }
      thread_.join();
    } else {
      thread_.detach();  // a forked child's copy: there is no thread
    }
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Null in a forked child, whose copy of the model has no thread to keep it current, and until the
// first snapshot is published.
std::shared_ptr<const UnitsSeen> UnitModel::Seen() const {
  if (owner_ != getpid()) return nullptr;
  // Each reading thread keeps the last state it took: the readers of the
  // I/O threads never contend for seen_mu_ (nor wait for a holder that was
  // preempted) between two publications.
  struct Copy {
    uint64_t model = 0;
    uint64_t generation = 0;
    std::shared_ptr<const UnitsSeen> seen;
  };
  thread_local Copy mine;
  const uint64_t published = published_generation_.load(std::memory_order_acquire);
  if (mine.model == id_ && mine.seen != nullptr && mine.generation == published) return mine.seen;
  std::lock_guard<std::mutex> lock(seen_mu_);
  mine.model = id_;
  mine.seen = seen_;
  // The generation comes from the snapshot itself, not from the number loaded above: if 4 was
  // loaded and 5 was published before the lock, the copy is recorded as 5 and the next call
  // matches.
  mine.generation = seen_ != nullptr ? seen_->generation : 0;
  return mine.seen;
}

// Only unit names are compared; a different period or timeout still counts as the same watch.
bool UnitModel::Watches(const SystemdConfig& config) const {
  return config.ssh_shell_unit == config_.ssh_shell_unit &&
         config.ssh_socket_unit == config_.ssh_socket_unit &&
         config.telnet_unit == config_.telnet_unit && config.rsyncd_unit == config_.rsyncd_unit &&
         config.sftp_unit == config_.sftp_unit;
}

bool UnitModel::WaitForFirstState() {
  if (!Running()) return false;
  std::unique_lock<std::mutex> lock(mu_);
  return published_.wait_for(lock, std::chrono::milliseconds(kRefreshWaitMs), [&] {
    std::lock_guard<std::mutex> seen_lock(seen_mu_);
    return seen_ != nullptr || stop_;
  });
}

// Each call takes a numbered ticket. With requested_ at 3 the caller gets 4, and a pass that began
// with 3 does not satisfy it, since that pass may have looked before the caller's change. One pass
// can serve several tickets.
bool UnitModel::Refresh() {
  if (owner_ != getpid() || !thread_.joinable()) return false;
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t mine = ++requested_;
  uint64_t one = 1;
  // EAGAIN means the counter is full, so a wake-up is already pending.
  if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN) return false;
  // An unreachable systemd ends the wait early, and the second test then turns that into false.
  return published_.wait_for(lock, std::chrono::milliseconds(kRefreshWaitMs),
                             [&] { return served_ >= mine || stop_ || !reachable_; }) &&
         served_ >= mine;
}

bool UnitModel::Take(UnitWatch& watch, bool with_files, bool with_firewall) {
  std::shared_ptr<const UnitsSeen> previous;
  {
    std::lock_guard<std::mutex> lock(seen_mu_);
    previous = seen_;
  }
  auto seen = std::make_shared<UnitsSeen>();
  seen->units = units_;
  static const std::vector<WatchedUnit> kNone;
  // The first snapshot has no earlier states to pass on, so it asks for the files whatever the
  // caller said. A failed query publishes nothing and the previous snapshot stays.
  if (!watch.Query(units_, with_files || previous == nullptr,
                   previous != nullptr ? previous->states : kNone, &seen->states)) {
    return false;
  }
  std::vector<ListeningSocket> listening;
  if (QueryListeningSockets(&listening)) {
    const WatchedUnit* service = seen->Find(config_.ssh_shell_unit);
    if (service != nullptr && service->state.Active()) {
      std::vector<pid_t> pids = ProcessesOfGroup(service->control_group);
      if (pids.empty() && service->main_pid != 0) pids.push_back(service->main_pid);
      seen->ssh_sockets = SocketsHeldBy(listening, pids);
    }
    // With socket activation systemd itself holds the listener, so the sockets are matched by port
    // instead of by process, at most one for each Listen entry.
    const WatchedUnit* socket = seen->Find(config_.ssh_socket_unit);
    if (socket != nullptr && socket->state.Active()) {
      for (const std::string& listen : socket->listen) {
        const uint32_t port = PortOfListen(listen);
        for (const ListeningSocket& s : listening) {
          if (s.port == port) {
            seen->ssh_sockets.push_back(s);
            break;
          }
        }
      }
    }
  }
  // The table is queried only when the caller asks; otherwise the previous answer is carried into
  // the new snapshot.
  if (with_firewall && !nft_.empty()) {
    seen->firewall_known =
        QueryAcceptedPorts(nft_, config_.command_timeout_ms, &seen->firewall_loaded,
                           &seen->firewall_accepts);
  } else if (previous != nullptr) {
    seen->firewall_known = previous->firewall_known;
    seen->firewall_loaded = previous->firewall_loaded;
    seen->firewall_accepts = previous->firewall_accepts;
  }
  std::shared_ptr<const UnitsSeen> replaced;  // freed outside the lock
  std::lock_guard<std::mutex> lock(seen_mu_);
  seen->generation = seen_ != nullptr ? seen_->generation + 1 : 1;
  // Stored while seen_mu_ is held: a reader that notices the new number before the swap below
  // blocks on the lock and then gets the new snapshot.
  published_generation_.store(seen->generation, std::memory_order_release);
  replaced = std::move(seen_);
  seen_ = std::move(seen);
  return true;
}

void UnitModel::Run() {
  UnitWatch watch;
  NftablesWatch nftables;
  // Without the subscription (logged) the table is looked at every period.
  if (!nft_.empty()) static_cast<void>(nftables.Open());
  // Zero makes the first pass count as a period, so connecting and querying are tried at once.
  int64_t next_period = 0;
  // Until systemd first answers, it is tried again soon, not at the period.
  int64_t next_connect = 0;
  int connect_backoff_ms = kFirstConnectRetryMs;
  bool firewall_changed = true;
  for (;;) {
    uint64_t serving;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
      // Read before any work, so a request arriving during this pass has a higher number and is
      // left for the next one.
      serving = requested_;
    }
    const int64_t now = NowMs();
    const bool period = now >= next_period;
    bool asked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked = served_ < serving;
    }
    // Files first: a refresh asked after a change of the platform's sees
    // the SSH daemon's view of it too.
    platform_->RefreshStale(/*inexact=*/period);
    firewall_changed |= nftables.TakeChanged();
    const bool firewall = asked || firewall_changed || (period && !nftables.opened());
    // Failed connections back off by doubling up to the period: a first delay of 100 ms and a
    // period of 1000 would give 100, 200, 400, 800, then 1000. A request or a due period tries at
    // once.
    if (!watch.connected() && (period || asked || now >= next_connect)) {
      if (!watch.Connect(config_.root)) {
        next_connect = now + connect_backoff_ms;
        connect_backoff_ms = std::min(connect_backoff_ms * 2, config_.model_period_ms);
      }
    }
    bool served = false;
    if (watch.connected()) {
      watch.Process();
      const bool files = watch.TakeFilesChanged();
      const bool units = watch.TakeUnitsChanged();
      if (units || files || asked || period || firewall) {
        served = Take(watch, files || asked, firewall);
        // Cleared only after a snapshot is published, so a failed pass looks at the table again.
        if (served) firewall_changed = false;
        if (!served && !watch.connected()) continue;  // reconnect at the next period
      }
    }
    if (period) next_period = now + config_.model_period_ms;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (served && serving > served_) served_ = serving;
      reachable_ = watch.connected();
      // Waiters are also woken when systemd is out of reach, so that Refresh need not sit out its
      // full timeout.
      if (served || !reachable_) published_.notify_all();
    }
    struct pollfd fds[4] = {{wake_fd_, POLLIN, 0},
                            {platform_->watch_fd(), POLLIN, 0},
                            {nftables.fd(), POLLIN, 0},
                            {watch.connected() ? watch.fd() : -1, watch.events(), 0}};
    int64_t wake_at = next_period;
    if (!watch.connected()) wake_at = std::min(wake_at, next_connect);
    int timeout_ms = static_cast<int>(std::max<int64_t>(0, wake_at - NowMs()));
    const uint64_t bus_timeout = watch.timeout_us();
    if (bus_timeout != UINT64_MAX) {
      struct timespec mono;
      clock_gettime(CLOCK_MONOTONIC, &mono);
      const uint64_t now_us =
          static_cast<uint64_t>(mono.tv_sec) * 1000000 + static_cast<uint64_t>(mono.tv_nsec) / 1000;
      // The bus deadline is an absolute monotonic time in microseconds: one that is 2500 ahead
      // gives 2 ms, and one already past gives 0. The sooner of this and the model's own deadline
      // is used.
      const int64_t bus_ms =
          bus_timeout > now_us ? static_cast<int64_t>((bus_timeout - now_us) / 1000) : 0;
      timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, bus_ms));
    }
    // A negative descriptor is skipped by poll.
    poll(fds, 4, timeout_ms);
    uint64_t drained;
    // Reading resets the counter, so several wake-ups become one pass. No request is lost, as
    // Refresh raises requested_ before it writes and the next pass reads that number.
    if (read(wake_fd_, &drained, sizeof drained) < 0) {
      // Nothing was asked: a signal, a file, the firewall or the period woke the thread.
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Releases callers still waiting, whose conditions also test stop_.
  published_.notify_all();
}

}  // namespace orva
