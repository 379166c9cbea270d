// The Platform keeps parsed files and derived values until a change of
// what they were read from is seen, by this process or another.
#include "services/platform.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/test_root.h"

namespace orva {
namespace {

// The value of `key` in the key="value" file at `relative`, as a platform
// call starting now reads it; "" when missing, "!" when it cannot be read.
std::string Value(Platform& platform, const TestRoot& root, const std::string& relative,
                  const char* key) {
  platform.BeginCall();
  std::shared_ptr<const KeyValues> values;
  if (!platform.KeyValueFile(root.Path(relative), Strictness::kSkipMalformedLines, true, &values)
           .ok()) {
    return "!";
  }
  auto it = values->find(key);
  return it != values->end() ? it->second : "";
}

// A derived value that counts how often it was computed, depending on the
// files and directories given.
struct CountingValue {
  int computed = 0;
  int Get(Platform& platform, const std::vector<std::string>& files,
          const std::vector<std::string>& dirs) {
    platform.BeginCall();
    std::shared_ptr<const void> out;
    EXPECT_TRUE(platform.Derived(
        "counting",
        [&](WatchedVersions* deps, std::shared_ptr<const void>* value) {
          for (const std::string& f : files) platform.RecordFile(deps, f);
          for (const std::string& d : dirs) platform.RecordDir(deps, d);
          *value = std::make_shared<int>(++computed);
          return true;
        },
        &out));
    return *static_cast<const int*>(out.get());
  }
};

TEST(PlatformTest, ParsedFileFollowsEveryKindOfChange) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  ASSERT_NE(platform, nullptr);
  const char* kFile = "etc/example.conf";
  const struct {
    const char* what;
    std::function<void()> change;
    const char* value;
  } kSteps[] = {
      {"missing", [] {}, ""},
      {"created", [&] { root.Write(kFile, "key=\"1\"\n"); }, "1"},
      {"edited in place, same size", [&] { root.Write(kFile, "key=\"2\"\n"); }, "2"},
      {"replaced by rename",
       [&] { ASSERT_TRUE(ReplaceFileAtomically(root.Path(kFile), "key=\"3\"\n", 0644).ok()); },
       "3"},
      {"removed", [&] { unlink(root.Path(kFile).c_str()); }, ""},
      {"a link to a file elsewhere",
       [&] {
         root.Write("var/target.conf", "key=\"4\"\n");
         ASSERT_EQ(symlink(root.Path("var/target.conf").c_str(), root.Path(kFile).c_str()), 0);
       },
       "4"},
      {"the link's target edited", [&] { root.Write("var/target.conf", "key=\"5\"\n"); }, "5"},
  };
  for (const auto& step : kSteps) {
    step.change();
    EXPECT_EQ(Value(*platform, root, kFile, "key"), step.value) << step.what;
    EXPECT_EQ(Value(*platform, root, kFile, "key"), step.value) << step.what << ", read again";
  }
}

TEST(PlatformTest, DerivedValueIsComputedAgainOnlyAfterAChangeOfWhatItRead) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  CountingValue counting;
  const std::string file = root.Path("etc/ssh/sshd_config");
  const std::string dir = root.Path("etc/ssh/later.d");  // does not exist yet
  EXPECT_EQ(counting.Get(*platform, {file}, {dir}), 1);
  EXPECT_EQ(counting.Get(*platform, {file}, {dir}), 1) << "nothing changed";
  root.Write("etc/ports.conf", root.Read("etc/ports.conf") + "# elsewhere\n");
  EXPECT_EQ(counting.Get(*platform, {file}, {dir}), 1) << "a file it did not read";
  root.Write("etc/ssh/sshd_config", "Port 2200\n");
  EXPECT_EQ(counting.Get(*platform, {file}, {dir}), 2) << "its file";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(counting.Get(*platform, {file}, {dir}), 3) << "its directory appeared";
  EXPECT_EQ(counting.Get(*platform, {file}, {dir}), 3);
  root.Write("etc/ssh/later.d/a.conf", "Port 2201\n");
  EXPECT_EQ(counting.Get(*platform, {file}, {dir}), 4) << "a file in its directory";
  platform->Forget();
  EXPECT_EQ(counting.Get(*platform, {file}, {dir}), 5) << "forgotten";
}

