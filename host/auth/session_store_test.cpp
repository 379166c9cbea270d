/*
 * Drives the session store through its public methods and checks who gets a slot, who loses one
 * and what a lookup reports. Where time matters, a test hands the store a lambda that reads a
 * FakeClock, then moves that clock forward by hand, so timeouts are hit to the second without
 * sleeping. Most checks go through Validate(), which itself restarts the idle timer when it
 * answers kValid, so the order of the checks is part of each scenario.
 */
#include "host/auth/session_store.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

using Check = SessionStore::Check;

// The store's lambda holds a reference to this clock, so it must be declared before the store and
// outlive it.
struct FakeClock {
  SessionStore::Clock::time_point now{};
};

TEST(SessionStore, ValidatesIdAndCsrfAndExpiresWhenIdle) {
  FakeClock clock;
  SessionStore store(std::chrono::seconds(60), 4, [&clock] { return clock.now; });
  std::string id, csrf;
  store.Create({"admin token", Role::kAdministrator}, &id, &csrf);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(csrf.size(), 64u);
  EXPECT_NE(id, csrf);

  const std::string_view right(csrf);
  const std::string_view wrong("0000");
  // A default string_view has length zero and so fails the comparison on size. That differs from
  // passing a null pointer, which skips the CSRF check altogether.
  const std::string_view missing;
  EXPECT_EQ(store.Validate(id, &right, nullptr), Check::kValid);
  EXPECT_EQ(store.Validate(id, &wrong, nullptr), Check::kBadCsrf);
  EXPECT_EQ(store.Validate(id, &missing, nullptr), Check::kBadCsrf);
  EXPECT_EQ(store.Validate("nope", &right, nullptr), Check::kUnknown);
  std::string out;
  EXPECT_EQ(store.Validate(id, nullptr, &out), Check::kValid);
  EXPECT_EQ(out, csrf);

  // Each valid use restarts the idle timer; a refused one does not.
  clock.now += std::chrono::seconds(50);
  // Second 50: the session is 50 s idle, under the limit of 60, and last_used moves to 50.
  EXPECT_EQ(store.Validate(id, &right, nullptr), Check::kValid);
  clock.now += std::chrono::seconds(50);
  // Second 100: still live, but the wrong token leaves last_used at 50.
  EXPECT_EQ(store.Validate(id, &wrong, nullptr), Check::kBadCsrf);
  clock.now += std::chrono::seconds(10);
  // Second 110 is exactly 60 s after the last valid use, and Expired() counts the limit itself as
  // expired. Had the refused call restarted the timer, only 10 s would have passed.
  EXPECT_EQ(store.Validate(id, &right, nullptr), Check::kUnknown);
}

// A user's logins past its share end that user's least recently used
// session; another user's logins never end it, the last free slot (the
// reserve of a store of 4) is an administrator's, and a store full of
// others' live sessions refuses.
TEST(SessionStore, PerUserCapAndNoEvictionForAnotherUser) {
  FakeClock clock;
  // Four slots with a share of 2 per user; the default reserve of 16 is cut to 4 / 4 = 1.
  SessionStore store(
      std::chrono::seconds(600), 4, [&clock] { return clock.now; }, 2);
  std::string admin, admin_csrf, a1, a2, a3, csrf;
  ASSERT_TRUE(store.Create({"admin", Role::kAdministrator}, &admin, &admin_csrf));
  clock.now += std::chrono::seconds(1);
  ASSERT_TRUE(store.Create({"viewer", Role::kViewer}, &a1, &csrf));
  clock.now += std::chrono::seconds(1);
  ASSERT_TRUE(store.Create({"viewer", Role::kViewer}, &a2, &csrf));
  clock.now += std::chrono::seconds(1);
  // Moves a1 to second 3 while a2 stays at second 2, so use, not age, decides which one goes.
  EXPECT_EQ(store.Validate(a1, nullptr, nullptr), Check::kValid);  // a2 now the viewer's oldest
  // The first round replaces a2, the second a1, and later rounds replace the older of the loop's
  // own sessions. The viewer holds two slots throughout, and one slot stays free.
  for (int i = 0; i < 100; ++i) {
    clock.now += std::chrono::seconds(1);
    ASSERT_TRUE(store.Create({"viewer", Role::kViewer}, &a3, &csrf));
  }
  // Last used at second 0, the admin session is the oldest in the store by now, yet the viewer's
  // 100 logins passed it over.
  EXPECT_EQ(store.Validate(admin, nullptr, nullptr), Check::kValid);
  EXPECT_EQ(store.Validate(a2, nullptr, nullptr), Check::kUnknown);
  EXPECT_EQ(store.Validate(a3, nullptr, nullptr), Check::kValid);
  std::string b, c, e;
  // One slot is free, which is no more than the reserve of 1, so a viewer with no session of its
  // own is refused.
  EXPECT_FALSE(store.Create({"bob", Role::kViewer}, &b, &csrf)) << "the reserve";
  ASSERT_TRUE(store.Create({"eve", Role::kAdministrator}, &e, &csrf));
  // Even an administrator is refused now: no slot is free, and carol has no session of her own to
  // replace.
  EXPECT_FALSE(store.Create({"carol", Role::kAdministrator}, &c, &csrf))
      << "full of others' sessions";
  EXPECT_EQ(store.Validate(admin, nullptr, nullptr), Check::kValid);
  // A viewer at its share still replaces its own oldest in a full store.
  ASSERT_TRUE(store.Create({"viewer", Role::kViewer}, &a3, &csrf));
  // An idle session's slot is free again.
  clock.now += std::chrono::seconds(600);
  // All four sessions have been idle for at least 600 s, so the scan frees every slot and the
  // reserve no longer stands in a viewer's way.
  EXPECT_TRUE(store.Create({"carol", Role::kViewer}, &c, &csrf));
  EXPECT_TRUE(store.Remove(c));
  EXPECT_FALSE(store.Remove(c));
  EXPECT_EQ(store.Validate(c, nullptr, nullptr), Check::kUnknown);
}

