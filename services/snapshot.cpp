#include "services/snapshot.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/file_util.h"
#include "services/firewall.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/services.h"
#include "services/ssh_conf_store.h"
#include "services/sshd_check.h"
#include "util/dir_list.h"

namespace orva {
namespace {

constexpr char kMagic[] = "orva-snapshot 1\n";
constexpr char kSuffix[] = ".snap";

// Files whose change means the SSH daemon's services run on another
// configuration, so that putting them back needs a restart.
const char* const kSshDaemonServices[] = {"ssh-shell", "sftp", "rsyncd"};

// The managed files, in the order they are put back: configuration first,
// so that a service started or restarted afterwards reads the old one.
struct Managed {
  std::string path;
  bool sshd_config;  // a change restarts kSshDaemonServices
};

std::vector<Managed> FixedFiles() {
  std::vector<Managed> files = {{kSshdConfigPath, true}, {kPortsConfPath, false}};
  for (const ServiceInfo* s = kServices; s->name != nullptr; ++s) {
    files.push_back({std::string(kServicesDir) + "/" + s->name + ".state", false});
  }
  files.push_back({kFirewallRulesPath, false});
  return files;
}

bool IsStateFile(const std::string& path) {
  return path.compare(0, strlen(kServicesDir) + 1, std::string(kServicesDir) + "/") == 0;
}

bool InDropInDir(const std::string& path) {
  const std::string prefix = std::string(kSshdDropInDir) + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string name = path.substr(prefix.size());
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

bool IsManagedPath(const std::string& path) {
  if (InDropInDir(path)) return true;
  for (const Managed& m : FixedFiles()) {
    if (m.path == path) return true;
  }
  return false;
}

bool AffectsSshDaemon(const std::string& path) {
  return path == kSshdConfigPath || InDropInDir(path);
}

Status ReadFile(const std::string& root, const std::string& relative, SnapshotFile* out) {
  const std::string path = RootPath(root, relative.c_str());
  out->path = relative;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot stat %s", path.c_str());
    }
    out->present = false;
    return Status();
  }
  out->present = true;
  out->mode = st.st_mode & 07777;
  return ReadWholeFile(path, &out->content);
}

// The regular files directly inside `relative_dir`, sorted; none when it
// does not exist.
std::vector<std::string> ListDir(const std::string& root, const char* relative_dir, bool* exists) {
  const std::string dir = RootPath(root, relative_dir);
  std::vector<std::string> entries;
  *exists = util::ListDirectory(dir, &entries) == 0;
  std::vector<std::string> names;
  for (const std::string& name : entries) {
    if (name[0] == '.') continue;
    // A subdirectory or a socket there is not configuration the daemon reads.
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(std::string(relative_dir) + "/" + name);
  }
  return names;
}

bool SameFile(const SnapshotFile& want, const SnapshotFile& now) {
  if (want.present != now.present) return false;
  return !want.present || (want.mode == now.mode && want.content == now.content);
}

const SnapshotFile* FindFile(const std::vector<SnapshotFile>& files, const std::string& path) {
  for (const SnapshotFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Copies `now` (an edit made since the change) beside its file.
Status KeepEdit(const std::string& path, const SnapshotFile& now, const std::string& tag,
                std::string* copy) {
  *copy = path + ".orva-edit-" + tag;
  return ReplaceFileAtomically(*copy, now.content, 0600);
}

// Puts `want` back under `root`, under the lock of its directory; *changed
// tells whether anything had to be done, *kept the copy of an edit made
// since `after` (when given), "" when none.
Status PutBack(const std::string& root, const SnapshotFile& want, const SnapshotFile* after,
               const std::string& tag, bool* changed, std::string* kept) {
  const std::string path = RootPath(root, want.path.c_str());
  kept->clear();
  DirLock lock;
  ORVA_RETURN_IF_ERROR(lock.Acquire(DirName(path)));
  SnapshotFile now;
  ORVA_RETURN_IF_ERROR(ReadFile(root, want.path, &now));
  *changed = !SameFile(want, now);
  if (!*changed) return Status();
  if (after != nullptr && now.present && !SameFile(*after, now)) {
    ORVA_RETURN_IF_ERROR(KeepEdit(path, now, tag, kept));
  }
  if (!want.present) return RemoveFileDurably(path);
  // A recorded mode outside the allow-list (a crafted snapshot) is not
  // given to a file; owners stay as they are.
  const unsigned mode = IsRestorableMode(want.mode) ? want.mode : 0600;
  std::string target;
  TempFileCheck check;
  if (want.path == kSshdConfigPath) {
    check = [&root](const std::string& temp) { return CheckSshdConfig(root, temp); };
  }
  ORVA_RETURN_IF_ERROR(ResolveWriteTarget(path, &target));
  ORVA_RETURN_IF_ERROR(ReplaceFileAtomically(target, want.content, mode, check));
  struct stat st;
  if (stat(target.c_str(), &st) != 0 || ((st.st_mode & 07777) != mode && chmod(target.c_str(), mode) != 0)) {
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot give %s the mode %04o", target.c_str(), mode);
  }
  return Status();
}

int32_t ServiceEnabled(const std::string& name) { return OLIBServiceIsEnabled(name.c_str()); }

// Makes `service` run as it did; true when nothing was needed or the action
// succeeded. *acted tells whether an action was taken.
bool ReapplyService(const SnapshotService& service, int32_t now, bool config_changed, bool* acted) {
  *acted = false;
  if (service.state == SnapshotService::kUnknown) return true;
  const bool want_running = service.state == SnapshotService::kRunning;
  const char* name = service.name.c_str();
  if (now < 0 || (now == 1) != want_running) {
    *acted = true;
    if ((want_running ? OLIBServiceStart(name, 0) : OLIBServiceStop(name, 0)) == 0) return true;
    // A switch also reloads the firewall, which may fail on its own (say,
    // on a configuration put back as unreadable as it was): the rules put
    // back are loaded at the end anyway, so the state is what counts.
    return ServiceEnabled(service.name) == (want_running ? 1 : 0);
  }
  if (want_running && config_changed) {
    *acted = true;
    return OLIBServiceRestart(name) >= 0;
  }
  return true;
}

bool UsesSshDaemon(const std::string& service) {
  for (const char* s : kSshDaemonServices) {
    if (service == s) return true;
  }
  return false;
}

// A reader of the encoded form.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}
  bool Line(std::string* line) {
    const size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) return false;
    *line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (text_.size() - pos_ < n + 1 || text_[pos_ + n] != '\n') return false;
    *out = text_.substr(pos_, n);
    pos_ += n + 1;
    return true;
  }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

// Splits "word rest" at the first space.
std::string Word(std::string* line) {
  const size_t space = line->find(' ');
  std::string word = line->substr(0, space);
  *line = space == std::string::npos ? std::string() : line->substr(space + 1);
  return word;
}

bool ParseSize(const std::string& text, size_t limit, size_t* out) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = static_cast<size_t>(strtoull(text.c_str(), nullptr, 10));
  return *out <= limit;
}

}  // namespace

