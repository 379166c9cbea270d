// The host's one queue of writers: every module call that changes state,
// every confirm and revert, the expiry of a confirmation window and each
// retry of a failed undo run as tasks of it, one at a time, in the order
// they were posted, on the threads of a WorkerPool. Nothing else
// serialises a change.
//
// Readers never wait for a writer, only for a restore: a task that puts a
// snapshot back holds a RestoreScope, and a read holds a ReadScope (or
// TryReadScope on a thread that must not block) for as long as it reads,
// so that it sees the state before the restore or after it, never a mix.
//
// Thread-safe. The pool must outlive the queue; the queue must outlive
// every task posted to it (a task still running after the pool's Stop()
// keeps it in use).
#ifndef ORVA_HOST_WRITER_QUEUE_H_
#define ORVA_HOST_WRITER_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "host/api/worker_pool.h"

namespace orva_host {

class WriterQueue {
 public:
  using Task = std::function<void()>;

  // At most `limit` tasks (at least one) wait while another runs.
  WriterQueue(WorkerPool* pool, size_t limit);
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  // Queues `task` behind every task posted before it. False, the task
  // dropped unrun on the calling thread, when `limit` tasks wait already
  // or the pool refuses work (full or stopping).
  bool Post(Task task);

  // Posts `task` and waits for its end; runs it at once when called from a
  // task of this queue. False when Post() refused it. Not from another
  // task of the pool: it could wait for a thread that it holds itself.
  bool Run(const Task& task);

  // Whether the calling thread runs a task of this queue now.
  bool OnWriter() const;

  // Held by a writer task while it puts a snapshot back.
  class RestoreScope {
   public:
    explicit RestoreScope(WriterQueue* queue) : lock_(queue->settled_) {}

   private:
    std::unique_lock<std::shared_timed_mutex> lock_;
  };

  // Held by a read for as long as it reads. Waits at most `wait` for a
  // restore in progress; owns_lock() false when that was not enough. A
  // null queue has no restore to wait for.
  class ReadScope {
   public:
    ReadScope(const WriterQueue* queue, std::chrono::milliseconds wait) {
      if (queue == nullptr) return;
      lock_ = std::shared_lock<std::shared_timed_mutex>(queue->settled_, std::defer_lock);
      lock_.try_lock_for(wait);
    }
    // Never waits: owns_lock() false while a restore runs.
    explicit ReadScope(const WriterQueue* queue) : ReadScope(queue, std::chrono::milliseconds(0)) {}
    bool owns_lock() const { return lock_.owns_lock() || lock_.mutex() == nullptr; }

   private:
    std::shared_lock<std::shared_timed_mutex> lock_;
  };

 private:
  // The pool task of the queue: runs tasks until none waits.
  void Drain(Task first);

  WorkerPool* const pool_;
  const size_t limit_;
  std::mutex mutex_;
  bool in_pool_ = false;  // a Drain() task is queued in the pool or runs
  std::deque<Task> waiting_;
  mutable std::shared_timed_mutex settled_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_WRITER_QUEUE_H_
