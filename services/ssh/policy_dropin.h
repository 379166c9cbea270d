// The product's drop-in of SSH daemon settings, etc/ssh/sshd_config.d/
// 00-orva-policy.conf: how it reads and is written, whether it can take
// effect, and how its cipher list follows the terminal settings'
// cipher-only option. Writers hold the DirLock of etc/ssh, the lock of
// sshd_config's writers.
#ifndef ORVA_SERVICES_SSH_POLICY_DROPIN_H_
#define ORVA_SERVICES_SSH_POLICY_DROPIN_H_

#include <string>
#include <vector>

#include "platform/orva_ssh.h"
#include "services/ssh/sshd_view.h"
#include "services/status.h"

namespace orva {

extern const char kPolicyDropInName[];  // "00-orva-policy.conf"

// The drop-in's text for `policy` while the cipher-only option is `aes_only`.
std::string PolicyDropInText(const ORVASshdPolicy& policy, bool aes_only);

// Reads a drop-in's text back (the profile's own cipher list, not the
// narrowed one). False (nothing logged) when it is not one this library
// wrote.
bool ParsePolicyDropIn(const std::string& text, ORVASshdPolicy* out);

// Whether sshd, reading `main_text`, reaches the drop-in at `dropin_path`
// (as the daemon names it) through a global Include before any of the
// administrator's own lines that set one of `policy`'s keywords. When it
// does not, *blocking is "Include" (no such Include) or those keywords.
bool PolicyIncludedFirst(const std::string& main_text, const std::string& dropin_path,
                         const ORVASshdPolicy& policy, std::string* blocking);

// The keywords of `policy` (comma-separated, "" when none) that a Match
// block sets in `main_text` or in a file it includes (other than the
// drop-in at `dropin_path`, following Include lines a few levels deep):
// sshd -T shows the global values only, but such a block decides for the
// connections it matches.
std::string PolicyKeywordsInMatch(const std::string& main_text, const std::string& dropin_path,
                                  const ORVASshdPolicy& policy);

// The keywords of `policy` whose value `view` does not show as the drop-in
// writes it (comma-separated; "" when all take effect).
std::string PolicyNotEffective(const SshdView& view, const ORVASshdPolicy& policy, bool aes_only);

// What FollowCipherOption changed, for UndoFollowCipherOption.
struct DropInUndo {
  bool touched = false;
  std::string previous;
};

// Rewrites the drop-in's cipher list for the cipher-only option `aes_only`
// (nothing when there is no drop-in or it sets no ciphers). The caller
// holds the etc/ssh lock.
Status FollowCipherOption(const std::string& root, bool aes_only, DropInUndo* undo);
// Puts back what FollowCipherOption changed. Best effort.
void UndoFollowCipherOption(const std::string& root, const DropInUndo& undo);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_POLICY_DROPIN_H_