bool IsRestorableMode(unsigned mode) { return mode == 0600 || mode == 0644; }

Status SealSnapshot(const std::string& root, Snapshot* snapshot) {
  Snapshot now;
  ORVA_RETURN_IF_ERROR(TakeSnapshot(root, &now));
  snapshot->after = std::move(now.files);
  return Status();
}

bool IsValidSnapshotName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

std::string SnapshotPath(const std::string& root, const std::string& name) {
  return RootPath(root, kSnapshotsDir) + "/" + name + kSuffix;
}

Status TakeSnapshot(const std::string& root, Snapshot* out) {
  Snapshot snap;
  for (const Managed& m : FixedFiles()) {
    SnapshotFile file;
    ORVA_RETURN_IF_ERROR(ReadFile(root, m.path, &file));
    snap.files.push_back(std::move(file));
  }
  bool exists = false;
  for (const std::string& path : ListDir(root, kSshdDropInDir, &exists)) {
    SnapshotFile file;
    ORVA_RETURN_IF_ERROR(ReadFile(root, path, &file));
    snap.files.push_back(std::move(file));
  }
  if (exists) snap.listed_dirs.push_back(kSshdDropInDir);
  // A service whose state cannot be told is recorded as unknown, and a
  // restore leaves it as it finds it: its failure is not the snapshot's.
  RaisedFailure unknown_state;
  for (const ServiceInfo* s = kServices; s->name != nullptr; ++s) {
    SnapshotService service;
    service.name = s->name;
    const int32_t enabled = ServiceEnabled(service.name);
    service.state = enabled < 0    ? SnapshotService::kUnknown
                    : enabled == 1 ? SnapshotService::kRunning
                                   : SnapshotService::kStopped;
    snap.services.push_back(std::move(service));
  }
  *out = std::move(snap);
  return Status();
}

