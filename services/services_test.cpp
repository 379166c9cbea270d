/*
 * Drives the C calls that query, switch and restart services, by name and by id, on a TestRoot
 * that each test creates before its first call. Results are checked twice where it matters:
 * through the return value and through the state file or a second query. After a failure, the code
 * from OLIBCErrGet is read at once, before another call can replace it.
 */
#include "services/services.h"

#include <gtest/gtest.h>

#include "platform/orva_services.h"
#include "services/key_value.h"
#include "services/test_root.h"

namespace orva {
namespace {

// Reads the file afresh, so a test calls it again after an action to see the effect.
KeyValues State(const TestRoot& root, const char* service) {
  KeyValues kv;
  ParseKeyValues(root.Read(std::string("var/lib/services/") + service + ".state"), &kv);
  return kv;
}

TEST(ServicesTest, SeededStatesAndSwitchingByName) {
  TestRoot root;
  const struct {
    const char* name;
    int32_t seeded;
  } kCases[] = {{"ssh-shell", 1}, {"sftp", 1}, {"rsyncd", 0}, {"telnet", 0}};
  for (const auto& c : kCases) {
    EXPECT_EQ(OLIBServiceIsEnabled(c.name), c.seeded) << c.name;
    // For rsyncd and telnet this stops a service that is already disabled, which must also return
    // 0.
    EXPECT_EQ(OLIBServiceStop(c.name, 0), 0) << c.name;
    EXPECT_EQ(OLIBServiceIsEnabled(c.name), 0) << c.name;
    EXPECT_EQ(OLIBServiceStart(c.name, 0), 0) << c.name;
    EXPECT_EQ(OLIBServiceStart(c.name, 0), 0) << c.name;  // already running: still fine
    EXPECT_EQ(OLIBServiceIsEnabled(c.name), 1) << c.name;
  }
}

TEST(ServicesTest, TelnetById) {
  TestRoot root;
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 0);
  EXPECT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 1);
  EXPECT_EQ(OLIBServiceIsEnabled("telnet"), 1);  // the same service by name
  EXPECT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_DISABLE), 0);
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 0);
  // An action that is neither enable nor disable is refused, and the 0 left by the disable above
  // must survive it.
  EXPECT_NE(ORVAServiceActionSet(SERVICE_TELNET, 2), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 0);
}

TEST(ServicesTest, RestartsAreCountedAndTimed) {
  TestRoot root;
  EXPECT_EQ(State(root, "sftp").at("restart_count"), "0");
  // Taken before the restarts; the times are whole seconds, so an equal restart_time passes too.
  time_t before = time(nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_GE(OLIBServiceRestart("sftp"), 0);
  KeyValues state = State(root, "sftp");
  EXPECT_EQ(state.at("restart_count"), "3");
  EXPECT_GE(std::stoll(state.at("restart_time")), static_cast<long long>(before));
  EXPECT_EQ(state.at("enabled"), "yes");
  // Restarting sftp must not touch another service's record.
  EXPECT_EQ(State(root, "rsyncd").at("restart_count"), "0");
}

TEST(ServicesTest, UnknownServicesFail) {
  TestRoot root;
  // Names match exactly, case included, and one shaped like a path is just another unknown
  // service.
  for (const char* name : {"sshd", "SSH-SHELL", "", "../etc/passwd"}) {
    EXPECT_LT(OLIBServiceIsEnabled(name), 0) << name;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_UNKNOWN_SERVICE);
    EXPECT_NE(OLIBServiceStart(name, 0), 0) << name;
    EXPECT_NE(OLIBServiceStop(name, 0), 0) << name;
    EXPECT_LT(OLIBServiceRestart(name), 0) << name;
  }
  EXPECT_LT(OLIBServiceIsEnabled(nullptr), 0);
  EXPECT_NE(OLIBServiceStart(nullptr, 0), 0);
  // 0 marks a service without an id in kServices, so looking it up must not find such an entry.
  for (int32_t id : {0, 1, 3, 5, -4}) {
    EXPECT_LT(ORVAServiceStatusGet(id), 0) << id;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_UNKNOWN_SERVICE);
    EXPECT_NE(ORVAServiceActionSet(id, SERVICE_ACTION_ENABLE), 0) << id;
  }
}

TEST(ServicesTest, MissingOrMalformedStateFailsWithoutChangingIt) {
  TestRoot root;
  const struct {
    const char* content;  // null: removed
    int32_t error;
  } kCases[] = {{nullptr, OLIBC_ERR_IO},
                {"enabled=\"maybe\"\n", OLIBC_ERR_PARSE},
                {"enabled=yes\n", OLIBC_ERR_PARSE},
                {"restart_count=\"1\"\n", OLIBC_ERR_PARSE}};
  const std::string path = "var/lib/services/telnet.state";
  for (const auto& c : kCases) {
    // Each case starts without the file; for the null one that is the whole setup.
    unlink(root.Path(path).c_str());
    if (c.content != nullptr) root.Write(path, c.content);
    EXPECT_LT(ORVAServiceStatusGet(SERVICE_TELNET), 0);
    EXPECT_EQ(OLIBCErrGet(), c.error);
    EXPECT_NE(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
    EXPECT_EQ(OLIBCErrGet(), c.error);
    // The refused enable must leave the bad content byte for byte, not repair it.
    if (c.content != nullptr) {
      EXPECT_EQ(root.Read(path), c.content);
    }
  }
}

}  // namespace
}  // namespace orva
