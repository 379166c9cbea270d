/*
 * Reads the service-to-port file and changes it one entry at a time. Reading builds a fresh map
 * and hands it over once every port has parsed. Writing edits the file's text under a directory
 * lock and replaces the file atomically. The exported C function runs argument, fault and snapshot
 * steps before that write, and turns its Status into 0 or -1.
 */
#include "services/port_registry.h"

#include <memory>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/file_util.h"
#include "services/key_value.h"
#include "services/platform.h"
#include "services/last_error.h"
#include "services/root.h"
#include "services/sshd_config.h"

namespace orva {

std::string DefaultPortRegistry() {
  static const struct {
    const char* service;
    const char* port;
  } kDefaults[] = {
      {"ftp", "21"},    {"ssh", "22"},  {"telnet", "23"},  {"http", "80"},
      {"https", "443"}, {"smb", "445"}, {"rsyncd", "873"}, {"nfs", "2049"},
  };
  std::string text = "# Ports owned by the appliance's services: service=\"port\".\n";
  for (const auto& d : kDefaults) text += FormatKeyValue(d.service, d.port);
  return text;
}

Status ReadPortRegistry(Platform& platform, PortRegistry* out) {
  std::shared_ptr<const KeyValues> values;
  const std::string& path = platform.Path(kPortsConfPath);
  // A missing file must fail here: taken as empty, it would make every port look unowned.
  ORVA_RETURN_IF_ERROR(
      platform.KeyValueFile(path, Strictness::kRejectMalformed, /*missing_ok=*/false, &values));
  PortRegistry registry;
  for (const auto& kv : *values) {
    uint32_t port = 0;
    if (!ParsePort(kv.second, &port)) {
      return ORVA_ERROR(OLIBC_ERR_PARSE, "%s gives %s the port \"%s\"", path.c_str(),
                        kv.first.c_str(), kv.second.c_str());
    }
    registry[kv.first] = port;
  }
  // Swapped in last, so on failure the caller's map is unchanged.
  out->swap(registry);
  return Status();
}

Status WritePortRegistryEntry(Platform& platform, const std::string& service, uint32_t port) {
  if (!IsValidKey(service) || port < 1 || port > 65535) {
    return ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "no registry entry for \"%s\" on port %u",
                      service.c_str(), static_cast<unsigned>(port));
  }
  // Held from the read to the replacement; otherwise two writers could edit the same old text and
  // the later one would drop the other's entry.
  DirLock lock;
  ORVA_RETURN_IF_ERROR(lock.Acquire(platform.Path("etc")));
  std::string path = platform.Path(kPortsConfPath);
  std::string text;
  ORVA_RETURN_IF_ERROR(ReadWholeFile(path, &text));
  // Parsed for validation only; the edit works on the text itself, and a malformed file is refused
  // rather than rewritten.
  KeyValues check;
  if (!ParseKeyValues(text, &check)) {
    return ORVA_ERROR(OLIBC_ERR_PARSE, "%s has a malformed line", path.c_str());
  }
  std::string updated = SetKeyValue(text, service, std::to_string(port));
  // Recording the port a service already has leaves the file untouched.
  if (updated == text) return Status();
  return ReplaceFileAtomically(path, updated, 0644);
}

}  // namespace orva

extern "C" ORVA_EXPORT int32_t ORVAPortRegistrySet(const char* service, int32_t port) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  // Rules out negative numbers before the cast to unsigned below; ports above 65535 are refused by
  // WritePortRegistryEntry.
  if (service == nullptr || port < 1) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAPortRegistrySet without a service or a port"));
    return -1;
  }
  if (platform->FaultFor("ORVAPortRegistrySet", service) == orva::Fault::kFail) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "ORVAPortRegistrySet: injected failure"));
    return -1;
  }
  // Must succeed before the registry changes; on failure nothing is written.
  if (!orva::RaiseOnFailure(platform->held_snapshot().StoreBeforeWrite())) return -1;
  const orva::Status written =
      orva::WritePortRegistryEntry(*platform, service, static_cast<uint32_t>(port));
  return written.ok() ? 0 : (orva::RaiseError(written), -1);
}
