#include "host/api/module_caller.h"

#include <syslog.h>

#include <exception>
#include <string>

#include "host/changes/audit_trail.h"
#include "host/log/log_context.h"
#include "host/wire/json_text.h"
#include "platform/orva_platform_admin.h"

namespace orva_host {

ModuleCaller::ModuleCaller(WorkerPool* pool, WriterQueue* writers,
                           std::chrono::milliseconds read_wait)
    : pool_(pool), writers_(writers), read_wait_(read_wait) {}

bool ModuleCaller::Submit(BlockingWork work, std::shared_ptr<CallTicket> ticket, Done done) {
  auto job = std::make_shared<Job>(Job{std::move(work), std::move(ticket), std::move(done)});
  if (const PasswordTask* task = std::get_if<PasswordTask>(&job->work)) {
    if (task->known && known_password_pool_ != nullptr &&
        known_password_pool_->TryPost([this, job] { RunPasswordJob(job.get()); })) {
      return true;
    }
    WorkerPool* pool = password_pool_ != nullptr ? password_pool_ : pool_;
    return pool->TryPost([this, job] { RunPasswordJob(job.get()); });
  }
  const ModuleCall* call = std::get_if<ModuleCall>(&job->work);
  const bool writes = std::holds_alternative<HostChange>(job->work) ||
                      (call != nullptr && call->method->changes_state);
  if (writes && writers_ != nullptr) return writers_->Post([this, job] { RunJob(job.get()); });
  return pool_->TryPost([this, job] { RunJob(job.get()); });
}

void ModuleCaller::RunJob(Job* job) const {
  // Before the ticket: a request whose deadline passes meanwhile is still
  // answered 408 unrun.
  if (start_gate_ != nullptr && std::holds_alternative<ModuleCall>(job->work)) start_gate_->Wait();
  if (!job->ticket->Start()) {
    job->done(std::nullopt);
    return;
  }
  HttpResponse response;
  Invoke(std::move(job->work), &response);
  job->done(std::move(response));
}

void ModuleCaller::RunPasswordJob(Job* job) const {
  if (!job->ticket->Start()) {
    job->done(std::nullopt);
    return;
  }
  auto response = std::make_shared<HttpResponse>();
  AnswerDelay::Clock::time_point answer_at{};
  std::get<PasswordTask>(job->work).run(response.get(), &answer_at);
  if (delay_ == nullptr || answer_at <= AnswerDelay::Clock::now()) {
    job->done(std::move(*response));
    return;
  }
  delay_->RunAt(answer_at, [done = std::move(job->done), response] { done(std::move(*response)); });
}

namespace {

// Runs a module's handler; false (logged) when it threw or did not answer
// exactly once.
bool RunHandler(APIHandler handler, const AuditedCall& names, Json::Value params,
                ORVA::APIResponse* response) {
  // What the module, and the platform under it, log is marked with the call.
  const LogFields fields{names.api, names.method, names.address};
  const LogScope scope(&fields);
  ORVA::APIRequest request(std::move(params));
  const char* failure = nullptr;
  std::string what;
  try {
    handler(&request, response);
  } catch (const std::exception& e) {
    failure = "threw an exception";
    what = e.what();
  } catch (...) {
    failure = "threw an unknown exception";
  }
  if (failure == nullptr && response->AnswerCount() != 1) failure = "did not give one answer";
  if (failure == nullptr) return true;
  syslog(LOG_ERR, "%s version %d method %s %s (%d answers)%s%s", names.api.c_str(), names.version,
         names.method.c_str(), failure, response->AnswerCount(), what.empty() ? "" : ": ",
         what.c_str());
  return false;
}

}  // namespace

bool ModuleCaller::TryReadAtOnce(ModuleCall* call, HttpResponse* res) const {
  if (!call->method->never_blocks || call->precheck) return false;
  if (start_gate_ != nullptr && !start_gate_->IsOpen()) return false;
  // Not even a change is waited for: the read tells the machine's state of
  // this instant, which a change in progress is part of. A restore is not
  // a state of the machine anyone asked for: the read waits for its end on
  // a worker.
  const WriterQueue::ReadScope settled(writers_);
  if (!settled.owns_lock()) return false;
  // A read the platform cannot answer from memory now (a file changed
  // behind its back: `sshd -T` to run) goes to a worker. Asked inside the
  // read's scope, so that the look at the files is the read's own.
  ORVAPlatformBeginRead();
  const bool would_wait = ORVAPlatformReadWouldWait() != 0;
  if (!would_wait) RunCall(std::move(*call), res);
  ORVAPlatformEndRead();
  return !would_wait;
}

void ModuleCaller::Invoke(BlockingWork work, HttpResponse* res) const {
  if (HostTask* task = std::get_if<HostTask>(&work)) return (*task)(res);
  if (HostChange* change = std::get_if<HostChange>(&work)) return change->run(res);
  if (PasswordTask* task = std::get_if<PasswordTask>(&work)) {
    AnswerDelay::Clock::time_point ignored;
    return task->run(res, &ignored);
  }
  ModuleCall& call = std::get<ModuleCall>(work);
  if (call.precheck && !call.precheck(res)) return;
  InvokeModule(std::move(call), res);
}

void ModuleCaller::InvokeModule(ModuleCall call, HttpResponse* res) const {
  const ModuleRegistry::Method& method = *call.method;
  // A change runs as a task of the writer queue, which orders it; a read
  // only keeps out of a restore's way.
  if (method.changes_state) return RunCall(std::move(call), res);
  const WriterQueue::ReadScope settled(writers_, read_wait_);
  if (!settled.owns_lock()) {
    syslog(LOG_WARNING, "%s version %d method %s: a restore stayed in progress; not called",
           call.names.api.c_str(), call.names.version, call.names.method.c_str());
    if (method.metrics != nullptr) method.metrics->answers.Count(kBusy);
    return SetErrorAnswer(kBusy, res);
  }
  RunCall(std::move(call), res);
}

namespace {

// Counts a call's answer and its duration, from construction to the end of
// the scope, in the method's metrics (if any).
class CallRecord {
 public:
  explicit CallRecord(CallMetrics* metrics)
      : metrics_(metrics), started_(std::chrono::steady_clock::now()) {}
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;
  ~CallRecord() {
    if (metrics_ == nullptr) return;
    metrics_->latency.Observe(std::chrono::steady_clock::now() - started_);
    metrics_->answers.Count(code_);
  }
  void Answered(int32_t code) { code_ = code; }

