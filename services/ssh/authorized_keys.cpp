#include "services/ssh/authorized_keys.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/orva_services.h"
#include "services/export.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/run_command.h"
#include "services/ssh/sshd_view.h"
#include "services/ssh/user_files.h"
#include "services/text_lines.h"

namespace orva {
namespace {

// Restrictions only: nothing that grants more than a plain key (no
// environment, no tunnels or forwarding permissions, no certificate
// authority, no forced command a caller could hide something in).
const char* const kAllowedOptions[] = {
    "restrict", "no-agent-forwarding", "no-port-forwarding", "no-pty", "no-user-rc",
    "no-X11-forwarding", "from", "expiry-time", nullptr,
};
constexpr size_t kMaxKeyLine = 16 * 1024;
constexpr int kKeygenTimeoutMs = 5000;
const char* const kValuedOptions[] = {"from", "expiry-time", nullptr};

bool IsKeyType(const std::string& token) {
  return token.rfind("ssh-", 0) == 0 || token.rfind("ecdsa-", 0) == 0 || token.rfind("sk-", 0) == 0;
}

// The end of the token starting at `pos`: at a blank outside double quotes.
size_t TokenEnd(const std::string& line, size_t pos) {
  bool quoted = false;
  for (; pos < line.size(); ++pos) {
    if (line[pos] == '"') quoted = !quoted;
    if (!quoted && (line[pos] == ' ' || line[pos] == '\t')) break;
  }
  return pos;
}

bool Listed(const char* const* list, const std::string& name) {
  for (const char* const* n = list; *n != nullptr; ++n) {
    if (strcasecmp(*n, name.c_str()) == 0) return true;
  }
  return false;
}

bool ValidKeyLine(const std::string& line) {
  return !line.empty() && line.size() <= kMaxKeyLine &&
         std::none_of(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

// Whether ssh-keygen -l of the key alone gives its fingerprint
// (OLIBC_ERR_BAD_KEY when not).
Status KeygenAccepts(const std::string& root, const ORVAAuthorizedKey& key) {
  const std::string keygen = FindExecutable("/usr/bin/ssh-keygen", "ssh-keygen");
  if (keygen.empty()) return ORVA_ERROR(OLIBC_ERR_COMMAND, "no ssh-keygen installed");
  const std::string dir = RootPath(root, kSshStateDir);
  ORVA_RETURN_IF_ERROR(MakeDirectories(dir, 0700));
  char path[] = "/key-XXXXXX";
  std::string temp = dir + path;
  const int fd = mkstemp(temp.data());
  if (fd < 0) return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot create a file in %s", dir.c_str());
  const std::string text = key.type + " " + key.key + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int write_error = errno;
  close(fd);
  CommandResult result;
  Status ran =
      written ? RunCommand({keygen, "-l", "-E", "sha256", "-f", temp}, kKeygenTimeoutMs, &result)
              : ORVA_ERRNO(OLIBC_ERR_IO, write_error, "cannot write %s", temp.c_str());
  unlink(temp.c_str());
  ORVA_RETURN_IF_ERROR(ran);
  // "<bits> SHA256:<hash> no comment (<TYPE>)": the same key as parsed here.
  const size_t blank = result.output.find(' ');
  if (!result.exited || result.exit_code != 0 || blank == std::string::npos ||
      result.output.compare(blank + 1, key.fingerprint.size(), key.fingerprint) != 0) {
    return ORVA_ERROR(OLIBC_ERR_BAD_KEY, "ssh-keygen does not take the %s key %s", key.type.c_str(),
                      key.fingerprint.c_str());
  }
  return Status();
}

// The authorized keys file of `account`, relative to its home.
bool KeysFileOf(Platform& platform, const Account& account, std::string* relative) {
  SshdView view;
  if (!CurrentSshdView(platform, &view)) return false;
  const std::string* setting = FindSshdOption(view, "authorizedkeysfile");
  if (setting == nullptr ||
      !AuthorizedKeysRelative(*setting, account.home, account.name, relative)) {
    return RaiseOnFailure(
        ORVA_ERROR(OLIBC_ERR_NOT_IN_HOME,
                   "the daemon's AuthorizedKeysFile \"%s\" names no file in the home of %s",
                   setting != nullptr ? setting->c_str() : "", account.name.c_str()));
  }
  return true;
}


struct Target {
  std::shared_ptr<Platform> platform;
  std::string root;
  Account account;
  std::string relative;
};

bool Resolve(const char* user, Target* t) {
  t->platform = CurrentPlatform();
  if (t->platform == nullptr) return false;
  t->root = t->platform->root();
  return LookupAccount(user, &t->account) && KeysFileOf(*t->platform, t->account, &t->relative);
}

}  // namespace

bool ParseAuthorizedKeyLine(const std::string& line, ORVAAuthorizedKey* out) {
  size_t pos = line.find_first_not_of(" \t");
  if (pos == std::string::npos || line[pos] == '#') return false;
  ORVAAuthorizedKey key;
  size_t end = TokenEnd(line, pos);
  if (!IsKeyType(line.substr(pos, end - pos))) {
    key.options = line.substr(pos, end - pos);
    pos = line.find_first_not_of(" \t", end);
    if (pos == std::string::npos) return false;
    end = TokenEnd(line, pos);
  }
  key.type = line.substr(pos, end - pos);
  pos = line.find_first_not_of(" \t", end);
  if (!IsKeyType(key.type) || pos == std::string::npos) return false;
  end = TokenEnd(line, pos);
  key.key = line.substr(pos, end - pos);
  key.fingerprint = KeyFingerprint(key.key);
  if (key.fingerprint.empty()) return false;
  pos = line.find_first_not_of(" \t", end);
  if (pos != std::string::npos) key.comment = line.substr(pos);
  while (!key.comment.empty() && (key.comment.back() == ' ' || key.comment.back() == '\r')) key.comment.pop_back();
  *out = std::move(key);
  return true;
}

bool AllowedKeyOptions(const std::string& options) {
  size_t pos = 0;
  while (pos < options.size()) {
    size_t end = pos;
    bool quoted = false;
    for (; end < options.size() && (quoted || options[end] != ','); ++end) {
      if (options[end] == '"') quoted = !quoted;
    }
    if (quoted) return false;
    const std::string option = options.substr(pos, end - pos);
    const size_t equals = option.find('=');
    const std::string name = option.substr(0, equals);
    if (!Listed(kAllowedOptions, name)) return false;
    if (Listed(kValuedOptions, name) != (equals != std::string::npos)) return false;
    if (equals != std::string::npos) {
      const std::string value = option.substr(equals + 1);
      if (value.size() < 3 || value.front() != '"' || value.back() != '"' ||
          std::count(value.begin(), value.end(), '"') != 2 || value.find('\\') != std::string::npos) {
        return false;
      }
    }
    pos = end + 1;
    if (end == options.size() - 1) return false;  // a trailing comma
  }
  return !options.empty();
}

std::string KeyFingerprint(const std::string& base64) {
  if (base64.empty() || base64.size() % 4 != 0 || base64.size() > kMaxKeyLine) return "";
  std::vector<unsigned char> blob(base64.size());
  const int decoded = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                      static_cast<int>(base64.size()));
  if (decoded < 0) return "";
  size_t size = static_cast<size_t>(decoded);
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) --size;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), size, digest);
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, sizeof(digest));
  std::string encoded(reinterpret_cast<char*>(text));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

