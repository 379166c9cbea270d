// Which host keys the daemon keeps under a view, as sshd decides at start.
#include "services/ssh/host_key_offer.h"

#include <gtest/gtest.h>

namespace orva {
namespace {

ORVASshHostKey Key(const char* type, int32_t bits) {
  ORVASshHostKey key;
  key.type = type;
  key.bits = bits;
  return key;
}

TEST(HostKeyOfferTest, AlgorithmsAndTheRsaMinimumDecide) {
  // The list leaves out "ssh-rsa", yet RSA keys pass through their rsa-sha2 names. The minimum is
  // inclusive: 3072 bits are offered and 2048 are not.
  const SshdView modern = {{"hostkeyalgorithms", "ssh-ed25519,rsa-sha2-512,rsa-sha2-256"},
                           {"requiredrsasize", "3072"}};
  const SshdView sha1_only = {{"hostkeyalgorithms", "ssh-rsa"}, {"requiredrsasize", "1024"}};
  const SshdView older_sshd = {};
  const struct {
    const char* name;
    // A reference, so the views above must be named variables that outlive the table.
    const SshdView& view;
    ORVASshHostKey key;
    bool offered;
  } kCases[] = {
      {"ed25519 under modern", modern, Key("ssh-ed25519", 256), true},
      {"rsa 4096 under modern", modern, Key("ssh-rsa", 4096), true},
      {"rsa 3072 under modern", modern, Key("ssh-rsa", 3072), true},
      {"rsa 2048 under modern", modern, Key("ssh-rsa", 2048), false},
      {"ecdsa under modern", modern, Key("ecdsa-sha2-nistp256", 256), false},
      {"rsa signing with SHA-1 only", sha1_only, Key("ssh-rsa", 2048), true},
      {"ed25519 not listed", sha1_only, Key("ssh-ed25519", 256), false},
      {"anything without the settings", older_sshd, Key("ssh-rsa", 1024), true},
  };
  for (const auto& c : kCases) EXPECT_EQ(HostKeyOffered(c.view, c.key), c.offered) << c.name;
  // One key that passes is enough. In the next check both fail, each for its own reason: ECDSA is
  // not listed and the RSA key is too short. With no keys at all the answer is false.
  EXPECT_TRUE(AnyHostKeyOffered(modern, {Key("ecdsa-sha2-nistp256", 256), Key("ssh-ed25519", 256)}));
  EXPECT_FALSE(AnyHostKeyOffered(modern, {Key("ecdsa-sha2-nistp256", 256), Key("ssh-rsa", 2048)}));
  EXPECT_FALSE(AnyHostKeyOffered(modern, {}));
}

}  // namespace
}  // namespace orva
