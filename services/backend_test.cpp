/*
 * Checks how the platform line of etc/system.conf decides which backend serves a root, and how
 * ORVAPlatformSetBackend rewrites that line. The tests write the file through TestRoot, go through
 * the C API, and read the outcome back from the current platform, the error state or the file
 * itself. A TestRoot is opened as it is made, so the order of declarations settles which root is
 * in use.
 */
#include "services/backend.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/platform.h"
#include "services/test_root.h"

namespace orva {
namespace {

std::string SelectedName() {
  std::shared_ptr<Platform> platform = CurrentPlatform();
  return platform != nullptr ? platform->backend().name : "";
}

TEST(BackendTest, SystemConfKeySelectsTheBackendWhenTheRootIsOpened) {
  TestRoot root;
  // Without the key, or with an empty file, the default has to be chosen. The name in the third
  // case's comment line would be refused if it were parsed.
  const struct {
    const char* system_conf;
    const char* selected;
  } kCases[] = {
      {"supportssh=\"yes\"\n", "simulated"},
      {"platform=\"simulated\"\n", "simulated"},
      {"# platform=\"elsewhere\"\nplatform=\"simulated\"\n", "simulated"},
      {"", "simulated"},
  };
  for (const auto& c : kCases) {
    root.Write("etc/system.conf", c.system_conf);
    // Must stop here on failure: the previous case's platform would still be current and
    // SelectedName would report that one.
    ASSERT_EQ(ORVAPlatformSetRoot(root.dir().c_str()), 0) << c.system_conf;
    EXPECT_EQ(SelectedName(), c.selected) << c.system_conf;
  }
}

TEST(BackendTest, UnknownBackendIsRefusedAndTheRootInUseStays) {
  TestRoot other;
  TestRoot in_use;  // opened last: the root in use
  // Names match exactly: case counts, and an empty value is not the same as a missing key.
  const char* const kUnknown[] = {"platform=\"systemdd\"\n", "platform=\"\"\n",
                                  "platform=\"SIMULATED\"\n"};
  for (const char* conf : kUnknown) {
    other.Write("etc/system.conf", conf);
    EXPECT_NE(ORVAPlatformSetRoot(other.dir().c_str()), 0) << conf;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT) << conf;
    EXPECT_STRNE(OLIBCErrorGetFile(), "") << conf;
    EXPECT_EQ(std::string(ORVAPlatformRoot()), in_use.dir()) << conf;
    EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 1) << conf;  // still served by the old root
  }
}

TEST(BackendTest, SetBackendRecordsTheNameAndKeepsTheOtherLines) {
  TestRoot root;
  root.Write("etc/system.conf", "# mine\nsupportssh=\"yes\"\nplatform=\"old\"\n");
  ASSERT_EQ(ORVAPlatformSetBackend(root.dir().c_str(), "simulated"), 0);
  EXPECT_EQ(root.Read("etc/system.conf"), "# mine\nsupportssh=\"yes\"\nplatform=\"simulated\"\n");

  // A refused name must leave the file as the successful call wrote it.
  EXPECT_NE(ORVAPlatformSetBackend(root.dir().c_str(), "nonsense"), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(root.Read("etc/system.conf"), "# mine\nsupportssh=\"yes\"\nplatform=\"simulated\"\n");
  EXPECT_NE(ORVAPlatformSetBackend(nullptr, "simulated"), 0);
  EXPECT_NE(ORVAPlatformSetBackend(root.dir().c_str(), nullptr), 0);

  TestRoot bare(/*seed=*/false);
  ASSERT_EQ(ORVAPlatformSetBackend(bare.dir().c_str(), "simulated"), 0);
  EXPECT_EQ(bare.Read("etc/system.conf"), "platform=\"simulated\"\n");
}

}  // namespace
}  // namespace orva
