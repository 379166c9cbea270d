/*
 * Decides from the settings sshd prints whether a host key can be offered. An RSA key first has to
 * reach requiredrsasize; then a name the key can sign under must be in hostkeyalgorithms. A
 * setting the view lacks puts no limit on the key.
 */
#include "services/ssh/host_key_offer.h"

#include <algorithm>
#include <cstdlib>

#include "services/text_lines.h"

namespace orva {
namespace {

constexpr char kRsaType[] = "ssh-rsa";
// An RSA key signs with SHA-2 or, where still allowed, SHA-1.
const char* const kRsaAlgorithms[] = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", nullptr};

}  // namespace

bool HostKeyOffered(const SshdView& view, const ORVASshHostKey& key) {
  const bool rsa = key.type == kRsaType;
  if (rsa) {
    const std::string* minimum = FindSshdOption(view, "requiredrsasize");
    if (minimum != nullptr && key.bits < std::atoi(minimum->c_str())) return false;
  }
  const std::string* list = FindSshdOption(view, "hostkeyalgorithms");
  if (list == nullptr) return true;
  const std::vector<std::string> allowed = SplitList(*list);
  const auto listed = [&](const std::string& name) {
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
  };
  // Outside RSA the key's type is looked up as the algorithm name itself, as with "ssh-ed25519".
  if (!rsa) return listed(key.type);
  for (const char* const* a = kRsaAlgorithms; *a != nullptr; ++a) {
    if (listed(*a)) return true;
  }
  return false;
}

bool AnyHostKeyOffered(const SshdView& view, const std::vector<ORVASshHostKey>& keys) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const ORVASshHostKey& k) { return HostKeyOffered(view, k); });
}

}  // namespace orva
