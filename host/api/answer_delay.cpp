/*
 * Runs tasks at set times from one thread, which sleeps until the earliest entry of a queue shared
 * under the mutex.
 */
#include "host/api/answer_delay.h"

namespace orva_host {

AnswerDelay::AnswerDelay() : thread_([this] { Run(); }) {}

AnswerDelay::~AnswerDelay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AnswerDelay::RunAt(Clock::time_point when, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && when > Clock::now() && waiting_.size() < kMaxWaiting) {
      // Only a new earliest task shortens the thread's current wait, so later ones need no
      // wake-up.
      const bool earliest = waiting_.empty() || when < waiting_.top().when;
      waiting_.push(Waiting{when, next_order_++, std::move(task)});
      if (earliest) wake_.notify_one();
      return;
    }
  }
  task();
}

void AnswerDelay::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (waiting_.empty()) {
      if (stopping_) return;
      wake_.wait(lock);
      continue;
    }
    // A copy: while this waits, a push may move the queue's elements.
    const Clock::time_point next = waiting_.top().when;
    if (!stopping_ && Clock::now() < next) {
      wake_.wait_until(lock, next);
      continue;
    }
    // The heap compares only time and order, so moving the task out leaves pop() correct.
    std::function<void()> task = std::move(const_cast<Waiting&>(waiting_.top()).task);
    waiting_.pop();
    // Unlocked, so that a task may itself call RunAt.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace orva_host
