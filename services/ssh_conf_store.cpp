#include "services/ssh_conf_store.h"

#include <glob.h>

#include <unordered_map>

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/change_watch.h"
#include "services/cpu_features.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/port_registry.h"
#include "services/root.h"
#include "services/ssh/policy_dropin.h"
#include "services/sshd_check.h"
#include "services/sshd_config.h"
#include "services/system_conf.h"

namespace orva {
namespace {

// "get" is on every status page: an unchanged file costs only the stamps of
// it and of the files it includes. One cache per thread, so that readers
// share nothing; bounded, since a process may go through many roots.
constexpr size_t kMaxCachedFiles = 16;

// Where sshd looks for an Include named by a relative path.
constexpr char kSshdIncludeBase[] = "/etc/ssh/";
// sshd refuses deeper nesting; more files than this are no appliance's.
constexpr int kMaxIncludeDepth = 16;
constexpr size_t kMaxIncludedFiles = 1024;

struct Included {
  std::string path;
  FileStamp stamp;
  bool operator==(const Included& o) const { return path == o.path && stamp == o.stamp; }
};

// What the settings read from a file depend on.
struct Dependencies {
  FileStamp stamp;                    // the file itself
  std::vector<std::string> patterns;  // every Include argument, also of included files
  std::vector<Included> included;     // their matches, in order
};

struct CachedSettings {
  Dependencies deps;
  SshdSettings settings;
};

// The files that `pattern` (an Include argument) names, stamped, appended
// to *out. OLIBC_ERR_IO when they cannot be listed or stamped,
// OLIBC_ERR_PARSE when there are more than kMaxIncludedFiles in all.
bool StampIncluded(const std::string& pattern, std::vector<Included>* out) {
  const std::string absolute = pattern[0] == '/' ? pattern : kSshdIncludeBase + pattern;
  glob_t found;
  const int rc = glob(absolute.c_str(), 0, nullptr, &found);
  // No match: sshd skips the pattern too.
  int32_t error = rc == 0 || rc == GLOB_NOMATCH ? OLIBC_ERR_NONE : OLIBC_ERR_IO;
  for (size_t i = 0; rc == 0 && error == OLIBC_ERR_NONE && i < found.gl_pathc; ++i) {
    Included inc;
    inc.path = found.gl_pathv[i];
    bool exists = false;
    if (!StampFile(inc.path, &inc.stamp, &exists)) {
      error = OLIBC_ERR_IO;
    } else if (out->size() >= kMaxIncludedFiles) {
      error = OLIBC_ERR_PARSE;
    } else {
      out->push_back(inc);
    }
  }
  globfree(&found);
  return error == OLIBC_ERR_NONE ? true : ORVA_FAIL(error);
}

// The patterns and included files of `text`, following nested Include lines.
bool CollectIncluded(const std::string& text, int depth, Dependencies* deps) {
  if (depth > kMaxIncludeDepth) return ORVA_FAIL(OLIBC_ERR_PARSE);
  for (const std::string& pattern : IncludeArguments(text)) {
    if (pattern.empty()) continue;
    deps->patterns.push_back(pattern);
    const size_t first = deps->included.size();
    if (!StampIncluded(pattern, &deps->included)) return false;
    for (size_t i = first; i < deps->included.size(); ++i) {
      std::string nested;
      // An unreadable file is sshd's to refuse; its stamp is still kept.
      if (ReadWholeFile(deps->included[i].path, &nested) &&
          !CollectIncluded(nested, depth + 1, deps)) {
        return false;
      }
    }
  }
  return true;
}

bool SameIncluded(const Dependencies& deps) {
  std::vector<Included> now;
  for (const std::string& pattern : deps.patterns) {
    if (!StampIncluded(pattern, &now)) return false;
  }
  return now == deps.included;
}

SshdSettings FromEffective(const SshdEffective& effective) {
  SshdSettings s;
  s.port = effective.listen_ports.front();
  s.aes_only = IsAesCipherSet(effective.ciphers);
  return s;
}

// The settings the daemon would use with the file at `path`: sshd -T's,
// or the file's own reading where sshd cannot show them.
bool LoadSshdSettings(const std::string& root, const std::string& path, SshdSettings* out) {
  FileStamp stamp;
  bool exists = false;
  if (!StampFile(path, &stamp, &exists)) return false;
  if (!exists) return ORVA_FAIL(OLIBC_ERR_IO);
  thread_local std::unordered_map<std::string, CachedSettings> cache;
  auto it = cache.find(path);
  if (it != cache.end() && it->second.deps.stamp == stamp && SameIncluded(it->second.deps)) {
    *out = it->second.settings;
    return true;
  }
  CachedSettings fresh;
  std::string text;
  SshdEffective effective;
  bool shown = false;
  if (!ReadWholeFile(path, &text, &fresh.deps.stamp) || !ParseSshdConfig(text, &fresh.settings) ||
      !CollectIncluded(text, 1, &fresh.deps) || !QuerySshdConfig(root, path, &effective, &shown)) {
    return false;
  }
  if (shown) fresh.settings = FromEffective(effective);
  if (cache.size() >= kMaxCachedFiles) cache.clear();
  *out = fresh.settings;
  cache.insert_or_assign(path, std::move(fresh));
  return true;
}

bool HwAccCipherSupport(const std::string& root) {
  std::string forced = ValueOr(*LoadSystemConf(root), kHwAccCipherSupportKey, "");
  if (forced == "yes") return true;
  if (forced == "no") return false;
  return CpuHasAes();
}

// Whether the daemon's view of a new file is what was asked.
bool TakesEffect(const SshdEffective& effective, const SshdChange& change) {
  const SshdSettings now = FromEffective(effective);
  const bool port_ok = change.set_port ? effective.listen_ports.size() == 1 &&
                                             effective.listen_ports[0] == change.port
                                       : true;
  const bool ciphers_ok = !change.set_aes_only || now.aes_only == change.aes_only;
  return port_ok && ciphers_ok ? true : ORVA_FAIL(OLIBC_ERR_NOT_EFFECTIVE);
}

bool StoreSshdSettings(const std::string& root, const SshdSettings& want) {
  DirLock lock;
  if (!lock.Acquire(RootPath(root, kSshDir))) return false;
  const std::string path = RootPath(root, kSshdConfigPath);
  std::string target, text, edited;
  SshdSettings have;
  if (!ResolveWriteTarget(path, &target) || !LoadSshdSettings(root, path, &have) ||
      !ReadWholeFile(target, &text)) {
    return false;
  }
  const SshdChange change = ChangeBetween(have, want);
  if (!change.set_port && !change.set_aes_only) return true;
  if (!EditSshdConfig(text, change, &edited)) return false;
  const auto check = [&](const std::string& candidate) {
    SshdEffective effective;
    bool shown = false;
    if (!QuerySshdConfig(root, candidate, &effective, &shown)) return false;
    return !shown || TakesEffect(effective, change);
  };
  // An administrator's own AES line, which the editor leaves alone, still
  // decides; said before the daemon is even asked.
  SshdSettings edited_settings;
  if (edited != text && change.set_aes_only &&
      (!ParseSshdConfig(edited, &edited_settings) || edited_settings.aes_only != change.aes_only)) {
    return ORVA_FAIL(OLIBC_ERR_NOT_EFFECTIVE);
  }
  // The product's drop-in comes first: its cipher list follows the option,
  // before the daemon is asked about the new file.
  DropInUndo undo;
  if (change.set_aes_only && !FollowCipherOption(root, want.aes_only, &undo)) return false;
  bool stored;
  if (edited == text) {
    // The file already says so: only the drop-in could have been in the way;
    // otherwise something else (an Include, a ListenAddress with a port)
    // decides.
    stored = undo.touched ? check(path) : ORVA_FAIL(OLIBC_ERR_NOT_EFFECTIVE);
  } else {
    stored = ReplaceFileAtomically(target, edited, 0644, check);
  }
  if (!stored) {
    const int32_t error = OLIBCErrGet();
    UndoFollowCipherOption(root, undo);
    return ORVA_FAIL(error);
  }
  // Second, so that a crash between the two writes leaves a registry that
  // the next open brings in line with the file (ReconcileSshdAtOpen).
  // The registry serves other services' conflict tests; a failure here is
  // not the write's.
  if (change.set_port) WritePortRegistryEntry(root, "ssh", want.port);
  return true;
}

}  // namespace

bool ReadSshdSettings(const std::string& root, SshdSettings* out) {
  return LoadSshdSettings(root, RootPath(root, kSshdConfigPath), out);
}

bool SshdConfigVersion(const std::string& root, std::string* version) {
  Dependencies deps;
  std::string text;
  if (!ReadWholeFile(RootPath(root, kSshdConfigPath), &text, &deps.stamp) ||
      !CollectIncluded(text, 1, &deps)) {
    return false;
  }
  std::string out;
  const auto append = [&out](const std::string& path, const FileStamp& s) {
    out += path + '\n' + std::to_string(s.dev) + ' ' + std::to_string(s.ino) + ' ' +
           std::to_string(s.size) + ' ' + std::to_string(s.mtime_ns) + ' ' +
           std::to_string(s.ctime_ns) + '\n';
  };
  append(std::string(), deps.stamp);
  for (const std::string& pattern : deps.patterns) out += pattern + '\n';
  for (const Included& inc : deps.included) append(inc.path, inc.stamp);
  *version = std::move(out);
  return true;
}

void ReconcileSshdAtOpen(const std::string& root) {
  ChangeWatchBeginCall(root);  // the files may have changed since this thread last looked
  {
    // A write through a link leaves its temporary file beside the target,
    // outside the directories cleaned at open; the writers' lock is ours.
    DirLock lock;
    std::string target;
    const std::string path = RootPath(root, kSshdConfigPath);
    if (lock.Acquire(RootPath(root, kSshDir)) && ResolveWriteTarget(path, &target) &&
        target != path) {
      RemoveStrayTempFilesOf(target);
    }
  }
  SshdSettings settings;
  PortRegistry registry;
  if (!ReadSshdSettings(root, &settings) || !ReadPortRegistry(root, &registry)) return;
  auto it = registry.find("ssh");
  if (it == registry.end() || it->second != settings.port) {
    WritePortRegistryEntry(root, "ssh", settings.port);
  }
}

}  // namespace orva

