/*
 * Runs each state-changing call as a journalled transaction: an intent row, a snapshot, the call,
 * a check that it took effect, and an outcome row. A change with a window stays open until
 * Confirm, Revert or an undo that the background thread posts to the writer queue. A failed undo
 * leaves it open as stopped, and new changes are refused until it is undone or kept. Work that
 * changes the system runs on the writer queue; `state_` guards `open_` and `last_`, which other
 * threads read. Recover compares rows with snapshots to settle what the last run left.
 */
#include "host/changes/change_journal.h"

#include <syslog.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>

#include "host/changes/owed_row.h"
#include "host/wire/json_text.h"
#include "host/wire/request_params.h"
#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"

namespace orva_host {
namespace {

// Makes the loaded firewall anew from the platform's files and what runs.
bool RemakeFirewall() {
  if (ORVAFwRuleHup() < 0) return false;
  syslog(LOG_NOTICE, "the loaded firewall did not accept what runs: made anew");
  return true;
}

using Clock = std::chrono::steady_clock;

// The category and level of the host's events, as the modules use them.
constexpr int32_t kEventCategory = 2;
constexpr int32_t kEventLevel = 1;
constexpr char kNamePrefix[] = "change-";
// SeqOfName checks this width, so changing it would make the snapshots already on disk look like
// those of an older host.
constexpr int kSeqDigits = 12;
constexpr std::chrono::seconds kLongestRetryPause{60};
// The undos the host makes by itself are rows without a user.
const ChangeCaller kJournalCaller{"", ""};

// The ORVA.Host method a row of an undo made by the host itself names.
const char* HostMethodOf(ChangeOutcome outcome) {
  // A retried undo of a module's error (kUndone) and a call cut off by a stop (kCutOffUndone) both
  // land in the default.
  switch (outcome) {
    case ChangeOutcome::kExpired:
      return "expire";
    case ChangeOutcome::kReverted:
      return "revert";
    default:
      return "restore";
  }
}

int64_t WallNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Zero-padded, so that names sort as the changes were made.
std::string SnapshotNameOf(int64_t seq) {
  // Sequence 42 gives "change-000000000042". The buffer holds the prefix and the longest int64_t.
  char name[32];
  snprintf(name, sizeof name, "%s%0*" PRId64, kNamePrefix, kSeqDigits, seq);
  return name;
}

// The sequence number in a snapshot's name; 0 for a name of an older host.
int64_t SeqOfName(const std::string& name) {
  // `sizeof` counts the closing null, so the prefix is 7 characters and a valid name 19. Length,
  // prefix and digits are tested before std::stoll, which throws on text that is no number; 12
  // digits always fit. "change-000000000042" gives 42.
  const size_t prefix = sizeof kNamePrefix - 1;
  if (name.size() != prefix + kSeqDigits || name.compare(0, prefix, kNamePrefix) != 0 ||
      name.find_first_not_of("0123456789", prefix) != std::string::npos) {
    return 0;
  }
  return std::stoll(name.substr(prefix));
}

void LogEvent(int32_t event_id, const std::string& service, const std::string& code) {
  ORVALogSet1(kEventCategory, kEventLevel, event_id, service.c_str(), code.c_str(), "", "");
}

std::string PlatformError() {
  char text[48];
  snprintf(text, sizeof text, "platform error 0x%04X", static_cast<unsigned>(OLIBCErrGet()));
  return text;
}

// Half of two to the power of `attempts`: 1, 2 and 3 attempts wait 1, 2 and 4 s, 6 wait 32 s, and
// 7 would give 64 s, cut to 60 s. Capping the shift keeps it from overflowing after many failures.
std::chrono::seconds RetryPause(int attempts) {
  const int shift = std::min(attempts, 7);
  return std::min(std::chrono::seconds(1 << shift) / 2, kLongestRetryPause);
}

// What `pending`'s "last" says after a change was settled this way.
const char* LastOf(ChangeOutcome outcome) {
  switch (outcome) {
    case ChangeOutcome::kConfirmed:
      return "confirmed";
    case ChangeOutcome::kExpired:
      return "expired";
    case ChangeOutcome::kKeptAfterFailedUndo:
      return "kept";
    default:
      return "undone";
  }
}

// Rebuilds a call from its intent row, for recovery without a label. The parameters are the audit
// text's, so the result serves for showing and recording, not for making the call again.
ChangeCall CallOfRow(const ORVAAuditRecord& row) {
  ChangeCall call;
  call.api = row.api;
  call.version = row.version;
  call.method = row.method;
  call.params = Json::Value(Json::objectValue);
  if (!row.params.empty()) DecodeJsonObjectParams(row.params, &call.params);
  call.caller = {row.user, row.address};
  return call;
}

// The part that intent and outcome rows share. An intent row is left without code, later settings,
// intent number or outcome; OutcomeRecord fills those in.
ORVAAuditRecord RowOf(const char* kind, const ChangeCall& call, const std::string& before) {
  ORVAAuditRecord row;
  row.kind = kind;
  row.user = call.caller.user;
  row.address = call.caller.address;
  row.api = call.api;
  row.version = call.version;
  row.method = call.method;
  row.params = call.params.isNull() ? std::string() : AuditParamsText(call.api, call.params);
  row.before = before;
  return row;
}

std::string KeptText(const std::vector<std::string>& kept) {
  if (kept.empty()) return std::string();
  std::string text = "edits made outside the API kept in";
  for (const std::string& path : kept) text += " " + path;
  return text;
}

std::string Joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

}  // namespace

// The window is read from `parts_` after the move, so `parts_` must be declared before it. The
// thread starts at once and uses the other members, so it must be declared last.
ChangeJournal::ChangeJournal(ChangeJournalParts parts)
    : parts_(std::move(parts)),
      min_window_seconds_(parts_.min_window_seconds < 1 ? 1 : parts_.min_window_seconds),
      background_([this] { Background(); }) {}

// Joins the background thread only. Tasks already posted capture `this`, so the writer queue must
// not run them once this object is gone.
ChangeJournal::~ChangeJournal() {
  {
    std::lock_guard<std::mutex> lock(state_);
    stopping_ = true;
  }
  wake_.notify_all();
  background_.join();
}

bool ChangeJournal::ValidWindow(int64_t seconds) const {
  return seconds >= min_window_seconds_ && seconds <= kMaxWindowSeconds;
}

// UndoOpenLocked copies the hook under this lock and calls it after letting go, so the hook may
// ask for Pending().
void ChangeJournal::SetAfterEarlierRestore(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(state_);
  after_earlier_restore_ = std::move(hook);
}

// `owed_` and `leftovers_` are used without a lock: running on the writer queue is what protects
// them and keeps two changes from overlapping. A call from elsewhere is therefore refused, not
// waited for.
bool ChangeJournal::OnWriter(const char* what) const {
  if (parts_.writers->OnWriter()) return true;
  syslog(LOG_CRIT, "%s asked outside the writer queue: refused", what);
  return false;
}

// Below zero the files were not put back: `failure` is set but `failed` stays empty, as no service
// is to blame. Otherwise each service lands in `acted` or `failed`, and `complete` follows the
// platform's result alone. UndoOpenLocked later hands `failed` to ReapplyFailedLocked.
ChangeJournal::Restore ChangeJournal::RestoreLocked(const std::string& name, int32_t event_id,
                                                    const std::string& code, bool always_log) {
  Restore restore;
  std::vector<ORVARestoredService> services;
  int32_t rc;
  {
    const WriterQueue::RestoreScope restoring(parts_.writers);
    rc = ORVAPlatformRestore(name.c_str(), &services, &restore.kept);
  }
  if (rc < 0) {
    restore.failure = "the files could not be put back (" + PlatformError() + ")";
    syslog(LOG_ERR, "cannot restore snapshot %s: %s", name.c_str(), restore.failure.c_str());
    LogEvent(ORVA_EVENT_CHANGE_UNDO_FAILED, "", code);
    return restore;
  }
  for (const ORVARestoredService& s : services) {
    LogEvent(s.ok ? event_id : ORVA_EVENT_CHANGE_UNDO_FAILED, s.name, code);
    if (s.ok) restore.acted.push_back(s.name);
    if (!s.ok) {
      syslog(LOG_ERR, "restoring %s after a change failed", s.name.c_str());
      restore.failure = Joined(restore.failure, s.name + " could not be put back");
      restore.failed.push_back(s.name);
    }
  }
  if (services.empty() && always_log) LogEvent(event_id, "", code);
  syslog(LOG_INFO, "restored snapshot %s (%zu services acted on)", name.c_str(), services.size());
  restore.complete = rc == 0;
  return restore;
}

// Reads the settings at the moment of the call, so it must come after the change or undo it
// records. `settings_api` is given when the row's own API is ORVA.Host but the settings are the
// changed API's. `intent` links the row to its intent row, which is how recovery finds out how a
// change ended.
ORVAAuditRecord ChangeJournal::OutcomeRecord(int64_t seq, ChangeOutcome outcome,
                                             const ChangeCall& call, int32_t code,
                                             const std::string& before, const std::string& detail,
                                             const std::string& settings_api) const {
  ORVAAuditRecord row = RowOf("change", call, before);
  row.code = code;
  if (parts_.read_settings) {
    row.after = parts_.read_settings(settings_api.empty() ? call.api : settings_api);
  }
  row.detail = detail;
  row.intent = seq;
  row.outcome = OutcomeName(outcome);
  return row;
}

// Unlike SettleRowLocked, keeps nothing for later when the append fails. It suits callers that can
// still undo or refuse on a failure, and rows whose loss is accepted.
int64_t ChangeJournal::OutcomeRow(int64_t seq, ChangeOutcome outcome, const ChangeCall& call,
                                  int32_t code, const std::string& before,
                                  const std::string& detail, const std::string& settings_api) {
  return parts_.records->Append(
      OutcomeRecord(seq, outcome, call, code, before, detail, settings_api));
}

// For an outcome that already stands, so that a failed append cannot take it back and the row is
// owed instead. The row is written before the snapshot goes: a stop between the two leaves a
// snapshot that recovery finds settled, while the other order would leave an intent without its
// outcome. `name` is empty when there is no snapshot.
bool ChangeJournal::SettleRowLocked(const std::string& name, bool change_stays,
                                    ORVAAuditRecord row) {
  if (parts_.records->Append(row) > 0) {
    if (!name.empty()) DiscardLocked(name);
    return true;
  }
  syslog(LOG_ERR, "the outcome row of change %" PRId64 " (%s) cannot be written yet: owed",
         row.intent, row.outcome.c_str());
  // Added only after the first append failed, so that just the late row says so.
  row.detail = Joined(row.detail, "recorded late: the audit trail could not be written then");
  // The label tells a later start how the change ended. Without it, a
  // snapshot of a change that stays must go (a start would undo it); one
  // of a change undone may stay (restoring it puts back what is there).
  if (!name.empty() && ORVAPlatformSnapshotLabel(name.c_str(), EncodeOwedLabel(row).c_str()) != 0) {
    syslog(LOG_ERR, "cannot record the owed row in snapshot %s (%s)", name.c_str(),
           PlatformError().c_str());
    if (change_stays) DiscardLocked(name);
    // The name is left empty for a change that stays, as its snapshot was discarded just above and
    // paying the row must not discard it again.
    owed_.push_back(Owed{change_stays ? std::string() : name, std::move(row)});
    return false;
  }
  owed_.push_back(Owed{name, std::move(row)});
  return false;
}

// Pays the oldest row first and stops at the first that cannot be written, so that the rows keep
// their order and the rest stay owed. A paid row takes its snapshot with it. True when nothing is
// owed any more.
bool ChangeJournal::PayOwedLocked() {
  while (!owed_.empty()) {
    if (parts_.records->Append(owed_.front().row) <= 0) return false;
    if (!owed_.front().name.empty()) DiscardLocked(owed_.front().name);
    owed_.erase(owed_.begin());
  }
  return true;
}

void ChangeJournal::DiscardLocked(const std::string& name) {
  if (ORVAPlatformSnapshotDiscard(name.c_str()) != 0) {
    // Settled by its row: a later start discards it without restoring.
    syslog(LOG_WARNING, "cannot remove snapshot %s yet (%s)", name.c_str(),
           PlatformError().c_str());
    // Apply tries these again before the next change.
    leftovers_.push_back(name);
  }
}

// Takes `state_` itself, so the caller must not hold it: a std::mutex cannot be locked twice by
// one thread. The wake makes the background thread drop the deadline it was waiting for.
void ChangeJournal::SettleLocked(ChangeOutcome last) {
  std::lock_guard<std::mutex> lock(state_);
  open_.reset();
  last_ = last;
  wake_.notify_all();
}

// Builds the ORVA.Host call that a confirm or undo row names. The change's own parameters are
// added only when its API is known; a snapshot with neither a label nor an intent row leaves just
// the id.
ChangeCall ChangeJournal::HostCall(const std::string& method, const Open& open,
                                   const ChangeCaller& caller) {
  ChangeCall call;
  call.api = "ORVA.Host";
  call.version = 1;
  call.method = method;
  call.params = Json::Value(Json::objectValue);
  call.params["id"] = open.id;
  // The row says what was kept or undone.
  if (!open.record.call.api.empty()) call.params["change"] = open.record.call.params;
  call.caller = caller;
  return call;
}

// Restarts services and reloads the firewall after the files are back, for the case where the
// platform's restore had nothing left to put back and so touched none of them. An empty `failed`
// means that it is unknown which are affected, and the whole table is taken.
void ChangeJournal::ReapplyFailedLocked(const std::vector<std::string>& failed,
                                        Restore* restore) {
  static const char* const kAfterRestart[] = {"ssh-shell", "sftp", "rsyncd", "firewall"};
  std::vector<std::string> names = failed;
  if (names.empty()) names.assign(std::begin(kAfterRestart), std::end(kAfterRestart));
  const WriterQueue::RestoreScope restoring(parts_.writers);
  for (const std::string& name : names) {
    // Stays true for a service that is not enabled: it is not started, and it counts as put back.
    bool ok = true;
    if (name == "firewall") {
      ok = ORVAFwRuleHup() >= 0;
    } else if (OLIBServiceIsEnabled(name.c_str()) == 1) {
      ok = OLIBServiceRestart(name.c_str()) >= 0;
    }
    LogEvent(ok ? ORVA_EVENT_CHANGE_UNDONE : ORVA_EVENT_CHANGE_UNDO_FAILED, name, "");
    if (!ok) {
      // Turns a complete restore into an incomplete one, so that UndoOpenLocked keeps the change
      // open and tries these services again.
      restore->complete = false;
      restore->failure = Joined(restore->failure, name + " could not be put back");
      restore->failed.push_back(name);
    }
  }
}

// Undoes the change in `open_`, which must be set. It works on a copy, so that `state_` is free
// during the restore and Pending() can answer meanwhile. A complete undo writes its row and closes
// the change; an incomplete one leaves it open as stopped, with a time for the next try, and
// returns false.
bool ChangeJournal::UndoOpenLocked(ChangeOutcome outcome, int32_t event_id,
                                   const ChangeCaller& caller, const std::string& host_method,
                                   Json::Value* data) {
  Open open;
  {
    std::lock_guard<std::mutex> lock(state_);
    open = *open_;
  }
  // Read before the restore, so that the undo's row runs from the changed settings to the restored
  // ones.
  const std::string before =
      parts_.read_settings ? parts_.read_settings(open.record.call.api) : std::string();
  Restore restore = RestoreLocked(open.id, event_id, "", true);
  // A retry: the files may be back since the last attempt, so a restore that is complete now does
  // not show that the services which failed then were restarted.
  if (open.stopped && open.readable && restore.complete) {
    ReapplyFailedLocked(open.failed, &restore);
  } else if (open.from_earlier_run && open.readable && restore.complete && restore.acted.empty()) {
    // That run's own restore may have put every file back and been cut off
    // before restarting what reads them or loading the rules.
    ReapplyFailedLocked({}, &restore);
  }
  if (open.from_earlier_run) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(state_);
      hook = after_earlier_restore_;
    }
    if (hook) hook();
  }
  // Revert passes "revert", so a retry asked for by a user is recorded under that method although
  // the outcome stays that of the undo that failed.
  const ChangeCall call =
      HostCall(host_method.empty() ? HostMethodOf(outcome) : host_method, open, caller);
  const std::string& settings_api = open.record.call.api;
  if (data != nullptr) {
    *data = Json::Value(Json::objectValue);
    (*data)["id"] = open.id;
    (*data)["restored"] = restore.complete;
    if (!restore.kept.empty()) {
      Json::Value kept(Json::arrayValue);
      for (const std::string& path : restore.kept) kept.append(path);
      (*data)["kept_edits"] = kept;
    }
  }
  if (!restore.complete) {
    // False when Apply, an earlier attempt or an earlier run has recorded the failure already, so
    // that the retries do not each add a row.
    const bool first = !open.stopped;
    std::lock_guard<std::mutex> lock(state_);
    open_->stopped = true;
    open_->readable = true;
    open_->reason = restore.failure;
    // Kept for the retries, which settle the change under the same outcome and event once they
    // succeed.
    open_->undo_outcome = outcome;
    open_->undo_event = event_id;
    open_->failed = restore.failed;
    ++open_->attempts;
    open_->next_retry = Clock::now() + RetryPause(open_->attempts);
    if (data != nullptr) (*data)["reason"] = restore.failure;
    wake_.notify_all();
    if (first) {
      syslog(LOG_ERR, "undoing change %s failed: changes stop until it is undone or kept",
             open.id.c_str());
      // `state_` is still held here, so the settings reader and the records must not call back
      // into the journal.
      OutcomeRow(open.seq, ChangeOutcome::kUndoFailed, call, 0, before, restore.failure,
                 settings_api);
    }
    return false;
  }
  // Undone all the same when its row is owed.
  SettleRowLocked(open.id, false,
                  OutcomeRecord(open.seq, outcome, call, 0, before, KeptText(restore.kept),
                                settings_api));
  SettleLocked(outcome);
  return true;
}

