// Browser sessions, kept in the host's memory only: a random session id
// (the cookie) and a random CSRF token per session, and who logged in with
// which role. A session ends when it has not been used for the idle
// timeout, on logout, when its grant ends (the caller's account checks, a
// rotated admin token, RemoveUser()), or when its user logs in once more
// than kMaxPerUser allows (that user's least recently used session goes).
// A login never ends another user's session: with every slot held by live
// sessions of others, Create() refuses. The last free slots (the
// administrators' reserve) are for administrators only, so that viewers'
// sessions, however many accounts hold them, never keep an administrator
// from logging in.
//
// Thread-safe. Ids and CSRF tokens are compared in constant time, against
// every slot, so the time taken does not tell how close a guess was.
#ifndef ORVA_HOST_SESSION_STORE_H_
#define ORVA_HOST_SESSION_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/auth/account_roles.h"

namespace orva_host {

// Who a session belongs to, and what its right rests on.
struct SessionOwner {
  std::string user;  // a system user name, or "admin token"
  Role role = Role::kNone;
  bool by_token = false;          // made with the admin token ...
  uint64_t token_generation = 0;  // ... of this generation (AdminTokenSource)
  uint64_t password_stamp = 0;    // a system account's password at login (AccountStanding)
};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultCapacity = 256;
  static constexpr size_t kMaxPerUser = 8;
  // Free slots a viewer's login may not take (at most a quarter of the
  // store's capacity).
  static constexpr size_t kAdministratorReserve = 2 * kMaxPerUser;
  // A system account's standing is checked again after this long.
  static constexpr std::chrono::seconds kRecheckEvery{60};

  enum class Check {
    kUnknown,  // no live session with that id
    kValid,    // live session; CSRF token matches (or was not asked for)
    kBadCsrf,  // live session; CSRF token missing or wrong
  };

  explicit SessionStore(std::chrono::seconds idle_timeout, size_t capacity = kDefaultCapacity,
                        std::function<Clock::time_point()> now = Clock::now,
                        size_t max_per_user = kMaxPerUser,
                        size_t administrator_reserve = kAdministratorReserve);

  // Starts a session of `owner`; fills its id and CSRF token (64 hex digits
  // each). False (nothing made) when every slot holds a live session of
  // another user, or, for an owner who is no administrator, when no more
  // than the administrators' reserve is free (and the user holds fewer
  // than its share: its own least recently used session makes room).
  bool Create(const SessionOwner& owner, std::string* id, std::string* csrf);

  // Looks up `id`. With `csrf` non-null, also checks it against the
  // session's token. A valid use restarts the idle timer; `*csrf_out`, when
  // given, receives the session's CSRF token, `*owner_out` its owner, and
  // `*recheck_due` whether a system account's standing was last checked
  // kRecheckEvery ago or longer (never for an admin token session).
  Check Validate(std::string_view id, const std::string_view* csrf, std::string* csrf_out,
                 SessionOwner* owner_out = nullptr, bool* recheck_due = nullptr);

  // The account of session `id` was found in good standing now, with
  // `role`: the session carries on with that role. False when the session
  // is gone.
  bool Rechecked(std::string_view id, Role role);

  // Ends the session `id`; false when there was none.
  bool Remove(std::string_view id);
  // Ends every session of `user`; how many there were.
  size_t RemoveUser(const std::string& user);

 private:
  struct Slot {
    bool live = false;
    std::string id;
    std::string csrf;
    SessionOwner owner;
    Clock::time_point last_used;
    Clock::time_point last_checked;
  };

  bool Expired(const Slot& slot, Clock::time_point now) const;
  static void Clear(Slot* slot);
  // Under mutex_: the live slot of `id`, or null.
  Slot* Find(std::string_view id);

  const std::chrono::seconds idle_timeout_;
  const std::function<Clock::time_point()> now_;
  const size_t max_per_user_;
  const size_t administrator_reserve_;
  std::mutex mutex_;
  std::vector<Slot> slots_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_SESSION_STORE_H_
