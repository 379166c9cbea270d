#include "util/systemd_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "util/scoped_fd.h"
#include "util/test_dir.h"

namespace orva::util {
namespace {

// Loaded on first use with every entry point: a service manager's socket
// gets the notification, and a bus object can be made and dropped (a
// missing or misnamed symbol would leave the library null).
TEST(SystemdLibraryTest, LoadsOnFirstUseAndNotifiesTheServiceManager) {
  const SystemdLibrary* systemd = LoadSystemdLibrary();
  ASSERT_NE(systemd, nullptr);
  EXPECT_EQ(LoadSystemdLibrary(), systemd);

  TempDir dir;
  const std::string path = dir.path() + "/notify";
  ScopedFd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(manager.get(), 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(manager.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address),
            0);
  ASSERT_EQ(setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
  EXPECT_GT(systemd->notify(0, "READY=1\nSTATUS=listening on port 8080"), 0);
  unsetenv("NOTIFY_SOCKET");
  char got[256] = {};
  const ssize_t n = recv(manager.get(), got, sizeof got - 1, MSG_DONTWAIT);
  EXPECT_EQ(std::string(got, n > 0 ? n : 0), "READY=1\nSTATUS=listening on port 8080");

  sd_bus* bus = nullptr;
  ASSERT_GE(systemd->bus_new(&bus), 0);
  EXPECT_EQ(systemd->bus_unref(bus), nullptr);
}

}  // namespace
}  // namespace orva::util