TEST(PlatformTest, ChangesOfAnotherProcessAndOfAForkedChildAreSeen) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  const char* kFile = "etc/example.conf";
  root.Write(kFile, "key=\"parent\"\n");
  ASSERT_EQ(Value(*platform, root, kFile, "key"), "parent");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child shares its parent's watch and must not take its events:
    // it reads afresh, and sees its own write.
    bool ok = Value(*platform, root, kFile, "key") == "parent";
    root.Write(kFile, "key=\"child\"\n");
    ok = ok && Value(*platform, root, kFile, "key") == "child";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Value(*platform, root, kFile, "key"), "child");
}

// Inside a read scope only its first call looks for other processes'
// changes; the next read sees them.
TEST(PlatformTest, AReadScopeLooksForOtherProcessesChangesOnce) {
  TestRoot root;
  root.Write("etc/system.conf", "supportssh=\"one\"\n");
  auto read = [] { return std::string(OrvaConf().Def("supportssh", "")); };
  ASSERT_EQ(read(), "one");
  ORVAPlatformBeginRead();
  EXPECT_EQ(read(), "one");
  root.Write("etc/system.conf", "supportssh=\"two\"\n");  // not through the platform
  EXPECT_EQ(read(), "one");
  ORVAPlatformEndRead();
  ORVAPlatformBeginRead();
  EXPECT_EQ(read(), "two");
  ORVAPlatformEndRead();
  root.Write("etc/system.conf", "supportssh=\"three\"\n");
  EXPECT_EQ(read(), "three");  // outside a scope every call looks
}

// A read that would have to run `sshd -T` is told apart from one answered
// from memory, before it runs: after an outside edit of sshd_config until a
// read computed the view again.
TEST(PlatformTest, AReadKnowsBeforehandWhetherItWouldComputeTheDaemonsView) {
  TestRoot root;
  SSH_SERVICE_CONF conf{};
  ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  const uint32_t old_port = conf.port;
  EXPECT_EQ(ORVAPlatformReadWouldWait(), 0);
  EXPECT_EQ(ORVAPlatformReadWouldWait(), 0);  // asked again, the answer of this epoch

  // The daemon takes the first Port line.
  root.Write("etc/ssh/sshd_config",
             "Port " + std::to_string(old_port + 1) + "\n" + root.Read("etc/ssh/sshd_config"));
  EXPECT_EQ(ORVAPlatformReadWouldWait(), 1);
  EXPECT_EQ(ORVAPlatformReadWouldWait(), 1);  // asking computes nothing
  ORVAPlatformBeginRead();
  EXPECT_EQ(ORVAPlatformReadWouldWait(), 1);
  ORVAPlatformEndRead();

  ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  EXPECT_EQ(conf.port, old_port + 1);
  EXPECT_EQ(ORVAPlatformReadWouldWait(), 0);

  // What the platform writes itself it knows at once.
  conf.port = old_port + 2;
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0);
  EXPECT_EQ(ORVAPlatformReadWouldWait(), 0);
}

TEST(PlatformTest, EachRootHasItsOwnPlatform) {
  TestRoot a, b;
  a.Write("etc/system.conf", "supportssh=\"a\"\n");
  b.Write("etc/system.conf", "supportssh=\"b\"\n");
  ASSERT_EQ(ORVAPlatformSetRoot(a.dir().c_str()), 0);
  std::shared_ptr<Platform> first = CurrentPlatform();
  EXPECT_EQ(first->SystemConfValue("supportssh", ""), "a");
  ASSERT_EQ(ORVAPlatformSetRoot(b.dir().c_str()), 0);
  std::shared_ptr<Platform> second = CurrentPlatform();
  EXPECT_NE(first, second);
  EXPECT_EQ(second->SystemConfValue("supportssh", ""), "b");
  EXPECT_EQ(first->SystemConfValue("supportssh", ""), "a") << "a platform in use keeps its root";
}

