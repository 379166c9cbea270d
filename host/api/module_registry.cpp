/*
 * Loads shared-object modules and turns their handler tables into nested sorted maps, from API to
 * version to method, which the lookups then walk. Rows from a module and rows added directly both
 * pass through AddRow, which refuses bad or repeated ones and derives a row's flags from its
 * method name and the declarations given. Nothing here takes a lock, so loading and Finish must be
 * over before other threads look anything up. Rows hold raw handler pointers, so a module with an
 * accepted row stays open.
 */
#include "host/api/module_registry.h"

#include <dlfcn.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <type_traits>
#include <vector>

#include "host/wire/json_text.h"
#include "util/dir_list.h"

namespace orva_host {
namespace {

// A table without its all-zero end row would be read forever; no module has
// anywhere near this many rows.
constexpr int kMaxRowsPerModule = 4096;

// The size must exceed 3, so a file named just ".so" is no module; "a.so" passes and "a.so.1" does
// not.
bool EndsWithSo(const std::string& name) {
  return name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
}

// The APIs a module names through its optional export `symbol` (a list of
// names ended by a null pointer), each logged with `what`.
std::set<std::string, std::less<>> DeclaredApis(void* library, const char* symbol,
                                                const std::string& name, const char* what) {
  std::set<std::string, std::less<>> apis;
  using ListFunc = const char* const* (*)(void);
  // One cast below serves both exports, so the build must stop if either one's signature ever
  // differs.
  static_assert(std::is_same_v<ListFunc, GetNonBlockingReadApisFunc> &&
                std::is_same_v<ListFunc, GetAdministratorOnlyApisFunc>);
  auto get_apis = reinterpret_cast<ListFunc>(dlsym(library, symbol));
  // The export is optional: a module without it simply declares nothing.
  if (get_apis == nullptr) return apis;
  const char* const* names = get_apis();
  for (int i = 0; names != nullptr && names[i] != nullptr && i < kMaxRowsPerModule; ++i) {
    // Copies the name, so the set does not depend on the library's memory.
    apis.emplace(names[i]);
    syslog(LOG_INFO, "module %s: %s %s", name.c_str(), names[i], what);
  }
  return apis;
}

// All four fields must be empty. A row with a null API but version 1 does not end the table; it
// goes on to AddRow, which refuses it.
bool IsEndRow(const APITableEntry& row) {
  return row.api == nullptr && row.version == 0 && row.method == nullptr && row.handler == nullptr;
}

}  // namespace

ModuleRegistry::ModuleRegistry() : list_(Json::arrayValue) {}

// The match is exact and case-sensitive, so an unfamiliar name, even "Get", counts as a change and
// gets the stricter handling.
bool ModuleRegistry::ModuleMethodChangesState(std::string_view method) {
  return method != "get" && method != "list";
}

bool ModuleRegistry::LoadDirectory(const std::string& dir) {
  std::vector<std::string> names;
  if (const int result = orva::util::ListDirectory(dir, &names); result < 0) {
    syslog(LOG_ERR, "cannot read modules directory %s: %s", dir.c_str(), std::strerror(-result));
    return false;
  }
  // Keeps the order of the remaining names. That order matters: when two modules offer the same
  // row, the one loaded first keeps it.
  names.erase(
      std::remove_if(names.begin(), names.end(),
                     [](const std::string& name) { return name[0] == '.' || !EndsWithSo(name); }),
      names.end());
  // The result is ignored on purpose: one bad module does not stop the others, and an empty
  // directory still counts as success.
  for (const std::string& name : names) LoadModule(dir + "/" + name, name);
  return true;
}

bool ModuleRegistry::LoadModule(const std::string& path, const std::string& name) {
  // RTLD_NOW makes an unresolved function fail here rather than in the middle of a call;
  // RTLD_LOCAL keeps one module's symbols from resolving another's.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    syslog(LOG_ERR, "cannot load module %s: %s", name.c_str(), dlerror());
    return false;
  }
  // Clears any older error, so that the dlerror() after dlsym tells only of this lookup. It can
  // still be null there, when the symbol exists but its value is null.
  dlerror();
  auto get_table = reinterpret_cast<GetAPITableFunc>(dlsym(library, "GetAPITable"));
  if (get_table == nullptr) {
    const char* why = dlerror();
    syslog(LOG_ERR, "module %s has no GetAPITable: %s", name.c_str(),
           why != nullptr ? why : "symbol is null");
    dlclose(library);
    return false;
  }
  const APITableEntry* rows = get_table();
  if (rows == nullptr) {
    syslog(LOG_ERR, "module %s: GetAPITable returned no table", name.c_str());
    dlclose(library);
    return false;
  }
  auto non_blocking = DeclaredApis(library, "GetNonBlockingReadApis", name, "reads never block");
  const auto administrators_only =
      DeclaredApis(library, "GetAdministratorOnlyApis", name, "for administrators only");
  // The host's own declarations join the module's, and can only add to them.
  non_blocking.insert(declared_non_blocking_.begin(), declared_non_blocking_.end());
  int added = 0;
  int count = 0;
  for (; !IsEndRow(rows[count]); ++count) {
    // Checked after the end-row test, so a table of exactly 4096 rows with its end row at index
    // 4096 loads whole and without an error.
    if (count == kMaxRowsPerModule) {
      syslog(LOG_ERR, "module %s: no end row within %d rows; rest ignored", name.c_str(),
             kMaxRowsPerModule);
      break;
    }
    const APITableEntry& row = rows[count];
    // The null test must come first, because looking up a null name is undefined; AddRow refuses
    // such a row afterwards.
    const bool never_blocks = row.api != nullptr && non_blocking.count(row.api) != 0;
    const bool for_administrators = row.api != nullptr && administrators_only.count(row.api) != 0;
    if (AddRow(row.api, row.version, row.method, row.handler, name, never_blocks,
               for_administrators)) {
      ++added;
    }
  }
  // Closing is possible here because no handler of this library was stored, and names are kept as
  // copies.
  if (added == 0) {
    syslog(LOG_WARNING, "module %s serves nothing; unloaded", name.c_str());
    dlclose(library);
    return false;
  }
  // Kept loaded for the life of the process: its handlers are in use.
  syslog(LOG_INFO, "loaded module %s (%d of %d rows)", name.c_str(), added, count);
  return true;
}

