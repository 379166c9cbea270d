/*
 * Gathers refused logins by minute and address and writes one audit row for each pair once its
 * minute is over, so a burst of attempts adds few rows. Count() fills the maps under mutex_, a
 * background thread calls WriteEnded() about once a second, and the destructor writes what is
 * left. mutex_ is held only while ended entries are taken out, so Count() does not wait for the
 * audit trail.
 */
#include "host/changes/refusal_tally.h"

#include <algorithm>

#include "host/wire/json_text.h"

namespace orva_host {
namespace {
constexpr const char* kOtherAddresses = "(other addresses)";
constexpr const char* kSeveralUsers = "(several users)";
}  // namespace

// The minute is at least 1 because times are divided by it. The thread runs as soon as thread_ is
// initialised, so the members it uses must be declared before it in the class.
RefusalTally::RefusalTally(AuditTrail* trail, std::chrono::seconds minute,
                           std::function<time_t()> now,
                           std::function<bool(const std::string&)> is_known_user)
    : trail_(trail),
      minute_(std::max<time_t>(1, static_cast<time_t>(minute.count()))),
      now_(std::move(now)),
      is_known_user_(std::move(is_known_user)),
      thread_([this] { Run(); }) {}

RefusalTally::~RefusalTally() {
  {
    // Set under the mutex, so the thread cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // After the join the thread no longer writes; this call also takes the minute still running,
  // which would otherwise be lost.
  WriteEnded(true);
}

void RefusalTally::Count(const std::string& address, const std::string& user, int32_t code,
                         const std::string& why) {
  const time_t now = now_();
  // Rounds down to the start of the minute: with 60 s, 125 becomes 120.
  const time_t start = now - now % minute_;
  std::lock_guard<std::mutex> lock(mutex_);
  Key key{start, address};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    size_t& count = addresses_per_minute_[start];
    // Once the minute has its full number of addresses, new ones share a single entry. That entry
    // is counted too, so a minute holds at most kMaxAddresses + 1.
    if (count >= kMaxAddresses) key.second = kOtherAddresses;
    // Looked up again because the key may now be the shared one, whose entry may already exist.
    it = entries_.find(key);
    if (it == entries_.end()) {
      it = entries_.emplace(key, Entry()).first;
      it->second.user = user;
      ++count;
    }
  }
  Entry& entry = it->second;
  if (entry.user != user) entry.several_users = true;
  entry.code = code;
  ++entry.attempts;
  // Keeps distinct reasons up to a bound; further attempts still count, but a new reason beyond it
  // is dropped.
  if (entry.reasons.size() < kMaxReasons &&
      std::find(entry.reasons.begin(), entry.reasons.end(), why) == entry.reasons.end()) {
    entry.reasons.push_back(why);
  }
}

void RefusalTally::WriteEnded(bool everything) {
  // Held through the whole write, so the rows of two calls do not mix. It is taken before mutex_,
  // and that order must stay.
  std::lock_guard<std::mutex> writing(write_mutex_);
  std::map<Key, Entry> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const time_t now = now_();
    const time_t current = now - now % minute_;
    // An empty address sorts before any other in the same minute, so this finds the first entry of
    // the running one. At 125 with 60 s, entries from 60 are taken and those from 120 stay.
    auto end = everything ? entries_.end() : entries_.lower_bound(Key{current, std::string()});
    ended.insert(entries_.begin(), end);
    entries_.erase(entries_.begin(), end);
    auto minutes_end =
        everything ? addresses_per_minute_.end() : addresses_per_minute_.lower_bound(current);
    addresses_per_minute_.erase(addresses_per_minute_.begin(), minutes_end);
  }
  // Tested only after the maps were emptied, so they do not grow when there is no trail.
  if (trail_ == nullptr) return;
  for (const auto& [key, entry] : ended) {
    ORVAAuditRecord record;
    record.kind = "refused";
    // Without an is_known_user_ function the name is written as it was given.
    record.user = entry.several_users                             ? kSeveralUsers
                  : !is_known_user_ || is_known_user_(entry.user) ? entry.user
                                                                  : kUnknownUser;
    record.address = key.second;
    record.code = entry.code;
    Json::Value params(Json::objectValue);
    params["attempts"] = static_cast<Json::Int64>(entry.attempts);
    params["since"] = static_cast<Json::Int64>(key.first);
    AppendJson(params, &record.params);
    record.detail =
        std::to_string(entry.attempts) + " refused login" + (entry.attempts == 1 ? "" : "s") + ": ";
    for (size_t i = 0; i < entry.reasons.size(); ++i) {
      record.detail += (i == 0 ? "" : ", ") + entry.reasons[i];
    }
    trail_->Record(record);
  }
}

void RefusalTally::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Once a second: a minute's rows are written at most a second late,
    // whatever the wall clock does meanwhile.
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    if (stopping_) break;
    // WriteEnded() locks mutex_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    WriteEnded(false);
    lock.lock();
  }
}

}  // namespace orva_host