// With a refresher attached, a read answers the last value at once after a
// change and sees the change once the refresher has run; a
// change scope computes it on the spot instead, and a Hold keeps the
// refresher off a value its owner is rewriting.
TEST(PlatformTest, LastStateIsKeptCurrentByTheRefresherNotByTheRead) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  ASSERT_NE(platform, nullptr);
  const std::string file = root.Path("etc/kept.conf");
  root.Write("etc/kept.conf", "one");
  int computed = 0;
  Platform* p = platform.get();
  const Platform::Compute compute = [p, file, &computed](WatchedVersions* deps,
                                                         std::shared_ptr<const void>* out) {
    p->RecordFile(deps, file);
    std::string text;
    if (!ReadWholeFile(file, &text).ok()) return false;
    ++computed;
    *out = std::make_shared<const std::string>(text);
    return true;
  };
  const auto read = [&] {
    platform->BeginCall();
    std::shared_ptr<const void> out;
    EXPECT_TRUE(platform->LastState("kept", compute, &out));
    return out != nullptr ? *static_cast<const std::string*>(out.get()) : std::string("?");
  };
  int wakes = 0;
  platform->AttachRefresher([&wakes] { ++wakes; });

  EXPECT_EQ(read(), "one") << "the first read computes: there is nothing to answer yet";
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(read(), "one");
  EXPECT_EQ(wakes, 0) << "nothing changed";

  root.Write("etc/kept.conf", "two");
  EXPECT_EQ(read(), "one") << "the read answers at once";
  EXPECT_EQ(computed, 1) << "and computes nothing";
  platform->RefreshStale(false);  // on the refresher's thread: drains the watch, computes
  EXPECT_EQ(computed, 2);
  EXPECT_EQ(read(), "two");
  platform->RefreshStale(false);
  EXPECT_EQ(computed, 2) << "only what is stale is computed";

  root.Write("etc/kept.conf", "three");
  {
    Platform::Hold hold(*platform, "kept");
    platform->RefreshStale(false);
    EXPECT_EQ(computed, 2) << "its owner is rewriting it";
  }
  {
    Platform::Change change(*platform);
    EXPECT_EQ(computed, 3) << "a change starts from the files as they are";
    root.Write("etc/kept.conf", "four");
    EXPECT_EQ(read(), "four") << "and sees its own writes";
  }
  platform->AttachRefresher(nullptr);
  root.Write("etc/kept.conf", "five");
  EXPECT_EQ(read(), "five") << "without a refresher a read computes, as Derived";
}


// A thread of its own that runs what it is given, one at a time, and keeps
// its thread-local state (its copies of the platform's answers) between.
class OtherThread {
 public:
  OtherThread() : thread_([this] { Loop(); }) {}
  ~OtherThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::string Run(std::function<std::string()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    task_ = std::move(task);
    cv_.notify_all();
    cv_.wait(lock, [this] { return task_ == nullptr; });
    return result_;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || task_ != nullptr; });
      if (task_ == nullptr) return;
      result_ = task_();
      task_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::string()> task_;
  std::string result_;
  bool done_ = false;
  std::thread thread_;
};

// The text of `file`, as a derived value named `key` that depends on it.
std::string DerivedText(Platform& platform, const std::string& key, const std::string& file) {
  platform.BeginCall();
  std::shared_ptr<const void> out;
  const bool ok = platform.Derived(
      key,
      [&](WatchedVersions* deps, std::shared_ptr<const void>* value) {
        platform.RecordFile(deps, file);
        std::string text;
        if (!ReadWholeFile(file, &text).ok()) return false;
        *value = std::make_shared<const std::string>(text);
        return true;
      },
      &out);
  return ok ? *static_cast<const std::string*>(out.get()) : std::string("!");
}

