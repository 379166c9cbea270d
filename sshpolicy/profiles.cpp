/*
 * Keeps the hardening profiles as one constant table and judges the daemon's effective settings
 * against it. FindProfile picks a profile and PolicyOf turns it into drop-in settings;
 * EffectiveKeyword gives the name under which sshd -T prints an item, and Passes judges the value
 * found there. Passes branches on the item's Check and takes the text apart with SplitCommas,
 * Number and Numbers. An item's value is both what is written and, for most checks, what is
 * judged, so changing it moves both together.
 */
#include "sshpolicy/profiles.h"

#include <fnmatch.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace sshpolicy {
namespace {

// Curve25519 and the post-quantum hybrid, and the 4096- and 8192-bit
// groups; no NIST curves, no SHA-1, no 2048-bit group.
constexpr char kModernKex[] =
    "sntrup761x25519-sha512@openssh.com,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512";
// AEAD and CTR ciphers. Every one of the hardware-accelerated set is here,
// so that the terminal settings' cipher-only option narrows it to exactly
// that set.
constexpr char kModernCiphers[] =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";
// Encrypt-then-MAC with tags of 128 bits and more.
constexpr char kModernMacs[] =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,umac-128-etm@openssh.com";
// Ed25519 and RSA with SHA-2 (RSA keys of 3072 bits and more, below).
constexpr char kModernKeys[] =
    "ssh-ed25519,ssh-ed25519-cert-v01@openssh.com,sk-ssh-ed25519@openssh.com,"
    "sk-ssh-ed25519-cert-v01@openssh.com,rsa-sha2-512,rsa-sha2-512-cert-v01@openssh.com,"
    "rsa-sha2-256,rsa-sha2-256-cert-v01@openssh.com";
// The plain names of kModernKeys without the certificate forms: this list names the signatures a
// CA may put on a certificate, and OpenSSH does not let a certificate sign another one.
constexpr char kModernSignatures[] = "ssh-ed25519,sk-ssh-ed25519@openssh.com,rsa-sha2-512,rsa-sha2-256";

// Removals from OpenSSH's own defaults, so that what a later OpenSSH adds
// is kept: the algorithms broken or weak today (SHA-1, MD5, 64-bit tags,
// CBC, DSA, the 1024-bit group).
constexpr char kWeakKex[] =
    "-diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1";
// The one leading "-" covers the whole list, and Passes skips exactly that character. A second "-"
// before a later name would become part of that name and match nothing.
constexpr char kWeakCiphers[] =
    "-3des-cbc,aes128-cbc,aes192-cbc,aes256-cbc,rijndael-cbc@lysator.liu.se";
constexpr char kWeakMacs[] =
    "-hmac-md5,hmac-md5-96,hmac-md5-etm@openssh.com,hmac-md5-96-etm@openssh.com,hmac-sha1,"
    "hmac-sha1-96,hmac-sha1-etm@openssh.com,hmac-sha1-96-etm@openssh.com,umac-64@openssh.com,"
    "umac-64-etm@openssh.com";
// "ssh-rsa" is here the signature algorithm with SHA-1, not the key type: RSA keys still log in
// through rsa-sha2-256 and rsa-sha2-512.
constexpr char kWeakKeys[] = "-ssh-rsa,ssh-rsa-cert-v01@openssh.com,ssh-dss,ssh-dss-cert-v01@openssh.com";

// Drops empty pieces, so "a,,b" gives a and b, and an empty text gives an empty list, which Passes
// counts as a failure. Spaces are not trimmed.
std::vector<std::string> SplitCommas(const std::string& list) {
  std::vector<std::string> out;
  for (size_t pos = 0, end; pos <= list.size(); pos = end + 1) {
    end = list.find(',', pos);
    // The last piece ends at the text's end. Then pos becomes size + 1 and the loop stops; npos +
    // 1 would wrap to 0 and start over.
    if (end == std::string::npos) end = list.size();
    if (end > pos) out.push_back(list.substr(pos, end - pos));
  }
  return out;
}

// A whole decimal number, or -1.
long Number(const std::string& text) {
  // Nine digits reach at most 999999999, which fits even a 32-bit long, so strtol cannot overflow.
  // Signs, spaces and units are refused: "60s" gives -1.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return -1;
  }
  return std::strtol(text.c_str(), nullptr, 10);
}

