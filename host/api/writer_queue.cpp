#include "host/api/writer_queue.h"

#include <future>
#include <memory>

namespace orva_host {
namespace {

// The queue whose task the calling thread runs, if any.
thread_local const WriterQueue* running_queue = nullptr;

}  // namespace

WriterQueue::WriterQueue(WorkerPool* pool, size_t limit)
    : pool_(pool), limit_(limit < 1 ? 1 : limit) {}

bool WriterQueue::Post(Task task) {
  // Held across TryPost(): a task posted meanwhile must find the drain
  // either in the pool or not at all.
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_pool_) {
    if (waiting_.size() >= limit_) return false;
    waiting_.push_back(std::move(task));
    return true;
  }
  auto first = std::make_shared<Task>(std::move(task));
  if (!pool_->TryPost([this, first] { Drain(std::move(*first)); })) return false;
  in_pool_ = true;
  return true;
}

bool WriterQueue::Run(const Task& task) {
  if (OnWriter()) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  if (!Post([&task, done] {
        task();
        done->set_value();
      })) {
    return false;
  }
  ended.wait();
  return true;
}

bool WriterQueue::OnWriter() const { return running_queue == this; }

void WriterQueue::Drain(Task first) {
  Task task = std::move(first);
  for (;;) {
    running_queue = this;
    task();
    running_queue = nullptr;
    task = Task();
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
      in_pool_ = false;
      return;
    }
    task = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

}  // namespace orva_host