// Must run on the writer queue. Old debts are paid and an open change is ruled out first; then
// come the intent row, the snapshot, the call, the check and the outcome row. A host error found
// before the call leaves the system as it was; one found after it is answered only once an undo
// has been tried.
ChangeResult ChangeJournal::Apply(const ChangeCall& change, int window_seconds,
                                  const std::function<CallAnswer()>& call) {
  ChangeResult result;
  if (!OnWriter("a change")) {
    result.host_error = kBusy;
    return result;
  }
  // Snapshots whose removal failed before get another try; the ones that still cannot be removed
  // wait for the next change.
  for (auto it = leftovers_.begin(); it != leftovers_.end();) {
    it = ORVAPlatformSnapshotDiscard(it->c_str()) == 0 ? leftovers_.erase(it) : it + 1;
  }
  {
    std::lock_guard<std::mutex> lock(state_);
    // Holds for the rest of the method: changes are opened and closed on the writer queue only,
    // where this runs.
    if (open_) result.host_error = open_->stopped ? kChangesStopped : kChangePending;
  }
  if (!result.host_error && !PayOwedLocked()) {
    // Its intent row would not be written either; and the rows owed come
    // first, so that the trail says how the earlier change ended.
    syslog(LOG_ERR, "an earlier outcome row is still owed: change refused, nothing changed");
    result.host_error = kCannotAudit;
    return result;
  }
  if (result.host_error) {
    // Sequence 0 links the refusal to no intent, as none was written.
    OutcomeRow(0, ChangeOutcome::kRefused, change, *result.host_error, std::string(),
               *result.host_error == kChangesStopped ? "changes are stopped"
                                                     : "another change is pending");
    return result;
  }
  const std::string before = parts_.read_settings ? parts_.read_settings(change.api) : "";
  const int64_t seq = parts_.records->Append(RowOf("intent", change, before));
  if (seq <= 0) {
    syslog(LOG_ERR, "cannot record the intent of a change: refused, nothing changed");
    result.host_error = kCannotAudit;
    return result;
  }
  // The intent row's number names the snapshot, which ties the two together for recovery: row 57
  // gives "change-000000000057".
  const std::string name = SnapshotNameOf(seq);
  if (ORVAPlatformSnapshot(name.c_str()) != 0) {
    syslog(LOG_ERR, "cannot save the state before a change (%s)", PlatformError().c_str());
    // Removes what the failed save may have left, so that recovery does not meet a snapshot for a
    // call that was never made.
    ORVAPlatformSnapshotDiscard(name.c_str());
    // The intent row stands already, so its refusal is owed if it cannot be written now.
    SettleRowLocked(std::string(), true,
                    OutcomeRecord(seq, ChangeOutcome::kRefused, change, kCannotSaveState, before,
                                  "the state before the change could not be saved"));
    result.host_error = kCannotSaveState;
    return result;
  }

  // Undoes the call's change: recorded as `outcome`, or, when the undo
  // fails, changes stop until it is done.
  const auto undo = [&](ChangeOutcome outcome, int32_t code, const std::string& detail) {
    result.restore_tried = true;
    const Restore restore = RestoreLocked(name, ORVA_EVENT_CHANGE_UNDONE, std::to_string(code), false);
    result.restored = restore.complete;
    if (restore.complete) {
      SettleRowLocked(name, false,
                      OutcomeRecord(seq, outcome, change, code, before,
                                    Joined(detail, KeptText(restore.kept))));
      return;
    }
    syslog(LOG_ERR, "undoing change %s failed: changes stop until it is undone or kept",
           name.c_str());
    OutcomeRow(seq, ChangeOutcome::kUndoFailed, change, code, before,
               Joined(detail, restore.failure));
    // Holds all that a retry needs, as UndoIfDue runs long after Apply returned. This failure
    // counts as the first attempt, so the next one comes after 1 s.
    Open open;
    open.seq = seq;
    open.id = name;
    open.record.id = name;
    open.record.call = change;
    open.stopped = true;
    open.reason = restore.failure;
    open.undo_outcome = outcome;
    open.undo_event = ORVA_EVENT_CHANGE_UNDONE;
    open.failed = restore.failed;
    open.attempts = 1;
    open.next_retry = Clock::now() + RetryPause(1);
    std::lock_guard<std::mutex> lock(state_);
    open_ = std::move(open);
    wake_.notify_all();
  };

  // Must be taken before the call, as Verify compares against it. Without a verifier each
  // successful call counts as effective.
  const CheckBaseline checks_before =
      parts_.verifier != nullptr ? parts_.verifier->Baseline() : CheckBaseline();
  const CallAnswer answer = call();
  if (!answer.success) {
    // The platform stores the snapshot before the call's first write and
    // refuses that write when it cannot: then nothing was changed.
    if (ORVAPlatformSnapshotStore(name.c_str()) != 0) {
      syslog(LOG_ERR, "cannot save the state before a change (%s)", PlatformError().c_str());
      undo(ChangeOutcome::kUndone, kCannotSaveState, "the state before the change could not be saved");
      result.host_error = kCannotSaveState;
      return result;
    }
    // What the failed call did stays. `change_stays` is true, so that if the row can be written
    // neither to the trail nor to the label, the snapshot is discarded and the next start has
    // nothing to undo.
    if (parts_.keep_on_error) {
      SettleRowLocked(name, true,
                      OutcomeRecord(seq, ChangeOutcome::kKeptAfterError, change, answer.code,
                                    before, "on_error = keep"));
      result.kept = true;
      return result;
    }
    undo(ChangeOutcome::kUndone, answer.code, std::string());
    return result;
  }
  FailedCheck failed;
  bool effective = true;
  if (parts_.verifier != nullptr) {
    // The loaded table can predate what runs (sshd restarted by hand on a
    // port of its file), before the change or unseen until after it: the
    // platform's table accepts every configured and listening SSH port, so
    // making it anew closes no live port, and the answer then holds.
    const auto is_firewall = [](const FailedCheck& f) { return f.part == CheckedPart::kFirewall; };
    // The firewall is made anew before the check only when it failed before the call; `remade`
    // then rules out a second time below.
    const bool remade =
        std::any_of(checks_before.begin(), checks_before.end(), is_firewall) && RemakeFirewall();
    effective = parts_.verifier->Verify(checks_before, &failed);
    // A firewall fault first seen after the call gets one remake and one more check; a failure of
    // another part goes straight to the undo.
    if (!effective && !remade && is_firewall(failed) && RemakeFirewall()) {
      effective = parts_.verifier->Verify(checks_before, &failed);
    }
  }
  if (!effective) {
    syslog(LOG_ERR, "the change did not take effect (%s): undoing it", failed.check.c_str());
    undo(ChangeOutcome::kNotEffectiveUndone, failed.code, failed.check);
    result.host_error = failed.code;
    result.failed_check = failed.check;
    return result;
  }
  if (window_seconds == 0) {
    // Undone, not owed, when the row cannot be written: an intent without an outcome looks like a
    // cut-off call, and the next start would undo a change already acknowledged.
    if (OutcomeRow(seq, ChangeOutcome::kApplied, change, 0, before, std::string()) == 0) {
      undo(ChangeOutcome::kNotRecordedUndone, kCannotAudit, "the outcome could not be recorded");
      result.host_error = kCannotAudit;
      return result;
    }
    // Only after the row: a stop before this line leaves a settled change, whose snapshot recovery
    // discards without restoring.
    DiscardLocked(name);
    return result;
  }
  PendingChange pending;
  pending.id = name;
  pending.call = change;
  pending.window_seconds = window_seconds;
  pending.deadline = WallNow() + window_seconds;
  // Sealed before the pending row is written. A stop between the two leaves an intent without an
  // outcome, which recovery undoes, and no answer had gone out; the other order could leave a
  // pending row whose deadline is lost.
  if (ORVAPlatformSnapshotSeal(name.c_str(), EncodePendingLabel(pending).c_str()) != 0) {
    // Unrecorded, the change could not be undone after a crash: undone now.
    syslog(LOG_ERR, "cannot record the pending change (%s); undoing it", PlatformError().c_str());
    undo(ChangeOutcome::kNotRecordedUndone, kCannotSaveState, "the pending change could not be saved");
    result.host_error = kCannotSaveState;
    return result;
  }
  if (OutcomeRow(seq, ChangeOutcome::kPending, change, 0, before,
                 "window " + std::to_string(window_seconds) + " s") == 0) {
    undo(ChangeOutcome::kNotRecordedUndone, kCannotAudit, "the outcome could not be recorded");
    result.host_error = kCannotAudit;
    return result;
  }
  Open open;
  open.seq = seq;
  open.id = name;
  open.record = std::move(pending);
  // Steady time for this run, so that setting the system clock neither cuts nor stretches the
  // window; the label's wall time serves a restart.
  open.deadline = Clock::now() + std::chrono::seconds(window_seconds);
  std::lock_guard<std::mutex> lock(state_);
  open_ = std::move(open);
  result.pending = DescribeLocked();
  wake_.notify_all();
  return result;
}

