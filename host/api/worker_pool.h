// A fixed set of threads for slow work that must not run on the HTTP I/O
// threads: module calls, and anything else that may block (an
// authentication backend, for example).
//
// The queue of tasks not yet started is bounded: TryPost() refuses at once
// when it is full, so a caller can answer "busy" instead of waiting. Tasks
// run in the order they were posted, each on one of the threads; a task
// that blocks forever holds its thread forever, the others go on.
//
// The threads are named "orva-worker". Thread-safe. The pool must outlive
// every task it runs.
#ifndef ORVA_HOST_WORKER_POOL_H_
#define ORVA_HOST_WORKER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orva_host {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Starts `threads` threads (at least one); at most `queue_limit` tasks
  // wait for a thread at any time (at least one).
  WorkerPool(int threads, size_t queue_limit);
  // Stop(), then waits for every thread, however long its task takes: call
  // JoinFor() first where a stuck task must not hold up the process.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false (the task dropped, unrun) when the queue is full
  // or the pool is stopping.
  bool TryPost(Task task);

  // Refuses new tasks from now on; queued tasks still run.
  void Stop();
  // Waits until every thread has ended (after Stop(): the queue is empty
  // and no task runs), or until `timeout` has passed; true when they have.
  // On false the threads that did end are joined all the same, so that a
  // process exiting with _exit() under a stuck task leaves no ended thread
  // unjoined.
  bool JoinFor(std::chrono::milliseconds timeout);

  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  void Run(size_t index);

  const size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;      // a task was queued, or Stop()
  std::condition_variable finished_;  // a thread ended
  std::deque<Task> queue_;
  bool stopping_ = false;
  int running_threads_ = 0;
  std::vector<bool> ended_;  // per thread, under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_WORKER_POOL_H_
