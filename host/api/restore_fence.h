// Keeps reads and restores apart, so that a read sees the state before a
// restore or after it, never a mix, at the cost of one write per read to a
// cache line that only its own thread's stripe shares.
//
// A read counts itself in the stripe of its thread (util/thread_shard.h)
// and then looks at the restore flag; a restore raises the flag and then
// waits until every stripe counts no read. Both steps are sequentially
// consistent, so at least one side sees the other: either the read sees
// the flag (and leaves, or waits for the restore's end), or the restore
// sees the read and waits for it to end. A restore in progress, and one
// waiting for the reads in progress, keeps new reads out: reads cannot
// starve a restore.
//
// Thread-safe. A read is entered and left on one thread (the Read object
// stays where it was made); restores run one at a time (a second waits for
// the first); a thread must not start a restore inside its own read or a
// read inside its own restore (the first waits forever, the second for its
// bound). The fence must outlive its Read and Restore objects.
#ifndef ORVA_HOST_RESTORE_FENCE_H_
#define ORVA_HOST_RESTORE_FENCE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/thread_shard.h"

namespace orva_host {

class RestoreFence {
 public:
  RestoreFence() = default;
  RestoreFence(const RestoreFence&) = delete;
  RestoreFence& operator=(const RestoreFence&) = delete;

  // Held for as long as a read reads.
  class Read {
   public:
    // Waits at most `wait` for a restore in progress (zero: never waits);
    // entered() is false when that was not enough. A null fence has no
    // restore: always entered.
    Read(RestoreFence* fence, std::chrono::milliseconds wait);
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    bool entered() const { return fence_ == nullptr || stripe_ != nullptr; }

   private:
    RestoreFence* const fence_;
    std::atomic<uint64_t>* stripe_ = nullptr;  // where it counts itself while entered
  };

  // Held while a restore puts state back: made once every read in
  // progress has ended, and no read enters until it is destroyed.
  class Restore {
   public:
    explicit Restore(RestoreFence* fence);
    ~Restore();
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

   private:
    RestoreFence* const fence_;
  };

 private:
  static constexpr size_t kStripes = 64;
  struct alignas(orva::util::kStripeAlignment) Stripe {
    std::atomic<uint64_t> reads{0};
  };

  bool TryEnter(std::atomic<uint64_t>* stripe);
  void Leave(std::atomic<uint64_t>* stripe);
  bool NoReads() const;

  std::array<Stripe, kStripes> stripes_{};
  // Read by every read, written by restores only: a line of its own.
  alignas(orva::util::kStripeAlignment) std::atomic<bool> restoring_{false};
  // Touched only while a restore is raised or waited for.
  alignas(orva::util::kStripeAlignment) std::mutex one_restore_;  // held from start to end of one
  std::mutex mutex_;                        // guards the waits below
  std::condition_variable reads_ended_;     // a restore waits for the reads in progress
  std::condition_variable restore_ended_;   // reads wait for the restore
};

}  // namespace orva_host

#endif  // ORVA_HOST_RESTORE_FENCE_H_