// Unlike SplitCommas this keeps empty pieces, as -1, so that positions stay meaningful: "10::60"
// gives 10, -1, 60. The result has at least one element.
std::vector<long> Numbers(const std::string& text) {
  std::vector<long> out;
  // With "<=" a trailing colon still counts: "10:30:" has size 6, the third round starts at 6 and
  // adds -1 for the missing number.
  for (size_t pos = 0, end; pos <= text.size(); pos = end + 1) {
    end = text.find(':', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(Number(text.substr(pos, end - pos)));
  }
  return out;
}

}  // namespace

const std::vector<Profile>& Profiles() {
  // Built once, on the first call; C++ makes that initialization thread-safe. The table is const
  // and lives until the process ends, so pointers into it stay valid.
  static const std::vector<Profile> kProfiles = {
      {"modern", "Modern",
       "Only the algorithms current hardening guides give for OpenSSH 9.2: Curve25519, "
       "the post-quantum hybrid and the 4096/8192-bit groups; AEAD and CTR ciphers; "
       "encrypt-then-MAC; Ed25519 and RSA keys of at least 3072 bits. Older clients may "
       "no longer connect, and ECDSA keys and RSA keys under 3072 bits no longer log in: "
       "check your own key first.",
       {{"KexAlgorithms", kModernKex, Check::kSubsetOf, nullptr},
        {"Ciphers", kModernCiphers, Check::kSubsetOf, nullptr},
        {"MACs", kModernMacs, Check::kSubsetOf, nullptr},
        {"HostKeyAlgorithms", kModernKeys, Check::kSubsetOf, nullptr},
        {"PubkeyAcceptedAlgorithms", kModernKeys, Check::kSubsetOf, nullptr},
        {"HostbasedAcceptedAlgorithms", kModernKeys, Check::kSubsetOf, nullptr},
        {"CASignatureAlgorithms", kModernSignatures, Check::kSubsetOf, nullptr},
        {"RequiredRSASize", "3072", Check::kAtLeast, nullptr}}},
      {"compatible", "Compatible",
       "OpenSSH's own defaults without the known-weak algorithms (SHA-1, MD5, 64-bit MAC "
       "tags, CBC ciphers, DSA, RSA with SHA-1, RSA keys under 2048 bits); what a newer "
       "OpenSSH adds is kept.",
       {{"KexAlgorithms", kWeakKex, Check::kNoneOf, nullptr},
        {"Ciphers", kWeakCiphers, Check::kNoneOf, nullptr},
        {"MACs", kWeakMacs, Check::kNoneOf, nullptr},
        {"HostKeyAlgorithms", kWeakKeys, Check::kNoneOf, nullptr},
        {"PubkeyAcceptedAlgorithms", kWeakKeys, Check::kNoneOf, nullptr},
        {"RequiredRSASize", "2048", Check::kAtLeast, nullptr}}},
      {"cis", "CIS access and limits",
       "The access and limit settings of the CIS Debian 12 benchmark's SSH section; the "
       "algorithms stay as they are. Root cannot log in over SSH any more, and SSH "
       "forwarding stops: a page reached through an SSH tunnel is out of reach once that "
       "tunnel closes.",
       {{"PermitRootLogin", "no", Check::kEquals, nullptr},
        {"PermitEmptyPasswords", "no", Check::kEquals, nullptr},
        {"PermitUserEnvironment", "no", Check::kEquals, nullptr},
        {"HostbasedAuthentication", "no", Check::kEquals, nullptr},
        {"IgnoreRhosts", "yes", Check::kEquals, nullptr},
        {"GSSAPIAuthentication", "no", Check::kEquals, nullptr},
        {"UsePAM", "yes", Check::kEquals, nullptr},
        {"MaxAuthTries", "4", Check::kAtMost, nullptr},
        {"LoginGraceTime", "60", Check::kAtMost, nullptr},
        {"ClientAliveInterval", "15", Check::kAtMost, nullptr},
        {"ClientAliveCountMax", "3", Check::kAtMost, nullptr},
        {"MaxStartups", "10:30:60", Check::kStartups, nullptr},
        {"MaxSessions", "10", Check::kAtMost, nullptr},
        {"DisableForwarding", "yes", Check::kEquals, nullptr},
        {"Banner", "/etc/issue.net", Check::kNotNone, nullptr},
        {"LogLevel", "VERBOSE", Check::kOneOf, "VERBOSE,INFO"}}},
      {"off", "Off", "The product leaves the SSH daemon's algorithms and limits alone.", {}},
  };
  return kProfiles;
}

