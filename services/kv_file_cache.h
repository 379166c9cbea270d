// Parsed key="value" files, cached by their stamp so that repeated reads of
// an unchanged file cost a stamp (usually no stat(2): see change_watch.h).
// Thread-safe.
#ifndef ORVA_SERVICES_KV_FILE_CACHE_H_
#define ORVA_SERVICES_KV_FILE_CACHE_H_

#include <memory>
#include <string>

#include "services/key_value.h"

namespace orva {

enum class Strictness {
  kSkipMalformedLines,  // a malformed line is ignored
  kRejectMalformed,     // a malformed line fails the load (OLIBC_ERR_PARSE)
};

// The parsed content of the file at `path` into *out (never null on
// success). A missing file loads as empty when `missing_ok`, else fails with
// OLIBC_ERR_IO, like an unreadable one.
bool LoadKeyValueFile(const std::string& path, Strictness strictness, bool missing_ok,
                      std::shared_ptr<const KeyValues>* out);

}  // namespace orva

#endif  // ORVA_SERVICES_KV_FILE_CACHE_H_