// A lookup repeated with nothing changed is answered from the thread's own
// copy; a change by another thread, through the platform or as another
// process makes it, is seen by the next lookup of a thread that has a copy.
TEST(PlatformTest, ThreadsThatKeepCopiesSeeEveryChangeByTheirNextLookup) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  ASSERT_NE(platform, nullptr);
  const char* kFile = "etc/counted.conf";
  const std::string path = root.Path(kFile);
  const struct {
    const char* how;
    std::function<void(int)> write;
  } kWriters[] = {
      {"through the platform",
       [&](int n) {
         ASSERT_TRUE(ReplaceFileAtomically(path, "n=\"" + std::to_string(n) + "\"\n", 0644).ok());
       }},
      {"as another process",
       [&](int n) {
         // Replaced whole, as by rename: a reader never sees half a file.
         root.Write("etc/counted.conf.new", "n=\"" + std::to_string(n) + "\"\n");
         ASSERT_EQ(rename(root.Path("etc/counted.conf.new").c_str(), path.c_str()), 0);
       }},
  };
  constexpr int kWrites = 150;
  constexpr int kReaders = 4;
  for (const auto& writer : kWriters) {
    writer.write(0);
    std::atomic<int> written{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::vector<int> behind(kReaders, 0), reads(kReaders, 0);
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        // Bounded by the writer's end; each read checks itself.
        while (!stop.load()) {
          const int before = written.load();
          const int file_value = atoi(Value(*platform, root, kFile, "n").c_str());
          const std::string text = DerivedText(*platform, "counted", path);
          const int derived_value = atoi(text.substr(std::min(text.size(), strlen("n=\""))).c_str());
          if (file_value < before || derived_value < before) ++behind[r];
          ++reads[r];
        }
      });
    }
    for (int n = 1; n <= kWrites; ++n) {
      writer.write(n);
      written.store(n);
      std::this_thread::yield();
    }
    stop.store(true);
    for (auto& t : readers) t.join();
    for (int r = 0; r < kReaders; ++r) {
      EXPECT_EQ(behind[r], 0) << writer.how << ": reader " << r << " answered a value older "
                              << "than a write finished before its lookup, in " << reads[r];
    }
    OtherThread other;
    EXPECT_EQ(other.Run([&] { return Value(*platform, root, kFile, "n"); }),
              std::to_string(kWrites));
    EXPECT_EQ(other.Run([&] { return Value(*platform, root, kFile, "n"); }),
              std::to_string(kWrites))
        << "its copy";
    writer.write(kWrites + 1);
    EXPECT_EQ(other.Run([&] { return Value(*platform, root, kFile, "n"); }),
              std::to_string(kWrites + 1))
        << writer.how << ": the thread had a copy";
  }
}

// Another process's change is seen by the next call of a thread that keeps
// a copy; a forked child, which cannot use its parent's watch, never
// answers from the copies it inherited.
TEST(PlatformTest, CopiesFollowOtherProcessesAndAreNotUsedInAForkedChild) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  const char* kFile = "etc/example.conf";
  const std::string path = root.Path(kFile);
  root.Write(kFile, "key=\"parent\"\n");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Value(*platform, root, kFile, "key"), "parent");
    ASSERT_EQ(DerivedText(*platform, "example", path), "key=\"parent\"\n");
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Written as any process writes, unseen by a watch: the copies this
    // thread inherited would still answer "parent".
    root.Write(kFile, "key=\"child\"\n");
    const bool ok = Value(*platform, root, kFile, "key") == "child" &&
                    DerivedText(*platform, "example", path) == "key=\"child\"\n";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child answered a copy";
  EXPECT_EQ(Value(*platform, root, kFile, "key"), "child") << "the parent's copy";
  EXPECT_EQ(DerivedText(*platform, "example", path), "key=\"child\"\n");
}

// While a value's owner holds it, a reader with a copy gets the earlier
// value; once the hold ends, with or without the owner's refresh, the next
// lookup is current again.
TEST(PlatformTest, AHeldValueIsAnsweredEarlierOnlyWhileHeld) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  const std::string path = root.Path("etc/held.conf");
  root.Write("etc/held.conf", "1");
  OtherThread reader;
  const auto read = [&] { return reader.Run([&] { return DerivedText(*platform, "held", path); }); };
  ASSERT_EQ(read(), "1");
  ASSERT_EQ(read(), "1");
  for (bool refreshed : {true, false}) {
    const std::string next = refreshed ? "2" : "3";
    {
      Platform::Hold hold(*platform, "held");
      root.Write("etc/held.conf", next);
      EXPECT_EQ(read(), refreshed ? "1" : "2") << "its owner is rewriting it";
      EXPECT_EQ(read(), refreshed ? "1" : "2");
      if (refreshed) {
        std::shared_ptr<const void> out;
        ASSERT_TRUE(platform->Refresh(
            "held",
            [&](WatchedVersions* deps, std::shared_ptr<const void>* value) {
              platform->RecordFile(deps, path);
              *value = std::make_shared<const std::string>(next);
              return true;
            },
            &out));
        EXPECT_EQ(read(), next) << "the owner's refresh";
      }
    }
    EXPECT_EQ(read(), next) << (refreshed ? "refreshed" : "the hold ended without a refresh");
    EXPECT_EQ(read(), next);
  }
}

