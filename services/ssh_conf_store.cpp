#include "services/ssh_conf_store.h"

#include <glob.h>

#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/cpu_features.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/port_registry.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/ssh/kept_sshd_view.h"
#include "services/ssh/policy_dropin.h"
#include "services/ssh/sshd_view.h"
#include "services/sshd_check.h"
#include "services/sshd_config.h"
#include "services/system_conf.h"

namespace orva {
namespace {

// Where sshd looks for an Include named by a relative path.
constexpr char kSshdIncludeBase[] = "/etc/ssh/";
// sshd refuses deeper nesting; more files than this are no appliance's.
constexpr int kMaxIncludeDepth = 16;
constexpr size_t kMaxIncludedFiles = 1024;
// The key of the daemon's view among the Platform's derived values.
constexpr char kSshdViewKey[] = "sshd-view";

bool HasGlob(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// Records what the files that `pattern` (an Include argument) names depend
// on: the directory the pattern looks in (a new match appears there) and
// each match; their paths are appended to *found. OLIBC_ERR_IO when they
// cannot be listed, OLIBC_ERR_PARSE when there are more than
// kMaxIncludedFiles in all.
bool RecordIncluded(Platform& platform, const std::string& pattern, WatchedVersions* deps,
                    std::vector<std::string>* found) {
  const std::string absolute = pattern[0] == '/' ? pattern : kSshdIncludeBase + pattern;
  const std::string dir = DirName(absolute);
  if (HasGlob(dir)) {
    deps->exact = false;  // matches may appear in any directory: looked up every time
  } else {
    platform.RecordDir(deps, dir);
  }
  glob_t matches;
  const int rc = glob(absolute.c_str(), 0, nullptr, &matches);
  // No match: sshd skips the pattern too.
  int32_t error = rc == 0 || rc == GLOB_NOMATCH ? OLIBC_ERR_NONE : OLIBC_ERR_IO;
  for (size_t i = 0; rc == 0 && error == OLIBC_ERR_NONE && i < matches.gl_pathc; ++i) {
    if (found->size() >= kMaxIncludedFiles) {
      error = OLIBC_ERR_PARSE;
    } else {
      platform.RecordFile(deps, matches.gl_pathv[i]);
      found->push_back(matches.gl_pathv[i]);
    }
  }
  globfree(&matches);
  if (error == OLIBC_ERR_IO) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_IO, "cannot list the files of Include %s (glob %d)",
                                     pattern.c_str(), rc));
  }
  if (error == OLIBC_ERR_PARSE) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_PARSE, "sshd_config includes more than %zu files",
                                     static_cast<size_t>(kMaxIncludedFiles)));
  }
  return true;
}

// Records the files `text` includes, following nested Include lines.
bool RecordIncludes(Platform& platform, const std::string& text, int depth, WatchedVersions* deps,
                    std::vector<std::string>* found) {
  if (depth > kMaxIncludeDepth) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_PARSE, "sshd_config nests Include deeper than %d",
                                     static_cast<int>(kMaxIncludeDepth)));
  }
  for (const std::string& pattern : IncludeArguments(text)) {
    if (pattern.empty()) continue;
    const size_t first = found->size();
    if (!RecordIncluded(platform, pattern, deps, found)) return false;
    for (size_t i = first; i < found->size(); ++i) {
      std::string nested;
      // An unreadable file (logged) is sshd's to refuse.
      if (ReadWholeFile((*found)[i], &nested).ok() &&
          !RecordIncludes(platform, nested, depth + 1, deps, found)) {
        return false;
      }
    }
  }
  return true;
}

SshdSettings FromEffective(const SshdEffective& effective) {
  SshdSettings s;
  s.port = effective.listen_ports.front();
  s.aes_only = IsAesCipherSet(effective.ciphers);
  return s;
}

