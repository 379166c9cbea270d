/*
 * Holds at most one unconfirmed change and undoes it from a snapshot when it is reverted or not
 * confirmed in time. Apply saves a snapshot, runs the call, then restores the snapshot, discards
 * it, or labels it with a deadline and leaves the change pending for Confirm, Revert or the expiry
 * thread. One mutex guards the pending change and is held across the call and the restores, so the
 * methods named Locked expect it held. Recover rebuilds the pending change from the snapshots'
 * labels after a restart.
 */
#include "host/changes/change_guard.h"

#include <syslog.h>

#include <ctime>
#include <vector>

#include "host/auth/secrets.h"
#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"

namespace orva_host {
namespace {

// The category and level of the host's events, as the modules use them.
constexpr int32_t kEventCategory = 2;
constexpr int32_t kEventLevel = 1;

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::string NewSnapshotName() { return "change-" + RandomHex(8); }

void LogEvent(int32_t event_id, const std::string& service, const std::string& code) {
  ORVALogSet1(kEventCategory, kEventLevel, event_id, service.c_str(), code.c_str(), "", "");
}

}  // namespace

// A window below 1 second is raised to 1. The thread starts here and uses the other fields at
// once, so `expiry_` must stay the last member declared: members are built in that order.
ChangeGuard::ChangeGuard(int min_window_seconds)
    : min_window_seconds_(min_window_seconds < 1 ? 1 : min_window_seconds),
      expiry_([this] { ExpiryLoop(); }) {}

// The flag is set under the lock, so that the thread cannot miss it between its test and its wait.
// A restore under way is finished first, since the thread holds the lock during it; a pending
// change's label stays for Recover.
ChangeGuard::~ChangeGuard() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  expiry_.join();
}

bool ChangeGuard::ValidWindow(int64_t seconds) const {
  return seconds >= min_window_seconds_ && seconds <= kMaxWindowSeconds;
}

// Below zero, the platform's result logs one failure event; otherwise each service gets an event,
// and one that failed gets the undo-failed event in place of `event_id`. Only a result of 0 counts
// as complete.
bool ChangeGuard::RestoreLocked(const std::string& name, int32_t event_id, const std::string& code,
                                bool always_log) {
  std::vector<ORVARestoredService> services;
  const int32_t rc = ORVAPlatformRestore(name.c_str(), &services);
  if (rc < 0) {
    syslog(LOG_ERR, "cannot restore snapshot %s (platform error 0x%04X)", name.c_str(),
           OLIBCErrGet());
    LogEvent(ORVA_EVENT_CHANGE_UNDO_FAILED, "", code);
    return false;
  }
  for (const ORVARestoredService& s : services) {
    LogEvent(s.ok ? event_id : ORVA_EVENT_CHANGE_UNDO_FAILED, s.name, code);
    if (!s.ok) syslog(LOG_ERR, "restoring %s after a change failed", s.name.c_str());
  }
  if (services.empty() && always_log) LogEvent(event_id, "", code);
  syslog(LOG_INFO, "restored snapshot %s (%zu services acted on)", name.c_str(), services.size());
  return rc == 0;
}

void ChangeGuard::SetPendingCheck(std::function<bool(std::string* why)> check) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_check_ = std::move(check);
}

void ChangeGuard::SetAfterEarlierRestore(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  after_earlier_restore_ = std::move(hook);
}

void ChangeGuard::SetHostRestoreHook(HostRestoreHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  host_restore_ = std::move(hook);
}

void ChangeGuard::HostRestoreLocked(const char* method, const PendingChange& change,
                                    const std::function<void()>& restore) {
  if (host_restore_) {
    host_restore_(method, change, restore);
  } else {
    restore();
  }
}

