/*
 * Checks how OrvaConf reads system.conf, from malformed lines to a missing file, and how
 * CpuInfoHasAes finds the AES flag in cpuinfo text.
 */
#include "services/system_conf.h"

#include <gtest/gtest.h>

#include "platform/orva_services.h"
#include "services/cpu_features.h"
#include "services/test_root.h"

namespace orva {
namespace {

TEST(OrvaConfTest, ValuesDefaultsAndLifetime) {
  TestRoot root;
  // The line without '=' must not hide the one after it, and a key set to an empty value counts as
  // present, so its default is not used.
  root.Write("etc/system.conf", "supportssh=\"yes\"\nbroken line\nempty=\"\"\n");
  OrvaConf conf;
  EXPECT_STREQ(conf.Def("supportssh", ""), "yes");
  EXPECT_STREQ(conf.Def("empty", "d"), "");
  EXPECT_STREQ(conf.Def("missing", "d"), "d");
  EXPECT_STREQ(conf.Def("missing", nullptr), "");
  EXPECT_STREQ(conf.Def(nullptr, "d"), "d");
  const char* held = conf.Def("supportssh", "");
  root.Write("etc/system.conf", "supportssh=\"no\"\n");
  EXPECT_STREQ(held, "yes") << "a reader keeps what it loaded";
  OrvaConf fresh;
  EXPECT_STREQ(fresh.Def("supportssh", ""), "no");
}

TEST(OrvaConfTest, MissingFileGivesDefaults) {
  TestRoot root(/*seed=*/false);
  OrvaConf conf;
  EXPECT_STREQ(conf.Def("supportssh", ""), "");
}

TEST(CpuFeaturesTest, FindsTheAesFlagOnX86AndArm) {
  EXPECT_TRUE(CpuInfoHasAes("processor\t: 0\nflags\t\t: fpu sse2 aes avx\n"));
  EXPECT_TRUE(CpuInfoHasAes("processor\t: 0\nFeatures\t: fp asimd aes pmull sha1\n"));
  // Both vaes and aes-ni contain the letters aes; only a whole word counts.
  EXPECT_FALSE(CpuInfoHasAes("flags\t\t: fpu sse2 vaes avx aes-ni\n"));
  EXPECT_FALSE(CpuInfoHasAes("model name\t: aes\n"));
}

}  // namespace
}  // namespace orva
