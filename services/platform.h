// The platform of one root directory: the object every exported function
// works on. It owns what was once re-read on every call: the root, the
// backend selected when the root was opened, the parsed files of the root
// (system.conf, the fault switches, the port registry, ...) kept until a
// change of them is seen by its RootWatch, values derived from those files
// (the SSH daemon's view, the systemd backend's settings), and one kept
// event-database connection per writer.
//
// Lifetime: ORVAPlatformSetRoot (or the first use of $ORVA_ROOT) opens one;
// it lives while a call uses it and until another root is opened.
// Thread-safety: every method may be called from several threads at once;
// the memos are guarded by one short lock, never held during a command,
// a bus call or a database statement. A lookup repeated while nothing that
// decides its answer changed (no event seen by the watch, no memo stored,
// no Hold begun or ended) is answered from the calling thread's own copy
// (ThreadMemo): it takes no lock and counts no reference other threads
// share. It is exactly as current as one through the lock.
#ifndef ORVA_SERVICES_PLATFORM_H_
#define ORVA_SERVICES_PLATFORM_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/faults.h"
#include "services/file_util.h"
#include "services/held_snapshot.h"
#include "services/key_value.h"
#include "services/root_watch.h"
#include "services/status.h"
#include "services/thread_memo.h"

namespace orva {

struct Backend;
class EventDatabase;

enum class Strictness {
  kSkipMalformedLines,  // a malformed line is ignored
  kRejectMalformed,     // a malformed line fails the load (OLIBC_ERR_PARSE)
};

class Platform {
 public:
  // Opens the root `dir` (an existing directory; made absolute): selects
  // the backend its etc/system.conf names. Null with the last error raised
  // when `dir` is no directory (OLIBC_ERR_NO_ROOT) or names an unknown
  // backend (OLIBC_ERR_INVALID_ARGUMENT). Nothing under the root changes.
  static std::shared_ptr<Platform> Open(const char* dir);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const std::string& root() const { return root_; }

  // The start of an exported call: changes made since by anyone are seen
  // by the lookups of this call (one look at the watch, not one a lookup).
  // With a refresher attached, outside a Change, changes by other processes
  // are seen once the refresher has drained the watch (at once, on its
  // thread) and this process's own writes at once.
  void BeginCall();
  // `root` + "/" + `relative`, where `relative` is a constant (its address
  // names it: the joined path is made once and kept).
  const std::string& Path(const char* relative) const;
  const Backend& backend() const { return *backend_; }

  // The system configuration as it is now; empty when the file is missing
  // or unreadable, malformed lines skipped. Never null.
  std::shared_ptr<const KeyValues> SystemConf();
  // The value of system.conf's `key`, or `def`.
  std::string SystemConfValue(const char* key, const char* def);

  // The fault switched on for `operation` called with `argument` (may be
  // empty), from etc/faults.conf as it is now. The file is read once and
  // again only after it changed: seen by the watch, or where there is none
  // (inotify refused, a forked child) by its stamp; a lookup in between
  // reads nothing.
  Fault FaultFor(const char* operation, const std::string& argument);

  // The parsed key="value" file at `path` (absolute) as it is now, into
  // *out (never null on success). A missing file loads as empty when
  // `missing_ok`, else fails with OLIBC_ERR_IO, like an unreadable one.
  Status KeyValueFile(const std::string& path, Strictness strictness, bool missing_ok,
                      std::shared_ptr<const KeyValues>* out);

  // A value derived from files, computed by `compute` only when one of the
  // paths it recorded in *deps (RecordFile/RecordDir) changed since, or on
  // first use; `key` names the value. `compute` runs without the lock and
  // may run on two threads at once for the same key; the last one stored
  // wins. A failing `compute` stores nothing.
  //
  // While the value is being brought up to date (by a Refresh, or inside a
  // Hold), a stale earlier value is answered instead of a second
  // computation: a reader never waits for a writer's change to settle.
  using Compute = std::function<bool(WatchedVersions* deps, std::shared_ptr<const void>* out)>;
  bool Derived(const std::string& key, const Compute& compute, std::shared_ptr<const void>* out);
  // Computes the value of `key` now, whatever is remembered.
  bool Refresh(const std::string& key, const Compute& compute, std::shared_ptr<const void>* out);

