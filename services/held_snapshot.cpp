/*
 * Keeps one snapshot in memory and writes it to disk when a change is about to write. `held_`
 * alone says whether the other fields count; storing or dropping just clears it.
 */
#include "services/held_snapshot.h"

#include <utility>

#include "services/file_util.h"

namespace orva {

void HeldSnapshot::Hold(std::string name, std::string path, Snapshot snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = true;
  name_ = std::move(name);
  path_ = std::move(path);
  snapshot_ = std::move(snapshot);
}

Status HeldSnapshot::StoreHeld() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_) return Status();
  // An error returns here with `held_` still set, which is what makes another try possible.
  ORVA_RETURN_IF_ERROR(ReplaceFileAtomically(path_, EncodeSnapshot(snapshot_), 0600));
  held_ = false;
  return Status();
}

Status HeldSnapshot::StoreBeforeWrite() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_) return Status();
    // The path is copied and `mu_` released before the directory lock is taken. If another thread
    // stores the snapshot in between, StoreHeld finds nothing held and returns OK.
    dir = DirName(path_);
  }
  // The directory's lock before this object's, as every caller takes them.
  DirLock dir_lock;
  ORVA_RETURN_IF_ERROR(dir_lock.Acquire(dir));
  return StoreHeld();
}

bool HeldSnapshot::Unstored(const std::string& name, Snapshot* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_ || name != name_) return false;
  if (out != nullptr) *out = snapshot_;
  return true;
}

void HeldSnapshot::Drop(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_ && name == name_) held_ = false;
}

}  // namespace orva
