#include "host/api/restore_fence.h"

namespace orva_host {

bool RestoreFence::TryEnter(std::atomic<uint64_t>* stripe) {
  stripe->fetch_add(1, std::memory_order_seq_cst);
  if (!restoring_.load(std::memory_order_seq_cst)) return true;
  // Counted for a moment: the restore may have seen it and waits.
  Leave(stripe);
  return false;
}

void RestoreFence::Leave(std::atomic<uint64_t>* stripe) {
  stripe->fetch_sub(1, std::memory_order_seq_cst);
  // A restore that raised its flag before this load may wait for this read.
  // One that raises it later sees the count already down.
  if (!restoring_.load(std::memory_order_seq_cst)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  reads_ended_.notify_all();
}

bool RestoreFence::NoReads() const {
  for (const Stripe& stripe : stripes_) {
    if (stripe.reads.load(std::memory_order_seq_cst) != 0) return false;
  }
  return true;
}

RestoreFence::Read::Read(RestoreFence* fence, std::chrono::milliseconds wait) : fence_(fence) {
  if (fence_ == nullptr) return;
  std::atomic<uint64_t>* stripe =
      &fence_->stripes_[orva::util::ThreadShard() % kStripes].reads;
  if (fence_->TryEnter(stripe)) {
    stripe_ = stripe;
    return;
  }
  if (wait <= std::chrono::milliseconds(0)) return;
  const auto give_up = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(fence_->mutex_);
  // Another restore may follow at once: each one ended is waited for anew,
  // within the one bound.
  while (fence_->restore_ended_.wait_until(
      lock, give_up, [this] { return !fence_->restoring_.load(std::memory_order_seq_cst); })) {
    lock.unlock();  // TryEnter() may take it
    if (fence_->TryEnter(stripe)) {
      stripe_ = stripe;
      return;
    }
    lock.lock();
  }
}

RestoreFence::Read::~Read() {
  if (stripe_ != nullptr) fence_->Leave(stripe_);
}

RestoreFence::Restore::Restore(RestoreFence* fence) : fence_(fence) {
  fence_->one_restore_.lock();
  fence_->restoring_.store(true, std::memory_order_seq_cst);
  std::unique_lock<std::mutex> lock(fence_->mutex_);
  fence_->reads_ended_.wait(lock, [this] { return fence_->NoReads(); });
}

RestoreFence::Restore::~Restore() {
  {
    std::lock_guard<std::mutex> lock(fence_->mutex_);
    fence_->restoring_.store(false, std::memory_order_seq_cst);
  }
  fence_->restore_ended_.notify_all();
  fence_->one_restore_.unlock();
}

}  // namespace orva_host