void ChangeGuard::Recover() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ORVASnapshotInfo> snapshots;
  if (ORVAPlatformSnapshotList(&snapshots) != 0) {
    syslog(LOG_ERR, "cannot list the platform's snapshots (platform error 0x%04X)", OLIBCErrGet());
    return;
  }
  const int64_t now = WallNow();
  for (const ORVASnapshotInfo& info : snapshots) {
    if (!info.readable) {
      syslog(LOG_ERR, "snapshot %s cannot be read; left alone", info.name.c_str());
      continue;
    }
    PendingChange change;
    // Apply labels a snapshot only after its call succeeded. One whose label does not decode is
    // taken for a call cut off halfway; which call it was is unknown, so the hook gets just the
    // id.
    if (!DecodePendingLabel(info.label, &change)) {
      syslog(LOG_WARNING, "a change was cut off by a stop of the host: restoring %s",
             info.name.c_str());
      PendingChange unknown;
      unknown.id = info.name;
      HostRestoreLocked("restore", unknown, [&] {
        RestoreLocked(info.name, ORVA_EVENT_CHANGE_INTERRUPTED, "", true);
      });
      continue;
    }
    change.id = info.name;
    // Only one change can be pending, so once one is kept, a further one is restored even with
    // time left. The deadline of 0 that Revert writes is due here too.
    if (change.deadline <= now || pending_) {
      syslog(LOG_WARNING, "pending change %s was not confirmed in time: restoring",
             info.name.c_str());
      HostRestoreLocked("expire", change, [&] {
        RestoreLocked(info.name, ORVA_EVENT_CHANGE_EXPIRED, "", true);
      });
      last_outcome_ = "expired";
      continue;
    }
    syslog(LOG_INFO, "change %s stays pending for %lld s", info.name.c_str(),
           static_cast<long long>(change.deadline - now));
    // The label holds wall-clock time, which survives a restart; the wait uses the steady clock,
    // which setting the system time does not move. A deadline of 1000 read at 940 gives a wait of
    // 60 s.
    pending_deadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(change.deadline - now);
    pending_ = std::move(change);
    pending_from_earlier_run_ = true;
  }
  wake_.notify_all();
}

// The lock is held while the module runs, so `call` must not use this guard. Past the snapshot,
// each return has restored it, tried to discard it, or left it labelled and pending.
ChangeResult ChangeGuard::Apply(const ChangeCall& change, int window_seconds,
                                const std::function<CallAnswer()>& call) {
  ChangeResult result;
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) {
    result.refused = kChangePending;
    return result;
  }
  const std::string name = NewSnapshotName();
  if (ORVAPlatformSnapshot(name.c_str()) != 0) {
    syslog(LOG_ERR, "cannot save the state before a change (platform error 0x%04X)", OLIBCErrGet());
    result.refused = kCannotSaveState;
    return result;
  }
  const CallAnswer answer = call();
  if (!answer.success) {
    result.restore_tried = true;
    result.restored =
        RestoreLocked(name, ORVA_EVENT_CHANGE_UNDONE, std::to_string(answer.code), false);
    return result;
  }
  if (window_seconds == 0) {
    if (ORVAPlatformSnapshotDiscard(name.c_str()) != 0) {
      syslog(LOG_WARNING, "cannot remove snapshot %s", name.c_str());
    }
    return result;
  }
  std::string why;
  if (pending_check_ && !pending_check_(&why)) {
    syslog(LOG_ERR, "a change left SSH unusable (%s): restoring it at once", why.c_str());
    result.restore_tried = true;
    result.restored =
        RestoreLocked(name, ORVA_EVENT_CHANGE_UNDONE, std::to_string(kSshNotAnswering), false);
    result.refused = kSshNotAnswering;
    return result;
  }
  PendingChange pending;
  pending.id = name;
  pending.call = change;
  pending.window_seconds = window_seconds;
  pending.deadline = WallNow() + window_seconds;
  if (ORVAPlatformSnapshotLabel(name.c_str(), EncodePendingLabel(pending).c_str()) != 0) {
    // Unrecorded, the change could not be undone after a crash: undone now.
    syslog(LOG_ERR, "cannot record the pending change; restoring it");
    result.restore_tried = true;
    result.restored = RestoreLocked(name, ORVA_EVENT_CHANGE_UNDONE, "", false);
    result.refused = kCannotSaveState;
    return result;
  }
  pending_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(window_seconds);
  pending_ = std::move(pending);
  pending_from_earlier_run_ = false;
  result.pending = DescribeLocked();
  // With nothing pending the expiry thread waits without a limit, so it needs this wake to see the
  // new deadline.
  wake_.notify_all();
  return result;
}

