// The host's journal of changes: every state-changing call, confirm,
// revert, expiry and retried undo goes through it, one at a time, so that
// no change locks the administrator out, none goes unaudited and none that
// was answered success is undone by a later start:
//
// - Audit first: an intent row is written before anything changes (the
//   change is refused with kCannotAudit when it cannot be), and the row of
//   its outcome before the answer. The intent row's id is the change's
//   sequence number and names its snapshot ("change-<id>").
// - All or nothing: a platform snapshot is saved before the call; when the
//   module answers an error (unless on_error = keep), or the machine does
//   not run what the call configured (ChangeVerifier), the snapshot is
//   restored before the answer.
// - Confirm or revert: a call may ask for a confirmation window; its
//   change is then pending (the snapshot sealed with the call and its
//   wall-clock deadline). Confirm keeps it; revert, or the deadline passing
//   (a monotonic clock while running), restores it.
// - A failed undo is never reported as done: it is retried with backoff,
//   Pending() says "undo failed" with the reason, and changes are refused
//   (kChangesStopped) until the undo succeeds or an administrator keeps the
//   change (Confirm) or retries at once (Revert). A snapshot of a pending
//   change that cannot be read stops changes the same way.
// - Across a crash: Recover(), before the host serves, completes each
//   snapshot by its rows: a call cut off before its outcome row is undone
//   (and its row written), a settled change's leftover snapshot is
//   discarded, one superseded by a later change is never restored, an
//   expired window is undone, and a window still open stays pending for the
//   time left, at most the longest window from now.
//
// Thread-safe. Apply(), Confirm() and Revert() run as tasks of the host's
// writer queue (WriterQueue), and so do Recover() and the journal's own
// expiries and retries, which it posts there: nothing else orders them.
// Called from any other thread they refuse (kBusy) and log why. Pending()
// takes a short lock only and never waits for a change in progress. A
// restore holds the queue's RestoreScope, so that no read sees it half
// done.
#ifndef ORVA_HOST_CHANGE_JOURNAL_H_
#define ORVA_HOST_CHANGE_JOURNAL_H_

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/api/writer_queue.h"
#include "host/changes/audit_trail.h"
#include "host/changes/change_outcome.h"
#include "host/changes/change_transactions.h"
#include "host/changes/change_verifier.h"
#include "host/changes/pending_change.h"
#include "host/config/host_errors.h"

namespace orva_host {

// What a journal works with; the pointers must outlive it, and the writer
// queue's pool must have ended before it goes (an expiry it posted still
// uses it).
struct ChangeJournalParts {
  ChangeRecords* records = nullptr;    // required
  ChangeVerifier* verifier = nullptr;  // null: nothing is checked
  // The settings of `api` as its "get" answers them (JSON text, "" when
  // unknown), for the rows; null: none recorded.
  std::function<std::string(const std::string& api)> read_settings;
  WriterQueue* writers = nullptr;      // required
  // on_error = keep: a call that answers an error keeps what it changed.
  bool keep_on_error = false;
  // Lowers the shortest window for tests only (1 at least).
  int min_window_seconds = 30;
};

class ChangeJournal : public ChangeTransactions {
 public:
  static constexpr int kMinWindowSeconds = 30;
  static constexpr int kMaxWindowSeconds = 600;

  explicit ChangeJournal(ChangeJournalParts parts);
  // Stops the journal's thread; a pending change stays pending on disk.
  ~ChangeJournal() override;
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // Call once, after the platform root is set and before serving: queues
  // the settling as the first task of the writer queue and returns at
  // once, so that the rest of a start runs beside it. `settled` runs when
  // it is done, on the writer (on the calling thread when the queue refused
  // the task, logged). The journal must outlive the task: wait for
  // `settled` before destroying it.
  void Recover(std::function<void()> settled);

  // Called (on the writer queue, so it must not call the journal) after a
  // snapshot saved by an earlier run of the host was restored while
  // serving: the host records again what is its own, such as its port.
  void SetAfterEarlierRestore(std::function<void()> hook);

  bool ValidWindow(int64_t seconds) const override;
  ChangeResult Apply(const ChangeCall& change, int window_seconds,
                     const std::function<CallAnswer()>& call) override;
  bool Confirm(const std::string& id, const ChangeCaller& caller, Json::Value* data,
               HostError* error) override;
  bool Revert(const std::string& id, const ChangeCaller& caller, Json::Value* data,
              HostError* error) override;
  Json::Value Pending() override;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A change whose snapshot is still on disk and not settled.
  struct Open {
    int64_t seq = 0;  // its intent row's id; 0 for a snapshot of an older host
    std::string id;   // its snapshot's name
    PendingChange record;
    bool from_earlier_run = false;
    SteadyTime deadline;  // of a pending change
    // Stopped: the undo failed, or the snapshot cannot be read.
    bool stopped = false;
    bool readable = true;
    std::string reason;
    int attempts = 0;
    SteadyTime next_retry;
    // What a retried undo records and logs once it succeeds.
    ChangeOutcome undo_outcome = ChangeOutcome::kUndone;
    int32_t undo_event = 0;
    // The services (and "firewall") the failed undo could not put back;
    // empty after a restart, when the SSH daemon's services and the rules
    // are all acted on again.
    std::vector<std::string> failed;
  };