// However many viewer accounts log in as often as they may, the store as
// the host makes it keeps room for administrators' logins.
TEST(SessionStore, ViewersOfManyAccountsLeaveTheAdministratorsReserve) {
  // Runs on the real clock; the 600 s timeout keeps sessions live for the length of the test.
  SessionStore store(std::chrono::seconds(600));
  std::string id, csrf;
  size_t viewers = 0;
  for (int user = 0; user < 64; ++user) {
    for (size_t i = 0; i < SessionStore::kMaxPerUser; ++i) {
      // Each user logs in exactly 8 times, so no login replaces an earlier one and each success
      // takes a new slot. The first 30 users fill 30 * 8 = 240 slots, and the other 34 are
      // refused.
      viewers += store.Create({"viewer" + std::to_string(user), Role::kViewer}, &id, &csrf);
    }
  }
  EXPECT_EQ(viewers, SessionStore::kDefaultCapacity - SessionStore::kAdministratorReserve);
  for (size_t i = 0; i < SessionStore::kAdministratorReserve; ++i) {
    // Two administrators take 8 slots each. A single one would start replacing its own sessions
    // after 8 logins and never use the whole reserve.
    EXPECT_TRUE(store.Create({"admin" + std::to_string(i / SessionStore::kMaxPerUser),
                              Role::kAdministrator},
                             &id, &csrf))
        << i;
  }
}

TEST(SessionStore, AccountsAreRecheckedAfterAMinuteAndUsersCanBeEnded) {
  FakeClock clock;
  SessionStore store(std::chrono::seconds(600), 8, [&clock] { return clock.now; });
  std::string alice1, alice2, token, csrf;
  ASSERT_TRUE(store.Create({"alice", Role::kAdministrator}, &alice1, &csrf));
  ASSERT_TRUE(store.Create({"alice", Role::kAdministrator}, &alice2, &csrf));
  SessionOwner by_token{"admin token", Role::kAdministrator, true, 3, 0};
  ASSERT_TRUE(store.Create(by_token, &token, &csrf));
  bool due = true;
  SessionOwner owner;
  EXPECT_EQ(store.Validate(alice1, nullptr, nullptr, &owner, &due), Check::kValid);
  EXPECT_FALSE(due);
  // Exactly kRecheckEvery after the login, which already counts as due.
  clock.now += SessionStore::kRecheckEvery;
  EXPECT_EQ(store.Validate(alice1, nullptr, nullptr, &owner, &due), Check::kValid);
  EXPECT_TRUE(due);
  ASSERT_TRUE(store.Rechecked(alice1, Role::kViewer));  // a role change applies at the check
  EXPECT_EQ(store.Validate(alice1, nullptr, nullptr, &owner, &due), Check::kValid);
  EXPECT_FALSE(due);
  EXPECT_EQ(owner.role, Role::kViewer);
  // This session is as old as alice's and was never rechecked, so only by_token keeps it from
  // being due.
  EXPECT_EQ(store.Validate(token, nullptr, nullptr, &owner, &due), Check::kValid);
  EXPECT_FALSE(due) << "the token's sessions follow the token, not an account";
  EXPECT_EQ(owner.token_generation, 3u);
  EXPECT_EQ(store.RemoveUser("alice"), 2u);
  EXPECT_EQ(store.Validate(alice1, nullptr, nullptr), Check::kUnknown);
  EXPECT_EQ(store.Validate(alice2, nullptr, nullptr), Check::kUnknown);
  EXPECT_EQ(store.Validate(token, nullptr, nullptr), Check::kValid);
  // A recheck that finishes after the user was removed must not bring the session back.
  EXPECT_FALSE(store.Rechecked(alice1, Role::kAdministrator));
}

TEST(SessionStore, EachSessionAnswersItsOwnUserAndRole) {
  SessionStore store(std::chrono::seconds(600), 4);
  std::string viewer, viewer_csrf, admin, admin_csrf;
  store.Create({"alice", Role::kViewer}, &viewer, &viewer_csrf);
  store.Create({"bob", Role::kAdministrator}, &admin, &admin_csrf);
  const std::string_view viewer_right(viewer_csrf);
  const std::string_view admin_right(admin_csrf);
  SessionOwner owner;
  ASSERT_EQ(store.Validate(viewer, &viewer_right, nullptr, &owner), Check::kValid);
  EXPECT_EQ(owner.user, "alice");
  EXPECT_EQ(owner.role, Role::kViewer);
  ASSERT_EQ(store.Validate(admin, &admin_right, nullptr, &owner), Check::kValid);
  EXPECT_EQ(owner.user, "bob");
  EXPECT_EQ(owner.role, Role::kAdministrator);
  // One session's CSRF token is no good for another.
  owner = SessionOwner();
  EXPECT_EQ(store.Validate(viewer, &admin_right, nullptr, &owner), Check::kBadCsrf);
  // The owner was reset above and is still kNone, which shows that a refused lookup writes nothing
  // to it.
  EXPECT_EQ(owner.role, Role::kNone);
  EXPECT_TRUE(store.Remove(admin));
  EXPECT_EQ(store.Validate(admin, &admin_right, nullptr, &owner), Check::kUnknown);
  EXPECT_EQ(owner.role, Role::kNone);
}

}  // namespace
}  // namespace orva_host