bool ModuleRegistry::AddRow(const char* api, int32_t version, const char* method,
                            APIHandler handler, const std::string& origin, bool reads_never_block,
                            bool administrators_only) {
  if (api == nullptr || method == nullptr || *api == '\0' || *method == '\0' ||
      handler == nullptr) {
    syslog(LOG_ERR, "module %s: malformed table row refused (api %s, version %d, method %s)",
           origin.c_str(), api != nullptr ? api : "(null)", version,
           method != nullptr ? method : "(null)");
    return false;
  }
  if (std::strcmp(api, kHostApi) == 0) {
    syslog(LOG_ERR, "module %s: row for the host's own API %s refused", origin.c_str(), api);
    return false;
  }
  auto api_it = apis_.find(std::string_view(api));
  if (api_it == apis_.end()) api_it = apis_.emplace(api, Api()).first;
  // Creates the version's map if needed. A row new to it cannot be a duplicate, so a refusal below
  // leaves no empty entry behind.
  auto& methods = api_it->second.versions[version];
  if (methods.find(std::string_view(method)) != methods.end()) {
    syslog(LOG_ERR, "module %s: duplicate row refused: %s version %d method %s", origin.c_str(),
           api, version, method);
    return false;
  }
  Method& m = methods[method];
  m.handler = handler;
  m.changes_state = ModuleMethodChangesState(method);
  // The method name outranks the declaration: with reads_never_block true, "get" becomes
  // never_blocks while "set" does not, and "set" is for administrators only whatever was passed.
  m.never_blocks = reads_never_block && !m.changes_state;
  m.administrators_only = administrators_only || m.changes_state;
  // Taken last, after every refusal, so refused rows leave no unused metrics.
  m.metrics = &metrics_.emplace_back();
  return true;
}

void ModuleRegistry::ForEachMethod(
    const std::function<void(const std::string&, int32_t, const std::string&, const Method&)>&
        visit) const {
  for (const auto& [api, entry] : apis_) {
    for (const auto& [version, methods] : entry.versions) {
      for (const auto& [method, row] : methods) visit(api, version, method, row);
    }
  }
}

void ModuleRegistry::Finish() {
  // Starts afresh, so a repeated call would rebuild the list rather than double it.
  list_ = Json::Value(Json::arrayValue);
  for (const auto& [api, entry] : apis_) {
    for (const auto& [version, methods] : entry.versions) {
      for (const auto& [method, unused] : methods) {
        Json::Value row(Json::objectValue);
        row["api"] = api;
        row["version"] = version;
        row["method"] = method;
        list_.append(std::move(row));
        syslog(LOG_INFO, "serving %s version %d method %s", api.c_str(), version, method.c_str());
      }
    }
  }
}

// Narrows step by step so the caller learns which part was unknown. Versions must match exactly,
// and `found` is written only on kFound; it points into the registry's own map.
ModuleRegistry::Lookup ModuleRegistry::Find(std::string_view api, int32_t version,
                                            std::string_view method, const Method** found) const {
  auto api_it = apis_.find(api);
  if (api_it == apis_.end()) return Lookup::kNoSuchApi;
  auto version_it = api_it->second.versions.find(version);
  if (version_it == api_it->second.versions.end()) return Lookup::kNoSuchVersion;
  auto method_it = version_it->second.find(method);
  if (method_it == version_it->second.end()) return Lookup::kNoSuchMethod;
  *found = &method_it->second;
  return Lookup::kFound;
}

const ModuleRegistry::Method* ModuleRegistry::FindReader(std::string_view api) const {
  const auto found = apis_.find(api);
  if (found == apis_.end()) return nullptr;
  const auto& versions = found->second.versions;
  // Walks from the highest version down: if version 3 has only "set" and version 1 has "get",
  // version 1's is returned.
  for (auto version = versions.rbegin(); version != versions.rend(); ++version) {
    const auto get = version->second.find("get");
    if (get != version->second.end()) return &get->second;
  }
  return nullptr;
}

// Runs the handler on the calling thread, with empty parameters and without touching the row's
// metrics.
std::string ModuleRegistry::ReadSettings(const std::string& api) const {
  const Method* reader = FindReader(api);
  if (reader == nullptr) return std::string();
  ORVA::APIRequest request{Json::Value(Json::objectValue)};
  ORVA::APIResponse response;
  try {
    reader->handler(&request, &response);
  } catch (...) {
    // A handler that throws anything at all is treated like one that failed, so the exception does
    // not reach the caller.
    return std::string();
  }
  // A handler that never answered, or answered twice, gives no settings either.
  if (response.AnswerCount() != 1 || !response.Succeeded()) return std::string();
  std::string text;
  AppendJson(response.Data(), &text);
  return text;
}

}  // namespace orva_host
