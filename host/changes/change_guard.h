// The host's transaction around every state-changing call, so that no change
// can lock the administrator out:
//
// - All or nothing: a platform snapshot is saved before the call; when the
//   module answers an error (or fails), the snapshot is restored before the
//   answer goes out, and one event per restored service is logged.
// - Confirm or revert: a call may ask for a confirmation window. When it
//   succeeds its change is pending: the snapshot's label records the call
//   and its deadline (written and synced before the answer). Confirm keeps
//   the change; revert, or a deadline passing, restores the snapshot. One
//   change is pending at a time; other state-changing calls are refused
//   meanwhile.
// - Across a crash: Recover(), before the host serves, restores every
//   snapshot of a call that never answered and every pending change whose
//   deadline has passed, and keeps the others pending with the time left.
//
// Thread-safe. State-changing calls through Apply() run one at a time, across
// every API. The expiry of a pending change runs on the guard's own thread.
#ifndef ORVA_HOST_CHANGE_GUARD_H_
#define ORVA_HOST_CHANGE_GUARD_H_

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/changes/change_gate.h"
#include "host/config/host_errors.h"
#include "host/changes/pending_change.h"

namespace orva_host {

class ChangeGuard : public ChangeGate {
 public:
  static constexpr int kMinWindowSeconds = 30;
  static constexpr int kMaxWindowSeconds = 600;

  // `min_window_seconds` lowers the shortest window for tests only (1 at
  // least); production uses kMinWindowSeconds.
  explicit ChangeGuard(int min_window_seconds = kMinWindowSeconds);
  // Stops the expiry thread; a pending change stays pending on disk.
  ~ChangeGuard() override;
  ChangeGuard(const ChangeGuard&) = delete;
  ChangeGuard& operator=(const ChangeGuard&) = delete;

  // Call once, after the platform root is set and before serving.
  void Recover();

  // Run before a successful change is left pending (under the guard's lock):
  // false, with *why set, undoes it at once and refuses it with
  // kSshNotAnswering. Where daemons run, the host checks that SSH answers.
  void SetPendingCheck(std::function<bool(std::string* why)> check);

  // Called (under the guard's lock, so it must not call the guard) after a
  // snapshot saved by an earlier run of the host was restored while serving:
  // the host records again what is its own, such as its port.
  void SetAfterEarlierRestore(std::function<void()> hook);

  // Called (under the guard's lock, so it must not call the guard) around
  // each undo the host makes by itself, which `restore` makes: `method`
  // "expire" for a pending change whose window ran out (while serving or
  // found by Recover()), "restore" for a change cut off by a stop of the
  // host (its call unknown). The host records these in its audit trail.
  using HostRestoreHook = std::function<void(
      const char* method, const PendingChange& change, const std::function<void()>& restore)>;
  void SetHostRestoreHook(HostRestoreHook hook);

  bool ValidWindow(int64_t seconds) const override;

  ChangeResult Apply(const ChangeCall& change, int window_seconds,
                     const std::function<CallAnswer()>& call) override;

  // ORVA.Host "confirm" and "revert": with `id` empty or the pending change's
  // id. False with *error kNoPendingChange, or kChangeRestored when the last
  // pending change was restored already (window expired or undone), or
  // kInternalError when the platform failed; *data is the answer otherwise.
  bool Confirm(const std::string& id, Json::Value* data, HostError* error) override;
  bool Revert(const std::string& id, Json::Value* data, HostError* error) override;

  // ORVA.Host "pending": {"pending":false,"last":...} or the pending change.
  Json::Value Pending() override;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Restores snapshot `name` and logs `event_id` per restored service
  // (`code` as its second argument; one event without a service when
  // `always_log` and none was acted on). True when complete.
  bool RestoreLocked(const std::string& name, int32_t event_id, const std::string& code,
                     bool always_log);
  // Whether a change is pending and `id` (when given) names it; else
  // *error says why not.
  bool PendingMatchesLocked(const std::string& id, HostError* error) const;
  void AfterPendingRestoreLocked();
  // Runs `restore` through the host-restore hook, or alone without one.
  void HostRestoreLocked(const char* method, const PendingChange& change,
                         const std::function<void()>& restore);
  Json::Value DescribeLocked() const;
  void ExpiryLoop();

  const int min_window_seconds_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<PendingChange> pending_;
  bool pending_from_earlier_run_ = false;
  std::function<void()> after_earlier_restore_;
  HostRestoreHook host_restore_;
  std::function<bool(std::string* why)> pending_check_;
  SteadyTime pending_deadline_;
  std::string last_outcome_;  // "confirmed", "expired", "undone", "" (none yet)
  bool stopping_ = false;
  std::thread expiry_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_CHANGE_GUARD_H_
