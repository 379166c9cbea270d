// The daemon's view of the root's sshd_config (what `sshd -T` printed),
// kept across starts in the root's state (var/lib/ssh/sshd-view), so that a
// host started again answers its first read without a process start.
//
// The kept view names every input its output depends on, each with its
// stamp (device, inode, size, mtime and ctime in ns): the sshd binary, the
// throwaway check host key, sshd_config and every file it includes (a
// missing one by the directory it would appear in), the directories of its
// Include patterns (a new drop-in changes a stamp too), and the host keys
// and certificates the output names (sshd loads them and says so when one
// does not load). It is used only when every input's stamp now is the one
// kept; anything else (an edit, a new or removed drop-in, a replaced
// binary, another user, a kept file that does not read back whole) runs
// sshd -T. A view is kept only when no input changed during the run and
// every input is older than a second before it, so that an edit within the
// file system's timestamp granularity can never leave an equal stamp.
#ifndef ORVA_SERVICES_SSH_KEPT_SSHD_VIEW_H_
#define ORVA_SERVICES_SSH_KEPT_SSHD_VIEW_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "services/file_util.h"
#include "services/status.h"

namespace orva {

struct WatchedVersions;

// RunSshdTest (sshd_check.h) of the root's sshd_config at `path`, or the
// kept output when every input's stamp is unchanged; `deps` are the paths
// the caller recorded for the file and its includes (root_watch.h). With
// `deps` inexact, always a run, and nothing kept. A view that cannot be
// kept is no failure (logged where it fails); the run's failures are.
// Thread-safe: concurrent callers may each replace the kept file, whole.
Status ShowSshdConfigKept(const std::string& root, const std::string& path,
                          const WatchedVersions& deps, std::string* output, bool* shown);

// The parts of ShowSshdConfigKept, apart from sshd (for tests).
struct KeptInputStamp {
  std::string path;
  bool exists = false;
  FileStamp stamp;  // when it exists
  bool operator==(const KeptInputStamp& o) const {
    return path == o.path && exists == o.exists && (!exists || stamp == o.stamp);
  }
};

// Stamps each of `paths` now (StampFile: following links, so a link
// retargeted names another inode); false when one cannot be looked at for
// another reason than being missing (logged).
bool StampKeptInputs(const std::vector<std::string>& paths, std::vector<KeptInputStamp>* out);

// The output kept at `kept_path` when it was made for exactly `inputs`
// first (the host keys it names follow) and every input's stamp is still
// the kept one.
bool FindKeptSshdView(const std::string& kept_path, const std::vector<std::string>& inputs,
                      std::string* output);

// Keeps `output` at `kept_path` for `inputs`, stamped `before` the run that
// printed it at `run_started_ns` (CLOCK_REALTIME), when no input changed
// since and each is older than `settle_ns` before the run. Best effort.
void KeepSshdView(const std::string& kept_path, const std::vector<std::string>& inputs,
                  const std::vector<KeptInputStamp>& before, int64_t run_started_ns,
                  int64_t settle_ns, const std::string& output);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_KEPT_SSHD_VIEW_H_
