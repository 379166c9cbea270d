#include "services/ssh_conf_store.h"

#include <unordered_map>

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/cpu_features.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/port_registry.h"
#include "services/root.h"
#include "services/sshd_check.h"
#include "services/sshd_config.h"
#include "services/system_conf.h"

namespace orva {
namespace {

// "get" is on every status page: an unchanged file costs only its stamp.
// One cache per thread, so that readers share nothing; bounded, since a
// process may go through many roots.
constexpr size_t kMaxCachedFiles = 16;

bool LoadSshdSettings(const std::string& path, SshdSettings* out) {
  FileStamp stamp;
  bool exists = false;
  if (!StampFile(path, &stamp, &exists)) return false;
  if (!exists) return ORVA_FAIL(OLIBC_ERR_IO);
  thread_local std::unordered_map<std::string, std::pair<FileStamp, SshdSettings>> cache;
  auto it = cache.find(path);
  if (it != cache.end() && it->second.first == stamp) {
    *out = it->second.second;
    return true;
  }
  std::string text;
  SshdSettings settings;
  if (!ReadWholeFile(path, &text, &stamp) || !ParseSshdConfig(text, &settings)) return false;
  if (cache.size() >= kMaxCachedFiles) cache.clear();
  cache.insert_or_assign(path, std::make_pair(stamp, settings));
  *out = settings;
  return true;
}

bool HwAccCipherSupport(const std::string& root) {
  std::string forced = ValueOr(*LoadSystemConf(root), kHwAccCipherSupportKey, "");
  if (forced == "yes") return true;
  if (forced == "no") return false;
  return CpuHasAes();
}

bool StoreSshdSettings(const std::string& root, const SshdSettings& want) {
  DirLock lock;
  if (!lock.Acquire(RootPath(root, kSshDir))) return false;
  std::string path = RootPath(root, kSshdConfigPath);
  std::string text, edited;
  SshdSettings have;
  if (!ReadWholeFile(path, &text) || !ParseSshdConfig(text, &have) ||
      !EditSshdConfig(text, want, &edited)) {
    return false;
  }
  if (edited == text) return true;
  if (!ReplaceFileAtomically(path, edited, 0644, [&root](const std::string& temp_path) {
        return CheckSshdConfig(root, temp_path);
      })) {
    return false;
  }
  // The registry follows for other services' conflict tests; the
  // configuration stays the authority, so a failure here is not the write's.
  if (have.port != want.port) WritePortRegistryEntry(root, "ssh", want.port);
  return true;
}

}  // namespace

bool ReadSshdSettings(const std::string& root, SshdSettings* out) {
  return LoadSshdSettings(RootPath(root, kSshdConfigPath), out);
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