// Lookups of another root's platform on the same thread answer that
// platform's values, not the copies of the first.
TEST(PlatformTest, CopiesBelongToTheirPlatform) {
  TestRoot a, b;
  a.Write("etc/system.conf", "supportssh=\"a\"\n");
  b.Write("etc/system.conf", "supportssh=\"b\"\n");
  std::shared_ptr<Platform> first = Platform::Open(a.dir().c_str());
  std::shared_ptr<Platform> second = Platform::Open(b.dir().c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first->SystemConfValue("supportssh", ""), "a");
    EXPECT_EQ(second->SystemConfValue("supportssh", ""), "b");
  }
}


// A reader thread with copies misses no change: not in a directory the
// platform began to watch after the thread's last call, and not after a
// forked child read the changed file.
TEST(PlatformTest, AReaderThreadMissesNoChangeOfAnotherProcess) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  root.Write("etc/first.conf", "key=\"1\"\n");
  ASSERT_EQ(mkdir(root.Path("var/later").c_str(), 0755), 0);
  root.Write("var/later/second.conf", "key=\"1\"\n");
  OtherThread reader;
  const auto read = [&](const char* file) {
    return reader.Run([&] { return Value(*platform, root, file, "key"); });
  };
  ASSERT_EQ(read("etc/first.conf"), "1");
  ASSERT_EQ(read("etc/first.conf"), "1");
  // This thread begins to watch var/later; the change comes before the
  // reader's next call.
  ASSERT_EQ(Value(*platform, root, "var/later/second.conf", "key"), "1");
  root.Write("var/later/second.conf", "key=\"2\"\n");
  EXPECT_EQ(read("var/later/second.conf"), "2") << "a directory watched since its last call";
  root.Write("var/later/second.conf", "key=\"3\"\n");
  EXPECT_EQ(read("var/later/second.conf"), "3") << "and the next one";
  EXPECT_EQ(read("etc/first.conf"), "1");

  ASSERT_EQ(Value(*platform, root, "etc/first.conf", "key"), "1");
  root.Write("etc/first.conf", "key=\"2\"\n");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // This thread's copy in the child: it reads afresh, and must not take
    // the event from its parent's watch.
    _exit(Value(*platform, root, "etc/first.conf", "key") == "2" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Value(*platform, root, "etc/first.conf", "key"), "2")
      << "the parent's thread still sees the change its child read";
}

// Inotify instances of the process's own, in /proc/self/fd.
int InotifyInstances() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:inotify") {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

// Many reading threads see a change made after their first read, and none
// keeps an inotify instance of its own (the user's instances are shared
// with systemd and the other daemons).
TEST(PlatformTest, ManyReaderThreadsSeeAChangeOfAnotherProcess) {
  TestRoot root;
  std::shared_ptr<Platform> platform = CurrentPlatform();
  root.Write("etc/shared.conf", "key=\"1\"\n");
  const int before = InotifyInstances();
  constexpr int kThreads = 48;
  std::mutex mu;
  std::condition_variable cv;
  int first_reads = 0;
  bool written = false;
  std::atomic<int> saw_change{0};
  int instances_while_parked = -1;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      const bool first = Value(*platform, root, "etc/shared.conf", "key") == "1";
      std::unique_lock<std::mutex> lock(mu);
      ++first_reads;
      cv.notify_all();
      cv.wait(lock, [&] { return written; });
      lock.unlock();
      if (first && Value(*platform, root, "etc/shared.conf", "key") == "2") ++saw_change;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return first_reads == kThreads; });
    instances_while_parked = InotifyInstances();
    root.Write("etc/shared.conf", "key=\"2\"\n");  // not through the platform
    written = true;
    cv.notify_all();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(saw_change.load(), kThreads);
  EXPECT_EQ(instances_while_parked, before);
}

}  // namespace
}  // namespace orva