// Compares the exact name in its letter case, so the title "Modern" is not found. An unknown name
// gives null, which the caller must check.
const Profile* FindProfile(const std::string& name) {
  for (const Profile& p : Profiles()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// Copies the items in table order.
ORVASshdPolicy PolicyOf(const Profile& profile) {
  ORVASshdPolicy policy;
  // A profile without items, as "off" is, yields a default policy: its name is not entered either,
  // so it looks the same as no policy.
  if (profile.items.empty()) return policy;
  policy.profile = profile.name;
  for (const Item& item : profile.items) policy.settings.push_back({item.keyword, item.value});
  return policy;
}

std::string EffectiveKeyword(const Item& item) {
  std::string k = item.keyword;
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// Text that cannot be read as the check needs counts as a failure, not as an error: Number's -1
// lies below the limits in the table, and an empty list is refused outright.
bool Passes(const Item& item, const std::string* effective) {
  // Comes before the switch, so a setting sshd does not print fails whatever its check, kNotNone
  // included.
  if (effective == nullptr) return false;
  const std::string& have = *effective;
  switch (item.check) {
    case Check::kSubsetOf: {
      const std::vector<std::string> allowed = SplitCommas(item.value);
      const std::vector<std::string> used = SplitCommas(have);
      // all_of is true for an empty range, hence the separate test for an empty list. Order does
      // not matter, nor do allowed names the daemon leaves out.
      return !used.empty() && std::all_of(used.begin(), used.end(), [&](const std::string& a) {
        return std::find(allowed.begin(), allowed.end(), a) != allowed.end();
      });
    }
    case Check::kNoneOf: {
      // Skips the "-"; otherwise the first name would be "-3des-cbc" and a daemon using 3des-cbc
      // would pass.
      const std::vector<std::string> removed = SplitCommas(item.value + 1);
      const std::vector<std::string> used = SplitCommas(have);
      return !used.empty() && std::none_of(used.begin(), used.end(), [&](const std::string& a) {
        return std::any_of(removed.begin(), removed.end(), [&](const std::string& r) {
          // The removed name is the pattern and the daemon's name the text, so an entry could hold
          // a wildcard, as sshd's own lists may. The present entries have none and match exactly.
          return fnmatch(r.c_str(), a.c_str(), 0) == 0;
        });
      });
    }
    case Check::kEquals:
      return strcasecmp(have.c_str(), item.value) == 0;
    case Check::kAtMost: {
      const long n = Number(have);
      // The lower bound refuses both -1 for unreadable text and 0, which switches limits such as
      // LoginGraceTime off instead of tightening them.
      return n >= 1 && n <= Number(item.value);
    }
    case Check::kAtLeast:
      // Unreadable text is -1 and falls below 3072 or 2048 without a test of its own. The item's
      // value must itself be a plain number.
      return Number(have) >= Number(item.value);
    case Check::kOneOf: {
      // Judges by accepts, not by value: the drop-in writes VERBOSE, but a daemon at INFO passes
      // too. accepts must not be null here.
      for (const std::string& word : SplitCommas(item.accepts)) {
        if (strcasecmp(word.c_str(), have.c_str()) == 0) return true;
      }
      return false;
    }
    case Check::kNotNone:
      // The item's path is not compared, so a banner file other than the one written passes as
      // well.
      return !have.empty() && strcasecmp(have.c_str(), "none") != 0;
    case Check::kStartups: {
      const std::vector<long> limit = Numbers(item.value);
      std::vector<long> got = Numbers(have);
      if (got.size() == 1) got = {got[0], 100, got[0]};  // "N" is N:100:N
      // A form such as "10:30" has two numbers and fails here, which also keeps the loop's index
      // within both lists.
      if (got.size() != limit.size()) return false;
      for (size_t i = 0; i < got.size(); ++i) {
        // "10:30:100" passes on 10 and 30 and fails on 100 against 60.
        if (got[i] < 1 || got[i] > limit[i]) return false;
      }
      return true;
    }
  }
  // Reached only when check holds none of the enumerators; such an item fails.
  return false;
}

}  // namespace sshpolicy
