// The module's cost against its floor: "get" v1, "get" v2 and a "set" v2
// that changes nothing, each through the module's entry function (found in
// its API table, as the host finds it) and through the hand-written floor,
// over the in-memory platform. After the runs it prints, for each request,
// the module's CPU time divided by its floor's.
//
// Before measuring it checks that module and floor give the same answer,
// that the "set" changed nothing, and afterwards that nothing was written to
// the system log; it exits non-zero otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/floor.h"
#include "bench/memory_platform.h"
#include "bench/syslog_counter.h"
#include "platform/orva_api.h"

extern "C" const APITableEntry* GetAPITable(void);

namespace {

APIHandler ModuleEntry(int32_t version, const char* method) {
  for (const APITableEntry* row = GetAPITable(); row->api != nullptr; ++row) {
    if (std::strcmp(row->api, "ORVA.Core.Terminal") == 0 && row->version == version &&
        std::strcmp(row->method, method) == 0) {
      return row->handler;
    }
  }
  return nullptr;
}

// The parameters of a "set" v2 that asks for exactly the current state.
Json::Value NoChangeParams() {
  const MemoryPlatformState& state = MemoryPlatform();
  Json::Value params(Json::objectValue);
  params["enable_ssh"] = state.ssh_shell_enabled;
  params["enable_telnet"] = state.telnet_on;
  params["ssh_port"] = static_cast<int>(state.ssh_conf.port);
  params["ssh_hw_acc_cipher_only"] = state.ssh_conf.hw_acc_cipher_only != 0;
  return params;
}

struct Case {
  const char* name;
  int32_t version;
  const char* method;
  APIHandler floor;
  bool with_params;
  // A second floor making the same request reads as the module, or null.
  APIHandler contract_floor;
};

const Case kCases[] = {
    {"get_v1", 1, "get", FloorGetV1, false, nullptr},
    {"get_v2", 2, "get", FloorGetV2, false, nullptr},
    {"set_v2_no_change", 2, "set", FloorSetV2NoChange, true, FloorSetV2NoChangeContractReads},
};

void Serve(benchmark::State& bench, APIHandler handler, const Json::Value& params) {
  ORVA::APIRequest request(params);
  for (auto _ : bench) {
    ORVA::APIResponse response;
    handler(&request, &response);
    benchmark::DoNotOptimize(response.Data());
  }
}

bool SameAnswer(const Case& c) {
  const Json::Value params = c.with_params ? NoChangeParams() : Json::Value(Json::objectValue);
  ORVA::APIRequest request(params);
  ORVA::APIResponse module_answer;
  ModuleEntry(c.version, c.method)(&request, &module_answer);
  if (module_answer.AnswerCount() != 1 || !module_answer.Succeeded()) return false;
  for (APIHandler floor : {c.floor, c.contract_floor}) {
    if (floor == nullptr) continue;
    ORVA::APIResponse floor_answer;
    floor(&request, &floor_answer);
    if (!floor_answer.Succeeded() || floor_answer.Data() != module_answer.Data()) return false;
  }
  return true;
}

// Keeps the console output and remembers the fastest CPU time per name
// (the least disturbed run when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const double ns = run.GetAdjustedCPUTime();
      if (run.run_type == Run::RT_Iteration) {
        auto found = best_.find(name);
        if (found == best_.end() || ns < found->second) best_[name] = ns;
      } else if (run.aggregate_name == "median") {
        medians_[name] = ns;  // only aggregates are reported
      }
    }
  }

  // Prints "module / floor" per case; false when a ratio exceeds `limit`.
  bool PrintRatios(double limit) const {
    bool within = true;
    std::printf("\n%-40s %10s %10s %7s\n", "request / floor", "module ns", "floor ns", "ratio");
    for (const Case& c : kCases) {
      const double* module = Time(std::string("module/") + c.name);
      if (module == nullptr) continue;
      for (const char* kind : {"floor", "floor_contract_reads"}) {
        const double* floor = Time(kind + ("/" + std::string(c.name)));
        if (floor == nullptr) continue;
        const double ratio = *module / *floor;
        const bool counts = std::strcmp(kind, "floor") == 0;
        std::printf("%-40s %10.1f %10.1f %7.3f%s\n", (c.name + (" / " + std::string(kind))).c_str(),
                    *module, *floor, ratio, counts && ratio > limit ? "  (above target)" : "");
        if (counts) within = within && ratio <= limit;
      }
    }
    std::printf("target: module / floor <= %.2f\n", limit);
    return within;
  }

 private:
  // The fastest iteration run per name, else the median aggregate.
  const double* Time(const std::string& name) const {
    auto found = best_.find(name);
    if (found != best_.end()) return &found->second;
    found = medians_.find(name);
    return found != medians_.end() ? &found->second : nullptr;
  }

  std::map<std::string, double> best_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  for (const Case& c : kCases) {
    if (ModuleEntry(c.version, c.method) == nullptr) {
      std::fprintf(stderr, "the module's table has no row for %s\n", c.name);
      return 1;
    }
    if (!SameAnswer(c)) {
      std::fprintf(stderr, "module and floor answer %s differently\n", c.name);
      return 1;
    }
  }

  const Json::Value no_params(Json::objectValue);
  const Json::Value no_change = NoChangeParams();
  for (const Case& c : kCases) {
    const Json::Value& params = c.with_params ? no_change : no_params;
    // Registered side by side so that both run under the same conditions.
    benchmark::RegisterBenchmark((std::string("module/") + c.name).c_str(), Serve,
                                 ModuleEntry(c.version, c.method), params);
    benchmark::RegisterBenchmark((std::string("floor/") + c.name).c_str(), Serve, c.floor, params);
    if (c.contract_floor != nullptr) {
      benchmark::RegisterBenchmark((std::string("floor_contract_reads/") + c.name).c_str(), Serve,
                                   c.contract_floor, params);
    }
  }

  const MemoryPlatformState before = MemoryPlatform();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatios(1.10);

  const MemoryPlatformState& after = MemoryPlatform();
  if (after.restarts != before.restarts || after.firewall_reloads != before.firewall_reloads ||
      after.events != before.events ||
      std::memcmp(&after.ssh_conf, &before.ssh_conf, sizeof(SSH_SERVICE_CONF)) != 0) {
    std::fprintf(stderr, "a \"set\" that asks for the current state changed the platform\n");
    return 1;
  }
  if (orva_bench_syslog_lines() != 0) {
    std::fprintf(stderr, "%ld system log lines written on paths that must log nothing\n",
                 orva_bench_syslog_lines());
    return 1;
  }
  return 0;
}