// The caller holds `state_`. An id that does not match the open change gives kNoPendingChange.
// With none open, kChangeRestored tells a late caller that the last change was undone; after one
// confirmed or kept, or with none settled in this run, it is kNoPendingChange.
bool ChangeJournal::OpenMatches(const std::string& id, HostError* error) const {
  if (open_ && (id.empty() || id == open_->id)) return true;
  const bool restored = !open_ && last_ && *last_ != ChangeOutcome::kConfirmed &&
                        *last_ != ChangeOutcome::kKeptAfterFailedUndo;
  *error = restored ? kChangeRestored : kNoPendingChange;
  return false;
}

// Also the way to keep a change whose undo failed: a stopped change is settled as
// kKeptAfterFailedUndo, which ends its retries.
bool ChangeJournal::Confirm(const std::string& id, const ChangeCaller& caller, Json::Value* data,
                            HostError* error) {
  if (!OnWriter("a confirm")) {
    *error = kBusy;
    return false;
  }
  Open open;
  {
    std::lock_guard<std::mutex> lock(state_);
    if (!OpenMatches(id, error)) return false;
    open = *open_;
  }
  const ChangeOutcome outcome =
      open.stopped ? ChangeOutcome::kKeptAfterFailedUndo : ChangeOutcome::kConfirmed;
  const ChangeCall call = HostCall("confirm", open, caller);
  const std::string& api = open.record.call.api;
  const std::string settings = parts_.read_settings ? parts_.read_settings(api) : std::string();
  // Written before the snapshot is discarded: when it fails, the change is still open with its
  // snapshot in place, and the caller can confirm again.
  if (OutcomeRow(open.seq, outcome, call, 0, settings,
                 open.stopped ? "kept by an administrator: " + open.reason : std::string(),
                 api) == 0) {
    *error = kCannotAudit;
    return false;
  }
  DiscardLocked(open.id);
  LogEvent(ORVA_EVENT_CHANGE_CONFIRMED, "", "");
  syslog(LOG_INFO, "change %s %s", open.id.c_str(), open.stopped ? "kept" : "confirmed");
  *data = Json::Value(Json::objectValue);
  (*data)["id"] = open.id;
  (*data)[open.stopped ? "kept" : "confirmed"] = true;
  SettleLocked(outcome);
  return true;
}

