// The platform's key="value" files (system.conf, ports.conf, service
// states): one assignment a line, '#' comment lines and blank lines allowed.
// A value is written in double quotes, where \" and \\ stand for " and \.
// Pure functions; no file access.
#ifndef ORVA_SERVICES_KEY_VALUE_H_
#define ORVA_SERVICES_KEY_VALUE_H_

#include <stddef.h>

#include <map>
#include <string>

namespace orva {

using KeyValues = std::map<std::string, std::string>;

// Keys: letters, digits, '_', '-' and '.'.
bool IsValidKey(const std::string& key);

// Parses `text` into *out (a later assignment of a key wins). Returns false
// when a line is malformed; *bad_line (when given) then holds the 1-based
// number of the first such line, and the well-formed lines are still in *out.
bool ParseKeyValues(const std::string& text, KeyValues* out, size_t* bad_line = nullptr);

// `key`="`value`" with a line end.
std::string FormatKeyValue(const std::string& key, const std::string& value);

// `text` with the first assignment of `key` set to `value` and any later ones
// dropped, or with the assignment appended when there is none; comments and
// other lines are kept as they are. `key` must be valid.
std::string SetKeyValue(const std::string& text, const std::string& key, const std::string& value);

}  // namespace orva

#endif  // ORVA_SERVICES_KEY_VALUE_H_
