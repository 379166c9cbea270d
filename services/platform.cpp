#include "services/platform.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/event_db.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/root.h"
#include "services/system_conf.h"

namespace orva {
namespace {

thread_local int t_changes = 0;  // Platform::Change scopes alive on this thread

std::atomic<uint64_t> g_next_serial{1};

// A symbolic link's target lives in another directory: that one is
// watched too (a chain of links is seen at its ends only).
void AddFollowingLinks(RootWatch& watch, const std::string& path, WatchedVersions* deps) {
  deps->Add(watch, path);
  struct stat st;
  char target[PATH_MAX];
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (realpath(path.c_str(), target) != nullptr) {
      deps->Add(watch, target);
    } else {
      deps->exact = false;  // dangling: read afresh until it points somewhere
    }
  }
}

}  // namespace

struct Platform::Connection {
  std::mutex mu;
  pid_t owner = 0;  // a connection is never used by a forked child
  dev_t dev = 0;    // the file it has open
  ino_t ino = 0;
  std::unique_ptr<EventDatabase> db;
};

std::shared_ptr<Platform> Platform::Open(const char* dir) {
  char buf[PATH_MAX];
  struct stat st;
  if (dir == nullptr || dir[0] == '\0') {
    return RaiseError(ORVA_ERROR(OLIBC_ERR_NO_ROOT, "no platform root named")), nullptr;
  }
  if (realpath(dir, buf) == nullptr || stat(buf, &st) != 0) {
    return RaiseError(
               ORVA_ERRNO(OLIBC_ERR_NO_ROOT, errno, "cannot open the platform root %s", dir)),
           nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    return RaiseError(ORVA_ERROR(OLIBC_ERR_NO_ROOT, "the platform root %s is no directory", dir)),
           nullptr;
  }
  const std::string root = buf;
  // Read directly: the backend is chosen once, when the root is opened.
  KeyValues conf;
  std::string text;
  bool exists = false;
  // Missing or unreadable (logged), the root has the default backend.
  if (ReadFileIfExists(RootPath(root, kSystemConfPath), &text, &exists).ok()) {
    ParseKeyValues(text, &conf);
  }
  auto it = conf.find(kPlatformKey);
  const Backend* backend =
      BackendByName(it != conf.end() ? it->second : std::string(kDefaultPlatformName));
  if (backend == nullptr) {
    return RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "%s names no backend of this platform",
                                 RootPath(root, kSystemConfPath).c_str())),
           nullptr;
  }
  return std::shared_ptr<Platform>(new Platform(root, backend));
}

Platform::Platform(std::string root, const Backend* backend)
    : root_(std::move(root)),
      backend_(backend),
      serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {
  for (const char* relative :
       {kSystemConfPath, kSshDir, kSshdConfigPath, kSshdDropInDir, kPortsConfPath,
        kFaultsConfPath, kFirewallDir, kFirewallRulesPath, kServicesDir, kSshStateDir, kLogDir,
        kEventsDbPath, kWebApiDir, kSnapshotsDir}) {
    root_paths_.emplace(relative, RootPath(root_, relative));
  }
  for (int i = 0; i <= static_cast<int>(DbUser::kReader); ++i) {
    connections_.push_back(std::make_unique<Connection>());
  }
}

Platform::~Platform() {
  for (auto& c : connections_) {
    // A child's copy belongs to its parent.
    if (c->owner != getpid()) static_cast<void>(c->db.release());
  }
}

bool Platform::ReadFollowsRefresher() const { return wake_refresher_ && t_changes == 0; }

void Platform::BeginCall() {
  // With a refresher its thread drains the watch as soon as events arrive,
  // and a change drains it before it ends, so a read never queues for the
  // exclusive lock to do it. A change drains itself: it starts from the
  // files as they are and sees its own writes.
  if (ReadFollowsRefresher()) return;
  DrainPending();
}

void Platform::DrainPending() {
  if (!watch_.Pending()) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  DrainLocked();
}

