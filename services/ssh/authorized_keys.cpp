/*
 * Lists, adds and removes the authorized keys of a user, in the files the daemon itself names for
 * that user. Each exported call begins with Resolve, which finds the platform and the account and
 * asks sshd for the files; ReadKeys then parses every one of them before anything is changed. An
 * add checks the line and its options, has ssh-keygen confirm the key and appends to the first
 * file, while a remove rewrites each file that held the key. Keys are matched by fingerprint, not
 * by their text. The exported calls return 0, or -1 on failure.
 */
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
// The options that must carry a value; the other names in kAllowedOptions must come without one. A
// new option that takes a value has to be in both lists, and the closing nullptr is what ends the
// loop in Listed.
const char* const kValuedOptions[] = {"from", "expiry-time", nullptr};

// A prefix test, so "ecdsa-sha2-nistp256" passes without a list of types. ParseAuthorizedKeyLine
// relies on no allowed option starting this way: a first token that fails here is taken as the
// options.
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

// A line break inside the text would put a second entry, which nothing had checked, into the file.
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
  // Kept before close, which may set errno itself.
  const int write_error = errno;
  close(fd);
  CommandResult result;
  Status ran =
      written ? RunCommand({keygen, "-l", "-E", "sha256", "-f", temp}, kKeygenTimeoutMs, &result)
              : ORVA_ERRNO(OLIBC_ERR_IO, write_error, "cannot write %s", temp.c_str());
  // Removed before the status is looked at, so that a failed run does not leave the file behind.
  unlink(temp.c_str());
  ORVA_RETURN_IF_ERROR(ran);
  // "<bits> SHA256:<hash> no comment (<TYPE>)": the same key as parsed here.
  const size_t blank = result.output.find(' ');
  // A zero exit code is not enough: the text after the first blank must be the fingerprint
  // computed here, so that both parsers saw the same key. In "256 SHA256:abc no comment (ED25519)"
  // the comparison starts at offset 4.
  if (!result.exited || result.exit_code != 0 || blank == std::string::npos ||
      result.output.compare(blank + 1, key.fingerprint.size(), key.fingerprint) != 0) {
    return ORVA_ERROR(OLIBC_ERR_BAD_KEY, "ssh-keygen does not take the %s key %s", key.type.c_str(),
                      key.fingerprint.c_str());
  }
  return Status();
}

// A name sshd's -C takes whole: a comma or an equals sign would start
// another of its fields.
bool PlainUserName(const std::string& name) {
  return !name.empty() && name.find_first_of(",= \t") == std::string::npos;
}

// The authorized keys files of `account`, relative to its home: the
// daemon's view of a connection of that user, so that a Match block that
// gives the user other files decides (one sshd -T per call).
bool KeysFilesOf(Platform& platform, const Account& account, std::vector<std::string>* relatives) {
  if (!PlainUserName(account.name)) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_NO_SUCH_USER,
                                     "the account name \"%s\" cannot be asked of sshd",
                                     account.name.c_str()));
  }
  SshdView view;
  const std::string& root = platform.root();
  if (!QuerySshdView(root, RootPath(root, kSshdConfigPath), &view, nullptr, account.name)) return false;
  const std::string* setting = FindSshdOption(view, "authorizedkeysfile");
  std::string refused;
  if (setting == nullptr ||
      !AuthorizedKeysFiles(*setting, account.home, account.name, relatives, &refused)) {
    return RaiseOnFailure(
        ORVA_ERROR(OLIBC_ERR_NOT_IN_HOME,
                   "the daemon's AuthorizedKeysFile \"%s\" names %s, no file in the home of %s",
                   setting != nullptr ? setting->c_str() : "",
                   refused.empty() ? "nothing" : refused.c_str(), account.name.c_str()));
  }
  return true;
}

// What one exported call works on. After a successful Resolve, relatives holds at least one file,
// since AuthorizedKeysFiles refuses an empty list; the calls use front() on that ground.
struct Target {
  std::shared_ptr<Platform> platform;
  std::string root;
  Account account;
  std::vector<std::string> relatives;  // the daemon's files, the first where keys are added

