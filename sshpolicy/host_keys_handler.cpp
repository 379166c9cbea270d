/*
 * Lists the SSH daemon's host keys, each with a ready known_hosts line for the host the caller
 * named. The host is checked first, then the keys and the daemon's effective settings are read,
 * and the port found there decides how the host is written in front of every key.
 */
#include "sshpolicy/host_keys_handler.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/orva_services.h"
#include "platform/orva_ssh.h"
#include "sshpolicy/policy_handler.h"

namespace {

constexpr size_t kMaxHostName = 253;
constexpr long kDefaultPort = 22;

// Letters, digits, dots, dashes and colons (IPv6): nothing a known_hosts
// line would read otherwise.
bool ValidHost(const std::string& host) {
  return !host.empty() && host.size() <= kMaxHostName &&
         std::all_of(host.begin(), host.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
         });
}

}  // namespace

void SshHostKeysGet(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  const Json::Value host_param = request->GetParam("host", Json::Value());
  std::string host;
  if (!host_param.isNull()) {
    // A host of another type becomes empty, which ValidHost refuses; only an absent or null one
    // falls back to the machine's own name.
    host = host_param.isString() ? host_param.asString() : std::string();
  } else {
    // The array is zeroed and one byte kept back, so the name ends in a null byte even if it fills
    // the buffer. If the call fails, host stays empty and is refused below.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) == 0) host = name;
  }
  if (!ValidHost(host)) {
    syslog(LOG_ERR, "ORVA.Core.SSHHostKeys: parameter \"host\" is no host name or address");
    return response->SetError(SSHPOLICY_ERR_BAD_PARAM, Json::Value());
  }
  std::vector<ORVASshHostKey> keys;
  std::vector<ORVASshdOption> view;
  if (ORVASshHostKeysGet(&keys) != 0 || ORVASshdEffectiveGet(&view) != 0) {
    syslog(LOG_ERR, "ORVA.Core.SSHHostKeys: cannot read the host keys [0x%04X %s:%d]", OLIBCErrGet(),
           OLIBCErrorGetFile(), OLIBCErrorGetLine());
    return response->SetError(SSHPOLICY_ERR_GENERIC, Json::Value());
  }
  long port = kDefaultPort;
  for (const ORVASshdOption& o : view) {
    if (o.keyword == "port") {
      port = std::strtol(o.value.c_str(), nullptr, 10);
      break;
    }
  }
  // known_hosts takes a bare name for port 22 and brackets otherwise: host nas gives "nas" on 22
  // and "[nas]:2222" on 2222.
  const std::string known_host = port == kDefaultPort ? host : "[" + host + "]:" + std::to_string(port);
  Json::Value data(Json::objectValue);
  data["port"] = static_cast<Json::Int>(port);
  data["keys"] = Json::Value(Json::arrayValue);
  for (const ORVASshHostKey& k : keys) {
    Json::Value key(Json::objectValue);
    key["type"] = k.type;
    key["bits"] = k.bits;
    key["fingerprint"] = k.fingerprint;
    key["public_key"] = k.public_key;
    key["known_hosts"] = known_host + " " + k.public_key;
    data["keys"].append(key);
  }
  response->SetSuccess(data);
}