void Platform::DrainLocked() {
  if (!watch_.Pending()) return;
  // Moved before the events leave the kernel's queue: a reader that finds
  // the queue empty meanwhile finds its copies stale and waits for the lock.
  ChangedLocked();
  watch_.Drain();
}

void Platform::SyncLocked() {
  const uint64_t writes = WriteGeneration();
  if (writes == synced_writes_.load(std::memory_order_relaxed)) return;
  DrainLocked();
  // Only now: a reader that sees the count caught up finds the epoch moved.
  synced_writes_.store(writes, std::memory_order_release);
}

uint64_t Platform::CallEpoch() const {
  if (!watch_.Usable()) return 0;
  if (WriteGeneration() != synced_writes_.load(std::memory_order_acquire) &&
      !ReadFollowsRefresher()) {
    return 0;  // SyncIfNeeded looks at the watch first
  }
  return epoch_.load(std::memory_order_acquire);
}

bool Platform::AnswerMine(ThreadMemo::Table table, const std::string& key,
                          std::shared_ptr<const void>* out) const {
  const uint64_t epoch = CallEpoch();
  if (epoch == 0) return false;
  const ThreadMemo::Answer* mine = ThreadMemo::Find(serial_, table, key, epoch);
  if (mine == nullptr) return false;
  *out = mine->value;
  return true;
}

void Platform::KeepMine(ThreadMemo::Table table, const std::string& key, uint64_t epoch,
                        std::shared_ptr<const void> value,
                        std::shared_ptr<const void>* out) const {
  if (epoch == 0) {
    *out = std::move(value);
    return;
  }
  ThreadMemo::Answer answer;
  answer.epoch = epoch;
  answer.value = std::move(value);
  *out = ThreadMemo::Store(serial_, table, key, answer).value;
}

void Platform::SyncIfNeeded() {
  if (WriteGeneration() == synced_writes_.load(std::memory_order_relaxed)) return;
  if (ReadFollowsRefresher()) return;  // see BeginCall
  std::unique_lock<std::shared_mutex> lock(mu_);
  SyncLocked();
}

const std::string& Platform::Path(const char* relative) const {
  // The root's own paths are joined at open and never change: no lock.
  auto known = root_paths_.find(relative);
  if (known != root_paths_.end()) return known->second;
  {
    // Readers of the I/O threads share the lock: a path is joined once.
    std::shared_lock<std::shared_mutex> lock(paths_mu_);
    auto it = paths_.find(relative);
    if (it != paths_.end()) return it->second;  // an element of an unordered_map stays where it is
  }
  std::unique_lock<std::shared_mutex> lock(paths_mu_);
  auto it = paths_.find(relative);
  if (it == paths_.end()) it = paths_.emplace(relative, RootPath(root_, relative)).first;
  return it->second;
}

std::shared_ptr<const KeyValues> Platform::SystemConf() {
  std::shared_ptr<const KeyValues> conf;
  // Unreadable (logged), it says nothing: every key has its default.
  if (!KeyValueFile(Path(kSystemConfPath), Strictness::kSkipMalformedLines, /*missing_ok=*/true,
                    &conf)
           .ok()) {
    conf = std::make_shared<KeyValues>();
  }
  return conf;
}

std::string Platform::SystemConfValue(const char* key, const char* def) {
  std::shared_ptr<const KeyValues> conf = SystemConf();
  auto it = conf->find(key);
  return it != conf->end() ? it->second : std::string(def);
}

namespace {

std::shared_ptr<const FaultTable> ReadFaults(const std::string& path) {
  std::string text;
  bool exists = false;
  // Absent, or unreadable (logged): no switch is on.
  if (!ReadFileIfExists(path, &text, &exists).ok()) text.clear();
  return std::make_shared<const FaultTable>(ParseFaults(text));
}

}  // namespace

