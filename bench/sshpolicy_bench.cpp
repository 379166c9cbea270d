// The SSH policy module on a temporary root with the installed sshd: "get"
// while nothing changed (answered from the platform's one sshd -T per
// change), "get" right after sshd_config was replaced (that sshd -T), the
// host keys, and a profile "set" with its verification (the drop-in
// written, sshd -T of the whole configuration, the simulated restart).
// Prints figures and the load average; asserts no timing. Fails when a call
// fails.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench/load_average.h"
#include "sshpolicy/host_keys_handler.h"
#include "sshpolicy/policy_handler.h"
#include "sshpolicy/test_machine.h"

namespace {

void Call(benchmark::State& state, APIHandler handler, const Json::Value& params = Json::Value(Json::objectValue)) {
  if (!sshpolicy::TestMachine::Call(handler, params).success) state.SkipWithError("call failed");
}

Json::Value Profile(const char* name) {
  Json::Value p(Json::objectValue);
  p["profile"] = name;
  return p;
}

void BM_PolicyGetUnchanged(benchmark::State& state) {
  sshpolicy::TestMachine machine;
  if (!machine.unusable().empty()) return state.SkipWithError(machine.unusable().c_str());
  Call(state, SshPolicySet, Profile("modern"));
  Call(state, SshPolicyGet);
  for (auto _ : state) Call(state, SshPolicyGet);
}
BENCHMARK(BM_PolicyGetUnchanged)->Unit(benchmark::kMicrosecond);

void BM_PolicyGetAfterChange(benchmark::State& state) {
  sshpolicy::TestMachine machine;
  if (!machine.unusable().empty()) return state.SkipWithError(machine.unusable().c_str());
  const std::string config = machine.Read("etc/ssh/sshd_config");
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    machine.Write("etc/ssh/sshd_config", config + (i++ % 2 ? "MaxSessions 9\n" : "MaxSessions 8\n"));
    state.ResumeTiming();
    Call(state, SshPolicyGet);
  }
}
BENCHMARK(BM_PolicyGetAfterChange)->Unit(benchmark::kMillisecond);

void BM_HostKeysGet(benchmark::State& state) {
  sshpolicy::TestMachine machine;
  if (!machine.unusable().empty()) return state.SkipWithError(machine.unusable().c_str());
  Call(state, SshHostKeysGet);
  for (auto _ : state) Call(state, SshHostKeysGet);
}
BENCHMARK(BM_HostKeysGet)->Unit(benchmark::kMicrosecond);

void BM_ProfileSetWithVerification(benchmark::State& state) {
  sshpolicy::TestMachine machine;
  if (!machine.unusable().empty()) return state.SkipWithError(machine.unusable().c_str());
  int i = 0;
  for (auto _ : state) Call(state, SshPolicySet, Profile(i++ % 2 ? "modern" : "compatible"));
}
BENCHMARK(BM_ProfileSetWithVerification)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunBenchmarksWithLoadAverage(argc, argv); }
