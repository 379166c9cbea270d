// The host's one queue of writers: every module call that changes state,
// every confirm and revert, the expiry of a confirmation window and each
// retry of a failed undo run as tasks of it, one at a time, in the order
// they were posted, on the threads of a WorkerPool. Nothing else
// serialises a change.
//
// Readers never wait for a writer, only for a restore: a task that puts a
// snapshot back holds a RestoreScope, and a read holds a ReadScope for as
// long as it reads, so that it sees the state before the restore or after
// it, never a mix (see restore_fence.h: a read writes no line that the
// reads of other threads write).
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

#include "host/api/restore_fence.h"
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

  // Held by a writer task while it puts a snapshot back: made once the
  // reads in progress have ended; keeps new reads out until destroyed.
  // Restores run one at a time.
  class RestoreScope {
   public:
    explicit RestoreScope(WriterQueue* queue) : restore_(&queue->settled_) {}

   private:
    RestoreFence::Restore restore_;
  };

  // Held by a read for as long as it reads, on the thread that made it.
  // Waits at most `wait` for a restore in progress, or waiting for reads
  // to end; owns_lock() false when that was not enough. A null queue has
  // no restore to wait for.
  class ReadScope {
   public:
    ReadScope(const WriterQueue* queue, std::chrono::milliseconds wait)
        : read_(queue == nullptr ? nullptr : &queue->settled_, wait) {}
    // Never waits (for the I/O threads): owns_lock() false while a restore
    // runs or waits.
    explicit ReadScope(const WriterQueue* queue) : ReadScope(queue, std::chrono::milliseconds(0)) {}
    bool owns_lock() const { return read_.entered(); }

   private:
    RestoreFence::Read read_;
  };

 private:
  // The pool task of the queue: runs tasks until none waits.
  void Drain(Task first);

  WorkerPool* const pool_;
  const size_t limit_;
  std::mutex mutex_;
  bool in_pool_ = false;  // a Drain() task is queued in the pool or runs
  std::deque<Task> waiting_;
  mutable RestoreFence settled_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_WRITER_QUEUE_H_