bool AuthorizedKeysRelative(const std::string& setting, const std::string& home,
                            const std::string& user, std::string* relative) {
  const std::string first = setting.substr(0, setting.find(' '));
  if (first.empty() || first == "none") return false;
  std::string path;
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] != '%' || i + 1 == first.size()) {
      path += first[i];
      continue;
    }
    const char token = first[++i];
    if (token == 'h') path += home;
    else if (token == 'u') path += user;
    else if (token == '%') path += '%';
    else return false;  // %U and the like: not a file of the user's own
  }
  if (path[0] == '/') {
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (path.compare(0, base.size() + 1, base + "/") != 0) return false;
    path = path.substr(base.size() + 1);
  }
  if (path.empty() || path.find("..") != std::string::npos) return false;
  *relative = path;
  return true;
}

}  // namespace orva

ORVA_EXPORT int32_t ORVAAuthorizedKeysGet(const char* user, ORVAAuthorizedKeys* out) {
  orva::Target t;
  if (!orva::Resolve(user, &t)) return -1;
  if (out == nullptr) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAAuthorizedKeysGet without a result"));
    return -1;
  }
  std::string text;
  bool exists = false;
  if (!orva::ReadUserFile(t.account, t.relative, &text, &exists)) return -1;
  ORVAAuthorizedKeys keys;
  keys.user = t.account.name;
  keys.path = t.account.home + "/" + t.relative;
  for (const std::string& line : orva::SplitLines(text)) {
    ORVAAuthorizedKey key;
    if (orva::ParseAuthorizedKeyLine(line, &key)) keys.keys.push_back(std::move(key));
  }
  *out = std::move(keys);
  return 0;
}

