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
};

// The outcome of restoring one service's state.
struct RestoredService {
  std::string name;
  bool ok = false;
};

// Whether `name` may name a snapshot: 1 to 64 of [A-Za-z0-9_-].
bool IsValidSnapshotName(const std::string& name);

// The snapshot file of `name` under `root`.
std::string SnapshotPath(const std::string& root, const std::string& name);

// Reads the managed files and the service states of `root` into *out.
bool TakeSnapshot(const std::string& root, Snapshot* out);

// The file format, and its reader; the reader refuses any path that is not
// one the platform manages (OLIBC_ERR_PARSE).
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
// failed). False only when a file could not be put back; a failed service
// action is reported in *restored and leaves the return value true.
bool RestoreSnapshot(Platform& platform, const Snapshot& snapshot,
                     std::vector<RestoredService>* restored);

}  // namespace orva

#endif  // ORVA_SERVICES_SNAPSHOT_H_
