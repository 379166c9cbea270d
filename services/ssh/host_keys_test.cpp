#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/orva_ssh.h"
#include "services/test_root.h"

namespace orva {
namespace {

// ssh-keygen's fingerprint of the public key file `pub`.
std::string Fingerprint(const std::string& pub) {
  std::string out;
  FILE* p = popen(("ssh-keygen -l -E sha256 -f " + pub + " </dev/null 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  if (fgets(line, sizeof line, p) != nullptr) {
    out = line;
    const size_t blank = out.find(' ');
    out = out.substr(blank + 1, out.find(' ', blank + 1) - blank - 1);
  }
  pclose(p);
  return out;
}

bool MakeKey(const std::string& path) {
  unlink(path.c_str());
  unlink((path + ".pub").c_str());
  return system(("ssh-keygen -q -t ed25519 -N '' -f " + path + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// The fingerprint follows the key file: kept while it is unchanged, made
// again once it is replaced.
TEST(HostKeysTest, FingerprintsFollowTheKeyFiles) {
  TestRoot root;
  const std::string key = root.Path("etc/ssh/ssh_host_ed25519_key");
  if (!MakeKey(key)) GTEST_SKIP() << "no ssh-keygen here";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_TRUE(MakeKey(key));
    }
    const std::string expected = Fingerprint(key + ".pub");
    ASSERT_FALSE(expected.empty());
    for (int ask = 0; ask < 2; ++ask) {
      std::vector<ORVASshHostKey> keys;
      ASSERT_EQ(ORVASshHostKeysGet(&keys), 0);
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_EQ(keys[0].fingerprint, expected);
      EXPECT_EQ(keys[0].type, "ssh-ed25519");
    }
  }
}

}  // namespace
}  // namespace orva
