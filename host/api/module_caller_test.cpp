#include "host/api/module_caller.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace orva_host {
namespace {

constexpr auto kBound = std::chrono::seconds(30);  // only reached on a fault

// What the test module's handlers share with the test: a plain function
// pointer cannot capture.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;  // the "n" parameter of each "set", as it ran
  int inside = 0;          // handlers running now
  int most_inside = 0;
  int readers_waiting_for = 0;  // "get" waits until this many have run at once
  bool hold = false;            // "set" waits while true

  static Probe& Get() {
    static Probe probe;
    return probe;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    order.clear();
    inside = most_inside = readers_waiting_for = 0;
    hold = false;
  }
  void Enter() {
    std::lock_guard<std::mutex> lock(mutex);
    most_inside = std::max(most_inside, ++inside);
    changed.notify_all();
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex);
    --inside;
    changed.notify_all();
  }
  bool WaitInside(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return inside >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

void TestSet(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  Probe& probe = Probe::Get();
  probe.Enter();
  {
    std::unique_lock<std::mutex> lock(probe.mutex);
    probe.changed.wait_for(lock, kBound, [&] { return !probe.hold; });
    probe.order.push_back(request->GetParam("n", Json::Value(-1)).asInt());
  }
  probe.Leave();
  response->SetSuccess(Json::Value());
}

void TestGet(ORVA::APIRequest*, ORVA::APIResponse* response) {
  Probe& probe = Probe::Get();
  probe.Enter();
  {
    std::unique_lock<std::mutex> lock(probe.mutex);
    probe.changed.wait_for(lock, kBound,
                           [&] { return probe.most_inside >= probe.readers_waiting_for; });
  }
  probe.Leave();
  response->SetSuccess(Json::Value("read"));
}

class ModuleCallerTest : public ::testing::Test {
 protected:
  ModuleCallerTest() {
    Probe::Get().Reset();
    registry_.AddRow("T", 1, "set", TestSet, "test", true);
    registry_.AddRow("T", 1, "get", TestGet, "test", true);
    registry_.AddRow("Blocking", 1, "get", TestGet, "test");
    registry_.AddRow("Other", 1, "set", TestSet, "test");
    registry_.Finish();
  }
  // Nothing is left waiting; the pool's threads end before the caller goes.
  ~ModuleCallerTest() override {
    Probe::Get().Release();
    if (pool_) {
      pool_->Stop();
      EXPECT_TRUE(pool_->JoinFor(kBound));
    }
  }

  ModuleCaller* Start(int threads, size_t queue_limit, size_t writer_queue_limit,
                      std::chrono::milliseconds read_wait) {
    pool_ = std::make_unique<WorkerPool>(threads, queue_limit);
    writers_ = std::make_unique<WriterQueue>(pool_.get(), writer_queue_limit);
    caller_ = std::make_unique<ModuleCaller>(pool_.get(), writers_.get(), read_wait);
    return caller_.get();
  }

  ModuleCall Call(const char* method, int n = 0, const char* api = "T") {
    ModuleCall call;
    EXPECT_EQ(registry_.Find(api, 1, method, &call.method), ModuleRegistry::Lookup::kFound);
    call.names.api = api;
    call.names.version = 1;
    call.names.method = method;
    call.params["n"] = n;
    return call;
  }

  // Submits and returns the future answer's body ("" when abandoned), or
  // nothing when refused.
  std::optional<std::future<std::string>> Submit(ModuleCaller* caller, BlockingWork call,
                                                 std::shared_ptr<CallTicket> ticket = nullptr) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = answer->get_future();
    if (!ticket) ticket = std::make_shared<CallTicket>();
    const bool queued =
        caller->Submit(std::move(call), ticket, [answer](std::optional<HttpResponse> response) {
          answer->set_value(response ? response->body() : "");
        });
    if (!queued) return std::nullopt;
    return future;
  }

  static std::string Await(std::future<std::string>& answer) {
    if (answer.wait_for(kBound) != std::future_status::ready) return "no answer";
    return answer.get();
  }

  ModuleRegistry registry_;
  std::unique_ptr<ModuleCaller> caller_;  // destroyed after the pool's threads end
  std::unique_ptr<WriterQueue> writers_;
  std::unique_ptr<WorkerPool> pool_;
};