  std::string PathOf(const std::string& relative) const { return account.home + "/" + relative; }
};

bool Resolve(const char* user, Target* t) {
  t->platform = CurrentPlatform();
  if (t->platform == nullptr) return false;
  t->root = t->platform->root();
  return LookupAccount(user, &t->account) && KeysFilesOf(*t->platform, t->account, &t->relatives);
}

// The keys of every file of `t`, each with its file; fails as
// ReadUserFile for the first file that is not safe to read.
bool ReadKeys(const Target& t, std::vector<ORVAAuthorizedKey>* keys) {
  for (const std::string& relative : t.relatives) {
    std::string text;
    bool exists = false;
    if (!ReadUserFile(t.account, relative, &text, &exists)) return false;
    for (const std::string& line : SplitLines(text)) {
      ORVAAuthorizedKey key;
      if (!ParseAuthorizedKeyLine(line, &key)) continue;
      key.path = t.PathOf(relative);
      keys->push_back(std::move(key));
    }
  }
  return true;
}

// The pointer leads into `keys` and holds only while that vector is unchanged. With an empty path
// the first match in any file is returned.
const ORVAAuthorizedKey* FindKey(const std::vector<ORVAAuthorizedKey>& keys, const std::string& fingerprint,
                                 const std::string& path = std::string()) {
  for (const ORVAAuthorizedKey& k : keys) {
    if (k.fingerprint == fingerprint && (path.empty() || k.path == path)) return &k;
  }
  return nullptr;
}

}  // namespace

// Reads type and key, with one token of options before them when the first token is no key type.
// `out` is written only on success, so the caller's earlier value survives a refused line.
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
    // A comma inside quotes does not split: in from="a,b",no-pty the first option ends at offset
    // 10, after the closing quote, and the next begins at 11.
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
      // The value needs at least one character between its two quotes: "" has size 2 and is
      // refused. With no further quote and no backslash there is no escape left to interpret.
      if (value.size() < 3 || value.front() != '"' || value.back() != '"' ||
          std::count(value.begin(), value.end(), '"') != 2 || value.find('\\') != std::string::npos) {
        return false;
      }
    }
    pos = end + 1;
    // The loop would otherwise end as if the list were complete: for "no-pty," end is 6 and the
    // size 7, so pos becomes 7.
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
  // For "TQ==" the decoder reports 3 bytes; the two padding characters bring the size down to the
  // 1 byte that is hashed.
  size_t size = static_cast<size_t>(decoded);
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) --size;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), size, digest);
  // The 32 digest bytes encode to 44 characters and a closing NUL, which fits in 64. The single
  // "=" at the end is dropped below, leaving 43.
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, sizeof(digest));
  std::string encoded(reinterpret_cast<char*>(text));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

// Expands each entry, then brings it to a path below the home. One unsuitable entry refuses the
// whole setting, since leaving it out would hide a file the daemon reads. `relatives` is untouched
// on refusal.
bool AuthorizedKeysFiles(const std::string& setting, const std::string& home,
                         const std::string& user, std::vector<std::string>* relatives,
                         std::string* refused) {
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::string> found;
  const auto refuse = [&](const std::string& entry) {
    if (refused != nullptr) *refused = entry;
    return false;
  };
  for (const std::string& entry : SplitList(setting, ' ')) {
    if (entry == "none") return refuse(entry);
    std::string path;
    for (size_t i = 0; i < entry.size(); ++i) {
      if (entry[i] != '%' || i + 1 == entry.size()) {
        path += entry[i];
        continue;
      }
      const char token = entry[++i];
      if (token == 'h') path += home;
      else if (token == 'u') path += user;
      else if (token == '%') path += '%';
      else return refuse(entry);  // %U and the like: not a file of the user's own
    }
    if (path[0] == '/') {
      // The slash belongs to the prefix: for the home /home/alice, /home/alicex/k differs at the
      // twelfth character and is refused.
      if (path.compare(0, base.size() + 1, base + "/") != 0) return refuse(entry);
      path = path.substr(base.size() + 1);
    }
    // Refuses ".." wherever it stands, even within a file name, so that the path cannot climb out
    // of the home.
    if (path.empty() || path.find("..") != std::string::npos) return refuse(entry);
    if (std::find(found.begin(), found.end(), path) == found.end()) found.push_back(path);
  }
  // A setting without entries names no file, and the callers need at least one.
  if (found.empty()) return refuse(setting);
  *relatives = std::move(found);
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
  ORVAAuthorizedKeys keys;
  if (!orva::ReadKeys(t, &keys.keys)) return -1;
  keys.user = t.account.name;
  for (const std::string& relative : t.relatives) keys.files.push_back(t.PathOf(relative));
  keys.path = keys.files.front();
  *out = std::move(keys);
  return 0;
}