// What the daemon shows for the file at `path`, and the settings it would
// use: sshd -T's, or the file's own reading where sshd cannot show them.
// With `checked`, what sshd -T showed for these very bytes (the check of a
// candidate that has just become `path`) stands in for another run.
bool ComputeSshdShown(Platform& platform, const std::string& path, WatchedVersions* deps,
                      const SshdShown* checked, SshdShown* out) {
  platform.RecordFile(deps, path);
  std::string text;
  SshdShown shown;
  std::vector<std::string> included;
  if (!RaiseOnFailure(ReadWholeFile(path, &text)) || !ParseSshdConfig(text, &shown.settings) ||
      !RecordIncludes(platform, text, 1, deps, &included)) {
    return false;
  }
  if (checked != nullptr) {
    shown.shown = checked->shown;
    shown.output = checked->output;
  } else if (!RaiseOnFailure(
                 ShowSshdConfigKept(platform.root(), path, *deps, &shown.output, &shown.shown))) {
    return false;
  }
  if (shown.shown) {
    SshdEffective effective;
    if (!RaiseOnFailure(ParseSshdEffective(shown.output, &effective))) return false;
    shown.settings = FromEffective(effective);
  } else {
    // The daemon may show it once its privilege separation directory
    // exists (its first start makes it), with no file changed: ask again.
    deps->exact = false;
  }
  *out = std::move(shown);
  return true;
}

// How a caller wants the daemon's view.
enum class ViewAge {
  kLastState,  // a read: the last one computed (see Platform::LastState)
  kNewest,     // a change: computed again here when a file changed since
  kNow,        // a writer after its write: computed here, whatever is kept
};

// The daemon's view of the root's sshd_config, recomputed only after a
// change of it or of a file it includes. With `checked` (kNow only), what
// sshd -T showed for the file now in place stands in for another run
// (ComputeSshdShown).
bool LoadSshdShown(Platform& platform, ViewAge age, std::shared_ptr<const SshdShown>* out,
                   const SshdShown* checked = nullptr) {
  Platform* const p = &platform;
  const auto compute_from = [p](const SshdShown* known) -> Platform::Compute {
    return [p, known](WatchedVersions* deps, std::shared_ptr<const void>* result) {
      auto shown = std::make_shared<SshdShown>();
      if (!ComputeSshdShown(*p, p->Path(kSshdConfigPath), deps, known, shown.get())) return false;
      *result = std::move(shown);
      return true;
    };
  };
  // Kept by the platform for its refresher: refers to nothing of this call.
  const Platform::Compute compute = compute_from(nullptr);
  std::shared_ptr<const void> value;
  bool loaded = false;
  switch (age) {
    case ViewAge::kLastState:
      loaded = platform.LastState(kSshdViewKey, compute, &value);
      break;
    case ViewAge::kNewest:
      loaded = platform.Derived(kSshdViewKey, compute, &value);
      break;
    case ViewAge::kNow:
      // Refresh() keeps no compute: this one may refer to `checked`.
      loaded = platform.Refresh(kSshdViewKey, compute_from(checked), &value);
      break;
  }
  if (!loaded) return false;
  *out = std::static_pointer_cast<const SshdShown>(value);
  return true;
}

bool LoadSshdSettings(Platform& platform, ViewAge age, SshdSettings* out) {
  std::shared_ptr<const SshdShown> shown;
  if (!LoadSshdShown(platform, age, &shown)) return false;
  *out = shown->settings;
  return true;
}

bool HwAccCipherSupport(Platform& platform) {
  std::string forced = platform.SystemConfValue(kHwAccCipherSupportKey, "");
  if (forced == "yes") return true;
  if (forced == "no") return false;
  return CpuHasAes();
}

// Whether the daemon's view of a new file is what was asked.
Status TakesEffect(const SshdEffective& effective, const SshdChange& change) {
  const SshdSettings now = FromEffective(effective);
  if (change.set_port &&
      (effective.listen_ports.size() != 1 || effective.listen_ports[0] != change.port)) {
    return ORVA_ERROR(OLIBC_ERR_NOT_EFFECTIVE,
                      "sshd would not listen on port %u alone with the new sshd_config",
                      static_cast<unsigned>(change.port));
  }
  if (change.set_aes_only && now.aes_only != change.aes_only) {
    return ORVA_ERROR(OLIBC_ERR_NOT_EFFECTIVE,
                      "sshd would not use the asked cipher set with the new sshd_config");
  }
  return Status();
}