std::string EncodeSnapshot(const Snapshot& snapshot) {
  std::string text = kMagic;
  text += "label " + std::to_string(snapshot.label.size()) + "\n" + snapshot.label + "\n";
  for (const std::string& dir : snapshot.listed_dirs) text += "dir " + dir + "\n";
  for (const SnapshotService& s : snapshot.services) {
    const char* state = s.state == SnapshotService::kRunning   ? "running"
                        : s.state == SnapshotService::kStopped ? "stopped"
                                                               : "unknown";
    text += "service " + s.name + " " + state + "\n";
  }
  const auto encode_files = [&text](const std::vector<SnapshotFile>& files, const char* prefix) {
    for (const SnapshotFile& f : files) {
      if (!f.present) {
        text += std::string(prefix) + "absent " + f.path + "\n";
        continue;
      }
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", f.mode & 07777);
      text += std::string(prefix) + "file " + f.path + " " + mode + " " +
              std::to_string(f.content.size()) + "\n";
      text += f.content + "\n";
    }
  };
  encode_files(snapshot.files, "");
  encode_files(snapshot.after, "after-");
  text += "end\n";
  return text;
}

bool DecodeSnapshot(const std::string& text, Snapshot* out) {
  if (text.compare(0, strlen(kMagic), kMagic) != 0) return false;
  Reader reader(text);
  std::string line;
  reader.Line(&line);
  Snapshot snap;
  for (;;) {
    if (!reader.Line(&line)) return false;
    const std::string kind = Word(&line);
    if (kind == "end") break;
    if (kind == "label") {
      size_t size = 0;
      if (!ParseSize(line, text.size(), &size) || !reader.Bytes(size, &snap.label)) {
        return false;
      }
    } else if (kind == "dir") {
      if (line != kSshdDropInDir) return false;
      snap.listed_dirs.push_back(line);
    } else if (kind == "service") {
      SnapshotService s;
      s.name = Word(&line);
      if (ServiceByName(s.name.c_str()) == nullptr) return false;
      if (line == "running") {
        s.state = SnapshotService::kRunning;
      } else if (line == "stopped") {
        s.state = SnapshotService::kStopped;
      } else if (line != "unknown") {
        return false;
      }
      snap.services.push_back(std::move(s));
    } else if (kind == "absent" || kind == "file" || kind == "after-absent" ||
               kind == "after-file") {
      const bool after = kind.compare(0, 6, "after-") == 0;
      SnapshotFile f;
      f.path = Word(&line);
      if (!IsManagedPath(f.path)) return false;
      if (kind == "file" || kind == "after-file") {
        const std::string mode = Word(&line);
        size_t size = 0;
        if (mode.size() != 4 || mode.find_first_not_of("01234567") != std::string::npos ||
            !ParseSize(line, text.size(), &size) || !reader.Bytes(size, &f.content)) {
          return false;
        }
        f.present = true;
        f.mode = static_cast<unsigned>(strtoul(mode.c_str(), nullptr, 8));
      }
      (after ? snap.after : snap.files).push_back(std::move(f));
    } else {
      return false;
    }
  }
  *out = std::move(snap);
  return true;
}