extern "C" {

ORVA_EXPORT int32_t ORVAServiceSSHConfGet(SSH_SERVICE_CONF* conf) {
  std::string root;
  if (!orva::ResolveRoot(&root)) return -1;
  if (orva::FaultFor(root, "ORVAServiceSSHConfGet", "") == orva::Fault::kFail) {
    return ORVA_FAIL(OLIBC_ERR_INJECTED), -1;
  }
  if (conf == nullptr) return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT), -1;
  orva::SshdSettings settings;
  if (!orva::ReadSshdSettings(root, &settings)) return -1;
  conf->port = settings.port;
  conf->hw_acc_cipher_support = orva::HwAccCipherSupport(root) ? 1 : 0;
  conf->hw_acc_cipher_only = settings.aes_only ? 1 : 0;
  return 0;
}

ORVA_EXPORT int32_t ORVAServiceSSHConfSet(const SSH_SERVICE_CONF* conf) {
  std::string root;
  const orva::Backend* backend;
  if (!orva::ResolveRoot(&root, &backend)) return -1;
  orva::Fault fault = orva::FaultFor(root, "ORVAServiceSSHConfSet", "");
  if (fault == orva::Fault::kFail) return ORVA_FAIL(OLIBC_ERR_INJECTED), -1;
  if (conf == nullptr || conf->port < 1 || conf->port > 65535) {
    return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT), -1;
  }
  if (fault == orva::Fault::kNoEffect) return 0;
  orva::SshdSettings want;
  want.port = conf->port;
  want.aes_only = conf->hw_acc_cipher_only != 0;
  return orva::StoreSshdSettings(root, want) && backend->sshd->FollowConfig(root, want) ? 0 : -1;
}

}  // extern "C"
