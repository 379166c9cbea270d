/*
 * Runs posted tasks on a fixed set of threads that share one queue, with the queue, the stop flag
 * and the end marks all under one mutex. TryPost() adds a task and wakes one thread; Stop() wakes
 * them all, and each leaves Run() once it finds the queue empty.
 */
#include "host/api/worker_pool.h"

#include <pthread.h>

#include <algorithm>

namespace orva_host {

WorkerPool::WorkerPool(int threads, size_t queue_limit)
    : queue_limit_(std::max<size_t>(1, queue_limit)) {
  const int count = std::max(1, threads);
  // Set before the first thread starts, since Run() counts it down and marks ended_.
  running_threads_ = count;
  ended_.assign(static_cast<size_t>(count), false);
  threads_.reserve(static_cast<size_t>(count));
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    threads_.emplace_back([this, i] { Run(i); });
  }
}

WorkerPool::~WorkerPool() {
  Stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool WorkerPool::TryPost(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool WorkerPool::JoinFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool all = finished_.wait_for(lock, timeout, [this] { return running_threads_ == 0; });
  const std::vector<bool> ended = ended_;
  lock.unlock();
  // Joined without the lock, from the copy: a marked thread has finished its last task, so the
  // join is short.
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (ended[i] && threads_[i].joinable()) threads_[i].join();
  }
  return all;
}

void WorkerPool::Run(size_t index) {
  // Named for `top -H` and for modules' logs.
  pthread_setname_np(pthread_self(), "orva-worker");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task must not let an exception out: it would leave the thread function and call
    // std::terminate.
    task();
    task = nullptr;  // what it holds is released outside the lock
    lock.lock();
  }
  --running_threads_;
  ended_[index] = true;
  finished_.notify_all();
}

}  // namespace orva_host