Status RestoreSnapshot(Platform& platform, const Snapshot& snapshot, const std::string& tag,
                       std::vector<RestoredService>* restored, std::vector<std::string>* kept) {
  const std::string& root = platform.root();
  restored->clear();
  if (kept != nullptr) kept->clear();
  const bool sealed = !snapshot.after.empty();
  // With a sealed snapshot, a file the change did not have but which is
  // there now was made since: absent from `after` counts as absent.
  // Only configuration counts: the service records and the rules are
  // rewritten by the service actions of the restore itself.
  static const SnapshotFile kAbsent;
  const auto put_back = [&](const SnapshotFile& f, bool* changed) {
    const SnapshotFile* after = nullptr;
    if (sealed && !IsStateFile(f.path) && f.path != kFirewallRulesPath) {
      after = FindFile(snapshot.after, f.path);
      if (after == nullptr) after = &kAbsent;
    }
    std::string copy;
    const Status put = PutBack(root, f, after, tag, changed, &copy);
    if (!copy.empty() && kept != nullptr) kept->push_back(copy);
    return put;
  };
  // The services' failures are reported in *restored, one a service, and
  // are not the restore's: they never become the caller's last error.
  RaisedFailure service_failures;
  // The states as the services report them now, before any file is put
  // back: with the file-backed services the record is the state.
  std::vector<int32_t> now;
  for (const SnapshotService& s : snapshot.services) now.push_back(ServiceEnabled(s.name));

  std::vector<SnapshotFile> files = snapshot.files;
  for (const std::string& dir : snapshot.listed_dirs) {
    bool exists = false;
    for (const std::string& path : ListDir(root, dir.c_str(), &exists)) {
      const bool known = std::any_of(files.begin(), files.end(),
                                     [&](const SnapshotFile& f) { return f.path == path; });
      if (!known) files.push_back(SnapshotFile{path, false, 0, ""});
    }
  }
  // Configuration first, the service records after the services were acted
  // on (an action rewrites its record), the firewall last.
  auto is_late = [](const SnapshotFile& f) {
    return IsStateFile(f.path) || f.path == kFirewallRulesPath;
  };
  Status files_back;  // the first file that could not be put back
  bool ssh_daemon_changed = false;
  bool anything_changed = false;
  for (const SnapshotFile& f : files) {
    if (is_late(f)) continue;
    bool changed = false;
    const Status put = put_back(f, &changed);
    if (!put.ok()) {
      if (files_back.ok()) files_back = put;
      continue;
    }
    anything_changed |= changed;
    ssh_daemon_changed |= changed && AffectsSshDaemon(f.path);
  }
  // The file can be back already while the change's version still runs: put
  // back by hand during the window, or by a restore a stop cut off before
  // its restart. What the change left tells: the daemon runs its
  // configuration until restarted, the kernel its rules until loaded.
  if (sealed) {
    for (const SnapshotFile& f : files) {
      const SnapshotFile* left = FindFile(snapshot.after, f.path);
      const bool changed_by_it = left == nullptr ? f.present
                                                 : left->present != f.present || left->content != f.content;
      if (!changed_by_it) continue;
      ssh_daemon_changed |= AffectsSshDaemon(f.path);
      anything_changed |= f.path == kFirewallRulesPath;
    }
  }
  // What the backend derives from sshd_config (a socket's port drop-in, say)
  // follows the configuration put back, before any daemon starts with it.
  SshdSettings settings;
  if (ssh_daemon_changed && ReadSshdSettings(platform, &settings) &&
      !platform.backend().sshd->FollowConfig(platform, settings)) {
    restored->push_back(RestoredService{"ssh-shell", false});
  }
  for (size_t i = 0; i < snapshot.services.size(); ++i) {
    const SnapshotService& s = snapshot.services[i];
    bool acted = false;
    const bool ok = ReapplyService(s, now[i], ssh_daemon_changed && UsesSshDaemon(s.name), &acted);
    if (acted) restored->push_back(RestoredService{s.name, ok});
    anything_changed |= acted;
  }
  for (const SnapshotFile& f : files) {
    if (!is_late(f)) continue;
    bool changed = false;
    const Status put = put_back(f, &changed);
    if (!put.ok()) {
      if (files_back.ok()) files_back = put;
      continue;
    }
    anything_changed |= changed;
  }
  // The rules as they were, loaded as they were: regenerating them could
  // differ from what was in force.
  if (anything_changed && !LoadFirewallRulesFile(platform)) {
    restored->push_back(RestoredService{"firewall", false});
  }
  return files_back;
}

}  // namespace orva