ORVA_EXPORT int32_t ORVAAuthorizedKeyAdd(const char* user, const char* line, ORVAAuthorizedKey* added) {
  orva::Target t;
  if (!orva::Resolve(user, &t)) return -1;
  ORVAAuthorizedKey key;
  if (line == nullptr || !orva::ValidKeyLine(line) || !orva::ParseAuthorizedKeyLine(line, &key)) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_BAD_KEY, "ORVAAuthorizedKeyAdd: not one authorized key line"));
    return -1;
  }
  if (!key.options.empty() && !orva::AllowedKeyOptions(key.options)) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_KEY_OPTION, "ORVAAuthorizedKeyAdd: a key option not allowed"));
    return -1;
  }
  const orva::Status accepted = orva::KeygenAccepts(t.root, key);
  if (!accepted.ok()) return orva::RaiseError(accepted), -1;
  std::string written = key.options.empty() ? "" : key.options + " ";
  written += key.type + " " + key.key + (key.comment.empty() ? "" : " " + key.comment);
  const bool ok = orva::EditUserFile(t.account, t.relative, [&](const std::string& old, std::string* now) {
    for (const std::string& l : orva::SplitLines(old)) {
      ORVAAuthorizedKey there;
      if (orva::ParseAuthorizedKeyLine(l, &there) && there.fingerprint == key.fingerprint) {
        *now = old;  // already authorized: nothing to write
        return true;
      }
    }
    *now = old;
    if (!now->empty() && now->back() != '\n') *now += '\n';
    *now += written + "\n";
    return true;
  });
  if (!ok) return -1;
  if (added != nullptr) *added = key;
  return 0;
}

ORVA_EXPORT int32_t ORVAAuthorizedKeyRemove(const char* user, const char* fingerprint,
                                            ORVAAuthorizedKey* removed) {
  orva::Target t;
  if (!orva::Resolve(user, &t)) return -1;
  if (fingerprint == nullptr) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAAuthorizedKeyRemove without a fingerprint"));
    return -1;
  }
  ORVAAuthorizedKey first;
  bool found = false;
  const bool ok = orva::EditUserFile(t.account, t.relative, [&](const std::string& old, std::string* now) {
    now->clear();
    for (const std::string& l : orva::SplitLines(old)) {
      ORVAAuthorizedKey there;
      if (orva::ParseAuthorizedKeyLine(l, &there) && there.fingerprint == fingerprint) {
        if (!found) first = there;
        found = true;
        continue;
      }
      *now += l + "\n";
    }
    if (found) return true;
    return orva::RaiseOnFailure(
        ORVA_ERROR(OLIBC_ERR_NO_SUCH_KEY, "no authorized key %s for %s", fingerprint, user));
  });
  if (!ok) return -1;
  if (removed != nullptr) *removed = first;
  return 0;
}
