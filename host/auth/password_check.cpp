#include "host/auth/password_check.h"

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>

namespace orva_host {
namespace {

struct Conversation {
  std::string_view password;
};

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

PasswordVerdict PamPasswordChecker::Check(const std::string& user, std::string_view password,
                                          const std::string& client) {
  // A NUL would cut the password short where PAM reads it as a C string.
  if (user.empty() || password.find('\0') != std::string_view::npos) {
    return PasswordVerdict::kWrongPassword;
  }
  Conversation conversation{password};
  const pam_conv conv{Converse, &conversation};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start_confdir(service_.c_str(), user.c_str(), &conv,
                             config_dir_.empty() ? nullptr : config_dir_.c_str(), &pamh);
  if (rc != PAM_SUCCESS) return PasswordVerdict::kUnavailable;
  rc = pam_set_item(pamh, PAM_RHOST, client.c_str());
  if (rc == PAM_SUCCESS) rc = pam_authenticate(pamh, PAM_DISALLOW_NULL_AUTHTOK);
  PasswordVerdict verdict = VerdictFor(rc);
  if (rc == PAM_SUCCESS) {
    rc = pam_acct_mgmt(pamh, PAM_DISALLOW_NULL_AUTHTOK);
    verdict = rc == PAM_SUCCESS ? PasswordVerdict::kAccepted : VerdictFor(rc);
    // An account module that says "no such user" after the password was
    // right means the account is refused, not the password.
    if (verdict == PasswordVerdict::kWrongPassword) verdict = PasswordVerdict::kAccountRefused;
  }
  pam_end(pamh, rc);
  return verdict;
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
