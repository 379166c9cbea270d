/*
 * These tests drive the exported snapshot functions and the encoder and decoder behind them,
 * mostly on a throwaway root. The usual path is to record the managed files with Managed, take a
 * snapshot, make a change through a service function or by writing a file directly, restore, and
 * compare the two maps. Since a snapshot is first held in memory and reaches disk only when
 * something stores it, tests that plant a crafted or broken .snap file must make sure that no held
 * copy of the same name is used instead. Restore results are read as 0 for everything back, 1 for
 * a failed service action and below 0 for a file that did not come back.
 */
#include "services/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_log.h"
#include "services/test_root.h"

namespace orva {
namespace {

// Relative to the root, as in SnapshotFile::path. A path left out here goes uncompared after a
// restore; the .orva-edit copies are left out, so a restore that makes some can still compare
// equal.
const char* const kManaged[] = {
    "etc/ssh/sshd_config",           "etc/ports.conf",
    "etc/firewall/rules.nft",        "var/lib/services/ssh-shell.state",
    "var/lib/services/sftp.state",   "var/lib/services/rsyncd.state",
    "var/lib/services/telnet.state",
};

// Every managed file's bytes and mode ("" / 0 when missing), drop-ins included.
std::map<std::string, std::pair<std::string, unsigned>> Managed(const TestRoot& root) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  std::vector<std::string> paths(std::begin(kManaged), std::end(kManaged));
  // Only these two drop-in names are looked at, so a test that wants its drop-in compared has to
  // use one of them.
  for (const char* dropin : {"etc/ssh/sshd_config.d/a.conf", "etc/ssh/sshd_config.d/b.conf"}) {
    paths.push_back(dropin);
  }
  for (const std::string& path : paths) {
    // stat follows a symbolic link, so a linked file is recorded with the mode of its target.
    struct stat st;
    if (stat(root.Path(path).c_str(), &st) != 0) {
      files[path] = {"", 0};
    } else {
      // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a restore
      // that loses or adds one of them shows as a difference.
      files[path] = {root.Read(path), st.st_mode & 07777};
    }
  }
  return files;
}

// Flattens the result for comparison: an entry that succeeded gives "telnet", one that failed
// "telnet failed". The order is kept, so the expected lists check the order of the actions too.
std::vector<std::string> Names(const std::vector<ORVARestoredService>& restored) {
  std::vector<std::string> names;
  for (const auto& r : restored) names.push_back(r.name + (r.ok ? "" : " failed"));
  return names;
}

// Callers change one field of the full current settings and set them again, so that nothing but
// that field differs. EXPECT is used because ASSERT returns without a value and cannot stand in a
// function that returns one.
SSH_SERVICE_CONF Conf() {
  SSH_SERVICE_CONF conf{};
  EXPECT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  return conf;
}

// A change after the snapshot, and the services the restore must act on.
struct Case {
  const char* name;
  // The service functions take no root, so a change made only through them ignores the argument.
  std::function<void(TestRoot&)> change;
  // In the order the restore reports them; empty when it must leave every service alone.
  std::vector<std::string> acted;
};

// Runs one round of snapshot, change and restore per case. The restore must act on exactly the
// listed services: a difference in the SSH configuration or its drop-ins brings in both ssh-shell
// and sftp, while an unchanged root brings in none.
TEST(SnapshotTest, RestorePutsEveryFileBackAndReappliesServices) {
  const Case kCases[] = {
      {"nothing changed", [](TestRoot&) {}, {}},
      {"telnet switched on",
       [](TestRoot&) { ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0); },
       {"telnet"}},
      {"SSH shell stopped",
       [](TestRoot&) { ASSERT_EQ(OLIBServiceStop("ssh-shell", 0), 0); },
       {"ssh-shell"}},
      {"port changed and the daemon restarted",
       [](TestRoot&) {
         SSH_SERVICE_CONF conf = Conf();
         conf.port = 2222;
         ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0);
         // Restarting puts the running daemon on port 2222 as well, so putting the file back is
         // not enough. Any result from 0 up counts as success here.
         ASSERT_GE(OLIBServiceRestart("ssh-shell"), 0);
         // Loads the rules after the change. The expected list still names only the SSH services,
         // because "firewall" is reported only when its reload fails.
         ASSERT_EQ(ORVAFwRuleHup(), 0);
       },
       {"ssh-shell", "sftp"}},
      {"a drop-in added, another edited",
       [](TestRoot& root) {
         // a.conf did not exist at the snapshot, so the restore has to remove it, while b.conf has
         // to go from 5 back to 30.
         root.Write("etc/ssh/sshd_config.d/a.conf", "MaxAuthTries 2\n");
         root.Write("etc/ssh/sshd_config.d/b.conf", "LoginGraceTime 5\n");
       },
       {"ssh-shell", "sftp"}},
      {"port registry edited and a mode changed",
       [](TestRoot& root) {
         ASSERT_EQ(ORVAPortRegistrySet("telnet", 2323), 0);
         // The content stays the same and only the mode differs, which Managed also compares.
         // telnet is not among the expected services although the registry entry changed is its
         // own.
         chmod(root.Path("etc/ssh/sshd_config").c_str(), 0600);
       },
       {"ssh-shell", "sftp"}},
      {"sshd_config removed",
       [](TestRoot& root) { unlink(root.Path("etc/ssh/sshd_config").c_str()); },
       {"ssh-shell", "sftp"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    mkdir(root.Path("etc/ssh/sshd_config.d").c_str(), 0755);
    // Written before the snapshot, so that the case that edits b.conf has an earlier version to
    // return to.
    root.Write("etc/ssh/sshd_config.d/b.conf", "LoginGraceTime 30\n");
    const auto before = Managed(root);
    ASSERT_EQ(ORVAPlatformSnapshot("t1"), 0);
    c.change(root);
    std::vector<ORVARestoredService> restored;
    EXPECT_EQ(ORVAPlatformRestore("t1", &restored), 0);
    EXPECT_EQ(Names(restored), c.acted);
    EXPECT_EQ(Managed(root), before);
    struct stat st;
    // With nothing changed, no write has stored the held snapshot, so in that case the file exists
    // only because ORVAPlatformRestore stores it before it starts.
    EXPECT_EQ(stat(root.Path("var/lib/snapshots/t1.snap").c_str(), &st), 0)
        << "kept until its owner has recorded the outcome";
  }
}

// A crafted snapshot gives no file a mode outside the allow-list, and puts
// back no sshd_config that sshd refuses.
TEST(SnapshotTest, RestoreGivesOnlyAllowedModesAndCheckedConfigurations) {
  TestRoot root;
  const std::string ports = root.Read("etc/ports.conf");
  const std::string sshd_config = root.Read("etc/ssh/sshd_config");
  Snapshot crafted;
  // 06777 is not a restorable mode, so it must come back as 0600. The added line makes the content
  // differ from the file on disk.
  crafted.files.push_back(SnapshotFile{"etc/ports.conf", true, 06777, ports + "# x\n"});
  ASSERT_EQ(ORVAPlatformSnapshot("modes"), 0);  // the store's directory
  // Once stored, the snapshot is no longer taken from memory, so the restore below reads the
  // crafted file. While it was unstored, the copy in memory would be used and the crafted text
  // ignored.
  ASSERT_EQ(ORVAPlatformSnapshotStore("modes"), 0);
  root.Write("var/lib/snapshots/modes.snap", EncodeSnapshot(crafted));
  ASSERT_EQ(ORVAPlatformRestore("modes", nullptr), 0) << std::hex << OLIBCErrGet();
  struct stat st;
  ASSERT_EQ(stat(root.Path("etc/ports.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(root.Read("etc/ports.conf"), ports + "# x\n");

  std::string why;
  // Only the second half needs a usable sshd; skipping here leaves the mode checks above in force.
  if (!SshdShowsConfigurations(root, &why)) GTEST_SKIP() << why;
  Snapshot refused;
  refused.files.push_back(
      SnapshotFile{"etc/ssh/sshd_config", true, 0644, "NoSuchKeyword yes\nPort 22\n"});
  // No snapshot was taken under this name, so nothing is held for it and the restore has to load
  // this file.
  root.Write("var/lib/snapshots/bad.snap", EncodeSnapshot(refused));
  EXPECT_LT(ORVAPlatformRestore("bad", nullptr), 0);
  EXPECT_EQ(root.Read("etc/ssh/sshd_config"), sshd_config);
}

// An edit made by hand after the change was sealed is copied beside its
// file before the file is put back; the change itself is not copied.
TEST(SnapshotTest, AnEditMadeAfterTheSealIsKeptBesideTheRestoredFile) {
  TestRoot root;
  mkdir(root.Path("etc/ssh/sshd_config.d").c_str(), 0755);
  const auto before = Managed(root);
  ASSERT_EQ(ORVAPlatformSnapshot("e"), 0);
  SSH_SERVICE_CONF conf = Conf();
  conf.port = 2222;
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0);
  // The seal records the configuration with port 2222 as the state the change left, which is what
  // later edits are measured against.
  ASSERT_EQ(ORVAPlatformSnapshotSeal("e", "sealed"), 0);
  std::vector<ORVARestoredService> restored;
  std::vector<std::string> kept;
  // The change alone: nothing to keep.
  ASSERT_EQ(ORVAPlatformSnapshot("f"), 0);
  // Taken and sealed with no change in between, so the current files match its `after` copies.
  // Restoring it leaves port 2222 in place; only "e" leads back to `before`.
  ASSERT_EQ(ORVAPlatformSnapshotSeal("f", ""), 0);
  ASSERT_EQ(ORVAPlatformRestore("f", &restored, &kept), 0);
  EXPECT_TRUE(kept.empty());

  const std::string edited = root.Read("etc/ssh/sshd_config") + "MaxAuthTries 3\n";
  root.Write("etc/ssh/sshd_config", edited);
  // A drop-in created after the seal counts as an edit too, although "e" has no earlier version of
  // it to put back.
  root.Write("etc/ssh/sshd_config.d/new.conf", "LoginGraceTime 20\n");
  ASSERT_EQ(ORVAPlatformRestore("e", &restored, &kept), 0) << std::hex << OLIBCErrGet();
  // The tag is the snapshot's name, hence the ending "-e", and ORVAPlatformRestore cuts the root
  // off the front of each path.
  EXPECT_EQ(kept, (std::vector<std::string>{"etc/ssh/sshd_config.orva-edit-e",
                                            "etc/ssh/sshd_config.d/new.conf.orva-edit-e"}));
  EXPECT_EQ(root.Read("etc/ssh/sshd_config.orva-edit-e"), edited);
  EXPECT_EQ(root.Read("etc/ssh/sshd_config.d/new.conf.orva-edit-e"), "LoginGraceTime 20\n");
  EXPECT_EQ(Managed(root), before);
  std::vector<ORVASnapshotInfo> list;
  ASSERT_EQ(ORVAPlatformSnapshotList(&list), 0);
  // A restore discards nothing, so both "e" and "f" are still there, sorted by name.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "sealed");
}

// A file already back (by hand during the window, or by a restore a stop cut
// off before its restart) while the change's version still runs: the
// restore still restarts the daemon and loads the rules.
TEST(SnapshotTest, WhatTheChangeLeftRunningIsPutBackThoughItsFileIsBack) {
  TestRoot root;
  const std::string config = root.Read("etc/ssh/sshd_config");
  const std::string rules = root.Read("etc/firewall/rules.nft");
  ASSERT_EQ(ORVAPlatformSnapshot("g"), 0);
  SSH_SERVICE_CONF conf = Conf();
  conf.port = 2222;
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0);
  ASSERT_GE(OLIBServiceRestart("ssh-shell"), 0);
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  ASSERT_EQ(ORVAPlatformSnapshotSeal("g", ""), 0);
  // Both files now equal the snapshot's copies while the daemon and the loaded rules are still
  // those of the change. Comparing files with the snapshot alone would find nothing to do; the
  // sealed `after` copies still show that the change had altered them.
  root.Write("etc/ssh/sshd_config", config);
  root.Write("etc/firewall/rules.nft", rules);
  // Read after the change's own restart, so a later difference in this record comes from the
  // restore.
  const std::string restarts = root.Read("var/lib/services/ssh-shell.state");
  std::vector<ORVARestoredService> restored;
  ASSERT_EQ(ORVAPlatformRestore("g", &restored), 0) << std::hex << OLIBCErrGet();
  EXPECT_EQ(Names(restored), (std::vector<std::string>{"ssh-shell", "sftp"}));
  EXPECT_NE(root.Read("var/lib/services/ssh-shell.state"), restarts) << "restarted";
  EXPECT_EQ(root.Read("etc/ssh/sshd_config"), config);
}

// sshd_config as a link: the restore writes through it and the link stays;
// a link left dangling is reported as a file not put back, never replaced
// by a file of its own.
TEST(SnapshotTest, RestoreWritesThroughALinkAndKeepsIt) {
  const struct {
    const char* what;
    // True leaves the link dangling, which must give -1, a file not put back, rather than 1, which
    // stands for a failed service action.
    bool remove_target;
    int32_t result;
  } kCases[] = {
      {"target edited", false, 0},
      {"target removed", true, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TestRoot root;
    const std::string config = root.Path("etc/ssh/sshd_config");
    const std::string before = root.Read("etc/ssh/sshd_config");
    ASSERT_EQ(mkdir(root.Path("srv").c_str(), 0755), 0);
    root.Write("srv/sshd_config", before);
    ASSERT_EQ(unlink(config.c_str()), 0);
    ASSERT_EQ(symlink(root.Path("srv/sshd_config").c_str(), config.c_str()), 0);
    ASSERT_EQ(ORVAPlatformSnapshot("l"), 0);
    if (c.remove_target) {
      ASSERT_EQ(unlink(root.Path("srv/sshd_config").c_str()), 0);
    } else {
      root.Write("srv/sshd_config", before + "MaxAuthTries 2\n");
    }
    EXPECT_EQ(ORVAPlatformRestore("l", nullptr), c.result);
    struct stat st;
    // lstat looks at the link itself; stat would follow it, and would fail outright in the
    // dangling case.
    ASSERT_EQ(lstat(config.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (!c.remove_target) {
      EXPECT_EQ(root.Read("srv/sshd_config"), before);
    }
  }
}

// Replacing a file atomically puts a new file under the old name, so an unchanged inode number
// shows that the restore did not replace a file that already matched.
TEST(SnapshotTest, NothingChangedTouchesNoFile) {
  TestRoot root;
  struct stat before, after;
  ASSERT_EQ(stat(root.Path("etc/ssh/sshd_config").c_str(), &before), 0);
  ASSERT_EQ(ORVAPlatformSnapshot("same"), 0);
  EXPECT_EQ(ORVAPlatformRestore("same", nullptr), 0);
  ASSERT_EQ(stat(root.Path("etc/ssh/sshd_config").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

bool Exists(const TestRoot& root, const std::string& path) {
  struct stat st;
  return stat(root.Path(path).c_str(), &st) == 0;
}

// A snapshot is written only before the first write it covers, with the
// state from before; a change that writes nothing leaves no file at all.
TEST(SnapshotTest, StoredBeforeTheFirstWriteItCovers) {
  // Each entry writes by a different route and answers 0 when the write was made.
  // OLIBServiceRestart may answer above 0 on success, so its result is mapped to 0 or -1.
  const std::pair<const char*, std::function<int32_t()>> kWrites[] = {
      {"a service switched", [] { return ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE); }},
      {"a service restarted", [] { return OLIBServiceRestart("ssh-shell") >= 0 ? 0 : -1; }},
      {"the daemon's settings",
       [] {
         SSH_SERVICE_CONF conf = Conf();
         conf.port = 2222;
         return ORVAServiceSSHConfSet(&conf);
       }},
      {"the firewall loaded", [] { return ORVAFwRuleHup(); }},
      {"the port registry", [] { return ORVAPortRegistrySet("telnet", 2323); }},
  };
  for (const auto& write : kWrites) {
    SCOPED_TRACE(write.first);
    TestRoot root;
    const auto before = Managed(root);
    ASSERT_EQ(ORVAPlatformSnapshot("held"), 0);
    // The snapshot is still only in memory here; the write below is what must bring the file into
    // being.
    EXPECT_FALSE(Exists(root, "var/lib/snapshots/held.snap"));
    ASSERT_EQ(write.second(), 0);
    ASSERT_TRUE(Exists(root, "var/lib/snapshots/held.snap"));
    Snapshot stored;
    ASSERT_TRUE(DecodeSnapshot(root.Read("var/lib/snapshots/held.snap"), &stored));
    for (const SnapshotFile& file : stored.files) {
      // The stored contents must be those from before the write, which shows that storing came
      // first. at() throws for a path Managed does not know, so an unexpected file in the snapshot
      // fails the test as well.
      EXPECT_EQ(file.content, before.at(file.path).first) << file.path;
    }
    // A result of 1 is accepted because this test is about the files, which the next line
    // compares.
    EXPECT_EQ(ORVAPlatformRestore("held", nullptr) >= 0, true);
    EXPECT_EQ(Managed(root), before);
  }
  TestRoot root;
  ASSERT_EQ(ORVAPlatformSnapshot("unused"), 0);
  // Discarding also drops the held copy, so the service switch that follows has no snapshot to
  // store.
  ASSERT_EQ(ORVAPlatformSnapshotDiscard("unused"), 0);
  EXPECT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  EXPECT_FALSE(Exists(root, "var/lib/snapshots/unused.snap"));
}

// A write whose snapshot cannot be stored is not made; the snapshot stays
// held, so the restore still has it once the store is back.
TEST(SnapshotTest, AWriteThatCannotStoreItsSnapshotIsNotMade) {
  TestRoot root;
  const auto before = Managed(root);
  ASSERT_EQ(ORVAPlatformSnapshot("held"), 0);
  const std::string dir = root.Path("var/lib/snapshots");
  // With a plain file in the directory's place nothing can be created below it, whatever rights
  // the test runs with. The real directory is kept aside for the second half.
  ASSERT_EQ(rename(dir.c_str(), (dir + ".away").c_str()), 0);
  root.Write("var/lib/snapshots", "not a directory");
  {
    LogCapture log;
    EXPECT_NE(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
    SSH_SERVICE_CONF conf = Conf();
    conf.port = 2222;
    EXPECT_NE(ORVAServiceSSHConfSet(&conf), 0);
    EXPECT_NE(ORVAFwRuleHup(), 0);
    // For a name that is no longer held this call answers 0, so a failure also shows that the
    // refused writes above did not drop the snapshot.
    EXPECT_LT(ORVAPlatformSnapshotStore("held"), 0);
  }
  EXPECT_EQ(Managed(root), before);
  // The plain file has to go first, since a directory cannot be renamed onto one.
  ASSERT_EQ(unlink(dir.c_str()), 0);
  ASSERT_EQ(rename((dir + ".away").c_str(), dir.c_str()), 0);
  EXPECT_EQ(ORVAPlatformSnapshotStore("held"), 0);
  EXPECT_TRUE(Exists(root, "var/lib/snapshots/held.snap"));
}

TEST(SnapshotTest, EntriesOfTheDropInDirectoryThatAreNotFilesAreLeftAlone) {
  TestRoot root;
  mkdir(root.Path("etc/ssh/sshd_config.d").c_str(), 0755);
  // A subdirectory among the drop-ins must neither fail the snapshot nor be taken for an extra
  // file that the restore removes.
  mkdir(root.Path("etc/ssh/sshd_config.d/old").c_str(), 0755);
  root.Write("etc/ssh/sshd_config.d/old/kept.conf", "MaxAuthTries 4\n");
  root.Write("etc/ssh/sshd_config.d/a.conf", "MaxAuthTries 2\n");
  ASSERT_EQ(ORVAPlatformSnapshot("dirs"), 0) << std::hex << OLIBCErrGet();
  root.Write("etc/ssh/sshd_config.d/a.conf", "MaxAuthTries 9\n");
  EXPECT_EQ(ORVAPlatformRestore("dirs", nullptr), 0) << std::hex << OLIBCErrGet();
  EXPECT_EQ(root.Read("etc/ssh/sshd_config.d/a.conf"), "MaxAuthTries 2\n");
  EXPECT_EQ(root.Read("etc/ssh/sshd_config.d/old/kept.conf"), "MaxAuthTries 4\n");
}

TEST(SnapshotTest, FailedServiceActionIsReportedAndFilesStillComeBack) {
  TestRoot root;
  const auto before = Managed(root);
  ASSERT_EQ(ORVAPlatformSnapshot("t"), 0);
  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  // Written after telnet was enabled, so that only the restore's attempt to stop it fails. This
  // file is not a managed one, so the restore leaves the fault in place.
  root.Write("etc/faults.conf", "OLIBServiceStop:telnet fail\n");
  std::vector<ORVARestoredService> restored;
  EXPECT_EQ(ORVAPlatformRestore("t", &restored), 1);
  EXPECT_EQ(Names(restored), std::vector<std::string>{"telnet failed"});
  // The service records are put back as files, so telnet's record matches again even though
  // stopping it failed.
  EXPECT_EQ(Managed(root), before);
}

// A step whose failure a call tolerates (a service state recorded as
// unknown, an unreadable snapshot listed as such, a service that could not
// be put back, reported in its own list) never becomes the call's error:
// the last error still tells of the last call that failed.
TEST(SnapshotTest, ToleratedFailuresNeverBecomeTheLastError) {
  TestRoot root;
  ASSERT_EQ(ORVAPlatformSnapshot("t"), 0);
  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  root.Write("var/lib/snapshots/broken.snap", "not a snapshot");
  root.Write("etc/faults.conf", "OLIBServiceIsEnabled:rsyncd fail\n");
  // Sets a known last error. The calls below meet failures they tolerate, and each must leave this
  // value as it is.
  ASSERT_LT(ORVAPlatformSnapshot("../x"), 0);
  ASSERT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
  // With the fault above, the state of rsyncd cannot be read; the snapshot is taken all the same.
  EXPECT_EQ(ORVAPlatformSnapshot("u"), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
  std::vector<ORVASnapshotInfo> list;
  EXPECT_EQ(ORVAPlatformSnapshotList(&list), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
  root.Write("etc/faults.conf", "OLIBServiceStop:telnet fail\n");
  std::vector<ORVARestoredService> restored;
  EXPECT_EQ(ORVAPlatformRestore("t", &restored), 1);
  EXPECT_EQ(Names(restored), std::vector<std::string>{"telnet failed"});
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
}

// A file that cannot be put back fails the restore with its own cause, from
// where it was decided: here sshd's refusal of the sshd_config put back.
TEST(SnapshotTest, AFileThatCannotBePutBackReportsItsOwnCause) {
  TestRoot root;
  std::string why;
  if (!SshdShowsConfigurations(root, &why)) GTEST_SKIP() << why;
  const std::string good = root.Read("etc/ssh/sshd_config");
  // Taking a snapshot does not check the configuration, so one that sshd refuses can be recorded
  // and only the restore meets the refusal.
  root.Write("etc/ssh/sshd_config", good + "NoSuchOption yes\n");
  ASSERT_EQ(ORVAPlatformSnapshot("bad"), 0);
  // The file has to differ from the snapshot again, or the restore would have nothing to put back
  // and sshd would not be asked.
  root.Write("etc/ssh/sshd_config", good);
  LogCapture log;
  EXPECT_LT(ORVAPlatformRestore("bad", nullptr), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_REJECTED);
  EXPECT_STREQ(OLIBCErrorGetFile(), "sshd_check.cpp");
  // Exactly one entry: the refusal is logged where it is decided and not again on its way up.
  EXPECT_EQ(log.Count("sshd refuses"), 1);
  EXPECT_EQ(root.Read("etc/ssh/sshd_config"), good);
}

TEST(SnapshotTest, FilesAndLabelsArePrivateAndListed) {
  TestRoot root;
  // Taken in reverse order so that the list must sort them. Taking "a" also stores "b", which was
  // held until then.
  ASSERT_EQ(ORVAPlatformSnapshot("b"), 0);
  ASSERT_EQ(ORVAPlatformSnapshot("a"), 0);
  // Gives "a" its first file. The quotes and the line break check that a label comes back
  // unchanged, whatever it contains.
  ASSERT_EQ(ORVAPlatformSnapshotLabel("a", "{\"deadline\":1}\nsecond line"), 0);
  struct stat st;
  ASSERT_EQ(stat(root.Path("var/lib/snapshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(root.Path("var/lib/snapshots/a.snap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  root.Write("var/lib/snapshots/c.snap", "not a snapshot");
  std::vector<ORVASnapshotInfo> list;
  ASSERT_EQ(ORVAPlatformSnapshotList(&list), 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[0].label, "{\"deadline\":1}\nsecond line");
  EXPECT_TRUE(list[0].readable);
  EXPECT_EQ(list[1].label, "");
  EXPECT_FALSE(list[2].readable);
  EXPECT_LT(ORVAPlatformRestore("c", nullptr), 0);
  EXPECT_EQ(ORVAPlatformSnapshotDiscard("b"), 0);
  // Discarding a snapshot that is already gone succeeds, so an owner may repeat the call.
  EXPECT_EQ(ORVAPlatformSnapshotDiscard("b"), 0);
  ASSERT_EQ(ORVAPlatformSnapshotList(&list), 0);
  EXPECT_EQ(list.size(), 2u);
}

TEST(SnapshotTest, BadNamesAndInjectedFaultAreRefused) {
  TestRoot root;
  // These cover separators, a dot, a space and a length of 65, one character over the limit.
  for (const char* name : {"", "../x", "a/b", "a.snap", "white space",
                           "0123456789012345678901234567890123456789012345678901234567890123X"}) {
    EXPECT_LT(ORVAPlatformSnapshot(name), 0) << name;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT) << name;
  }
  EXPECT_LT(ORVAPlatformSnapshot(nullptr), 0);
  root.Write("etc/faults.conf", "ORVAPlatformSnapshot fail\n");
  // The name is valid and names are checked before the fault, so only the injected failure can
  // refuse this call.
  EXPECT_LT(ORVAPlatformSnapshot("x"), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INJECTED);
}

TEST(SnapshotTest, DecodeRefusesPathsTheplatformDoesNotManage) {
  Snapshot good;
  good.files.push_back(SnapshotFile{"etc/ports.conf", true, 0644, "a=\"1\"\n"});
  // The line break in the label and the quotes in the content must survive the round trip, since
  // the format itself is made of lines.
  good.label = "x\ny";
  Snapshot decoded;
  ASSERT_TRUE(DecodeSnapshot(EncodeSnapshot(good), &decoded));
  ASSERT_EQ(decoded.files.size(), 1u);
  EXPECT_EQ(decoded.files[0].content, "a=\"1\"\n");
  EXPECT_EQ(decoded.files[0].mode, 0644u);
  EXPECT_EQ(decoded.label, "x\ny");
  // Each text is refused for a reason of its own: two paths that climb out of the root, one of
  // them behind the drop-in prefix, an unmanaged file inside it, a length of 99 with less content
  // than that, an unknown service, an absolute directory, a missing end line and a wrong first
  // line.
  for (const char* text : {
           "orva-snapshot 1\nabsent ../../etc/passwd\nend\n",
           "orva-snapshot 1\nabsent etc/ssh/sshd_config.d/../../../x\nend\n",
           "orva-snapshot 1\nabsent etc/faults.conf\nend\n",
           "orva-snapshot 1\nfile etc/ports.conf 0644 99\nshort\nend\n",
           "orva-snapshot 1\nservice nosuch running\nend\n",
           "orva-snapshot 1\ndir /etc\nend\n",
           "orva-snapshot 1\nabsent etc/ports.conf\n",
           "something else\nend\n",
       }) {
    EXPECT_FALSE(DecodeSnapshot(text, &decoded)) << text;
  }
}

}  // namespace
}  // namespace orva
