// The SSH hardening profiles: what each writes into the product's drop-in
// and how each item is judged against the daemon's effective settings.
// Constant data and pure functions; thread-safe.
#ifndef ORVA_SSHPOLICY_PROFILES_H_
#define ORVA_SSHPOLICY_PROFILES_H_

#include <string>
#include <vector>

#include "platform/orva_ssh.h"

namespace sshpolicy {

// How an effective value passes an item.
enum class Check {
  kSubsetOf,  // a list: every name the daemon uses is one of the item's
  kNoneOf,    // a "-" list: the daemon uses none of the names removed
  kEquals,    // the same word, in any letter case
  kAtMost,    // a number from 1 to the item's
  kAtLeast,   // a number of at least the item's
  kOneOf,     // one of the item's comma-separated words
  kNotNone,   // anything but "none"
  kStartups,  // MaxStartups: each of start:rate:full at most the item's
};

struct Item {
  const char* keyword;  // as sshd_config spells it
  const char* value;    // what the drop-in writes
  Check check;
  const char* accepts;  // for kOneOf: the words that pass; else null
};

struct Profile {
  const char* name;
  const char* title;
  const char* description;
  std::vector<Item> items;  // empty for "off": the drop-in is removed
};

// modern, compatible, cis, off.
const std::vector<Profile>& Profiles();
const Profile* FindProfile(const std::string& name);

// The drop-in `profile` writes.
ORVASshdPolicy PolicyOf(const Profile& profile);

// Whether `effective` (as sshd -T prints it; null when it prints nothing)
// passes `item`.
bool Passes(const Item& item, const std::string* effective);

// The sshd -T keyword of an item (lower case).
std::string EffectiveKeyword(const Item& item);

}  // namespace sshpolicy

#endif  // ORVA_SSHPOLICY_PROFILES_H_