bool ChangeJournal::Revert(const std::string& id, const ChangeCaller& caller, Json::Value* data,
                           HostError* error) {
  if (!OnWriter("a revert")) {
    *error = kBusy;
    return false;
  }
  Open open;
  {
    std::lock_guard<std::mutex> lock(state_);
    if (!OpenMatches(id, error)) return false;
    open = *open_;
  }
  if (open.stopped) {
    // For a stopped change this is a retry at once, without waiting for the pause, under the
    // outcome and event of the undo that failed.
    const bool done =
        UndoOpenLocked(open.undo_outcome, open.undo_event, caller, "revert", data);
    if (!done) *error = kChangesStopped;
    return done;
  }
  // Due at once from now on: a crash in the middle of the restore leaves a
  // change that the next start restores, not one still pending.
  PendingChange due = open.record;
  due.deadline = 0;
  if (ORVAPlatformSnapshotLabel(due.id.c_str(), EncodePendingLabel(due).c_str()) != 0) {
    syslog(LOG_WARNING, "cannot mark change %s as due before undoing it", due.id.c_str());
  }
  // The result is not passed on: after an incomplete undo `data` says `restored` false with the
  // reason, and the change stays open as stopped for the retries.
  UndoOpenLocked(ChangeOutcome::kReverted, ORVA_EVENT_CHANGE_REVERTED, caller, "revert", data);
  return true;
}

