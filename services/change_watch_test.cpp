// The change watch behind StampFile: what a thread remembers never hides a
// change made before its next platform call.
#include "services/change_watch.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

constexpr char kSshdConfig[] = "etc/ssh/sshd_config";

// Each call is a platform call and so a sync point for the calling thread. The check is an EXPECT
// because gtest's ASSERT macros need a function returning void.
uint32_t Port() {
  SSH_SERVICE_CONF conf = {};
  EXPECT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  return conf.port;
}

// The script runs in another process, so only inotify can tell this thread of the change. A failed
// ASSERT leaves this function, not the test that called it.
void Shell(const std::string& script) { ASSERT_EQ(system(script.c_str()), 0) << script; }

// Counts for the whole process, all threads together, by what each descriptor links to. Unused
// numbers make readlink fail and are skipped; descriptors from 1024 up are not counted.
int InotifyFds() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX] = {};
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == "anon_inode:inotify") ++count;
  }
  return count;
}

TEST(ChangeWatchTest, NextCallSeesWhatAnotherProcessChanged) {
  TestRoot root;
  EXPECT_EQ(Port(), 22u);
  // Without a watch the cases below would pass on stat(2) alone and prove nothing about remembered
  // stamps.
  EXPECT_TRUE(ChangeWatchActive());
  const std::string config = root.Path(kSshdConfig);
  // The cases run in order on one file, each starting from what the last one left. "Port 2200\n"
  // and "Port 2300\n" are both 10 bytes, so the in-place edit changes neither size nor inode. A
  // port of 0 means the file is gone and the call must fail.
  const struct {
    const char* how;
    std::string script;
    uint32_t port;
  } kCases[] = {
      {"renamed over",
       "printf 'Port 2200\\n' > '" + config + ".new' && mv '" + config + ".new' '" + config + "'",
       2200},
      {"edited in place, same size",
       "printf 'Port 2300\\n' | dd of='" + config + "' conv=notrunc status=none", 2300},
      {"removed", "rm '" + config + "'", 0},
      {"created", "printf 'Port 2400\\n' > '" + config + "'", 2400},
      {"directory replaced",
       "mv '" + root.Path("etc/ssh") + "' '" + root.Path("etc/ssh.old") + "' && mkdir '" +
           root.Path("etc/ssh") + "' && printf 'Port 2500\\n' > '" + config + "'",
       2500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    SSH_SERVICE_CONF before = {};
    // The result is ignored because after "removed" this call fails.
    ORVAServiceSSHConfGet(&before);  // what the thread remembers now
    // Moving etc/ssh away raises IN_MOVE_SELF, which drops the whole watch; a kept one would
    // follow the old directory to etc/ssh.old.
    Shell(c.script);
    SSH_SERVICE_CONF conf = {};
    if (c.port == 0) {
      EXPECT_EQ(ORVAServiceSSHConfGet(&conf), -1);
    } else {
      ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
      EXPECT_EQ(conf.port, c.port);
    }
  }
}

TEST(ChangeWatchTest, FaultSwitchAppearingAndGoingIsSeen) {
  TestRoot root;
  EXPECT_EQ(Port(), 22u);
  // A file's absence can be remembered like a stamp, so creating the file has to end that too.
  Shell("echo 'ORVAServiceSSHConfGet fail' > '" + root.Path("etc/faults.conf") + "'");
  SSH_SERVICE_CONF conf = {};
  EXPECT_EQ(ORVAServiceSSHConfGet(&conf), -1);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INJECTED);
  Shell("rm '" + root.Path("etc/faults.conf") + "'");
  EXPECT_EQ(Port(), 22u);
}

TEST(ChangeWatchTest, SymlinkedFileIsStattedEveryTime) {
  TestRoot root;
  TestRoot outside;  // its directory is not watched for `root`
  outside.Write("target", "Port 2600\n");
  // `outside` was opened last, so `root` has to be made current again.
  ASSERT_EQ(ORVAPlatformSetRoot(root.dir().c_str()), 0);
  Shell("ln -sf '" + outside.Path("target") + "' '" + root.Path(kSshdConfig) + "'");
  EXPECT_EQ(Port(), 2600u);
  // This queues no event on the directories watched for `root`: a remembered stamp would still
  // give 2600.
  outside.Write("target", "Port 2700\n");
  EXPECT_EQ(Port(), 2700u);
}

TEST(ChangeWatchTest, OverflowedQueueForgetsEverything) {
  TestRoot root;
  int max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "queue limit " << max_queued;
  EXPECT_EQ(Port(), 22u);
  // Distinct events are not merged: a create and a delete per file.
  for (int i = 0; i < max_queued / 2 + 16; ++i) {
    // With a limit of 16384 the loop makes 8208 files, at least 16416 events, which is more than
    // the queue holds.
    std::string junk = root.Path("etc/junk" + std::to_string(i));
    fclose(fopen(junk.c_str(), "w"));
    unlink(junk.c_str());
  }
  root.Write(kSshdConfig, "Port 2800\n");  // its event is lost in the overflow
  // The first call meets IN_Q_OVERFLOW and drops the watch; the second checks what is remembered
  // after that.
  EXPECT_EQ(Port(), 2800u);
  EXPECT_EQ(Port(), 2800u);
}

TEST(ChangeWatchTest, NewRootIsReadAfresh) {
  TestRoot a;
  a.Write(kSshdConfig, "Port 3001\n");
  TestRoot b;
  b.Write(kSshdConfig, "Port 3002\n");
  ASSERT_EQ(ORVAPlatformSetRoot(a.dir().c_str()), 0);
  EXPECT_EQ(Port(), 3001u);
  ASSERT_EQ(ORVAPlatformSetRoot(b.dir().c_str()), 0);
  EXPECT_EQ(Port(), 3002u);
}

TEST(ChangeWatchTest, ForkedChildLeavesItsParentsEventsAlone) {
  TestRoot root;
  EXPECT_EQ(Port(), 22u);
  // Not drained before the fork, so parent and child share one queue with this event in it. If the
  // child read it, the parent would go on answering 22.
  root.Write(kSshdConfig, "Port 3100\n");  // queued on the parent's watch
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SSH_SERVICE_CONF conf = {};
    // _exit keeps the child from running the destructor of `root`, which the parent still uses;
    // the exit status carries the child's result.
    _exit(ORVAServiceSSHConfGet(&conf) == 0 && conf.port == 3100 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Port(), 3100u);
}

TEST(ChangeWatchTest, WatchesAreCappedAndClosedWithTheirThreads) {
  TestRoot root;
  const int before = InotifyFds();
  constexpr int kThreads = kMaxWatchingThreads + 4;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (Port() == 22u) ++right;
      // Raised only after the first read, and the thread then waits for `go`, so every watch taken
      // is still open when the descriptors are counted.
      ++ready;
      while (!go) std::this_thread::yield();
      if (Port() == 3200u) ++right;
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  EXPECT_LE(InotifyFds() - before, kMaxWatchingThreads);
  root.Write(kSshdConfig, "Port 3200\n");
  go = true;
  for (auto& t : threads) t.join();
  // Two right answers from each of the 20 threads, 40 in all: those over the cap of 16 must see
  // the change as well.
  EXPECT_EQ(right, 2 * kThreads);
  // A thread's watch is a thread_local, so its descriptor is closed by the time join returns.
  EXPECT_EQ(InotifyFds(), before);
}

}  // namespace
}  // namespace orva