bool ChangeGuard::PendingMatchesLocked(const std::string& id, HostError* error) const {
  if (pending_ && (id.empty() || id == pending_->id)) return true;
  *error =
      last_outcome_ == "expired" || last_outcome_ == "undone" ? kChangeRestored : kNoPendingChange;
  return false;
}

bool ChangeGuard::Confirm(const std::string& id, Json::Value* data, HostError* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!PendingMatchesLocked(id, error)) return false;
  // Discarded before anything is reported: if that fails, the change stays pending, can still
  // expire, and the caller is told so by the error.
  if (ORVAPlatformSnapshotDiscard(pending_->id.c_str()) != 0) {
    syslog(LOG_ERR, "cannot remove snapshot %s on confirm", pending_->id.c_str());
    *error = kInternalError;
    return false;
  }
  LogEvent(ORVA_EVENT_CHANGE_CONFIRMED, "", "");
  syslog(LOG_INFO, "change %s confirmed", pending_->id.c_str());
  *data = Json::Value(Json::objectValue);
  (*data)["id"] = pending_->id;
  (*data)["confirmed"] = true;
  pending_.reset();
  last_outcome_ = "confirmed";
  wake_.notify_all();
  return true;
}

bool ChangeGuard::Revert(const std::string& id, Json::Value* data, HostError* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!PendingMatchesLocked(id, error)) return false;
  // Due at once from now on: a crash in the middle of the restore leaves a
  // change that the next start restores, not one still pending.
  PendingChange due = *pending_;
  due.deadline = 0;
  if (ORVAPlatformSnapshotLabel(due.id.c_str(), EncodePendingLabel(due).c_str()) != 0) {
    syslog(LOG_WARNING, "cannot mark change %s as due before undoing it", due.id.c_str());
  }
  // Goes on even when the label could not be written. The change stops being pending even if the
  // restore is incomplete; `restored` in the answer tells which it was.
  const bool complete = RestoreLocked(pending_->id, ORVA_EVENT_CHANGE_REVERTED, "", true);
  AfterPendingRestoreLocked();
  *data = Json::Value(Json::objectValue);
  (*data)["id"] = pending_->id;
  (*data)["restored"] = complete;
  pending_.reset();
  last_outcome_ = "undone";
  wake_.notify_all();
  return true;
}

void ChangeGuard::AfterPendingRestoreLocked() {
  if (pending_from_earlier_run_ && after_earlier_restore_) after_earlier_restore_();
}

Json::Value ChangeGuard::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return DescribeLocked();
}

Json::Value ChangeGuard::DescribeLocked() const {
  Json::Value out(Json::objectValue);
  out["pending"] = pending_.has_value();
  if (!pending_) {
    out["last"] = last_outcome_.empty() ? Json::Value() : Json::Value(last_outcome_);
    return out;
  }
  const int64_t left = pending_->deadline - WallNow();
  out["id"] = pending_->id;
  out["api"] = pending_->call.api;
  out["version"] = pending_->call.version;
  out["method"] = pending_->call.method;
  out["params"] = pending_->call.params;
  out["window"] = pending_->window_seconds;
  out["deadline"] = static_cast<Json::Int64>(pending_->deadline);
  out["remaining"] = static_cast<Json::Int64>(left > 0 ? left : 0);
  return out;
}

// Waits without a limit while nothing is pending, else until the deadline. An early wake goes back
// to the top to read the state again, as the change may have been settled or replaced while the
// wait had released the lock.
void ChangeGuard::ExpiryLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!pending_) {
      wake_.wait(lock);
      continue;
    }
    if (wake_.wait_until(lock, pending_deadline_) != std::cv_status::timeout) continue;
    // After a timeout the thread may still have waited for the lock, while the change was settled
    // and another begun with a later deadline. Testing again keeps that one from being undone.
    if (stopping_ || !pending_ || std::chrono::steady_clock::now() < pending_deadline_) continue;
    syslog(LOG_WARNING, "change %s was not confirmed in time: restoring", pending_->id.c_str());
    HostRestoreLocked("expire", *pending_, [&] {
      RestoreLocked(pending_->id, ORVA_EVENT_CHANGE_EXPIRED, "", true);
      AfterPendingRestoreLocked();
    });
    pending_.reset();
    last_outcome_ = "expired";
  }
}

}  // namespace orva_host
