/*
 * Keeps sessions in a fixed array of slots, with one mutex around each public operation. Create()
 * fills a slot, Validate() finds it by id and restarts its idle timer, Rechecked() renews its role
 * and check time, and Remove() and RemoveUser() empty slots. Nothing sweeps in the background: an
 * idle session keeps its slot until a later Create() scan or a Validate() of its id clears it.
 */
#include "host/auth/session_store.h"

#include <algorithm>

#include "host/auth/secrets.h"

namespace orva_host {

// The reserve is cut to a quarter of the capacity: 256 slots keep a reserve of 16, 4 slots cut it
// to 1, and fewer than 4 leave none.
SessionStore::SessionStore(std::chrono::seconds idle_timeout, size_t capacity,
                           std::function<Clock::time_point()> now, size_t max_per_user,
                           size_t administrator_reserve)
    : idle_timeout_(idle_timeout),
      now_(std::move(now)),
      max_per_user_(max_per_user > 0 ? max_per_user : 1),
      administrator_reserve_(std::min(administrator_reserve, capacity / 4)),
      slots_(capacity > 0 ? capacity : 1) {}

bool SessionStore::Expired(const Slot& slot, Clock::time_point now) const {
  return now - slot.last_used >= idle_timeout_;
}

void SessionStore::Clear(Slot* slot) {
  slot->live = false;
  slot->id.clear();
  slot->csrf.clear();
  slot->owner = SessionOwner();
}

bool SessionStore::Create(const SessionOwner& owner, std::string* id, std::string* csrf) {
  // Drawn before the lock is taken, so that other threads do not wait on the kernel call.
  std::string new_id = RandomHex(32);
  std::string new_csrf = RandomHex(32);
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  Slot* free_slot = nullptr;
  Slot* own_oldest = nullptr;
  size_t own = 0;
  size_t free_slots = 0;
  for (Slot& slot : slots_) {
    // Expired sessions go first, so they count neither towards the user's share nor as taken
    // slots.
    if (slot.live && Expired(slot, now)) Clear(&slot);
    if (!slot.live) {
      if (free_slot == nullptr) free_slot = &slot;
      ++free_slots;
      continue;
    }
    if (slot.owner.user != owner.user) continue;
    ++own;
    if (own_oldest == nullptr || slot.last_used < own_oldest->last_used) own_oldest = &slot;
  }
  // The user's own oldest session makes room once the user holds its share;
  // never another user's.
  if (owner.role != Role::kAdministrator && free_slots <= administrator_reserve_) {
    // With a reserve of 16 a viewer needs at least 17 free slots. own_oldest is left alone, so a
    // viewer at its share still gets in.
    free_slot = nullptr;  // the reserve is the administrators'
  }
  // At its share a user reuses its own slot even when others are free, which keeps it from ever
  // exceeding max_per_user_.
  Slot* target = own >= max_per_user_ ? own_oldest : free_slot;
  if (target == nullptr) return false;
  target->live = true;
  target->id = new_id;
  target->csrf = new_csrf;
  target->owner = owner;
  target->last_used = now;
  target->last_checked = now;
  id->swap(new_id);
  csrf->swap(new_csrf);
  return true;
}

SessionStore::Slot* SessionStore::Find(std::string_view id) {
  Slot* found = nullptr;
  // There is no break on a match, so the scan covers the whole array wherever the id sits.
  for (Slot& slot : slots_) {
    const bool match = slot.live && ConstantTimeEquals(slot.id, id);
    if (match) found = &slot;
  }
  return found;
}

SessionStore::Check SessionStore::Validate(std::string_view id, const std::string_view* csrf,
                                           std::string* csrf_out, SessionOwner* owner_out,
                                           bool* recheck_due) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  Slot* found = Find(id);
  if (found == nullptr) return Check::kUnknown;
  if (Expired(*found, now)) {
    Clear(found);
    return Check::kUnknown;
  }
  // Returns before last_used and the outputs are written, so a wrong token neither prolongs the
  // session nor reveals its owner.
  if (csrf != nullptr && !ConstantTimeEquals(found->csrf, *csrf)) return Check::kBadCsrf;
  found->last_used = now;
  if (csrf_out != nullptr) *csrf_out = found->csrf;
  if (owner_out != nullptr) *owner_out = found->owner;
  if (recheck_due != nullptr) {
    *recheck_due = !found->owner.by_token && now - found->last_checked >= kRecheckEvery;
  }
  return Check::kValid;
}

bool SessionStore::Rechecked(std::string_view id, Role role) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* found = Find(id);
  if (found == nullptr) return false;
  found->owner.role = role;
  // last_used stays as it was: a recheck is not a use and does not restart the idle timer.
  found->last_checked = now_();
  return true;
}

bool SessionStore::Remove(std::string_view id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* found = Find(id);
  if (found == nullptr) return false;
  Clear(found);
  return true;
}

size_t SessionStore::RemoveUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t removed = 0;
  for (Slot& slot : slots_) {
    if (slot.live && slot.owner.user == user) {
      Clear(&slot);
      ++removed;
    }
  }
  return removed;
}

}  // namespace orva_host