Json::Value ChangeJournal::Pending() {
  std::lock_guard<std::mutex> lock(state_);
  return DescribeLocked();
}

Json::Value ChangeJournal::DescribeLocked() const {
  Json::Value out(Json::objectValue);
  // A stopped change is shown as not pending, with its reason under "stopped" and, when its
  // snapshot is readable, the seconds to the next try.
  const bool pending = open_ && !open_->stopped;
  out["pending"] = pending;
  if (!pending) {
    if (open_) {
      out["last"] = open_->readable ? "undo failed" : "snapshot unreadable";
      Json::Value stopped(Json::objectValue);
      stopped["id"] = open_->id;
      stopped["api"] = open_->record.call.api;
      stopped["method"] = open_->record.call.method;
      stopped["reason"] = open_->reason;
      if (open_->readable) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(open_->next_retry -
                                                                           Clock::now());
        stopped["retry_in"] = static_cast<Json::Int64>(std::max<int64_t>(left.count(), 0));
      }
      out["stopped"] = stopped;
      return out;
    }
    out["last"] = last_ ? Json::Value(LastOf(*last_)) : Json::Value();
    return out;
  }
  // Rounded up: a window just begun has all of its seconds left.
  const auto left_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(open_->deadline - Clock::now()).count();
  // 29001 ms left gives 30 and 30000 ms gives 30 as well; a deadline already past is shown as 0
  // below.
  const int64_t left = (left_ms + 999) / 1000;
  // Replaces `out` whole, so "pending" has to be set again.
  out = PendingRecord(open_->record);
  out["pending"] = true;
  out["id"] = open_->record.id;
  out["remaining"] = static_cast<Json::Int64>(left > 0 ? left : 0);
  return out;
}

