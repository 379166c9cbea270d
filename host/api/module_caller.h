// Where the host calls a module's entry function, and who may run at the
// same time.
//
// Calls run on a WorkerPool, never on the thread that asks for them. Calls
// that change state, and the host's own changes (HostChange: confirm,
// revert), go through the host's one WriterQueue: one at a time, in the
// order they were asked for, across every API. Reads run in parallel and
// never wait for a change; they wait only for a restore in progress (the
// queue's ReadScope), at most `read_wait`, then answer "busy" (503, kBusy)
// unrun. Invoke() is where steps run before and after a state-changing
// call: the audit trail's record and the transaction of a
// ChangeTransactions.
//
// Thread-safe. The registry's methods must outlive the caller, and the pool's
// threads must have ended before the caller is destroyed (a queued task
// still uses the caller after its last answer); the pool and the writer
// queue may be null where only Invoke() is used.
#ifndef ORVA_HOST_MODULE_CALLER_H_
#define ORVA_HOST_MODULE_CALLER_H_

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "host/api/answer_delay.h"
#include "host/api/module_registry.h"
#include "host/api/start_gate.h"
#include "host/api/worker_pool.h"
#include "host/api/writer_queue.h"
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
  // From a browser or an address the user logged in from before: checked
  // on the known logins' own lane first, so that a flood that fills the
  // password queue never refuses them busy.
  bool known = false;
};

// A task of the host's own that changes the machine (confirm, revert): it
// runs on the writer queue like a module's change.
struct HostChange {
  HostTask run;
};

// What an I/O thread hands to the worker pool for one request: a module
// call, or a task of the host's own (a HostTask runs like a read: on any
// worker, beside the writer queue).
using BlockingWork = std::variant<ModuleCall, HostTask, HostChange, PasswordTask>;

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

  // Changes go through `writers`; a read waits at most `read_wait` for a
  // restore.
  ModuleCaller(WorkerPool* pool, WriterQueue* writers, std::chrono::milliseconds read_wait);
  ModuleCaller(const ModuleCaller&) = delete;

  // Where PasswordTasks run and where their answers wait; without them a
  // PasswordTask runs on the pool above and answers at once. A known
  // login's task goes to `known_pool` (may be null) first, and to
  // `password_pool` when that is full. Call before the first Submit(); all
  // must outlive the caller.
  void SetPasswordPool(WorkerPool* password_pool, AnswerDelay* delay,
                       WorkerPool* known_pool = nullptr) {
    password_pool_ = password_pool;
    known_password_pool_ = known_pool;
    delay_ = delay;
  }
  ModuleCaller& operator=(const ModuleCaller&) = delete;

  // Queues `work`. False when the pool's queue or the writer queue is full
  // (or the pool stops): nothing was queued and `done` is dropped unrun, on
  // the calling thread.
  bool Submit(BlockingWork work, std::shared_ptr<CallTicket> ticket, Done done);

  // Runs `work` on the calling thread (a change: a task of the writer
  // queue; a read: in a ReadScope) and fills `*res` with the answer; never
  // throws for a module's fault.
  void Invoke(BlockingWork work, HttpResponse* res) const;

  // A read declared non-blocking (Method::never_blocks) runs at once on the
  // calling thread (answer in `*res`, true): it answers from memory the
  // machine's state of this instant, also while a change runs. False, with
  // `*call` untouched, for any other call, while a restore runs (it would
  // see the state half put back), while the platform would have to compute
  // what the read answers (ORVAPlatformReadWouldWait), and before the start
  // gate opens (the memory is not filled yet): Submit() it instead. For the I/O threads,
  // where a hand-off to a worker costs more than an answer from memory.
  bool TryReadAtOnce(ModuleCall* call, HttpResponse* res) const;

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
  void RunJob(Job* job) const;
  void RunPasswordJob(Job* job) const;
  void InvokeModule(ModuleCall call, HttpResponse* res) const;
  // InvokeModule() on the writer queue, or in a read's scope.
  void RunCall(ModuleCall call, HttpResponse* res) const;

  WorkerPool* const pool_;
  WorkerPool* password_pool_ = nullptr;
  WorkerPool* known_password_pool_ = nullptr;
  WriterQueue* const writers_;
  const StartGate* start_gate_ = nullptr;
  AnswerDelay* delay_ = nullptr;
  const std::chrono::milliseconds read_wait_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_MODULE_CALLER_H_
