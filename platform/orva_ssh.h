// The SSH daemon beyond the terminal settings, as a module sees it: its
// effective configuration, the product's own drop-in of settings, the host
// keys, and the authorized keys of the system's users. Implemented by
// liborva_platform.so.
//
// Every function may be called from several threads at once, returns 0 on
// success and a negative value on failure, and sets the calling thread's
// last error (OLIBCErrGet() and friends, platform/orva_services.h) before it
// fails. Out-parameters are replaced only on success.
#ifndef ORVA_PLATFORM_ORVA_SSH_H_
#define ORVA_PLATFORM_ORVA_SSH_H_

#include <stdint.h>

#include <string>
#include <vector>

// Last-error codes of these functions, besides those of orva_services.h.
#define OLIBC_ERR_UNSAFE_PATH 0x0120    // a symbolic link, a foreign owner or loose modes on the way
#define OLIBC_ERR_NO_SUCH_USER 0x0121   // no system account of that name
#define OLIBC_ERR_BAD_KEY 0x0122        // not one public key that ssh-keygen accepts
#define OLIBC_ERR_KEY_OPTION 0x0123     // an option in front of a key that is not allowed
#define OLIBC_ERR_NOT_IN_HOME 0x0124    // AuthorizedKeysFile names no file under the home
#define OLIBC_ERR_NO_SUCH_KEY 0x0125    // no key of that fingerprint
#define OLIBC_ERR_NO_HOST_KEY 0x0126    // the daemon could offer none of its host keys

// Events of the system event log (ORVALogSet1) for authorized keys: arg1
// the user, arg2 the fingerprint, arg3 the comment, arg4 the key type.
#define ORVA_EVENT_AUTHORIZED_KEY_ADDED 0x11B00130
#define ORVA_EVENT_AUTHORIZED_KEY_REMOVED 0x11B00131

// One line of `sshd -T`: the keyword in lower case and its value as printed.
struct ORVASshdOption {
  std::string keyword;
  std::string value;
};

// What the SSH daemon would use with the root's sshd_config (etc/ssh), as
// `sshd -T` prints it, every line in order (keywords such as "port",
// "hostkey" or "listenaddress" may repeat). One sshd -T runs per change of
// sshd_config or of a file it includes; other calls are answered from the
// platform's copy.
int32_t ORVASshdEffectiveGet(std::vector<ORVASshdOption>* out);

// The product's drop-in under etc/ssh/sshd_config.d: a profile name and
// the settings that it writes, keyword and value, in order.
//
// A "Ciphers" setting is the profile's own list. The platform writes it
// narrowed by the terminal settings' cipher-only option: while the option
// is on, the drop-in carries only the hardware-accelerated ciphers the list
// allows (see ORVASshdCiphersNarrowed), and ORVAServiceSSHConfSet keeps the
// drop-in so when the option changes. The daemon therefore always uses
// what the option says.
struct ORVASshdPolicy {
  std::string profile;                   // "" when there is no drop-in
  std::vector<ORVASshdOption> settings;  // keywords as sshd_config spells them
};

// Reads the drop-in. No drop-in: success, with an empty profile.
int32_t ORVASshdPolicyGet(ORVASshdPolicy* out);

// Writes the drop-in (an empty profile removes it), then has the daemon
// show its view of the whole configuration: each setting must be what the
// daemon uses. Where one is not (an Include after the administrator's own
// line, an earlier file), the old drop-in comes back, the call fails with
// OLIBC_ERR_NOT_EFFECTIVE and *not_effective (when given) names the
// keywords that something else decides. Where no Include of the drop-in
// directory precedes the administrator's lines, nothing is written and the
// call fails the same way with *not_effective "Include"; where a Match
// block of sshd_config or of a file it includes sets one of the keywords
// (sshd -T does not show it, but it decides for its connections), nothing
// is written either and *not_effective names them. A
// configuration the daemon refuses: OLIBC_ERR_REJECTED, the old drop-in
// back. Where the daemon could offer none of its host keys under the new
// settings (HostKeyAlgorithms leaves out every key's type, RequiredRSASize
// is above every RSA key; sshd would not start): OLIBC_ERR_NO_HOST_KEY, the
// old drop-in back. Restarts nothing; afterwards ORVASshdEffectiveGet
// answers the view of the new files.
int32_t ORVASshdPolicySet(const ORVASshdPolicy& policy, std::string* not_effective);

