/*
 * Loads key="value" files through a cache that each thread keeps for itself, so no lock is needed.
 * Every call stamps the file first and parses it again when the stamp differs from the cached one.
 */
#include "services/kv_file_cache.h"

#include <unordered_map>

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

// One per thread: nothing shared on the read path. Bounded, since a process
// may go through many roots (the tests do).
constexpr size_t kMaxEntries = 64;

using Cache = std::unordered_map<std::string, Entry>;

Cache& TheCache() {
  thread_local Cache cache;
  return cache;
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
  auto it = cache.find(path);
  if (it == cache.end() || it->second.stamp != stamp) {
    Entry entry;
    std::string text;
    // The stamp kept is the one ReadWholeFile fills in, not the earlier one, as the file may
    // change between the two calls.
    if (!ReadWholeFile(path, &text, &entry.stamp)) return false;
    auto values = std::make_shared<KeyValues>();
    // A malformed file is cached too, with its flag, so strict and lenient callers can share one
    // entry.
    entry.well_formed = ParseKeyValues(text, values.get());
    entry.values = std::move(values);
    // Clearing invalidates `it`, which the next line sets again. Callers' shared pointers keep
    // their values alive.
    if (cache.size() >= kMaxEntries) cache.clear();
    it = cache.insert_or_assign(path, std::move(entry)).first;
  }
  const Entry& entry = it->second;
  if (!entry.well_formed && strictness == Strictness::kRejectMalformed) {
    return ORVA_FAIL(OLIBC_ERR_PARSE);
  }
  *out = entry.values;
  return true;
}

}  // namespace orva
