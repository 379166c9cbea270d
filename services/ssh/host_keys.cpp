// ORVASshHostKeysGet: the daemon's public host keys with ssh-keygen's
// fingerprints.
#include <cstdlib>
#include <memory>

#include "platform/orva_services.h"
#include "platform/orva_ssh.h"
#include "services/export.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/run_command.h"
#include "services/ssh/host_keys.h"
#include "services/ssh/sshd_view.h"

namespace orva {
namespace {

constexpr int kKeygenTimeoutMs = 5000;
// Used only when the view has no hostkey entry. These are the private keys' paths, relative to the
// root; ReadHostKeys adds ".pub" to them as to the configured ones.
const char* const kDefaultHostKeys[] = {"etc/ssh/ssh_host_rsa_key", "etc/ssh/ssh_host_ecdsa_key",
                                        "etc/ssh/ssh_host_ed25519_key", nullptr};

// "<bits> SHA256:<hash> <comment> (<TYPE>)", ssh-keygen -l's line about
// `path`.
Status ParseKeygenLine(const std::string& path, const std::string& output, int32_t* bits,
                       std::string* fingerprint) {
  const size_t blank = output.find(' ');
  if (blank != std::string::npos) {
    // In "256 SHA256:abc me (ED25519)" the blanks at 3 and 14 enclose the fingerprint, and the
    // text before the first is the bit count.
    const size_t end = output.find_first_of(" \n", blank + 1);
    *fingerprint =
        output.substr(blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1);
    *bits = std::atoi(output.substr(0, blank).c_str());
    // atoi gives 0 for text that is no number, so another message from ssh-keygen is not taken for
    // a key.
    if (*bits > 0 && fingerprint->rfind("SHA256:", 0) == 0) return Status();
  }
  return ORVA_ERROR(OLIBC_ERR_PARSE, "ssh-keygen printed no fingerprint of %s", path.c_str());
}

Status ReadKey(const std::string& pub_path, ORVASshHostKey* out) {
  std::string text;
  ORVA_RETURN_IF_ERROR(ReadWholeFile(pub_path, &text));
  ORVASshHostKey key;
  key.path = pub_path;
  const size_t first = text.find(' ');
  // The key text ends at a blank or, without a comment, at the newline: "ssh-ed25519 AAAA me" has
  // its blanks at 11 and 16, and public_key becomes "ssh-ed25519 AAAA". If neither follows, substr
  // takes the whole text.
  const size_t second = first == std::string::npos ? first : text.find_first_of(" \n", first + 1);
  if (first == std::string::npos) {
    return ORVA_ERROR(OLIBC_ERR_PARSE, "%s holds no public key", pub_path.c_str());
  }
  key.type = text.substr(0, first);
  key.public_key = text.substr(0, second);
  const std::string keygen = FindExecutable("/usr/bin/ssh-keygen", "ssh-keygen");
  if (keygen.empty()) return ORVA_ERROR(OLIBC_ERR_COMMAND, "no ssh-keygen installed");
  CommandResult result;
  ORVA_RETURN_IF_ERROR(RunCommandToSuccess({keygen, "-l", "-E", "sha256", "-f", pub_path},
                                           kKeygenTimeoutMs, OLIBC_ERR_PARSE, &result));
  ORVA_RETURN_IF_ERROR(ParseKeygenLine(pub_path, result.output, &key.bits, &key.fingerprint));
  *out = std::move(key);
  return Status();
}

// The key of `pub_path`, kept by the platform while the file is unchanged:
// the page asks on every view and each fingerprint is a process start.
Status LoadKey(Platform& platform, const std::string& pub_path, ORVASshHostKey* out,
               bool* exists) {
  FileStamp stamp;
  ORVA_RETURN_IF_ERROR(StampFile(pub_path, &stamp, exists));
  // A missing file is no failure: the caller learns it from `exists`, and `out` is left alone.
  if (!*exists) return Status();
  // Carries the Status of ReadKey out of the callback, which can itself return only a bool.
  Status read;
  // The kept value has no type of its own; the cast at the end relies on the callback having
  // stored an ORVASshHostKey.
  std::shared_ptr<const void> value;
  const bool ok = platform.Derived(
      "host key " + pub_path,
      [&](WatchedVersions* deps, std::shared_ptr<const void>* computed) {
        platform.RecordFile(deps, pub_path);
        auto key = std::make_shared<ORVASshHostKey>();
        read = ReadKey(pub_path, key.get());
        if (!read.ok()) return false;
        *computed = std::move(key);
        return true;
      },
      &value);
  if (!ok) return read;
  *out = *static_cast<const ORVASshHostKey*>(value.get());
  return Status();
}

}  // namespace

// Lists the keys in the order of the view's hostkey entries. A key without a .pub file is left
// out, while one that cannot be read fails the whole call; `out` is replaced only after all of
// them have been gone through.
bool ReadHostKeys(Platform& platform, std::vector<ORVASshHostKey>* out) {
  const std::string& root = platform.root();
  SshdView view;
  if (!CurrentSshdView(platform, &view)) return false;
  std::vector<std::string> paths;
  // hostkey can occur several times, so the loop gathers every entry.
  for (const ORVASshdOption& o : view) {
    if (o.keyword == "hostkey") paths.push_back(o.value);
  }
  if (paths.empty()) {
    for (const char* const* p = kDefaultHostKeys; *p != nullptr; ++p) paths.push_back(RootPath(root, *p));
  }
  std::vector<ORVASshHostKey> keys;
  for (const std::string& path : paths) {
    ORVASshHostKey key;
    bool exists = false;
    if (!RaiseOnFailure(LoadKey(platform, path + ".pub", &key, &exists))) return false;
    if (exists) keys.push_back(std::move(key));
  }
  *out = std::move(keys);
  return true;
}

}  // namespace orva

ORVA_EXPORT int32_t ORVASshHostKeysGet(std::vector<ORVASshHostKey>* out) {
  // The shared pointer keeps the platform alive until the call returns.
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  if (out == nullptr) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVASshHostKeysGet without a result"));
    return -1;
  }
  return orva::ReadHostKeys(*platform, out) ? 0 : -1;
}
