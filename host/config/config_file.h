// The host's configuration file (by default /etc/orva/webapi.conf): one
// `key = value` setting a line. Blank lines and lines starting with '#' are
// ignored; blanks around the key and the value are dropped; a value may be
// written in double quotes to keep blanks at its ends ("" is empty). The keys
// are the long command-line flags without their dashes. Pure functions; no
// file access.
#ifndef ORVA_HOST_CONFIG_FILE_H_
#define ORVA_HOST_CONFIG_FILE_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace orva_host {

struct ConfigSetting {
  std::string key;
  std::string value;
  size_t line = 0;  // 1-based, for messages
};

// Parses `text` into `*settings`, in file order. False on the first
// malformed line (no '=', an empty or invalid key, an unterminated quote,
// text after a closing quote), with `*error` naming its line number.
bool ParseConfigText(const std::string& text, std::vector<ConfigSetting>* settings,
                     std::string* error);

}  // namespace orva_host

#endif  // ORVA_HOST_CONFIG_FILE_H_