TEST_F(ModuleCallerTest, WritersOfEveryApiRunOneAtATimeInOrderWhileReadsRunTogether) {
  ModuleCaller& caller = *Start(4, 64, 64, std::chrono::milliseconds(20000));
  std::vector<std::future<std::string>> sets;
  std::vector<int> host_changes_ran_after;
  for (int n = 0; n < 20; ++n) {
    // The host's own changes (confirm, revert) share the one queue.
    auto answer = n % 5 == 4 ? Submit(&caller, HostChange{[n](HttpResponse* res) {
                                 Probe& probe = Probe::Get();
                                 std::lock_guard<std::mutex> lock(probe.mutex);
                                 probe.order.push_back(100 + n);
                                 res->body() = "host";
                               }})
                             : Submit(&caller, Call("set", n, n % 2 == 0 ? "T" : "Other"));
    ASSERT_TRUE(answer);
    sets.push_back(std::move(*answer));
  }
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(Await(sets[n]), n % 5 == 4 ? "host" : "{\"success\":true,\"data\":null}");
  }
  std::vector<int> expected;
  for (int n = 0; n < 20; ++n) expected.push_back(n % 5 == 4 ? 100 + n : n);
  EXPECT_EQ(Probe::Get().order, expected);
  EXPECT_EQ(Probe::Get().most_inside, 1);

  // Three reads only answer once all three run at the same time.
  Probe::Get().readers_waiting_for = 3;
  std::vector<std::future<std::string>> gets;
  for (int i = 0; i < 3; ++i) {
    auto answer = Submit(&caller, Call("get"));
    ASSERT_TRUE(answer);
    gets.push_back(std::move(*answer));
  }
  for (auto& answer : gets) EXPECT_EQ(Await(answer), "{\"success\":true,\"data\":\"read\"}");
  EXPECT_EQ(Probe::Get().most_inside, 3);
}

TEST_F(ModuleCallerTest, AFullWriterQueueRefusesAtOnceAndReadsNeverWaitForAStuckWriter) {
  ModuleCaller& caller = *Start(2, 4, 2, std::chrono::milliseconds(50));
  Probe::Get().hold = true;
  auto first = Submit(&caller, Call("set", 1));
  ASSERT_TRUE(first);
  ASSERT_TRUE(Probe::Get().WaitInside(1));
  auto second = Submit(&caller, Call("set", 2, "Other"));
  auto third = Submit(&caller, HostChange{[](HttpResponse* res) { res->body() = "host"; }});
  ASSERT_TRUE(second && third);
  // The queue holds two, whatever API or host change comes next.
  EXPECT_FALSE(Submit(&caller, Call("set", 4)));
  EXPECT_FALSE(Submit(&caller, HostChange{[](HttpResponse*) {}}));

  // The stuck writer holds one thread and no lock: a read of its API, and
  // one that never blocks, answer on the other thread meanwhile.
  auto read = Submit(&caller, Call("get", 0, "Blocking"));
  ASSERT_TRUE(read);
  EXPECT_EQ(Await(*read), "{\"success\":true,\"data\":\"read\"}");
  auto also = Submit(&caller, Call("get"));
  ASSERT_TRUE(also);
  EXPECT_EQ(Await(*also), "{\"success\":true,\"data\":\"read\"}");

  Probe::Get().Release();
  EXPECT_EQ(Await(*first), "{\"success\":true,\"data\":null}");
  EXPECT_EQ(Await(*second), "{\"success\":true,\"data\":null}");
  EXPECT_EQ(Await(*third), "host");
  EXPECT_EQ(Probe::Get().order, (std::vector<int>{1, 2}));
}

TEST_F(ModuleCallerTest, ReadsWaitForARestoreABoundedTime) {
  ModuleCaller& caller = *Start(2, 8, 8, std::chrono::milliseconds(50));
  auto restored = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  WriterQueue* writers = writers_.get();
  ASSERT_TRUE(writers->Post([writers, restored, released] {
    const WriterQueue::RestoreScope restoring(writers);
    restored->set_value();
    released.wait_for(kBound);
  }));
  restored->get_future().wait();
  HttpResponse answer;
  ModuleCall at_once = Call("get");
  EXPECT_FALSE(caller.TryReadAtOnce(&at_once, &answer));  // handed to a worker instead
  EXPECT_EQ(at_once.names.api, "T");
  auto waited = Submit(&caller, Call("get", 0, "Blocking"));
  ASSERT_TRUE(waited);
  EXPECT_EQ(Await(*waited), "{\"success\":false,\"error\":{\"code\":1017}}");
  release->set_value();
  auto after = Submit(&caller, Call("get", 0, "Blocking"));
  ASSERT_TRUE(after);
  EXPECT_EQ(Await(*after), "{\"success\":true,\"data\":\"read\"}");
  ASSERT_TRUE(caller.TryReadAtOnce(&at_once, &answer));
  EXPECT_EQ(answer.body(), "{\"success\":true,\"data\":\"read\"}");
}

TEST_F(ModuleCallerTest, ANonBlockingReadRunsAtOnceEvenWhileAWriterRuns) {
  ModuleCaller& caller = *Start(1, 8, 8, std::chrono::milliseconds(1000));
  HttpResponse answer;
  ModuleCall blocking = Call("get", 0, "Blocking");
  EXPECT_FALSE(caller.TryReadAtOnce(&blocking, &answer));  // not declared non-blocking
  EXPECT_EQ(blocking.names.api, "Blocking");
  ModuleCall read = Call("get");
  ASSERT_TRUE(caller.TryReadAtOnce(&read, &answer));
  EXPECT_EQ(answer.body(), "{\"success\":true,\"data\":\"read\"}");
  ModuleCall change = Call("set", 7);
  EXPECT_FALSE(caller.TryReadAtOnce(&change, &answer));  // never on the calling thread
  EXPECT_TRUE(Probe::Get().order.empty());

  Probe::Get().hold = true;
  auto writer = Submit(&caller, Call("set", 1));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(Probe::Get().WaitInside(1));
  // It tells the state of this instant: no wait for the writer.
  ModuleCall meanwhile = Call("get");
  HttpResponse at_once;
  ASSERT_TRUE(caller.TryReadAtOnce(&meanwhile, &at_once));
  EXPECT_EQ(at_once.body(), "{\"success\":true,\"data\":\"read\"}");
  Probe::Get().Release();
  EXPECT_EQ(Await(*writer), "{\"success\":true,\"data\":null}");
}