ORVA_EXPORT int32_t ORVAAuthorizedKeyAdd(const char* user, const char* line, ORVAAuthorizedKey* added,
                                         bool* written) {
  // Set before the first return, so that the caller reads false after a failure and for a key
  // already there.
  if (written != nullptr) *written = false;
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
  // Every file is read (and checked) first: a key another file already
  // authorizes is not written again.
  std::vector<ORVAAuthorizedKey> there;
  if (!orva::ReadKeys(t, &there)) return -1;
  const std::string& first = t.relatives.front();
  key.path = t.PathOf(first);
  // Matched by fingerprint alone: a known key with other options or another comment stays as the
  // file has it. `added` then gets the caller's options and comment with the path of the file that
  // holds the key.
  if (const ORVAAuthorizedKey* known = orva::FindKey(there, key.fingerprint)) {
    key.path = known->path;
    if (added != nullptr) *added = key;
    return 0;
  }
  std::string text = key.options.empty() ? "" : key.options + " ";
  text += key.type + " " + key.key + (key.comment.empty() ? "" : " " + key.comment);
  bool appended = false;
  // The file may have changed since ReadKeys, so the callback searches the text it is handed once
  // more. Setting *now to old first makes the early return leave the content as it was.
  const bool ok = orva::EditUserFile(t.account, first, [&](const std::string& old, std::string* now) {
    *now = old;
    for (const std::string& l : orva::SplitLines(old)) {
      ORVAAuthorizedKey line_key;
      if (orva::ParseAuthorizedKeyLine(l, &line_key) && line_key.fingerprint == key.fingerprint) {
        return true;  // added meanwhile: nothing to write
      }
    }
    // Without this, a last line lacking its newline would run into the new key.
    if (!now->empty() && now->back() != '\n') *now += '\n';
    *now += text + "\n";
    appended = true;
    return true;
  });
  if (!ok) return -1;
  if (added != nullptr) *added = key;
  if (written != nullptr) *written = appended;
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
  // Every file is checked before the first one is written.
  std::vector<ORVAAuthorizedKey> there;
  if (!orva::ReadKeys(t, &there)) return -1;
  const ORVAAuthorizedKey* first = orva::FindKey(there, fingerprint);
  if (first == nullptr) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_NO_SUCH_KEY, "no authorized key %s for %s", fingerprint, user));
    return -1;
  }
  for (const std::string& relative : t.relatives) {
    if (orva::FindKey(there, fingerprint, t.PathOf(relative)) == nullptr) continue;
    const bool ok = orva::EditUserFile(t.account, relative, [&](const std::string& old, std::string* now) {
      now->clear();
      for (const std::string& l : orva::SplitLines(old)) {
        ORVAAuthorizedKey line_key;
        // Drops every copy of the key in this file. A line that does not parse, such as a comment,
        // is kept.
        if (orva::ParseAuthorizedKeyLine(l, &line_key) && line_key.fingerprint == fingerprint) continue;
        *now += l + "\n";
      }
      return true;
    });
    if (!ok) return -1;
  }
  if (removed != nullptr) *removed = *first;
  return 0;
}