  // How a restore went: every file and service back, and the copies kept
  // of edits made by hand since the change.
  struct Restore {
    bool complete = false;
    std::string failure;  // why not, when not complete
    std::vector<std::string> kept;
    std::vector<std::string> failed;  // the services not put back
    std::vector<std::string> acted;   // the services put back
  };

  // Acts again on what an earlier undo could not put back (the files are
  // back, so the restore alone would not): restarts those services, reloads
  // the rules. Added to *restore.
  void ReapplyFailedLocked(const std::vector<std::string>& failed, Restore* restore);

  Restore RestoreLocked(const std::string& name, int32_t event_id, const std::string& code,
                        bool always_log);
  // Appends the row of `outcome` for change `seq`, made by `call`, with
  // the settings after it read of `settings_api` (call.api when empty); its
  // id, 0 when it could not be written.
  int64_t OutcomeRow(int64_t seq, ChangeOutcome outcome, const ChangeCall& call, int32_t code,
                     const std::string& before, const std::string& detail,
                     const std::string& settings_api = std::string());
  // The row OutcomeRow() appends.
  ORVAAuditRecord OutcomeRecord(int64_t seq, ChangeOutcome outcome, const ChangeCall& call,
                                int32_t code, const std::string& before, const std::string& detail,
                                const std::string& settings_api = std::string()) const;
  // Appends the outcome row of a settled change, then discards its
  // snapshot `name` ("" for none). When the trail cannot take it, the row
  // is owed: kept in the snapshot's label, written before the next change
  // (PayOwedLocked) or by a later start, and the snapshot never restored.
  // `change_stays`: the change was kept (no start may undo it). True when
  // the row was written.
  bool SettleRowLocked(const std::string& name, bool change_stays, ORVAAuditRecord row);
  // Writes the owed rows, oldest first; true when none is left.
  bool PayOwedLocked();
  // Undoes the open change (the writer lock and its API's lock held) and
  // records `outcome` as made by `host_method` of ORVA.Host ("revert") or,
  // when empty, by the host itself ("expire", "restore"); or stops changes
  // when the undo fails. True when the change is settled.
  bool UndoOpenLocked(ChangeOutcome outcome, int32_t event_id, const ChangeCaller& caller,
                      const std::string& host_method, Json::Value* data);
  // The call of ORVA.Host `method` on the open change `open`, by `caller`:
  // its parameters the change's id and, as "change", the change's own.
  static ChangeCall HostCall(const std::string& method, const Open& open,
                             const ChangeCaller& caller);
  void DiscardLocked(const std::string& name);
  void SettleLocked(ChangeOutcome last);
  // Whether the calling thread runs a task of the writer queue; logs
  // `what` when not.
  bool OnWriter(const char* what) const;
  // The writer task of an expiry or a retry of the open change `id`:
  // undoes it if it is still open and due.
  void UndoIfDue(const std::string& id);
  // Whether an open change is there and `id` (when given) names it; else
  // *error says why not.
  bool OpenMatches(const std::string& id, HostError* error) const;
  Json::Value DescribeLocked() const;
  void RecoverOnWriter();
  // Writes the outcome row of a call cut off after its intent row and
  // before its snapshot (nothing changed).
  void CompleteIntentsWithoutSnapshot(const std::vector<ORVASnapshotInfo>& snapshots);
  void RecoverSnapshot(const ORVASnapshotInfo& info, int64_t seq,
                       const std::vector<ORVAAuditRecord>& rows);
  void Background();

  ChangeJournalParts parts_;
  const int min_window_seconds_;

  // Outcome rows not written yet (SettleRowLocked), and the snapshots that
  // wait for them; writer tasks only.
  struct Owed {
    std::string name;
    ORVAAuditRecord row;
  };
  std::vector<Owed> owed_;

  // Guards the members below; held only briefly.
  mutable std::mutex state_;
  std::condition_variable wake_;
  std::optional<Open> open_;
  std::optional<ChangeOutcome> last_;  // how the last change was settled
  std::vector<std::string> leftovers_;  // settled snapshots not yet removed
  std::function<void()> after_earlier_restore_;
  bool undo_posted_ = false;  // an UndoIfDue() task waits on the writer queue
  bool stopping_ = false;

  std::thread background_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_CHANGE_JOURNAL_H_