  // The read path's form of Derived, for a value a background thread keeps
  // current (AttachRefresher): answers the last computed value at once,
  // stale or not, and wakes the refresher when a file it depends on
  // changed, so that a read never runs `compute` (a command, say). It is
  // computed here only while there is no value yet, and always when no
  // refresher is attached (the simulated backend) or the watch is not
  // usable (a forked child): then exactly as Derived. `compute` is kept
  // for the refresher: it must not refer to the caller's locals.
  bool LastState(const std::string& key, const Compute& compute, std::shared_ptr<const void>* out);

  // Whether a read made now would compute one of the values reads use (the
  // keys of LastState, and those Derived looked up inside a read scope,
  // ORVAPlatformBeginRead) instead of answering it from memory: one is
  // missing, or stale with nothing to answer meanwhile. Computing may run a
  // command (`sshd -T`) or wait on a bus, which a thread serving many
  // connections must not. Looks at the watch first, as a call does.
  bool ReadWouldCompute();

  // The thread that keeps LastState's values current: `wake` is called,
  // from any thread and under no lock, when one of them went stale; the
  // thread then calls RefreshStale. Attached once when the root is opened,
  // before the platform is shared.
  void AttachRefresher(std::function<void()> wake) { wake_refresher_ = std::move(wake); }
  // Computes the LastState values whose files changed since they were
  // computed (and, when `inexact`, those that cannot know it: always
  // stale), except while their owner holds them (Hold). On the refresher's
  // thread, and at the start of a change (Settle).
  void RefreshStale(bool inexact);
  // While alive, the calling thread makes a change (an exported function
  // that writes, restarts or checks the machine after a change): the
  // LastState values are brought up to date at the start, and within it
  // LastState answers as Derived, so that the change sees its own writes.
  class Change {
   public:
    explicit Change(Platform& platform);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    Platform& platform_;
  };
  // Whether the calling thread is inside a Change.
  static bool InChange();
  // The descriptor that is readable when files changed (poll for POLLIN,
  // then RefreshStale); -1 without a usable watch.
  int watch_fd() const { return watch_.Usable() ? watch_.fd() : -1; }

  // While alive, the value of `key` is being changed by its owner: readers
  // get the earlier value. The owner ends with a Refresh.
  class Hold {
   public:
    Hold(Platform& platform, std::string key);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Platform& platform_;
    const std::string key_;
  };
  // Within a Compute: record that the value depends on `path`.
  void RecordFile(WatchedVersions* deps, const std::string& path);
  void RecordDir(WatchedVersions* deps, const std::string& dir);
  // Drops every derived value and parsed file (after a write whose events
  // may not be queued yet: a file replaced through a link elsewhere).
  void Forget();

  // The event database's connection for `writer` (one per writer, kept
  // open), passed to `use` under that connection's own lock. The failure to
  // open it (OLIBC_ERR_DATABASE), else what `use` returns; a failed use
  // closes the connection, opened again on the next use.
  enum class DbUser { kEvents, kAudit, kReader };
  Status WithDatabase(DbUser user, const std::function<Status(EventDatabase&)>& use);

  // The backend's live model of the machine (its type is the backend's),
  // attached once by the backend when the root is opened, before the
  // platform is shared; null when it keeps none.
  void AttachModel(std::shared_ptr<void> model) { model_ = std::move(model); }
  void* model() const { return model_.get(); }

  // The snapshot of the change under way, until its first write.
  HeldSnapshot& held_snapshot() { return held_snapshot_; }

 private:
  Platform(std::string root, const Backend* backend);

