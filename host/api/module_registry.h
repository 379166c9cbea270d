// The API modules the host serves: every (api, version, method) row of the
// modules' tables. The host's own API (host_api.h) is not among them; its
// name is reserved.
//
// Loading happens once, before serving, on one thread; afterwards the
// registry is read-only and Find() may be called from any thread. Modules
// stay loaded for the life of the process.
#ifndef ORVA_HOST_MODULE_REGISTRY_H_
#define ORVA_HOST_MODULE_REGISTRY_H_

#include <json/value.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "host/metrics/call_metrics.h"
#include "platform/orva_api.h"

namespace orva_host {

class ModuleRegistry {
 public:
  static constexpr const char* kHostApi = "ORVA.Host";

  // A module's method changes state unless it is "get" or "list": a
  // module's table has no column for it, so this is its declaration.
  static bool ModuleMethodChangesState(std::string_view method);

  struct Method {
    APIHandler handler = nullptr;  // never null
    bool changes_state = false;    // ModuleMethodChangesState()
    // A read the module declared non-blocking (GetNonBlockingReadApis): it
    // may run on an I/O thread. False for every change.
    bool never_blocks = false;
    // Only administrators may call it: every change, and each method of an
    // API its module names in GetAdministratorOnlyApis.
    bool administrators_only = false;
    // Its answers by code and how long its calls took; owned by the
    // registry, updated by whoever calls the method.
    CallMetrics* metrics = nullptr;
  };

  enum class Lookup { kFound, kNoSuchApi, kNoSuchVersion, kNoSuchMethod };

  ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // The reads of `apis` never block, whatever their modules declare (the
  // host's own knowledge of a module). Call before LoadDirectory.
  void DeclareNonBlockingReads(const std::vector<std::string>& apis) {
    declared_non_blocking_.insert(apis.begin(), apis.end());
  }

  // dlopen()s every "*.so" file of `dir`, in name order, and adds the rows
  // of its GetAPITable() up to the all-zero row, marking the reads of the
  // APIs its optional GetNonBlockingReadApis() names as never blocking and
  // the methods of those GetAdministratorOnlyApis() names as for
  // administrators only. A file that cannot be
  // loaded or lacks GetAPITable is logged (with dlerror()) and skipped; a
  // row that repeats a known (api, version, method), or is malformed, is
  // logged and refused while the module's other rows are kept. False when
  // the directory cannot be read.
  bool LoadDirectory(const std::string& dir);

  // Adds one row; false (logged) when it repeats a known row or is
  // malformed. `origin` names the row's module in log lines.
  bool AddRow(const char* api, int32_t version, const char* method, APIHandler handler,
              const std::string& origin, bool reads_never_block = false,
              bool administrators_only = false);

  // Logs every row served and fixes the "list" answer. Call once, after
  // loading.
  void Finish();

  Lookup Find(std::string_view api, int32_t version, std::string_view method,
              const Method** found) const;

  // The "get" method of the highest version of `api` that has one, or null:
  // what the host reads to record the settings before and after a change.
  const Method* FindReader(std::string_view api) const;

  // The compact JSON text of what FindReader()'s method answers, or "" when
  // there is none or it fails. Called as a read is (in a ReadScope of the
  // writer queue), or from a writer task.
  std::string ReadSettings(const std::string& api) const;

  // [{"api":..,"version":..,"method":..}, ...] of the modules, sorted;
  // valid after Finish().
  const Json::Value& List() const { return list_; }

  // Calls `visit` for every row, sorted by API, version and method.
  void ForEachMethod(
      const std::function<void(const std::string& api, int32_t version, const std::string& method,
                               const Method&)>& visit) const;

 private:
  std::set<std::string, std::less<>> declared_non_blocking_;
  struct Api {
    std::map<int32_t, std::map<std::string, Method, std::less<>>> versions;
  };

  bool LoadModule(const std::string& path, const std::string& name);

  std::map<std::string, Api, std::less<>> apis_;
  std::deque<CallMetrics> metrics_;  // one per row; a deque keeps their addresses
  Json::Value list_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_MODULE_REGISTRY_H_