// `settled` is called when recovery is over, also when it gave up early, or right here when the
// queue refuses the task, so that a caller waiting for it is not left waiting. The shared pointer
// lets both paths reach the one function.
void ChangeJournal::Recover(std::function<void()> settled) {
  auto done = std::make_shared<std::function<void()>>(std::move(settled));
  if (!parts_.writers->Post([this, done] {
        RecoverOnWriter();
        (*done)();
      })) {
    syslog(LOG_ERR, "cannot settle the changes of the last run: the writer queue refused");
    (*done)();
  }
}

// Completes the intents that never got a snapshot, then settles the snapshots one by one against
// the rows written since the oldest of them.
void ChangeJournal::RecoverOnWriter() {
  std::vector<ORVASnapshotInfo> snapshots;
  if (ORVAPlatformSnapshotList(&snapshots) != 0) {
    syslog(LOG_ERR, "cannot list the platform's snapshots (%s)", PlatformError().c_str());
    return;
  }
  CompleteIntentsWithoutSnapshot(snapshots);
  if (snapshots.empty()) return;
  // The lowest number among the snapshots, leaving out names that give 0. With 42 and 57 it is 42,
  // and the rows after 41 are read, so that intent row 42 is among them.
  int64_t first = 0;
  for (const ORVASnapshotInfo& info : snapshots) {
    const int64_t seq = SeqOfName(info.name);
    if (seq > 0 && (first == 0 || seq < first)) first = seq;
  }
  std::vector<ORVAAuditRecord> rows;
  if (first > 0 && !parts_.records->RowsAfter(first - 1, &rows)) {
    // Without the rows nothing tells a cut-off call from an acknowledged
    // one: nothing is restored, and changes wait.
    Open open;
    open.id = snapshots.front().name;
    open.stopped = true;
    open.readable = false;
    open.reason = "the audit trail cannot be read to settle the changes of the last run";
    std::lock_guard<std::mutex> lock(state_);
    open_ = std::move(open);
    return;
  }
  // Oldest first, with unnumbered names (0) ahead of the rest; the name breaks ties, so that the
  // order is the same at each start.
  std::sort(snapshots.begin(), snapshots.end(),
            [](const ORVASnapshotInfo& a, const ORVASnapshotInfo& b) {
              return SeqOfName(a.name) < SeqOfName(b.name) ||
                     (SeqOfName(a.name) == SeqOfName(b.name) && a.name < b.name);
            });
  for (const ORVASnapshotInfo& info : snapshots) RecoverSnapshot(info, SeqOfName(info.name), rows);
  // A change kept pending was put in `open_` without a wake, so the background thread learns of
  // its deadline here.
  wake_.notify_all();
}