  struct ParsedFile {
    WatchedVersions deps;
    bool exists = false;
    bool well_formed = true;
    std::shared_ptr<const KeyValues> values;
  };
  struct DerivedValue {
    WatchedVersions deps;
    std::shared_ptr<const void> value;
    int updating = 0;   // Holds and Refreshes under way (a writer's)
    int computing = 0;  // readers' and RefreshStale's computations under way: never waited for
    uint64_t started = 0;  // computations begun; the value is from the one numbered:
    uint64_t stored = 0;   // one begun earlier never replaces it
  };
  bool Compute_(const std::string& key, const Compute& compute, std::shared_ptr<const void>* out,
                bool by_owner);
  // Derived, with `key` counted among the reads' keys when `read` or when
  // called inside a read scope.
  bool DerivedFor(const std::string& key, const Compute& compute, std::shared_ptr<const void>* out,
                  bool read);
  void NoteReadKey(const std::string& key);
  struct Connection;

  const std::string root_;
  const Backend* const backend_;
  const uint64_t serial_;  // names this platform's answers in ThreadMemo

  std::unordered_map<const char*, std::string> root_paths_;  // the constants of root.h
  mutable std::shared_mutex paths_mu_;
  mutable std::unordered_map<const char*, std::string> paths_;  // any other, joined on first use

  // Reads the watch's queued events, when there are any.
  void DrainPending();
  // Whether the calling thread reads without draining the watch itself.
  bool ReadFollowsRefresher() const;

  // Looks at the watch when this process wrote since the last look.
  void SyncLocked();
  // Reads the watch's queued events, under mu_ alone.
  void DrainLocked();
  // Under mu_ alone, with or before any change that can alter an answer:
  // every thread's copies go stale.
  void ChangedLocked() { epoch_.fetch_add(1, std::memory_order_release); }

  // The epoch a thread's copy must carry to be answered now; 0 when none
  // may be: without a usable watch (every lookup reads afresh), or while
  // this process wrote since the watch was last looked at.
  uint64_t CallEpoch() const;
  // The calling thread's copy of the answer for `key`, into *out.
  bool AnswerMine(ThreadMemo::Table table, const std::string& key,
                  std::shared_ptr<const void>* out) const;
  // Answers `value`, found current at `epoch` (CallEpoch before the
  // lookup), and keeps the calling thread's copy of it.
  void KeepMine(ThreadMemo::Table table, const std::string& key, uint64_t epoch,
                std::shared_ptr<const void> value, std::shared_ptr<const void>* out) const;

  // Looks at the watch first when this process wrote since the last look.
  void SyncIfNeeded();

  // Guards what follows: lookups share it, a look at the watch and any
  // change of a memo take it alone.
  mutable std::shared_mutex mu_;
  RootWatch watch_;
  // WriteGeneration() at the last look, stored once the look is done.
  std::atomic<uint64_t> synced_writes_{UINT64_MAX};
  // Moved by ChangedLocked; never 0.
  std::atomic<uint64_t> epoch_{1};
  std::map<std::string, ParsedFile> files_;
  std::map<std::string, DerivedValue> derived_;
  std::map<std::string, Compute> kept_;  // LastState's computations, by key
  std::set<std::string> read_keys_;      // see ReadWouldCompute
  std::function<void()> wake_refresher_;  // set before sharing: read without the lock

  std::vector<std::unique_ptr<Connection>> connections_;  // by DbUser, made at open

  // The fault table where the watch cannot tell its changes, with the stamp
  // of the file it was read from.
  std::shared_ptr<const FaultTable> StampedFaults();
  std::mutex faults_mu_;
  bool faults_read_ = false;
  bool faults_existed_ = false;
  FileStamp faults_stamp_;
  std::shared_ptr<const FaultTable> faults_;
  std::shared_ptr<void> model_;
  HeldSnapshot held_snapshot_;
};

// The platform of the process: the root opened by ORVAPlatformSetRoot,
// else that of $ORVA_ROOT (opened on first use, and again when the variable
// changes). Null with OLIBC_ERR_NO_ROOT (or the open's error) when there is
// none.
std::shared_ptr<Platform> CurrentPlatform();

// The same for the read path of an exported call, without touching the
// platform's reference count (shared by every thread): valid until the
// calling thread's next call of either function but one (a call made
// inside another keeps the outer one's platform alive).
Platform* CurrentPlatformForCall();

// Whether the calling thread is inside ORVAPlatformBeginRead's scope.
bool InReadScope();

}  // namespace orva

#endif  // ORVA_SERVICES_PLATFORM_H_