Fault Platform::FaultFor(const char* operation, const std::string& argument) {
  const std::string& path = Path(kFaultsConfPath);
  std::shared_ptr<const void> table;
  // Whether the watch is usable never changes within a process: no lock.
  if (!watch_.Usable()) {
    table = StampedFaults();
  } else if (!Derived(
                 "faults",
                 [&](WatchedVersions* deps, std::shared_ptr<const void>* out) {
                   RecordFile(deps, path);
                   *out = ReadFaults(path);
                   return true;
                 },
                 &table)) {
    return Fault::kNone;
  }
  return LookUpFault(*static_cast<const FaultTable*>(table.get()), operation, argument);
}

std::shared_ptr<const FaultTable> Platform::StampedFaults() {
  const std::string& path = Path(kFaultsConfPath);
  FileStamp stamp;
  bool exists = false;
  // Unstampable (logged): read again, as for a change.
  const bool stamped = StampFile(path, &stamp, &exists).ok();
  std::lock_guard<std::mutex> lock(faults_mu_);
  if (!stamped || !faults_read_ || exists != faults_existed_ ||
      (exists && stamp != faults_stamp_)) {
    faults_ = ReadFaults(path);
    faults_read_ = true;
    faults_existed_ = exists;
    faults_stamp_ = stamp;
  }
  return faults_;
}

Status Platform::KeyValueFile(const std::string& path, Strictness strictness, bool missing_ok,
                              std::shared_ptr<const KeyValues>* out) {
  ParsedFile parsed;
  bool found = false;
  uint64_t epoch = CallEpoch();
  const ThreadMemo::Answer* mine =
      epoch != 0 ? ThreadMemo::Find(serial_, ThreadMemo::kFiles, path, epoch) : nullptr;
  if (mine == nullptr) {
    SyncIfNeeded();
    epoch = CallEpoch();
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = files_.find(path);
    if (it != files_.end() && it->second.deps.Current(watch_)) {
      parsed.exists = it->second.exists;
      parsed.well_formed = it->second.well_formed;
      parsed.values = it->second.values;
      found = true;
    }
  }
  if (found && epoch != 0) {
    ThreadMemo::Answer answer;
    answer.epoch = epoch;
    answer.value = std::move(parsed.values);
    answer.exists = parsed.exists;
    answer.well_formed = parsed.well_formed;
    mine = &ThreadMemo::Store(serial_, ThreadMemo::kFiles, path, answer);
  }
  if (mine != nullptr) {
    parsed.exists = mine->exists;
    parsed.well_formed = mine->well_formed;
    parsed.values = std::static_pointer_cast<const KeyValues>(mine->value);
    found = true;
  }
  if (!found) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    SyncLocked();
    AddFollowingLinks(watch_, path, &parsed.deps);
  }
  if (!found) {
    std::string text;
    // Unreadable: nothing remembered.
    ORVA_RETURN_IF_ERROR(ReadFileIfExists(path, &text, &parsed.exists));
    auto values = std::make_shared<KeyValues>();
    if (parsed.exists) parsed.well_formed = ParseKeyValues(text, values.get());
    parsed.values = std::move(values);
    std::unique_lock<std::shared_mutex> lock(mu_);
    files_[path] = parsed;
    ChangedLocked();
  }
  if (!parsed.exists && !missing_ok) {
    return ORVA_ERRNO(OLIBC_ERR_IO, ENOENT, "cannot open %s", path.c_str());
  }
  if (!parsed.well_formed && strictness == Strictness::kRejectMalformed) {
    return ORVA_ERROR(OLIBC_ERR_PARSE, "%s has a malformed line", path.c_str());
  }
  *out = parsed.values;
  return Status();
}

bool Platform::Derived(const std::string& key, const Compute& compute,
                       std::shared_ptr<const void>* out) {
  return DerivedFor(key, compute, out, /*read=*/false);
}

void Platform::NoteReadKey(const std::string& key) {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (read_keys_.count(key) != 0) return;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (read_keys_.insert(key).second) ChangedLocked();
}

