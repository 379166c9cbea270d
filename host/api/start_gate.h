// Opens once, when the start-up work that module calls need is done (the
// platform's view of the SSH daemon, the port registry brought in line with
// it), while the host already serves: logins, static files and /healthz do
// not wait for it. ModuleCaller holds module calls back until it opens, on
// a worker, never on an I/O thread.
//
// Thread-safe.
#ifndef ORVA_HOST_START_GATE_H_
#define ORVA_HOST_START_GATE_H_

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orva_host {

class StartGate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.store(true, std::memory_order_release);
    }
    opened_.notify_all();
  }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  // Blocks until Open().
  void Wait() const {
    if (IsOpen()) return;
    std::unique_lock<std::mutex> lock(mu_);
    opened_.wait(lock, [this] { return IsOpen(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable opened_;
  std::atomic<bool> open_{false};
};

}  // namespace orva_host

#endif  // ORVA_HOST_START_GATE_H_