 private:
  CallMetrics* const metrics_;
  const std::chrono::steady_clock::time_point started_;
  int32_t code_ = kInternalError;
};

}  // namespace

void ModuleCaller::RunCall(ModuleCall call, HttpResponse* res) const {
  const ModuleRegistry::Method& method = *call.method;
  CallRecord record(method.metrics);
  ORVA::APIResponse response;
  bool answered = false;
  ChangeResult change;
  if (method.changes_state) {
    auto run = [&]() -> CallAnswer {
      answered = RunHandler(method.handler, call.names, std::move(call.params), &response);
      CallAnswer answer;
      answer.success = answered && response.Succeeded();
      answer.code = !answered ? kInternalError : response.ErrorCode();
      return answer;
    };
    if (call.changes != nullptr) {
      // The journal writes the call's rows itself. A pending change's
      // parameters are stored and shown to every reader: never its secrets.
      const ChangeCall what{call.names.api, call.names.version, call.names.method,
                            ParamsWithoutSecrets(call.names.api, call.params),
                            ChangeCaller{call.names.user, call.names.address}};
      change = call.changes->Apply(what, call.confirm_window, run);
    } else if (call.audit != nullptr) {
      call.audit->Run(call.names, call.params, [&]() -> int32_t {
        const CallAnswer answer = run();
        return answer.success ? 0 : answer.code;
      });
    } else {
      run();
    }
    if (change.host_error && !change.restore_tried) {
      record.Answered(*change.host_error);
      return SetErrorAnswer(*change.host_error, res);
    }
  } else {
    // Its platform calls look for other processes' changes once, not each.
    ORVAPlatformBeginRead();
    answered = RunHandler(method.handler, call.names, std::move(call.params), &response);
    ORVAPlatformEndRead();
  }
  // Host members go beside the module's answer, so that its code is still
  // what a caller reads first. Null (no object made) when there are none.
  Json::Value host_members;
  if (change.restore_tried) host_members["restored"] = change.restored;
  if (change.kept) host_members["kept"] = true;
  if (!change.failed_check.empty()) host_members["failed_check"] = change.failed_check;
  if (change.pending.isObject()) host_members["pending"] = change.pending;
  if (!answered) {
    return SetJsonAnswer(HttpStatusFor(kInternalError),
                         ErrorBody(kInternalError, Json::Value(), host_members), res);
  }
  if (change.host_error) {
    // The module succeeded but its change did not take effect or could not
    // be recorded: undone.
    record.Answered(*change.host_error);
    return SetJsonAnswer(HttpStatusFor(*change.host_error),
                         ErrorBody(*change.host_error, Json::Value(), host_members), res);
  }
  if (response.Succeeded()) {
    record.Answered(0);
    return SetJsonAnswer(200, SuccessBody(response.Data(), host_members), res);
  }
  record.Answered(response.ErrorCode());
  SetJsonAnswer(200, ErrorBody(response.ErrorCode(), response.Data(), host_members), res);
}

}  // namespace orva_host
