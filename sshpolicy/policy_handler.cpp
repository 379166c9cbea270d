/*
 * Compares and applies SSH profiles. List and get walk the same profile table; get also reads the
 * stored policy and the daemon's effective settings and judges each item against the latter, so a
 * profile can pass without being the current one. Set turns the chosen profile into a policy,
 * hands it to the platform, sorts a failure by the platform's last error, and restarts the service
 * only if the policy changed and the service is enabled. Nothing is kept in memory between calls.
 */
#include "sshpolicy/policy_handler.h"

#include <syslog.h>

#include <utility>

#include "platform/orva_services.h"
#include "platform/orva_ssh.h"
#include "sshpolicy/profiles.h"

namespace {

constexpr char kOff[] = "off";

// Logs the platform's last error next to the text, so it must run before another platform call
// could replace that error.
void Fail(ORVA::APIResponse* response, int32_t code, const char* what,
          const Json::Value& data = Json::Value()) {
  syslog(LOG_ERR, "ORVA.Core.SSHPolicy: %s [0x%04X %s:%d]", what, OLIBCErrGet(), OLIBCErrorGetFile(),
         OLIBCErrorGetLine());
  response->SetError(code, data);
}

// Returns the first value for the keyword, compared case-sensitively, or null when absent. The
// pointer leads into view, which must outlive it and stay unchanged.
const std::string* Find(const std::vector<ORVASshdOption>& view, const std::string& keyword) {
  for (const ORVASshdOption& o : view) {
    if (o.keyword == keyword) return &o.value;
  }
  return nullptr;
}

}  // namespace

void SshPolicyList(ORVA::APIRequest* /*request*/, ORVA::APIResponse* response) {
  Json::Value list(Json::arrayValue);
  for (const sshpolicy::Profile& p : sshpolicy::Profiles()) {
    Json::Value entry(Json::objectValue);
    entry["name"] = p.name;
    entry["title"] = p.title;
    entry["description"] = p.description;
    // Made an array even for a profile with no items, which then shows [] and not null.
    entry["settings"] = Json::Value(Json::arrayValue);
    for (const sshpolicy::Item& item : p.items) {
      Json::Value setting(Json::objectValue);
      setting["keyword"] = item.keyword;
      setting["value"] = item.value;
      entry["settings"].append(std::move(setting));
    }
    list.append(std::move(entry));
  }
  response->SetSuccess(list);
}

void SshPolicyGet(ORVA::APIRequest* /*request*/, ORVA::APIResponse* response) {
  ORVASshdPolicy policy;
  std::vector<ORVASshdOption> view;
  if (ORVASshdPolicyGet(&policy) != 0) return Fail(response, SSHPOLICY_ERR_GENERIC, "cannot read the drop-in");
  if (ORVASshdEffectiveGet(&view) != 0) {
    return Fail(response, SSHPOLICY_ERR_GENERIC, "cannot read the SSH daemon's settings");
  }
  // An empty stored profile is reported as off, so that the comparison below marks the off profile
  // as current.
  const std::string current = policy.profile.empty() ? kOff : policy.profile;
  Json::Value data(Json::objectValue);
  data["profile"] = current;
  data["profiles"] = Json::Value(Json::arrayValue);
  for (const sshpolicy::Profile& p : sshpolicy::Profiles()) {
    Json::Value entry(Json::objectValue);
    entry["name"] = p.name;
    entry["title"] = p.title;
    entry["current"] = current == p.name;
    entry["items"] = Json::Value(Json::arrayValue);
    int passed = 0;
    for (const sshpolicy::Item& item : p.items) {
      // Null when the view has no such keyword; Passes gets the null and decides, and the row
      // shows it as JSON null.
      const std::string* effective = Find(view, sshpolicy::EffectiveKeyword(item));
      const bool pass = sshpolicy::Passes(item, effective);
      passed += pass ? 1 : 0;
      Json::Value row(Json::objectValue);
      row["keyword"] = item.keyword;
      row["expected"] = item.value;
      row["effective"] = effective != nullptr ? Json::Value(*effective) : Json::Value();
      row["pass"] = pass;
      entry["items"].append(std::move(row));
    }
    entry["score"]["passed"] = passed;
    entry["score"]["total"] = static_cast<int>(p.items.size());
    data["profiles"].append(std::move(entry));
  }
  response->SetSuccess(data);
}

void SshPolicySet(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  const Json::Value name = request->GetParam("profile", Json::Value());
  const sshpolicy::Profile* profile = name.isString() ? sshpolicy::FindProfile(name.asString()) : nullptr;
  if (profile == nullptr) {
    syslog(LOG_ERR, "ORVA.Core.SSHPolicy: parameter \"profile\" is missing or names no profile");
    return response->SetError(SSHPOLICY_ERR_BAD_PARAM, Json::Value());
  }
  const ORVASshdPolicy wanted = sshpolicy::PolicyOf(*profile);
  ORVASshdPolicy current;
  // Read before the write, which replaces it; the comparison at the end needs the earlier state to
  // tell whether a restart is due.
  if (ORVASshdPolicyGet(&current) != 0) return Fail(response, SSHPOLICY_ERR_GENERIC, "cannot read the drop-in");
  std::string not_effective;
  if (ORVASshdPolicySet(wanted, &not_effective) != 0) {
    if (OLIBCErrGet() == OLIBC_ERR_NO_HOST_KEY) {
      Json::Value data(Json::objectValue);
      data["reason"] = std::string("under the profile ") + profile->name +
                       " the SSH daemon could offer none of its host keys and would not start "
                       "(an Ed25519 host key would do)";
      return Fail(response, SSHPOLICY_ERR_LOCKOUT, data["reason"].asCString(), data);
    }
    if (OLIBCErrGet() != OLIBC_ERR_NOT_EFFECTIVE) {
      return Fail(response, SSHPOLICY_ERR_GENERIC, "cannot write the drop-in");
    }
    Json::Value data(Json::objectValue);
    data["not_effective"] = not_effective;
    // The platform names either the keyword that lost or the literal Include, and the two need
    // different advice. With MaxAuthTries the text starts "sshd_config or another of its files
    // decides MaxAuthTries itself".
    data["reason"] = not_effective == "Include"
                         ? "sshd_config does not include sshd_config.d before its own settings"
                         : "sshd_config or another of its files decides " + not_effective +
                               " itself (before the drop-in, or in a Match block)";
    return Fail(response, SSHPOLICY_ERR_NOT_EFFECTIVE, data["reason"].asCString(), data);
  }
  const auto same_settings = [](const ORVASshdPolicy& a, const ORVASshdPolicy& b) {
    // The sizes are compared first, so the index below stays in range for both lists. Order
    // counts: [A=1, B=2] and [B=2, A=1] differ at index 0 and are treated as a change.
    if (a.profile != b.profile || a.settings.size() != b.settings.size()) return false;
    for (size_t i = 0; i < a.settings.size(); ++i) {
      if (a.settings[i].keyword != b.settings[i].keyword || a.settings[i].value != b.settings[i].value) {
        return false;
      }
    }
    return true;
  };
  const bool same = same_settings(current, wanted);
  // The running daemon reads the new drop-in at its restart; socket
  // activation reads it at each connection.
  if (!same && OLIBServiceIsEnabled("ssh-shell") == 1 && OLIBServiceRestart("ssh-shell") < 0) {
    return Fail(response, SSHPOLICY_ERR_GENERIC, "cannot restart ssh-shell");
  }
  response->SetSuccess(Json::Value());
}
