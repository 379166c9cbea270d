#include "services/kv_file_cache.h"

#include <map>
#include <mutex>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/last_error.h"

namespace orva {
namespace {

struct Entry {
  FileStamp stamp;
  bool well_formed = true;
  std::shared_ptr<const KeyValues> values;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never destroyed: used until exit
  return *cache;
}

}  // namespace

bool LoadKeyValueFile(const std::string& path, Strictness strictness, bool missing_ok,
                      std::shared_ptr<const KeyValues>* out) {
  FileStamp stamp;
  bool exists = false;
  if (!StampFile(path, &stamp, &exists)) return false;
  if (!exists) {
    if (!missing_ok) return ORVA_FAIL(OLIBC_ERR_IO);
    static const std::shared_ptr<const KeyValues> kEmpty = std::make_shared<KeyValues>();
    *out = kEmpty;
    return true;
  }

  Cache& cache = TheCache();
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.stamp == stamp) entry = it->second;
  }
  if (!entry.values) {
    std::string text;
    if (!ReadWholeFile(path, &text, &entry.stamp)) return false;
    auto values = std::make_shared<KeyValues>();
    entry.well_formed = ParseKeyValues(text, values.get());
    entry.values = std::move(values);
    std::lock_guard<std::mutex> lock(cache.mu);
    cache.entries[path] = entry;
  }
  if (!entry.well_formed && strictness == Strictness::kRejectMalformed) {
    return ORVA_FAIL(OLIBC_ERR_PARSE);
  }
  *out = entry.values;
  return true;
}

}  // namespace orva
