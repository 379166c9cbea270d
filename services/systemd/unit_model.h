// The systemd backend's live model of the machine: one background thread
// keeps the last state of the managed units, the sockets the SSH daemon's
// processes listen on, what the loaded firewall table accepts, and the
// platform's values read on the read path (the SSH daemon's view of
// sshd_config, Platform::LastState). Reads take that state under a short
// lock and never wait on the bus, a command or the disk.
//
// Sources, each on the thread's one poll:
// - systemd's signals for the units (unit_watch.h);
// - the kernel's nftables changes (nftables_watch.h): any change of any
//   table, by anyone, reads the table `inet orva_filter` anew;
// - the platform's inotify watch (root_watch.h): a change of sshd_config or
//   of a file it includes runs sshd -T here, not on the next read;
// - a request after each change the platform makes (Refresh, which waits
//   until the state includes it);
// - every `model_period_ms` (system.conf, 2 s by default) a look at what has
//   no event: the sockets the SSH daemon listens on (a daemon reloaded by
//   hand that listens elsewhere now sends no unit signal), and the firewall
//   table only while the kernel refused the nftables subscription (no
//   CAP_NET_ADMIN).
//
// Started for a root whose backend is systemd and whose systemctl is not a
// configured stand-in; opening the root waits for its first state. While it
// runs, a read never asks systemd itself: before the first state, or while
// systemd cannot be reached, the read fails (OLIBC_ERR_COMMAND) rather
// than wait on the bus or a command; only a change (Platform::Change) asks
// systemd directly. There is no model, and every read asks `systemctl
// show` each time, only where system.conf names `systemctl_command` (the
// tests' stand-ins) or in a forked child, which never uses its parent's
// model; there is then no refresher either, and the read that finds the
// SSH daemon's view stale runs sshd -T itself.
#ifndef ORVA_SERVICES_SYSTEMD_UNIT_MODEL_H_
#define ORVA_SERVICES_SYSTEMD_UNIT_MODEL_H_

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/listening_ports.h"
#include "services/systemd/systemctl.h"
#include "services/systemd/unit_watch.h"

namespace orva {

class Platform;

// One state of the machine as the model saw it.
struct UnitsSeen {
  uint64_t generation = 0;
  std::vector<std::string> units;    // SystemdConfig's units, in a fixed order
  std::vector<WatchedUnit> states;   // by units
  // The listening sockets of the SSH daemon: those its service's processes
  // hold, and those of its socket unit while that is active.
  std::vector<ListeningSocket> ssh_sockets;
  bool firewall_known = false;  // nft answered
  bool firewall_loaded = false;
  std::set<uint32_t> firewall_accepts;

  // The state of `unit`, or null when it is not watched.
  const WatchedUnit* Find(const std::string& unit) const;
};

class UnitModel {
 public:
  // Starts the thread for `config` (a copy is kept: a system.conf that
  // names other units takes a new root open) and attaches it to `platform`
  // as its refresher; `platform` owns the model and outlives its thread.
  // `nft`: the command for the firewall listing, "" when the firewall is
  // not applied.
  UnitModel(Platform* platform, const SystemdConfig& config, const std::string& nft);
  ~UnitModel();  // stops and joins the thread
  UnitModel(const UnitModel&) = delete;
  UnitModel& operator=(const UnitModel&) = delete;

  // The last state, or null while there is none (systemd not reached yet,
  // or a forked child). Takes no lock while the calling thread already
  // holds the last one published (the usual case: many reads per change).
  std::shared_ptr<const UnitsSeen> Seen() const;

  // At the open of a root: waits (at most kRefreshWaitMs) for the first
  // state, while systemd is tried again every kFirstConnectRetryMs and
  // more. False when none came in time.
  bool WaitForFirstState();

  // After a change: waits (at most kRefreshWaitMs) until a state taken
  // after this call is published. False when none came in time.
  bool Refresh();

  // Whether this process's thread runs (false in a forked child, or when
  // the thread could not be started).
  bool Running() const { return owner_ == getpid() && thread_.joinable(); }

  // Whether `config` still describes the units this model watches.
  bool Watches(const SystemdConfig& config) const;

 private:
  static constexpr int kRefreshWaitMs = 3000;
  static constexpr int kFirstConnectRetryMs = 50;
  void Run();
  bool Take(UnitWatch& watch, bool with_files, bool with_firewall);

  Platform* const platform_;
  const SystemdConfig config_;
  const std::string nft_;
  const pid_t owner_;
  std::vector<std::string> units_;

  const uint64_t id_;  // unique in the process: a thread's copy names its model
  std::atomic<uint64_t> published_generation_{0};  // seen_->generation, read without mu_

  mutable std::mutex seen_mu_;  // held only to copy or replace seen_
  std::shared_ptr<const UnitsSeen> seen_;

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable published_;
  uint64_t requested_ = 0;  // refresh requests made
  uint64_t served_ = 0;     // requests that a published state includes
  bool stop_ = false;
  bool reachable_ = true;  // false once a look found systemd unreachable

  int wake_fd_ = -1;  // an eventfd: a request or the stop
  std::thread thread_;
};

}  // namespace orva

#endif  // ORVA_SERVICES_SYSTEMD_UNIT_MODEL_H_
