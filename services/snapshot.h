// Snapshots of everything the platform manages under a root, and their
// restore: the SSH daemon configuration and its drop-ins, the port registry,
// the firewall rules, the service records and each service's state as the
// platform's service functions report it.
//
// A snapshot is one file var/lib/snapshots/<name>.snap (directory 0700, file
// 0600), written and synced atomically, so that after a crash it is either
// complete or absent.
#ifndef ORVA_SERVICES_SNAPSHOT_H_
#define ORVA_SERVICES_SNAPSHOT_H_

#include <string>
#include <vector>

#include "services/status.h"

namespace orva {

class Platform;

struct SnapshotFile {
  std::string path;  // relative to the root
  bool present = false;
  unsigned mode = 0;  // permission bits, when present
  std::string content;
};

struct SnapshotService {
  std::string name;
  enum State { kUnknown, kStopped, kRunning } state = kUnknown;
};

struct Snapshot {
  std::string label;                     // the caller's note, opaque here
  std::vector<std::string> listed_dirs;  // files in these absent from `files` are extra
  std::vector<SnapshotFile> files;
  std::vector<SnapshotService> services;
  // The managed files as the change left them (SealSnapshot), so that a
  // restore can tell an edit made since from the change itself; empty
  // until sealed.
  std::vector<SnapshotFile> after;
};

// The outcome of restoring one service's state.
struct RestoredService {
  std::string name;
  bool ok = false;
};

// The modes a restore gives files; any other recorded mode restores as 0600.
bool IsRestorableMode(unsigned mode);

// Records in snapshot.after the managed files of `root` as they are now.
Status SealSnapshot(const std::string& root, Snapshot* snapshot);

// Whether `name` may name a snapshot: 1 to 64 of [A-Za-z0-9_-].
bool IsValidSnapshotName(const std::string& name);

// The snapshot file of `name` under `root`.
std::string SnapshotPath(const std::string& root, const std::string& name);

// Reads the managed files and the service states of `root` into *out.
Status TakeSnapshot(const std::string& root, Snapshot* out);

// The file format, and its reader; the reader refuses (false) a malformed
// text and any path that is not one the platform manages.
std::string EncodeSnapshot(const Snapshot& snapshot);
bool DecodeSnapshot(const std::string& text, Snapshot* out);

// Puts every file of `snapshot` back byte for byte (only those that differ;
// through a symbolic link, which stays, and a dangling link is a file that
// could not be put back),
// removes managed files that did not exist, lets the backend bring what it
// derives from sshd_config up to date (SshDaemonControl::FollowConfig: the
// systemd backend's socket drop-in is derived, not snapshotted), starts,
// stops or restarts each service whose state or configuration differs, and
// loads the firewall rules file put back.
// *restored lists the services acted on (and "firewall" when its reload
// failed). Fails only when a file could not be put back (with the first
// such failure); a failed service action is reported in *restored only.
//
// A sealed snapshot's file that differs from its `after` copy was edited
// since the change: its current content is first copied beside it as
// `<file>.orva-edit-<tag>` (mode 0600), and that path goes to *kept (may be
// null). An sshd_config put back is checked by sshd -T first (refused:
// OLIBC_ERR_REJECTED, the file stays).
Status RestoreSnapshot(Platform& platform, const Snapshot& snapshot, const std::string& tag,
                       std::vector<RestoredService>* restored, std::vector<std::string>* kept);

}  // namespace orva

#endif  // ORVA_SERVICES_SNAPSHOT_H_