TEST_F(ModuleCallerTest, AnAbandonedCallNeverRuns) {
  ModuleCaller& caller = *Start(1, 8, 8, std::chrono::milliseconds(1000));
  Probe::Get().hold = true;
  auto blocker = Submit(&caller, Call("set", 1));
  auto ticket = std::make_shared<CallTicket>();
  auto waiting = Submit(&caller, Call("set", 2), ticket);
  ASSERT_TRUE(blocker && waiting);
  EXPECT_TRUE(ticket->Abandon());
  Probe::Get().Release();
  EXPECT_EQ(Await(*blocker), "{\"success\":true,\"data\":null}");
  EXPECT_EQ(Await(*waiting), "");
  EXPECT_EQ(Probe::Get().order, (std::vector<int>{1}));

  auto started = std::make_shared<CallTicket>();
  EXPECT_TRUE(started->Start());
  EXPECT_FALSE(started->Abandon());  // too late: it runs to its end
}

// Until the start-up work is done no module call runs: a non-blocking read
// is not taken at once, and queued calls, reads and changes alike, wait on
// their worker, then run in order once the gate opens.
TEST_F(ModuleCallerTest, NoModuleCallRunsBeforeTheStartGateOpens) {
  ModuleCaller& caller = *Start(2, 8, 8, std::chrono::milliseconds(1000));
  StartGate gate;
  caller.SetStartGate(&gate);
  ModuleCall read = Call("get");
  HttpResponse answer;
  EXPECT_FALSE(caller.TryReadAtOnce(&read, &answer));
  EXPECT_EQ(read.names.api, "T");  // left for Submit()
  auto queued_read = Submit(&caller, std::move(read));
  auto change = Submit(&caller, Call("set", 5));
  ASSERT_TRUE(queued_read && change);
  EXPECT_EQ(change->wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(Probe::Get().inside, 0);
  EXPECT_TRUE(Probe::Get().order.empty());

  gate.Open();
  EXPECT_EQ(Await(*queued_read), "{\"success\":true,\"data\":\"read\"}");
  EXPECT_EQ(Await(*change), "{\"success\":true,\"data\":null}");
  EXPECT_EQ(Probe::Get().order, (std::vector<int>{5}));
  ModuleCall later = Call("get");
  EXPECT_TRUE(caller.TryReadAtOnce(&later, &answer));
}

// A flood that fills the password checks' queue is refused busy at once;
// a known login (a browser or address of its user) is checked on a lane of
// its own, and only when that lane is full does it queue with the rest.
TEST_F(ModuleCallerTest, KnownLoginsHaveALaneAFloodCannotFill) {
  ModuleCaller& caller = *Start(1, 8, 8, std::chrono::milliseconds(1000));
  WorkerPool passwords(1, 1);
  WorkerPool known_lane(1, 1);
  caller.SetPasswordPool(&passwords, nullptr, &known_lane);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  const auto login = [&](bool known, std::string body) {
    PasswordTask task;
    task.known = known;
    task.run = [&running, released, body](HttpResponse* res, std::chrono::steady_clock::time_point*) {
      ++running;
      released.wait_for(kBound);
      res->body() = body;
    };
    return task;
  };
  const auto wait_running = [&running](int count) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (running < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return running >= count;
  };
  auto flood_checked = Submit(&caller, login(false, "f1"));
  ASSERT_TRUE(flood_checked && wait_running(1));
  auto flood_queued = Submit(&caller, login(false, "f2"));
  ASSERT_TRUE(flood_queued);
  EXPECT_FALSE(Submit(&caller, login(false, "f3"))) << "the password queue is full";
  auto known_checked = Submit(&caller, login(true, "k1"));
  ASSERT_TRUE(known_checked && wait_running(2));
  auto known_queued = Submit(&caller, login(true, "k2"));
  ASSERT_TRUE(known_queued);
  EXPECT_FALSE(Submit(&caller, login(true, "k3"))) << "both full";
  release.set_value();
  EXPECT_EQ(Await(*flood_checked), "f1");
  EXPECT_EQ(Await(*flood_queued), "f2");
  EXPECT_EQ(Await(*known_checked), "k1");
  EXPECT_EQ(Await(*known_queued), "k2");
  passwords.Stop();
  known_lane.Stop();
  EXPECT_TRUE(passwords.JoinFor(kBound));
  EXPECT_TRUE(known_lane.JoinFor(kBound));
}

}  // namespace
}  // namespace orva_host
