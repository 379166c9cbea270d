/*
 * Answers the three calls on a user's authorized keys and leaves file access and key checks to the
 * platform's functions. Each call first takes its parameters through Strings, then makes one
 * platform call and turns a non-zero result into an error through Refuse, which reads the
 * platform's last error. Add and remove also write an event, after the platform call has
 * succeeded. No state is kept between calls.
 */
#include "sshpolicy/authorized_keys_handler.h"

#include <syslog.h>

#include "platform/orva_services.h"
#include "platform/orva_ssh.h"
#include "sshpolicy/policy_handler.h"

namespace {

// Maps one platform error to the API's code and the reason text. Several platform errors may share
// a code: a bad key and an unknown fingerprint both answer SSHPOLICY_ERR_BAD_KEY, and only the
// reason tells them apart.
struct Refusal {
  int32_t last_error;
  int32_t code;
  const char* reason;
};

// One keyword table from the platform's last error to the answer.
const Refusal kRefusals[] = {
    {OLIBC_ERR_NO_SUCH_USER, SSHPOLICY_ERR_NO_SUCH_USER, "no such system user"},
    {OLIBC_ERR_BAD_KEY, SSHPOLICY_ERR_BAD_KEY, "not one public key that ssh-keygen accepts"},
    {OLIBC_ERR_KEY_OPTION, SSHPOLICY_ERR_BAD_KEY, "an option in front of the key is not allowed"},
    {OLIBC_ERR_NO_SUCH_KEY, SSHPOLICY_ERR_BAD_KEY, "no key of that fingerprint"},
    {OLIBC_ERR_UNSAFE_PATH, SSHPOLICY_ERR_UNSAFE_PATH,
     "a symbolic link, another owner or a directory writable by others on the way to the file"},
    {OLIBC_ERR_NOT_IN_HOME, SSHPOLICY_ERR_UNSAFE_PATH,
     "the SSH daemon's AuthorizedKeysFile names a file outside the user's home"},
};

void Refuse(ORVA::APIResponse* response, const char* what) {
  // Read first, before another call could replace the last error; an error without a row in the
  // table keeps the generic code and reason set below.
  const int32_t error = OLIBCErrGet();
  int32_t code = SSHPOLICY_ERR_GENERIC;
  const char* reason = "the platform failed";
  for (const Refusal& r : kRefusals) {
    if (r.last_error == error) {
      code = r.code;
      reason = r.reason;
    }
  }
  syslog(LOG_ERR, "ORVA.Core.SSHAuthorizedKeys: %s: %s [0x%04X %s:%d]", what, reason, error,
         OLIBCErrorGetFile(), OLIBCErrorGetLine());
  Json::Value data(Json::objectValue);
  data["reason"] = reason;
  response->SetError(code, data);
}

// The string parameters `names`, or false (answered) when one is missing.
bool Strings(ORVA::APIRequest* request, ORVA::APIResponse* response,
             std::initializer_list<const char*> names, std::vector<std::string>* out) {
  for (const char* name : names) {
    const Json::Value value = request->GetParam(name, Json::Value());
    // An empty string is refused like an absent one. The type is tested first, since asString
    // throws on an array or object.
    if (!value.isString() || value.asString().empty()) {
      syslog(LOG_ERR, "ORVA.Core.SSHAuthorizedKeys: parameter \"%s\" is missing or not a string", name);
      Json::Value data(Json::objectValue);
      data["reason"] = std::string("parameter ") + name + " is missing";
      response->SetError(SSHPOLICY_ERR_BAD_PARAM, data);
      return false;
    }
    // Values are appended in the order of the names, so callers may index them: for {"user",
    // "key"}, p[0] is the user and p[1] the key.
    out->push_back(value.asString());
  }
  return true;
}

// The event log's record of what changed, with the key's fingerprint and
// comment (the audit trail holds the call's parameters).
void LogKeyEvent(int32_t event_id, const std::string& user, const ORVAAuthorizedKey& key) {
  ORVALogSet1(2, 1, event_id, user.c_str(), key.fingerprint.c_str(), key.comment.c_str(),
              key.type.c_str());
}

Json::Value KeyJson(const ORVAAuthorizedKey& key) {
  Json::Value out(Json::objectValue);
  out["type"] = key.type;
  out["fingerprint"] = key.fingerprint;
  out["comment"] = key.comment;
  out["options"] = key.options;
  out["path"] = key.path;
  return out;
}

}  // namespace

void AuthorizedKeysList(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  std::vector<std::string> p;
  if (!Strings(request, response, {"user"}, &p)) return;
  ORVAAuthorizedKeys keys;
  if (ORVAAuthorizedKeysGet(p[0].c_str(), &keys) != 0) return Refuse(response, "cannot list");
  Json::Value data(Json::objectValue);
  data["user"] = keys.user;
  data["path"] = keys.path;
  // Set as an array up front, so that no files gives [] and not null; the same holds for the keys
  // below.
  data["files"] = Json::Value(Json::arrayValue);
  for (const std::string& file : keys.files) data["files"].append(file);
  data["keys"] = Json::Value(Json::arrayValue);
  for (const ORVAAuthorizedKey& key : keys.keys) data["keys"].append(KeyJson(key));
  response->SetSuccess(data);
}

void AuthorizedKeysAdd(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  std::vector<std::string> p;
  if (!Strings(request, response, {"user", "key"}, &p)) return;
  ORVAAuthorizedKey added;
  bool written = false;
  if (ORVAAuthorizedKeyAdd(p[0].c_str(), p[1].c_str(), &added, &written) != 0) {
    return Refuse(response, "cannot add");
  }
  // A key that was there already changed nothing: no event.
  if (written) LogKeyEvent(ORVA_EVENT_AUTHORIZED_KEY_ADDED, p[0], added);
  Json::Value data = KeyJson(added);
  data["written"] = written;
  response->SetSuccess(data);
}

void AuthorizedKeysRemove(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  std::vector<std::string> p;
  if (!Strings(request, response, {"user", "fingerprint"}, &p)) return;
  ORVAAuthorizedKey removed;
  if (ORVAAuthorizedKeyRemove(p[0].c_str(), p[1].c_str(), &removed) != 0) {
    return Refuse(response, "cannot remove");
  }
  // The request carries only a fingerprint, so the type and comment for the event come from the
  // key the platform handed back.
  LogKeyEvent(ORVA_EVENT_AUTHORIZED_KEY_REMOVED, p[0], removed);
  response->SetSuccess(KeyJson(removed));
}
