// Browser sessions, kept in the host's memory only: a random session id
// (the cookie) and a random CSRF token per session, and who logged in with
// which role (fixed for the session's life). A session ends when it
// has not been used for the idle timeout, on logout, or when a newer login
// needs its slot (the least recently used one goes).
//
// Thread-safe. Ids and CSRF tokens are compared in constant time, against
// every slot, so the time taken does not tell how close a guess was.
#ifndef ORVA_HOST_SESSION_STORE_H_
#define ORVA_HOST_SESSION_STORE_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/auth/account_roles.h"

namespace orva_host {

// Who a session belongs to.
struct SessionOwner {
  std::string user;  // a system user name, or "admin token"
  Role role = Role::kNone;
};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Check {
    kUnknown,  // no live session with that id
    kValid,    // live session; CSRF token matches (or was not asked for)
    kBadCsrf,  // live session; CSRF token missing or wrong
  };

  explicit SessionStore(std::chrono::seconds idle_timeout, size_t capacity = 64,
                        std::function<Clock::time_point()> now = Clock::now);

  // Starts a session of `owner`; fills its id and CSRF token (64 hex digits
  // each).
  void Create(const SessionOwner& owner, std::string* id, std::string* csrf);

  // Looks up `id`. With `csrf` non-null, also checks it against the
  // session's token. A valid use restarts the idle timer; `*csrf_out`, when
  // given, receives the session's CSRF token, and `*owner_out` its owner.
  Check Validate(std::string_view id, const std::string_view* csrf, std::string* csrf_out,
                 SessionOwner* owner_out = nullptr);

  // Ends the session `id`; false when there was none.
  bool Remove(std::string_view id);

 private:
  struct Slot {
    bool live = false;
    std::string id;
    std::string csrf;
    SessionOwner owner;
    Clock::time_point last_used;
  };

  bool Expired(const Slot& slot, Clock::time_point now) const;

  const std::chrono::seconds idle_timeout_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::vector<Slot> slots_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_SESSION_STORE_H_