void ChangeJournal::CompleteIntentsWithoutSnapshot(const std::vector<ORVASnapshotInfo>& snapshots) {
  // Changes run one at a time, and each start completes the one a stop
  // cut off: only the newest intent rows can lack their outcome.
  constexpr int32_t kNewestRows = 16;
  std::vector<ORVAAuditRecord> rows;
  if (!parts_.records->NewestRows(kNewestRows, &rows)) return;
  for (const ORVAAuditRecord& intent : rows) {
    if (intent.kind != "intent") continue;
    const std::string name = SnapshotNameOf(intent.id);
    // An outcome row of any kind counts. An intent that has a snapshot is left to RecoverSnapshot,
    // which decides whether to restore it.
    const bool settled = std::any_of(rows.begin(), rows.end(), [&](const ORVAAuditRecord& row) {
      return row.kind == "change" && row.intent == intent.id;
    });
    const bool has_snapshot =
        std::any_of(snapshots.begin(), snapshots.end(),
                    [&](const ORVASnapshotInfo& info) { return info.name == name; });
    if (settled || has_snapshot) continue;
    // Cut off between its intent row and its snapshot: the module was never
    // called, nothing changed.
    syslog(LOG_WARNING, "change %" PRId64 " was cut off before anything changed", intent.id);
    OutcomeRow(intent.id, ChangeOutcome::kRefused, CallOfRow(intent), 0, intent.before,
               "cut off by a stop of the host before its snapshot: nothing changed");
  }
}

// The order of the tests matters: first what shows that the change was settled, then whether a
// later one was made on top, then whether the snapshot can be read, and only then a restore.
// Restoring earlier could undo a change that was kept or made since.
void ChangeJournal::RecoverSnapshot(const ORVASnapshotInfo& info, int64_t seq,
                                    const std::vector<ORVAAuditRecord>& rows) {
  const ORVAAuditRecord* intent = nullptr;
  std::optional<ChangeOutcome> outcome;
  bool later = false;
  for (const ORVAAuditRecord& row : rows) {
    // A name without a number matches no rows; its label alone decides.
    if (seq == 0) break;
    if (row.kind == "intent" && row.id == seq) intent = &row;
    if (row.kind == "intent" && row.id > seq) later = true;
    // The last matching row wins, so the rows must come oldest first: "pending" followed by
    // "confirmed" has to end as confirmed.
    if (row.kind == "change" && row.intent == seq) outcome = OutcomeByName(row.outcome);
  }
  const std::string& name = info.name;
  ORVAAuditRecord owed;
  if (info.readable && DecodeOwedLabel(info.label, &owed)) {
    // Settled, and its row not written then: written now, never restored.
    if (outcome && IsSettled(*outcome)) {
      // The owed row got in before the stop; appending it again would record the outcome twice.
      DiscardLocked(name);
      return;
    }
    syslog(LOG_INFO, "change %s was settled (%s) without its row: recording it", name.c_str(),
           owed.outcome.c_str());
    if (parts_.records->Append(owed) > 0) {
      DiscardLocked(name);
    } else {
      // Apply refuses changes until this row is paid.
      owed_.push_back(Owed{name, std::move(owed)});
    }
    return;
  }
  if (outcome && IsSettled(*outcome)) {
    syslog(LOG_INFO, "change %s was settled (%s): its snapshot goes", name.c_str(),
           OutcomeName(*outcome));
    DiscardLocked(name);
    return;
  }
  if (later) {
    // A later change was made on top of this one: restoring this snapshot
    // would undo what was acknowledged since.
    syslog(LOG_WARNING, "snapshot %s is older than a later change: discarded, not restored",
           name.c_str());
    DiscardLocked(name);
    return;
  }
  PendingChange record;
  const bool has_record = info.readable && DecodePendingLabel(info.label, &record);
  record.id = name;
  // The intent row stands in for a missing label, so that the undo's row can still name the API
  // and method.
  if (intent != nullptr && !has_record) record.call = CallOfRow(*intent);
  Open open;
  open.seq = seq;
  open.id = name;
  open.record = record;
  open.from_earlier_run = true;
  bool have_open;
  {
    std::lock_guard<std::mutex> lock(state_);
    have_open = open_.has_value();
  }
  if (!info.readable) {
    syslog(LOG_ERR, "snapshot %s cannot be read: changes stop until it is resolved", name.c_str());
    if (have_open) return;
    open.stopped = true;
    open.readable = false;
    open.reason = "snapshot " + name + " cannot be read";
    std::lock_guard<std::mutex> lock(state_);
    open_ = std::move(open);
    return;
  }
  const auto install = [&](Open o) {
    std::lock_guard<std::mutex> lock(state_);
    open_ = std::move(o);
  };
  // A call cut off before its outcome row, or one of a host without rows.
  const bool cut_off = seq > 0 ? !outcome.has_value() : !has_record;
  // For a numbered snapshot a missing outcome row decides, even if the label was sealed: the
  // caller had no answer yet. For an unnumbered one the label is all there is.
  if (cut_off) {
    syslog(LOG_WARNING, "a change was cut off by a stop of the host: restoring %s", name.c_str());
    // UndoOpenLocked works on `open_`, so the change has to be put there first.
    install(open);
    UndoOpenLocked(ChangeOutcome::kCutOffUndone, ORVA_EVENT_CHANGE_INTERRUPTED, kJournalCaller,
                   "", nullptr);
    return;
  }
  if (outcome == ChangeOutcome::kUndoFailed) {
    // Goes on as a stopped change whose retry is due at once. The services that failed are not
    // known any more, so `failed` stays empty and a complete restore is followed by a restart of
    // the whole table.
    open.stopped = true;
    open.reason = "an undo failed before the host stopped";
    open.undo_outcome = ChangeOutcome::kUndone;
    open.undo_event = ORVA_EVENT_CHANGE_UNDONE;
    open.next_retry = Clock::now();
    if (!have_open) install(open);
    return;
  }
  // The call has an outcome row, but its deadline is lost, so it is neither restored nor kept on a
  // guess: changes stop until someone decides.
  if (!has_record) {
    open.stopped = true;
    open.readable = false;
    open.reason = "the record of pending change " + name + " cannot be read";
    if (!have_open) install(open);
    return;
  }
  // A deadline of 1000 read at 940 leaves 60 s; read at 1000 or later it leaves nothing, and the
  // change is undone. The 0 that Revert writes is past as well.
  const int64_t now = WallNow();
  // A wall clock set back must not stretch a window past the longest one.
  const int64_t left = std::min<int64_t>(record.deadline - now, kMaxWindowSeconds);
  if (left <= 0 || have_open) {
    syslog(LOG_WARNING, "pending change %s was not %s: restoring", name.c_str(),
           record.deadline == 0 ? "kept (its revert was cut off)" : "confirmed in time");
    install(open);
    UndoOpenLocked(record.deadline == 0 ? ChangeOutcome::kReverted : ChangeOutcome::kExpired,
                   record.deadline == 0 ? ORVA_EVENT_CHANGE_REVERTED : ORVA_EVENT_CHANGE_EXPIRED,
                   kJournalCaller, "", nullptr);
    return;
  }
  syslog(LOG_INFO, "change %s stays pending for %lld s", name.c_str(), static_cast<long long>(left));
  // Set again from the time left, so that the deadline shown and the one waited for agree when the
  // window was cut.
  open.record.deadline = now + left;
  open.deadline = Clock::now() + std::chrono::seconds(left);
  install(open);
}

