// Refused logins, counted in memory per client address and minute and
// written to the audit trail as one row of kind "refused" per address and
// minute, with the count, once the minute is over: a flood of wrong
// passwords or tokens costs a counter per attempt, not a row (and a disk
// write), and the trail prunes those rows under a limit of their own.
//
// A row: user the one user name tried, or "(several users)"; address; code
// the last one answered; params {"attempts": N, "since": <epoch s of the
// minute's start>}; detail the distinct reasons, at most kMaxReasons.
// At most kMaxAddresses addresses are counted per minute; attempts from
// further ones go into one row of address "(other addresses)".
//
// Thread-safe. A thread of its own writes the rows of each minute that
// ended; the destructor writes the rest. The trail must outlive it.
#ifndef ORVA_HOST_REFUSAL_TALLY_H_
#define ORVA_HOST_REFUSAL_TALLY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/changes/audit_trail.h"

namespace orva_host {

// What the trail records for a user name that is no system user: a
// password typed into the name field must not be kept.
constexpr const char* kUnknownUser = "(unknown user)";

class RefusalTally {
 public:
  static constexpr size_t kMaxAddresses = 4096;
  static constexpr size_t kMaxReasons = 3;

  // `minute` is the length of one count (60 s; tests shorten it). `now`
  // gives wall-clock seconds. `is_known_user`, when given, is asked on the
  // tally's own thread before a row is written: a name it does not know is
  // written as kUnknownUser (a password typed into the name field is never
  // kept), without blocking the callers of Count().
  RefusalTally(
      AuditTrail* trail, std::chrono::seconds minute = std::chrono::seconds(60),
      std::function<time_t()> now = [] { return time(nullptr); },
      std::function<bool(const std::string&)> is_known_user = nullptr);
  ~RefusalTally();
  RefusalTally(const RefusalTally&) = delete;
  RefusalTally& operator=(const RefusalTally&) = delete;

  // Counts one refused attempt of `user` (as typed). Takes a lock, never
  // blocks on a disk or a directory service: for the I/O threads too.
  void Count(const std::string& address, const std::string& user, int32_t code,
             const std::string& why);

  // Writes the rows of the minutes that ended by now (all of them with
  // `everything`). For the tally's own thread and for tests.
  void WriteEnded(bool everything = false);

 private:
  struct Entry {
    std::string user;
    bool several_users = false;
    int32_t code = 0;
    int64_t attempts = 0;
    std::vector<std::string> reasons;
  };
  using Key = std::pair<time_t, std::string>;  // minute start, address

  void Run();

  AuditTrail* const trail_;
  const time_t minute_;
  const std::function<time_t()> now_;
  const std::function<bool(const std::string&)> is_known_user_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<Key, Entry> entries_;
  std::map<time_t, size_t> addresses_per_minute_;
  std::mutex write_mutex_;  // one writer at a time keeps the rows in order
  std::thread thread_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_REFUSAL_TALLY_H_