bool Platform::DerivedFor(const std::string& key, const Compute& compute,
                          std::shared_ptr<const void>* out, bool read) {
  if (AnswerMine(ThreadMemo::kDerived, key, out)) return true;
  if (read || InReadScope()) NoteReadKey(key);
  SyncIfNeeded();
  const uint64_t epoch = CallEpoch();
  std::shared_ptr<const void> current;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = derived_.find(key);
    if (it != derived_.end() && it->second.value != nullptr) {
      if (it->second.deps.Current(watch_)) {
        current = it->second.value;
      } else if (it->second.updating > 0 && watch_.Usable()) {
        *out = it->second.value;  // stale, while being brought up to date: not kept
        return true;
      }
    }
  }
  if (current == nullptr) return Compute_(key, compute, out, /*by_owner=*/false);
  KeepMine(ThreadMemo::kDerived, key, epoch, std::move(current), out);
  return true;
}

Platform::Change::Change(Platform& platform) : platform_(platform) {
  if (t_changes++ == 0) platform.RefreshStale(/*inexact=*/false);
}

Platform::Change::~Change() {
  // What the change wrote is seen by the next read, whoever makes it.
  if (--t_changes == 0) platform_.SyncIfNeeded();
}

bool Platform::InChange() { return t_changes > 0; }

bool Platform::LastState(const std::string& key, const Compute& compute,
                         std::shared_ptr<const void>* out) {
  if (!wake_refresher_ || !watch_.Usable() || t_changes > 0) {
    return DerivedFor(key, compute, out, /*read=*/true);
  }
  if (AnswerMine(ThreadMemo::kLastState, key, out)) return true;
  NoteReadKey(key);
  SyncIfNeeded();
  const uint64_t epoch = CallEpoch();
  bool stale = false;
  bool current = false;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = derived_.find(key);
    if (it != derived_.end() && it->second.value != nullptr && kept_.count(key) != 0) {
      *out = it->second.value;
      current = it->second.deps.Current(watch_);
      stale = it->second.updating == 0 && it->second.deps.exact && !current;
    } else {
      out->reset();
    }
  }
  if (*out != nullptr) {
    if (stale) wake_refresher_();
    if (current) KeepMine(ThreadMemo::kLastState, key, epoch, *out, out);
    return true;
  }
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (kept_.emplace(key, compute).second) ChangedLocked();
  }
  return Compute_(key, compute, out, /*by_owner=*/false);
}

bool Platform::ReadWouldCompute() {
  SyncIfNeeded();
  const uint64_t epoch = CallEpoch();
  // The answer only changes with the epoch: asked once per request, it is
  // looked up once per change.
  struct Answered {
    uint64_t serial = 0;
    uint64_t epoch = 0;
  };
  thread_local Answered from_memory;
  if (epoch != 0 && from_memory.serial == serial_ && from_memory.epoch == epoch) return false;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const std::string& key : read_keys_) {
      auto it = derived_.find(key);
      if (it == derived_.end() || it->second.value == nullptr) return true;
      if (it->second.deps.Current(watch_)) continue;
      // Answered stale meanwhile: by Derived while being brought up to
      // date, by LastState while the refresher has it.
      if (watch_.Usable() &&
          (it->second.updating > 0 || (wake_refresher_ && kept_.count(key) != 0))) {
        continue;
      }
      return true;
    }
  }
  if (epoch != 0) from_memory = {serial_, epoch};
  return false;
}

void Platform::RefreshStale(bool inexact) {
  DrainPending();
  std::vector<std::pair<std::string, Compute>> stale;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const auto& entry : kept_) {
      auto it = derived_.find(entry.first);
      if (it == derived_.end() || it->second.updating > 0) continue;
      const WatchedVersions& deps = it->second.deps;
      if (it->second.value == nullptr || (!deps.Current(watch_) && (deps.exact || inexact))) {
        stale.push_back(entry);
      }
    }
  }
  std::shared_ptr<const void> ignored;
  for (const auto& entry : stale) Compute_(entry.first, entry.second, &ignored, /*by_owner=*/false);
}

