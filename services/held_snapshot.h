// The snapshot a change starts from, held in memory until the change first
// writes something the snapshot covers. A change that writes nothing (a
// "set" equal to the current state) then costs no sync, and a crash before
// the first write leaves no snapshot behind, as nothing had changed.
//
// One is held at a time. Thread-safety: every method may be called from
// several threads at once. Each caller holds the snapshot directory's lock
// (DirLock), except for StoreBeforeWrite, which takes it itself.
#ifndef ORVA_SERVICES_HELD_SNAPSHOT_H_
#define ORVA_SERVICES_HELD_SNAPSHOT_H_

#include <mutex>
#include <string>

#include "services/snapshot.h"
#include "services/status.h"

namespace orva {

class HeldSnapshot {
 public:
  // Holds `snapshot` as `name`, to be stored at `path` when needed. Store
  // one held before first (StoreHeld): it is replaced.
  void Hold(std::string name, std::string path, Snapshot snapshot);

  // Stores the held snapshot durably, once. OK when none is held; on
  // failure it stays held, so that a later store tries again and a restore
  // still has it.
  Status StoreHeld();

  // StoreHeld under the directory's lock, to be called before every write
  // of a file or service a snapshot covers; that write must not be made
  // when this fails.
  Status StoreBeforeWrite();

  // Whether `name` is held and not stored; then a copy in *out (may be null).
  bool Unstored(const std::string& name, Snapshot* out) const;

  // Stops holding `name` (nothing when another is held).
  void Drop(const std::string& name);

 private:
  mutable std::mutex mu_;
  bool held_ = false;
  std::string name_;
  std::string path_;
  Snapshot snapshot_;
};

}  // namespace orva

#endif  // ORVA_SERVICES_HELD_SNAPSHOT_H_