// The cipher list a drop-in carries for the profile list `ciphers` (an
// explicit list, or a "-" list of removals from the daemon's default) while
// the cipher-only option is `aes_only`: the list itself when off; when on,
// the hardware-accelerated ciphers the list allows, in its order.
std::string ORVASshdCiphersNarrowed(const std::string& ciphers, bool aes_only);

// One public host key of the daemon.
struct ORVASshHostKey {
  std::string path;         // of the public key file
  std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  int32_t bits = 0;         // as ssh-keygen -l prints them
  std::string fingerprint;  // "SHA256:...", as ssh-keygen -l prints it
  std::string public_key;   // "<type> <base64>"
};

// The host keys the daemon offers (its HostKey settings, else OpenSSH's
// default files that exist), each with its fingerprint from ssh-keygen -l.
int32_t ORVASshHostKeysGet(std::vector<ORVASshHostKey>* out);

// One line of a user's authorized keys file.
struct ORVAAuthorizedKey {
  std::string options;      // what stands in front of the key, "" when nothing
  std::string type;         // "ssh-ed25519", ...
  std::string key;          // base64
  std::string comment;
  std::string fingerprint;  // "SHA256:..."
  std::string path;         // the file that holds the line
};

// A user's authorized keys: the account, every file the daemon reads for
// it (its AuthorizedKeysFile entries, in order; OpenSSH's default is
// .ssh/authorized_keys and .ssh/authorized_keys2), and the keys in them.
struct ORVAAuthorizedKeys {
  std::string user;
  std::string path;                // the first file, where a key is added
  std::vector<std::string> files;  // every file, path first
  std::vector<ORVAAuthorizedKey> keys;
};

// Reads the authorized keys of `user` from every file the daemon reads (a
// missing file: no keys). Every directory below the home is opened without
// following a symbolic link and with the user's own file-system identity;
// the home and each of them must belong to the user and be writable by
// nobody else, as sshd's StrictModes demands (else OLIBC_ERR_UNSAFE_PATH).
// OLIBC_ERR_NO_SUCH_USER, OLIBC_ERR_NOT_IN_HOME where one of the daemon's
// AuthorizedKeysFile entries is not a path under the home (the keys could
// not all be shown nor removed).
int32_t ORVAAuthorizedKeysGet(const char* user, ORVAAuthorizedKeys* out);

// Adds the public key line `line` ("[options] type base64 [comment]") for
// `user`: checked with `ssh-keygen -l` (else OLIBC_ERR_BAD_KEY), its options
// against the allowed ones, restrictions only ("restrict", "no-agent-forwarding",
// "no-port-forwarding", "no-pty", "no-user-rc", "no-X11-forwarding", and
// "from" and "expiry-time" with a quoted value; else OLIBC_ERR_KEY_OPTION), then
// written atomically into the first file, as the user, with the modes
// StrictModes wants (~/.ssh 0700, the file 0600, both the user's). A key in
// any of the files is not added again. *added (when given) is the key as
// written (or as found), *written (when given) whether the line was written.
// Refused as for ORVAAuthorizedKeysGet, with nothing written.
int32_t ORVAAuthorizedKeyAdd(const char* user, const char* line, ORVAAuthorizedKey* added,
                             bool* written = nullptr);

// Removes every line whose key has `fingerprint` from each of `user`'s
// files (OLIBC_ERR_NO_SUCH_KEY when none holds it), so that the key no
// longer logs in; *removed (when given) is the first removed. Every file
// is checked as for ORVAAuthorizedKeysGet before the first is written;
// each is written like ORVAAuthorizedKeyAdd.
int32_t ORVAAuthorizedKeyRemove(const char* user, const char* fingerprint,
                                ORVAAuthorizedKey* removed);

#endif  // ORVA_PLATFORM_ORVA_SSH_H_