bool Platform::Refresh(const std::string& key, const Compute& compute,
                       std::shared_ptr<const void>* out) {
  return Compute_(key, compute, out, /*by_owner=*/true);
}

bool Platform::Compute_(const std::string& key, const Compute& compute,
                        std::shared_ptr<const void>* out, bool by_owner) {
  // Only the owner's computation (a Refresh) has readers answered the
  // earlier value meanwhile. A reader's or the refresher's makes no one wait
  // for it (Derived computes its own): a read that began after a change,
  // and a change, must not get the value from before it.
  int DerivedValue::*const counter = by_owner ? &DerivedValue::updating : &DerivedValue::computing;
  uint64_t ticket;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    DerivedValue& value = derived_[key];
    ++(value.*counter);
    ticket = ++value.started;
    ChangedLocked();
  }
  DerivedValue fresh;
  const bool computed = compute(&fresh.deps, &fresh.value);
  std::unique_lock<std::shared_mutex> lock(mu_);
  DerivedValue& kept = derived_[key];
  --(kept.*counter);
  ChangedLocked();
  if (!computed) return false;
  *out = fresh.value;
  if (ticket < kept.stored) return true;  // a later computation read newer files
  kept.stored = ticket;
  kept.deps = std::move(fresh.deps);
  kept.value = std::move(fresh.value);
  return true;
}

Platform::Hold::Hold(Platform& platform, std::string key)
    : platform_(platform), key_(std::move(key)) {
  std::unique_lock<std::shared_mutex> lock(platform_.mu_);
  ++platform_.derived_[key_].updating;
  platform_.ChangedLocked();
}

Platform::Hold::~Hold() {
  std::unique_lock<std::shared_mutex> lock(platform_.mu_);
  --platform_.derived_[key_].updating;
  platform_.ChangedLocked();
}

void Platform::RecordFile(WatchedVersions* deps, const std::string& path) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  SyncLocked();
  AddFollowingLinks(watch_, path, deps);
}

void Platform::RecordDir(WatchedVersions* deps, const std::string& dir) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  SyncLocked();
  deps->Add(watch_, dir, /*is_dir=*/true);
}

void Platform::Forget() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ChangedLocked();
  files_.clear();
  for (auto& entry : derived_) {
    entry.second.value.reset();  // its updating count stays with its owners
    entry.second.deps = WatchedVersions();
  }
}

Status Platform::WithDatabase(DbUser user, const std::function<Status(EventDatabase&)>& use) {
  Connection& c = *connections_[static_cast<size_t>(user)];
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.db != nullptr && c.owner != getpid()) static_cast<void>(c.db.release());  // the parent's, after a fork
  // A database removed or replaced meanwhile is opened anew: rows written
  // to an unlinked file would be lost.
  const std::string path = Path(kEventsDbPath);
  struct stat st;
  if (c.db != nullptr && (stat(path.c_str(), &st) != 0 || st.st_dev != c.dev || st.st_ino != c.ino)) {
    c.db.reset();
  }
  if (c.db == nullptr) {
    auto db = std::make_unique<EventDatabase>();
    ORVA_RETURN_IF_ERROR(db->Open(root_, SystemConfValue(kEventsDbGroupKey, "")));
    if (stat(path.c_str(), &st) != 0) {
      return ORVA_ERRNO(OLIBC_ERR_DATABASE, errno, "cannot stat %s", path.c_str());
    }
    c.db = std::move(db);
    c.owner = getpid();
    c.dev = st.st_dev;
    c.ino = st.st_ino;
  }
  Status used = use(*c.db);
  if (!used.ok()) c.db.reset();  // reopened on the next use: a failure may have left it unusable
  return used;
}

}  // namespace orva
