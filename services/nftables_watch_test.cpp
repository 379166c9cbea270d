// The nftables subscription sees every change of any table made by another
// process, and nothing for a listing. Run in a private network namespace
// of a child process, so that the machine's own tables are never touched.
#include "services/nftables_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/run_command.h"

namespace orva {
namespace {

constexpr int kSkipped = 77;  // the kernel refused the namespace or the group

// Runs `nft` with `args` in this (the child's) namespace.
bool Nft(const std::string& nft, std::vector<std::string> args) {
  args.insert(args.begin(), nft);
  CommandResult result;
  return RunCommand(args, 5000, &result).ok() && result.exited && result.exit_code == 0;
}

// In the child: 0 when every step saw what it should, else the failed step.
int WatchInPrivateNamespace(const std::string& nft) {
  if (unshare(CLONE_NEWNET) != 0) return kSkipped;
  NftablesWatch watch;
  if (!watch.Open().ok()) return kSkipped;
  if (watch.TakeChanged()) return 1;  // nothing happened yet
  const struct {
    std::vector<std::string> args;
    bool changes;
  } kSteps[] = {
      {{"add", "table", "inet", "orva_filter"}, true},
      {{"list", "table", "inet", "orva_filter"}, false},
      {{"add", "chain", "inet", "orva_filter", "input",
        "{ type filter hook input priority 0; policy accept; }"},
       true},
      {{"add", "rule", "inet", "orva_filter", "input", "tcp", "dport", "2222", "accept"}, true},
      {{"-j", "list", "ruleset"}, false},
      {{"add", "table", "ip", "another_tool"}, true},  // any table: read anew
      {{"delete", "table", "inet", "orva_filter"}, true},
  };
  int step = 2;
  for (const auto& s : kSteps) {
    if (!Nft(nft, s.args)) return 100 + step;
    // The kernel queues the messages before the transaction returns.
    if (watch.TakeChanged() != s.changes) return step;
    if (watch.TakeChanged()) return 50 + step;  // taken once
    ++step;
  }
  return 0;
}

TEST(NftablesWatchTest, SeesEveryTableChangeAndNoListing) {
  const std::string nft = FindExecutable("/usr/sbin/nft", "nft");
  if (nft.empty()) GTEST_SKIP() << "nft is not installed";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(WatchInPrivateNamespace(nft));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "the kernel refused a private network namespace or the nftables group "
                    "(needs CAP_NET_ADMIN)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that saw the wrong thing";
}

TEST(NftablesWatchTest, ClosedWatchSeesNothing) {
  NftablesWatch watch;
  EXPECT_FALSE(watch.opened());
  EXPECT_EQ(watch.fd(), -1);
  EXPECT_FALSE(watch.TakeChanged());
}

}  // namespace
}  // namespace orva
