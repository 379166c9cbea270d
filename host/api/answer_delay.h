// Answers held back until a time of their own, without a thread sleeping
// per answer: a refused password login waits out the failure delay its PAM
// modules asked for (2 s with pam_unix), and the password checks' threads
// are free for the next check meanwhile.
//
// Thread-safe. One thread of its own runs each task at (or just after) its
// time, in time order; the destructor runs the tasks still waiting at once.
// At most kMaxWaiting tasks wait; more run at once.
#ifndef ORVA_HOST_ANSWER_DELAY_H_
#define ORVA_HOST_ANSWER_DELAY_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace orva_host {

class AnswerDelay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxWaiting = 65536;

  AnswerDelay();
  ~AnswerDelay();
  AnswerDelay(const AnswerDelay&) = delete;
  AnswerDelay& operator=(const AnswerDelay&) = delete;

  // Runs `task` at `when` on the delay's thread; at once, on the calling
  // thread, when `when` has passed or too many tasks wait.
  void RunAt(Clock::time_point when, std::function<void()> task);

 private:
  struct Waiting {
    Clock::time_point when;
    uint64_t order;  // keeps tasks of one time in the order given
    std::function<void()> task;
    bool operator>(const Waiting& o) const {
      return when != o.when ? when > o.when : order > o.order;
    }
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<Waiting>> waiting_;
  uint64_t next_order_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_ANSWER_DELAY_H_
