// The snapshot functions of the administration interface: snapshots as
// files under var/lib/snapshots.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/orva_services.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "platform/orva_platform_admin.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/snapshot.h"
#include "util/dir_list.h"

namespace orva {
namespace {

constexpr char kSuffix[] = ".snap";

// The root and the snapshot directory (made private, created when missing),
// held locked so that snapshot files are written one at a time.
bool OpenStore(const char* name, bool need_name, std::shared_ptr<Platform>* platform,
               std::string* root, DirLock* lock) {
  *platform = CurrentPlatform();
  if (*platform == nullptr) return false;
  *root = (*platform)->root();
  if (need_name && (name == nullptr || !IsValidSnapshotName(name))) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "no valid snapshot name"));
  }
  const std::string dir = RootPath(*root, kSnapshotsDir);
  if (!RaiseOnFailure(MakeDirectories(dir, 0700))) return false;
  // Only when needed: a store on a read-only disk can still be read.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0)) {
    return RaiseOnFailure(ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot make %s private", dir.c_str()));
  }
  return RaiseOnFailure(lock->Acquire(dir));
}

Status Load(const std::string& root, const std::string& name, Snapshot* snapshot) {
  std::string text;
  const std::string path = SnapshotPath(root, name);
  ORVA_RETURN_IF_ERROR(ReadWholeFile(path, &text));
  if (!DecodeSnapshot(text, snapshot)) {
    return ORVA_ERROR(OLIBC_ERR_PARSE, "%s is no snapshot of this platform", path.c_str());
  }
  return Status();
}

Status Store(const std::string& root, const std::string& name, const Snapshot& snapshot) {
  return ReplaceFileAtomically(SnapshotPath(root, name), EncodeSnapshot(snapshot), 0600);
}

// Not synced: the owner records durably that a change is settled before
// it discards the change's snapshot, and tells by that record a snapshot
// that a crash brings back.
Status Discard(const std::string& root, const std::string& name) {
  const std::string path = SnapshotPath(root, name);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot remove %s", path.c_str());
  }
  return Status();
}

// Snapshot `name`: the one held in memory, else its file.
Status Find(Platform& platform, const char* name, Snapshot* snapshot) {
  if (platform.held_snapshot().Unstored(name, snapshot)) return Status();
  return Load(platform.root(), name, snapshot);
}

// Gives snapshot `name` the label `label`, sealed with the managed files as
// they are now when `seal`, in one write (its first, when it was held).
Status Relabel(Platform& platform, const char* name, const char* label, bool seal) {
  Snapshot snapshot;
  ORVA_RETURN_IF_ERROR(Find(platform, name, &snapshot));
  if (seal) ORVA_RETURN_IF_ERROR(SealSnapshot(platform.root(), &snapshot));
  snapshot.label = label;
  ORVA_RETURN_IF_ERROR(Store(platform.root(), name, snapshot));
  platform.held_snapshot().Drop(name);
  return Status();
}

// The exported answer of `status`: 0, or -1 with it as the last error.
int32_t Answer(const Status& status) { return status.ok() ? 0 : (RaiseError(status), -1); }

int32_t RelabelAnswer(const char* name, const char* label, bool seal) {
  std::shared_ptr<Platform> platform;
  std::string root;
  DirLock lock;
  if (label == nullptr) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "a snapshot without a label"));
    return -1;
  }
  if (!OpenStore(name, true, &platform, &root, &lock)) return -1;
  return Answer(Relabel(*platform, name, label, seal));
}

}  // namespace
}  // namespace orva

extern "C" {

ORVA_EXPORT int32_t ORVAPlatformSnapshot(const char* name) {
  std::shared_ptr<orva::Platform> platform;
  std::string root;
  orva::DirLock lock;
  if (!orva::OpenStore(name, true, &platform, &root, &lock)) return -1;
  if (platform->FaultFor("ORVAPlatformSnapshot", "") == orva::Fault::kFail) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "ORVAPlatformSnapshot: injected failure"));
    return -1;
  }
  // The change that follows starts from the files as they are now.
  orva::Platform::Change change(*platform);
  orva::Snapshot snapshot;
  const orva::Status taken = orva::TakeSnapshot(root, &snapshot);
  if (!taken.ok()) return orva::Answer(taken);
  // Held until the change's first write: one held before is stored, a file
  // of the same name goes.
  orva::HeldSnapshot& held = platform->held_snapshot();
  orva::Status ready = held.StoreHeld();
  if (ready.ok()) ready = orva::Discard(root, name);
  if (!ready.ok()) return orva::Answer(ready);
  held.Hold(name, orva::SnapshotPath(root, name), std::move(snapshot));
  return 0;
}

