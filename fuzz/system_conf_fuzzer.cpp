// Fuzzes the reader of the system configuration (etc/system.conf and the
// platform's other key="value" files) and its editor.
//
// Input: byte 0 chooses the key to set (a key the platform reads, or the
// first key of the file), the rest is the file's text.
//
// Checked on every input: every key read is a valid key; the values read,
// written out again, read back the same and well-formed; setting one key
// changes that key's value only, and keeps the file's other lines, well
// formed or not.
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/key_value.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "system_conf_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

// The platform logs every file it refuses: not to the machine's log,
// thousands of times a second.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setlogmask(LOG_MASK(LOG_EMERG));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  orva::KeyValues values;
  size_t bad_line = 0;
  const bool well_formed = orva::ParseKeyValues(text, &values, &bad_line);
  Check(well_formed == (bad_line == 0), "bad line reported without failure, or the reverse");

  std::string rewritten;
  for (const auto& [key, value] : values) {
    Check(orva::IsValidKey(key), "read an invalid key");
    Check(value.find('\n') == std::string::npos, "read a value across lines");
    rewritten += orva::FormatKeyValue(key, value);
  }
  orva::KeyValues reread;
  Check(orva::ParseKeyValues(rewritten, &reread) && reread == values,
        "values written out read back otherwise");

  static const char* const kKeys[] = {"supportssh", "hw_acc_cipher_support", "firewall_command"};
  std::string key = kKeys[data[0] % 3];
  if ((data[0] & 0x80) && !values.empty()) key = values.begin()->first;
  // A value as read from a file: anything but a line end.
  const std::string value = values.count(key) ? values[key] + "\"x\\" : "yes";

  const std::string edited = orva::SetKeyValue(text, key, value);
  orva::KeyValues after;
  const bool edited_well_formed = orva::ParseKeyValues(edited, &after);
  Check(edited_well_formed == well_formed, "setting a key changed which lines are well formed");
  orva::KeyValues expected = values;
  expected[key] = value;
  Check(after == expected, "setting a key changed another value, or not that one");
  return 0;
}
