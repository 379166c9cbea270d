// Looking up a function of a library loaded on first use (dlopen), so that
// no start pays for loading what few requests need.
//
// Thread-compatible: call while loading, before the functions are shared.
#ifndef ORVA_UTIL_LIBRARY_SYMBOL_H_
#define ORVA_UTIL_LIBRARY_SYMBOL_H_

#include <dlfcn.h>
#include <syslog.h>

namespace orva::util {

// `name` of `library` (loaded from `soname`) into *out; false, logged with
// `consequence` appended when not empty, when the library has no such symbol.
template <typename Function>
bool FindLibrarySymbol(void* library, const char* soname, const char* name,
                       const char* consequence, Function* out) {
  *out = reinterpret_cast<Function>(dlsym(library, name));
  if (*out != nullptr) return true;
  syslog(LOG_ERR, "%s has no %s%s%s", soname, name, consequence[0] != '\0' ? ": " : "",
         consequence);
  return false;
}

}  // namespace orva::util

#endif  // ORVA_UTIL_LIBRARY_SYMBOL_H_