// Called inside a RaisedFailure scope: what the functions that still raise
// the last error raise is kept there.
Status StoreSshdSettings(Platform& platform, const SshdSettings& want,
                         const RaisedFailure& raised) {
  DirLock lock;
  ORVA_RETURN_IF_ERROR(lock.Acquire(platform.Path(kSshDir)));
  const std::string path = platform.Path(kSshdConfigPath);
  const std::string& root = platform.root();
  std::string target, text, edited;
  SshdSettings have;
  ORVA_RETURN_IF_ERROR(ResolveWriteTarget(path, &target));
  ORVA_RETURN_IF_ERROR(raised.Of(LoadSshdSettings(platform, ViewAge::kNewest, &have)));
  ORVA_RETURN_IF_ERROR(ReadWholeFile(target, &text));
  const SshdChange change = ChangeBetween(have, want);
  if (!change.set_port && !change.set_aes_only) return Status();
  ORVA_RETURN_IF_ERROR(raised.Of(EditSshdConfig(text, change, &edited)));
  // What the daemon showed for the file that is now written: the view
  // after the write, without a second sshd -T.
  SshdShown checked;
  bool have_checked = false;
  const auto check = [&](const std::string& candidate) -> Status {
    SshdEffective effective;
    have_checked = false;
    ORVA_RETURN_IF_ERROR(RunSshdTest(root, candidate, &checked.output, &checked.shown));
    if (checked.shown) {
      ORVA_RETURN_IF_ERROR(ParseSshdEffective(checked.output, &effective));
      ORVA_RETURN_IF_ERROR(TakesEffect(effective, change));
    }
    have_checked = true;
    return Status();
  };
  // An administrator's own AES line, which the editor leaves alone, still
  // decides; said before the daemon is even asked.
  SshdSettings edited_settings;
  if (edited != text && change.set_aes_only &&
      (!ParseSshdConfig(edited, &edited_settings) || edited_settings.aes_only != change.aes_only)) {
    return ORVA_ERROR(OLIBC_ERR_NOT_EFFECTIVE,
                      "a Ciphers line of the administrator's in %s keeps the cipher set",
                      target.c_str());
  }
  // The product's drop-in comes first: its cipher list follows the option,
  // before the daemon is asked about the new file.
  // Readers keep the view before this write until the new one is shown.
  Platform::Hold hold(platform, kSshdViewKey);
  DropInUndo undo;
  if (change.set_aes_only) {
    ORVA_RETURN_IF_ERROR(FollowCipherOption(root, want.aes_only, &undo));
  }
  Status stored;
  if (edited == text) {
    // The file already says so: only the drop-in could have been in the way;
    // otherwise something else (an Include, a ListenAddress with a port)
    // decides.
    stored = undo.touched
                 ? check(path)
                 : ORVA_ERROR(OLIBC_ERR_NOT_EFFECTIVE,
                              "%s already asks for it: something else decides", target.c_str());
  } else {
    stored = ReplaceFileAtomically(target, edited, 0644, check);
  }
  if (!stored.ok()) {
    UndoFollowCipherOption(root, undo);  // best effort: the failure is the write's
    return stored;
  }
  // The writer pays for the new view, not a reader after it: the check's,
  // when it was of the file now in place.
  std::shared_ptr<const SshdShown> now;
  LoadSshdShown(platform, ViewAge::kNow, &now, have_checked ? &checked : nullptr);
  // Second, so that a crash between the two writes leaves a registry that
  // the next open brings in line with the file (ReconcileSshdAtOpen).
  // The registry serves other services' conflict tests; a failure here is
  // not the write's.
  if (change.set_port) static_cast<void>(WritePortRegistryEntry(platform, "ssh", want.port));
  return Status();
}

}  // namespace

bool ReadSshdSettings(Platform& platform, SshdSettings* out) {
  return LoadSshdSettings(platform, ViewAge::kLastState, out);
}

bool ReadSshdShown(Platform& platform, std::shared_ptr<const SshdShown>* out) {
  return LoadSshdShown(platform, ViewAge::kLastState, out);
}