ORVA_EXPORT int32_t ORVAPlatformSnapshotStore(const char* name) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  if (name == nullptr || !platform->held_snapshot().Unstored(name, nullptr)) return 0;
  return orva::Answer(platform->held_snapshot().StoreBeforeWrite());
}

ORVA_EXPORT int32_t ORVAPlatformSnapshotLabel(const char* name, const char* label) {
  return orva::RelabelAnswer(name, label, false);
}

ORVA_EXPORT int32_t ORVAPlatformSnapshotSeal(const char* name, const char* label) {
  return orva::RelabelAnswer(name, label, true);
}

ORVA_EXPORT int32_t ORVAPlatformSnapshotDiscard(const char* name) {
  std::shared_ptr<orva::Platform> platform;
  std::string root;
  orva::DirLock lock;
  if (!orva::OpenStore(name, true, &platform, &root, &lock)) return -1;
  platform->held_snapshot().Drop(name);
  return orva::Answer(orva::Discard(root, name));
}

}  // extern "C"

ORVA_EXPORT int32_t ORVAPlatformSnapshotList(std::vector<ORVASnapshotInfo>* out) {
  if (out == nullptr) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAPlatformSnapshotList without a result"));
    return -1;
  }
  out->clear();
  std::shared_ptr<orva::Platform> platform;
  std::string root;
  orva::DirLock lock;
  if (!orva::OpenStore(nullptr, false, &platform, &root, &lock)) return -1;
  std::vector<std::string> files;
  const std::string dir = orva::RootPath(root, orva::kSnapshotsDir);
  const int listed = orva::util::ListDirectory(dir, &files);
  if (listed < 0) {
    return orva::Answer(ORVA_ERRNO(OLIBC_ERR_IO, -listed, "cannot list %s", dir.c_str()));
  }
  std::vector<std::string> names;
  const size_t suffix = strlen(orva::kSuffix);
  for (const std::string& file : files) {
    if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, orva::kSuffix) != 0) {
      continue;
    }
    std::string name = file.substr(0, file.size() - suffix);
    if (orva::IsValidSnapshotName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<ORVASnapshotInfo> list;
  for (const std::string& name : names) {
    orva::Snapshot snapshot;
    ORVASnapshotInfo info;
    info.name = name;
    // One that cannot be read (logged) is listed as such: the list itself
    // has not failed.
    info.readable = orva::Load(root, name, &snapshot).ok();
    info.label = snapshot.label;
    list.push_back(std::move(info));
  }
  out->swap(list);
  return 0;
}

ORVA_EXPORT int32_t ORVAPlatformRestore(const char* name, std::vector<ORVARestoredService>* out,
                                        std::vector<std::string>* kept) {
  std::shared_ptr<orva::Platform> platform;
  std::string root;
  orva::DirLock lock;
  if (out != nullptr) out->clear();
  if (kept != nullptr) kept->clear();
  if (!orva::OpenStore(name, true, &platform, &root, &lock)) return -1;
  orva::Platform::Change change(*platform);
  orva::Snapshot snapshot;
  orva::HeldSnapshot& held = platform->held_snapshot();
  if (held.Unstored(name, &snapshot)) {
    // Stored first, so that a retry or a start after a crash mid-restore
    // finds it; and no longer held, as the service functions the restore
    // calls would otherwise store it again. When it cannot be stored the
    // change wrote nothing it covers (each such write stores it first), so
    // the copy in hand is enough for this restore.
    static_cast<void>(held.StoreHeld());
    held.Drop(name);
  } else {
    const orva::Status loaded = orva::Load(root, name, &snapshot);
    if (!loaded.ok()) return orva::Answer(loaded);
  }
  std::vector<orva::RestoredService> restored;
  std::vector<std::string> copies;
  const orva::Status files_back =
      orva::RestoreSnapshot(*platform, snapshot, name, &restored, &copies);
  bool all_ok = files_back.ok();
  for (const orva::RestoredService& r : restored) {
    all_ok &= r.ok;
    if (out != nullptr) out->push_back(ORVARestoredService{r.name, r.ok});
  }
  if (kept != nullptr) {
    for (const std::string& copy : copies) kept->push_back(copy.substr(root.size() + 1));
  }
  if (!files_back.ok()) return orva::Answer(files_back);
  return all_ok ? 0 : 1;
}
