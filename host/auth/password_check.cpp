#include "host/auth/password_check.h"

#include <errno.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "host/auth/account_roles.h"
#include "host/auth/pam_library.h"

namespace orva_host {
namespace {

struct Conversation {
  std::string_view password;
  unsigned fail_delay_us = 0;  // the longest failure delay a module asked for
};

// PAM_FAIL_DELAY: libpam calls this instead of sleeping the delay itself.
void RecordFailDelay(int status, unsigned delay_us, void* data) {
  if (status == PAM_SUCCESS) return;
  auto* conversation = static_cast<Conversation*>(data);
  if (delay_us > conversation->fail_delay_us) conversation->fail_delay_us = delay_us;
}

constexpr size_t kShadowBuffer = 16384;

// libpam loads a service's modules in pam_start and unloads them in
// pam_end (dlopen, dlclose). ld.so orders those by a lock of its own, one
// ThreadSanitizer cannot see; this one it can. The checks themselves (the
// hashing, the failure delay) run in parallel.
std::mutex g_module_loading;

// *pam: libpam, loaded by the first check (PAM_SYSTEM_ERR when it cannot be).
int StartPam(const std::string& service, const std::string& user, const pam_conv* conv,
             const std::string& config_dir, pam_handle_t** pamh, const PamLibrary** pam) {
  std::lock_guard<std::mutex> lock(g_module_loading);
  *pam = LoadPamLibrary();
  if (*pam == nullptr) return PAM_SYSTEM_ERR;
  return (*pam)->start_confdir(service.c_str(), user.c_str(), conv,
                               config_dir.empty() ? nullptr : config_dir.c_str(), pamh);
}

void EndPam(const PamLibrary* pam, pam_handle_t* pamh, int status) {
  std::lock_guard<std::mutex> lock(g_module_loading);
  pam->end(pamh, status);
}

void FreeReplies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp != nullptr) {
      explicit_bzero(replies[i].resp, strlen(replies[i].resp));
      free(replies[i].resp);
    }
  }
  free(replies);
}

// Answers the hidden-input prompt with the password; informational messages
// get an empty reply; a prompt for anything else ends the conversation.
int Converse(int count, const pam_message** messages, pam_response** out, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const Conversation* conversation = static_cast<const Conversation*>(data);
  auto* replies =
      static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        const std::string_view password = conversation->password;
        char* copy = static_cast<char*>(malloc(password.size() + 1));
        if (copy == nullptr) {
          FreeReplies(replies, count);
          return PAM_BUF_ERR;
        }
        memcpy(copy, password.data(), password.size());
        copy[password.size()] = '\0';
        replies[i].resp = copy;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        FreeReplies(replies, count);
        return PAM_CONV_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

PasswordVerdict VerdictFor(int auth_result) {
  switch (auth_result) {
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_CRED_INSUFFICIENT:
    case PAM_MAXTRIES:
    case PAM_CONV_ERR:
      return PasswordVerdict::kWrongPassword;
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
    case PAM_PERM_DENIED:
      return PasswordVerdict::kAccountRefused;
    default:
      return PasswordVerdict::kUnavailable;
  }
}

}  // namespace

const char* VerdictText(PasswordVerdict verdict) {
  switch (verdict) {
    case PasswordVerdict::kAccepted:
      return "accepted";
    case PasswordVerdict::kWrongPassword:
      return "wrong user name or password";
    case PasswordVerdict::kAccountRefused:
      return "account expired, locked or needing a new password";
    case PasswordVerdict::kUnavailable:
      return "password check unavailable";
  }
  return "?";
}

PamPasswordChecker::PamPasswordChecker(std::string service, std::string config_dir)
    : service_(std::move(service)), config_dir_(std::move(config_dir)) {}

PasswordResult PamPasswordChecker::Check(const std::string& user, std::string_view password,
                                         const std::string& client) {
  PasswordResult result;
  // A NUL would cut the password short where PAM reads it as a C string.
  if (user.empty() || password.find('\0') != std::string_view::npos) {
    result.verdict = PasswordVerdict::kWrongPassword;
    return result;
  }
  Conversation conversation{password};
  const pam_conv conv{Converse, &conversation};
  pam_handle_t* pamh = nullptr;
  const PamLibrary* pam = nullptr;
  int rc = StartPam(service_, user, &conv, config_dir_, &pamh, &pam);
  if (rc != PAM_SUCCESS) return result;
  rc = pam->set_item(pamh, PAM_RHOST, client.c_str());
  void (*delay)(int, unsigned, void*) = RecordFailDelay;
  if (rc == PAM_SUCCESS) rc = pam->set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<void*>(delay));
  if (rc == PAM_SUCCESS) rc = pam->authenticate(pamh, PAM_DISALLOW_NULL_AUTHTOK);
  PasswordVerdict verdict = VerdictFor(rc);
  if (rc == PAM_SUCCESS) {
    rc = pam->acct_mgmt(pamh, PAM_DISALLOW_NULL_AUTHTOK);
    verdict = rc == PAM_SUCCESS ? PasswordVerdict::kAccepted : VerdictFor(rc);
    // An account module that says "no such user" after the password was
    // right means the account is refused, not the password.
    if (verdict == PasswordVerdict::kWrongPassword) verdict = PasswordVerdict::kAccountRefused;
  }
  EndPam(pam, pamh, rc);
  result.verdict = verdict;
  if (verdict != PasswordVerdict::kAccepted) {
    result.fail_delay = std::chrono::microseconds(conversation.fail_delay_us);
  }
  return result;
}

AccountStanding PamPasswordChecker::Standing(const std::string& user) {
  AccountStanding standing;
  if (!IsSystemUser(user)) {
    standing.why = "account removed";
    return standing;
  }
  std::vector<char> buffer(kShadowBuffer);
  spwd entry;
  spwd* found = nullptr;
  while (getspnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->sp_pwdp != nullptr) {
    if (found->sp_pwdp[0] == '!') {
      standing.why = "password locked";
      return standing;
    }
    // FNV-1a: a change detector kept in memory only.
    uint64_t stamp = 1469598103934665603ull;
    for (const char* c = found->sp_pwdp; *c != '\0'; ++c) {
      stamp = (stamp ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    }
    standing.password_stamp = stamp;
  }
  Conversation conversation{std::string_view()};
  const pam_conv conv{Converse, &conversation};
  pam_handle_t* pamh = nullptr;
  const PamLibrary* pam = nullptr;
  int rc = StartPam(service_, user, &conv, config_dir_, &pamh, &pam);
  if (rc != PAM_SUCCESS) {
    standing.why = "account check unavailable";
    return standing;
  }
  rc = pam->acct_mgmt(pamh, PAM_SILENT);
  EndPam(pam, pamh, rc);
  if (rc != PAM_SUCCESS) {
    standing.why = rc == PAM_ACCT_EXPIRED || rc == PAM_NEW_AUTHTOK_REQD || rc == PAM_AUTHTOK_EXPIRED
                       ? "account expired"
                       : "account refused";
    return standing;
  }
  standing.usable = true;
  return standing;
}

void WipeBytes(const char* data, size_t size) {
  // The buffer was allocated writable by its owner, which is about to free it.
  if (size > 0) explicit_bzero(const_cast<char*>(data), size);
}

void WipeSecret(std::string* secret) {
  if (!secret->empty()) explicit_bzero(&(*secret)[0], secret->size());
  secret->clear();
}

}  // namespace orva_host