void AdoptSshdShown(Platform& platform, const std::string& output) {
  SshdShown checked;
  checked.shown = true;
  checked.output = output;
  std::shared_ptr<const SshdShown> now;
  // Best effort: a view that cannot be kept now is computed by its next reader.
  static_cast<void>(LoadSshdShown(platform, ViewAge::kNow, &now, &checked));
}

bool ReadSshdListenPorts(Platform& platform, std::vector<uint32_t>* ports,
                         std::vector<std::string>* addresses) {
  std::shared_ptr<const SshdShown> shown;
  if (!ReadSshdShown(platform, &shown)) return false;
  SshdEffective effective;
  std::vector<std::string> listen;
  if (shown->shown && ParseSshdEffective(shown->output, &effective).ok()) {
    *ports = effective.listen_ports;
    for (const ORVASshdOption& option : ParseSshdView(shown->output)) {
      if (option.keyword == "listenaddress") listen.push_back(option.value);
    }
  } else {
    *ports = {shown->settings.port};
  }
  if (addresses != nullptr) addresses->swap(listen);
  return true;
}

void ReconcileSshdAtOpen(Platform& platform) {
  {
    // A write through a link leaves its temporary file beside the target,
    // outside the directories cleaned at open; the writers' lock is ours.
    DirLock lock;
    std::string target;
    const std::string path = platform.Path(kSshdConfigPath);
    if (lock.Acquire(platform.Path(kSshDir)).ok() && ResolveWriteTarget(path, &target).ok() &&
        target != path) {
      RemoveStrayTempFilesOf(target);
    }
  }
  SshdSettings settings;
  PortRegistry registry;
  if (!ReadSshdSettings(platform, &settings) || !ReadPortRegistry(platform, &registry).ok()) return;
  auto it = registry.find("ssh");
  if (it == registry.end() || it->second != settings.port) {
    static_cast<void>(WritePortRegistryEntry(platform, "ssh", settings.port));
  }
}

}  // namespace orva

extern "C" {

ORVA_EXPORT int32_t ORVAServiceSSHConfGet(SSH_SERVICE_CONF* conf) {
  orva::Platform* platform = orva::CurrentPlatformForCall();
  if (platform == nullptr) return -1;
  if (platform->FaultFor("ORVAServiceSSHConfGet", "") == orva::Fault::kFail) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "ORVAServiceSSHConfGet: injected failure"));
    return -1;
  }
  if (conf == nullptr) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAServiceSSHConfGet without a result"));
    return -1;
  }
  orva::SshdSettings settings;
  if (!orva::ReadSshdSettings(*platform, &settings)) return -1;
  conf->port = settings.port;
  conf->hw_acc_cipher_support = orva::HwAccCipherSupport(*platform) ? 1 : 0;
  conf->hw_acc_cipher_only = settings.aes_only ? 1 : 0;
  return 0;
}

ORVA_EXPORT int32_t ORVAServiceSSHConfSet(const SSH_SERVICE_CONF* conf) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  orva::Fault fault = platform->FaultFor("ORVAServiceSSHConfSet", "");
  if (fault == orva::Fault::kFail) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "ORVAServiceSSHConfSet: injected failure"));
    return -1;
  }
  if (conf == nullptr || conf->port < 1 || conf->port > 65535) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAServiceSSHConfSet: no settings or a bad port"));
    return -1;
  }
  if (fault == orva::Fault::kNoEffect) return 0;
  if (!orva::RaiseOnFailure(platform->held_snapshot().StoreBeforeWrite())) return -1;
  orva::Platform::Change change(*platform);
  orva::SshdSettings want;
  want.port = conf->port;
  want.aes_only = conf->hw_acc_cipher_only != 0;
  orva::Status stored;
  {
    orva::RaisedFailure raised;
    stored = orva::StoreSshdSettings(*platform, want, raised);
  }
  if (!stored.ok()) return orva::RaiseError(stored), -1;
  return platform->backend().sshd->FollowConfig(*platform, want) ? 0 : -1;
}

}  // extern "C"
