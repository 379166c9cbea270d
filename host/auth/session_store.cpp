#include "host/auth/session_store.h"

#include "host/auth/secrets.h"

namespace orva_host {

SessionStore::SessionStore(std::chrono::seconds idle_timeout, size_t capacity,
                           std::function<Clock::time_point()> now)
    : idle_timeout_(idle_timeout), now_(std::move(now)), slots_(capacity > 0 ? capacity : 1) {}

bool SessionStore::Expired(const Slot& slot, Clock::time_point now) const {
  return now - slot.last_used >= idle_timeout_;
}

void SessionStore::Create(const SessionOwner& owner, std::string* id, std::string* csrf) {
  *id = RandomHex(32);
  *csrf = RandomHex(32);
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  Slot* target = &slots_[0];
  for (Slot& slot : slots_) {
    if (!slot.live || Expired(slot, now)) {
      target = &slot;
      break;
    }
    if (slot.last_used < target->last_used) target = &slot;
  }
  target->live = true;
  target->id = *id;
  target->csrf = *csrf;
  target->owner = owner;
  target->last_used = now;
}

SessionStore::Check SessionStore::Validate(std::string_view id, const std::string_view* csrf,
                                           std::string* csrf_out, SessionOwner* owner_out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  Slot* found = nullptr;
  for (Slot& slot : slots_) {
    const bool match = slot.live && ConstantTimeEquals(slot.id, id);
    if (match) found = &slot;
  }
  if (found == nullptr) return Check::kUnknown;
  if (Expired(*found, now)) {
    found->live = false;
    found->id.clear();
    found->csrf.clear();
    found->owner = SessionOwner();
    return Check::kUnknown;
  }
  if (csrf != nullptr && !ConstantTimeEquals(found->csrf, *csrf)) return Check::kBadCsrf;
  found->last_used = now;
  if (csrf_out != nullptr) *csrf_out = found->csrf;
  if (owner_out != nullptr) *owner_out = found->owner;
  return Check::kValid;
}

bool SessionStore::Remove(std::string_view id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.live && ConstantTimeEquals(slot.id, id)) {
      slot.live = false;
      slot.id.clear();
      slot.csrf.clear();
      slot.owner = SessionOwner();
      return true;
    }
  }
  return false;
}

}  // namespace orva_host
