#include "host/auth/session_store.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

using Check = SessionStore::Check;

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
  EXPECT_EQ(store.Validate(id, &right, nullptr), Check::kValid);
  clock.now += std::chrono::seconds(50);
  EXPECT_EQ(store.Validate(id, &wrong, nullptr), Check::kBadCsrf);
  clock.now += std::chrono::seconds(10);
  EXPECT_EQ(store.Validate(id, &right, nullptr), Check::kUnknown);
}

TEST(SessionStore, RemoveEndsAndFullStoreDropsLeastRecentlyUsed) {
  FakeClock clock;
  SessionStore store(std::chrono::seconds(600), 2, [&clock] { return clock.now; });
  std::string a, a_csrf, b, b_csrf, c, c_csrf;
  store.Create({"alice", Role::kViewer}, &a, &a_csrf);
  clock.now += std::chrono::seconds(1);
  store.Create({"bob", Role::kViewer}, &b, &b_csrf);
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(store.Validate(a, nullptr, nullptr), Check::kValid);  // b is now the oldest
  store.Create({"carol", Role::kAdministrator}, &c, &c_csrf);
  EXPECT_EQ(store.Validate(a, nullptr, nullptr), Check::kValid);
  EXPECT_EQ(store.Validate(b, nullptr, nullptr), Check::kUnknown);
  EXPECT_EQ(store.Validate(c, nullptr, nullptr), Check::kValid);
  EXPECT_TRUE(store.Remove(c));
  EXPECT_FALSE(store.Remove(c));
  EXPECT_EQ(store.Validate(c, nullptr, nullptr), Check::kUnknown);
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
  EXPECT_EQ(owner.role, Role::kNone);
  EXPECT_TRUE(store.Remove(admin));
  EXPECT_EQ(store.Validate(admin, &admin_right, nullptr, &owner), Check::kUnknown);
  EXPECT_EQ(owner.role, Role::kNone);
}

}  // namespace
}  // namespace orva_host
