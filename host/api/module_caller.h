// Where the host calls a module's entry function, and who may run at the
// same time.
//
// Calls run on a WorkerPool, never on the thread that asks for them. Calls
// that change state run one at a time per writer queue, in the order they
// were asked for, each holding its API's lock exclusively; reads hold the
// lock shared and run in parallel. A call waits at most `lock_wait` for its
// lock, then answers "busy" (503, kBusy) without running. Each API has its
// writer queue of its own (WriterQueueKey()). Invoke() is where steps run
// before and after a state-changing call: the audit trail's record and the
// transaction of a ChangeTransactions.
//
// Thread-safe. The registry's methods must outlive the caller, and the pool's
// threads must have ended before the caller is destroyed (a writer queue's
// task still uses the caller after its last answer); the pool may be null
// where only Invoke() is used.
#ifndef ORVA_HOST_MODULE_CALLER_H_
#define ORVA_HOST_MODULE_CALLER_H_

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "host/api/answer_delay.h"
#include "host/api/module_registry.h"
#include "host/api/start_gate.h"
#include "host/api/worker_pool.h"
#include "host/changes/change_audit_recorder.h"
#include "host/changes/change_transactions.h"
#include "host/wire/http_answers.h"

namespace orva_host {

// One /api call, checked and ready to run.
struct ModuleCall {
  const ModuleRegistry::Method* method = nullptr;  // handler non-null
  AuditedCall names;  // api, version, method; for a change also who asked, from where
  Json::Value params{Json::objectValue};
  // Records a state-changing call around it, under its lock; null: nothing
  // is recorded.
  const ChangeAuditRecorder* audit = nullptr;
  // Runs a state-changing call inside a transaction; null: the call runs
  // bare. `confirm_window` (seconds, 0 for none) is the transaction's.
  ChangeTransactions* changes = nullptr;
  int confirm_window = 0;
  // Run first, on the worker: false (its answer given) ends the call
  // unrun. A session's account check before a change, or when it is due.
  std::function<bool(HttpResponse*)> precheck;
};

// A password login: runs on the password checks' own pool, never on the
// workers of module calls, and its answer leaves no earlier than the time
// it sets in `*answer_at` (a refused password's failure delay, waited out
// by an AnswerDelay, not by the pool's thread).
struct PasswordTask {
  std::function<void(HttpResponse*, std::chrono::steady_clock::time_point* answer_at)> run;
};

// What an I/O thread hands to the worker pool for one request: a module
// call, or a task of the host's own (run like a read: no API lock, no
// writer queue).
using BlockingWork = std::variant<ModuleCall, HostTask, PasswordTask>;

// How a request handler left a request.
enum class Handled {
  kAnswered,  // the answer is in the response
  kDeferred,  // the BlockingWork given holds the work whose answer is the answer
};

// Decides, once, between the call starting and its requester giving up
// (the request's deadline passed while the call waited). Thread-safe.
class CallTicket {
 public:
  // The task, just before the call: true when it may run.
  bool Start() { return Claim(kStarted); }
  // The requester: true when the call had not started and now never will.
  bool Abandon() { return Claim(kAbandoned); }

 private:
  enum State { kWaiting, kStarted, kAbandoned };
  bool Claim(State to) {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
  std::atomic<int> state_{kWaiting};
};

class ModuleCaller {
 public:
  // Called exactly once per accepted call, on a pool thread: with the
  // answer, or with nothing when the ticket was abandoned first.
  using Done = std::function<void(std::optional<HttpResponse> answer)>;

  // At most `writer_queue_limit` state-changing calls wait in one writer
  // queue.
  ModuleCaller(WorkerPool* pool, size_t writer_queue_limit, std::chrono::milliseconds lock_wait);
  ModuleCaller(const ModuleCaller&) = delete;

  // Where PasswordTasks run and where their answers wait; without them a
  // PasswordTask runs on the pool above and answers at once. Call before
  // the first Submit(); both must outlive the caller.
  void SetPasswordPool(WorkerPool* password_pool, AnswerDelay* delay) {
    password_pool_ = password_pool;
    delay_ = delay;
  }
  ModuleCaller& operator=(const ModuleCaller&) = delete;

  // Queues `work`. False when the pool's queue or the call's writer queue is
  // full (or the pool stops): nothing was queued and `done` is dropped
  // unrun, on the calling thread.
  bool Submit(BlockingWork work, std::shared_ptr<CallTicket> ticket, Done done);

  // Runs `work` on the calling thread (a module call under its API's lock)
  // and fills `*res` with the answer; never throws for a module's fault.
  void Invoke(BlockingWork work, HttpResponse* res) const;

  // A read declared non-blocking (Method::never_blocks) runs at once on the
  // calling thread (answer in `*res`, true), without its API's lock: it
  // answers from memory the machine's state of this instant, also while a
  // change of its API runs. False, with `*call` untouched, for any other
  // call, and while a restore holds the restore lock (it would see the
  // state half put back), and before the start gate opens (the memory is
  // not filled yet): Submit() it instead. For the I/O threads, where a
  // hand-off to a worker costs more than an answer from memory.
  bool TryReadAtOnce(ModuleCall* call, HttpResponse* res) const;

  // The lock a restore of the change journal holds exclusively (null:
  // none); call before serving. Reads at once take it shared, without
  // waiting.
  void SetRestoreLock(std::shared_timed_mutex* lock) { restore_lock_ = lock; }

  // Module calls queued by Submit() wait for `gate` on their worker, and
  // TryReadAtOnce() declines until it is open (null: no gate); call before
  // serving. The gate must outlive the caller.
  void SetStartGate(const StartGate* gate) { start_gate_ = gate; }

 private:
  struct Job {
    BlockingWork work;
    std::shared_ptr<CallTicket> ticket;
    Done done;
  };
  // State-changing calls sharing one writer: at most one of them is in the
  // pool at a time; the others wait here.
  struct WriterQueue {
    bool in_pool = false;
    std::deque<Job> waiting;
  };

  static const void* WriterQueueKey(const ModuleRegistry::Method& method) {
    return method.api_lock;
  }
  void RunJob(Job* job) const;
  void RunPasswordJob(Job* job) const;
  void InvokeModule(ModuleCall call, HttpResponse* res) const;
  // InvokeModule() once the call's lock is held.
  void RunLocked(ModuleCall call, HttpResponse* res) const;
  // The pool task of a writer queue: runs its jobs until it is empty.
  void DrainWriters(const void* key, Job first);

  WorkerPool* const pool_;
  WorkerPool* password_pool_ = nullptr;
  std::shared_timed_mutex* restore_lock_ = nullptr;
  const StartGate* start_gate_ = nullptr;
  AnswerDelay* delay_ = nullptr;
  const size_t writer_queue_limit_;
  const std::chrono::milliseconds lock_wait_;
  std::mutex mutex_;
  std::unordered_map<const void*, WriterQueue> writers_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_MODULE_CALLER_H_