// Runs on the writer queue some time after Background posted it, so it tests everything again: by
// then the change may have been confirmed, reverted or followed by another with a new id. Clearing
// `undo_posted_` lets Background, which waits while it is set, look at the state again.
void ChangeJournal::UndoIfDue(const std::string& id) {
  bool due = false;
  bool stopped = false;
  ChangeOutcome outcome = ChangeOutcome::kExpired;
  int32_t event_id = ORVA_EVENT_CHANGE_EXPIRED;
  {
    std::lock_guard<std::mutex> state(state_);
    undo_posted_ = false;
    wake_.notify_all();
    if (open_ && open_->id == id && (!open_->stopped || open_->readable)) {
      stopped = open_->stopped;
      due = Clock::now() >= (stopped ? open_->next_retry : open_->deadline);
      if (stopped) {
        outcome = open_->undo_outcome;
        event_id = open_->undo_event;
      }
    }
  }
  if (!due) return;
  syslog(LOG_WARNING,
         stopped ? "change %s: trying its undo again" : "change %s was not confirmed in time: restoring",
         id.c_str());
  // `state_` has been released by now, as UndoOpenLocked takes it itself.
  UndoOpenLocked(outcome, event_id, kJournalCaller, "", nullptr);
}

// Undoes nothing itself: it sleeps until the open change is due and posts the undo. It waits
// without a limit while nothing is open, while a stopped change cannot be read, or while a posted
// undo has not run yet.
void ChangeJournal::Background() {
  // How long a refused post waits before it is tried again.
  constexpr std::chrono::milliseconds kPostAgain{200};
  std::unique_lock<std::mutex> lock(state_);
  while (!stopping_) {
    if (!open_ || (open_->stopped && !open_->readable) || undo_posted_) {
      wake_.wait(lock);
      continue;
    }
    const SteadyTime due = open_->stopped ? open_->next_retry : open_->deadline;
    if (Clock::now() < due) {
      // How the wait ended does not matter: the loop reads the state again, which covers a stray
      // wake as well as a change settled or replaced meanwhile.
      wake_.wait_until(lock, due);
      continue;
    }
    // The undo runs on the writer queue, behind the changes asked for
    // before it, never beside one.
    const std::string id = open_->id;
    // Set before the lock is released, because the task may run and clear it before Post returns.
    // Set afterwards, it could stay set with no task left to clear it, and no further undo would
    // be posted.
    undo_posted_ = true;
    lock.unlock();
    const bool posted = parts_.writers->Post([this, id] { UndoIfDue(id); });
    lock.lock();
    if (!posted) {
      undo_posted_ = false;
      // No task will wake this thread after a refused post, so the wait has a limit of 200 ms; a
      // stop or a settled change still ends it sooner.
      wake_.wait_for(lock, kPostAgain);
    }
  }
}

}  // namespace orva_host
