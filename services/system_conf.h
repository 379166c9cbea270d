// The system configuration, etc/system.conf under the root (read through
// Platform::SystemConf), and the keys the platform itself reads.
#ifndef ORVA_SERVICES_SYSTEM_CONF_H_
#define ORVA_SERVICES_SYSTEM_CONF_H_

#include <string>

#include "services/key_value.h"

namespace orva {

// Keys read by the platform itself.
extern const char kHwAccCipherSupportKey[];  // "yes"/"no": overrides the CPU detection
extern const char kFirewallCommandKey[];     // absolute path of the firewall loader
extern const char kEventsDbGroupKey[];       // group that may read events.db (0640); else 0600

// The value of `key` in `conf`, or `def`.
std::string ValueOr(const KeyValues& conf, const char* key, const char* def);

}  // namespace orva

#endif  // ORVA_SERVICES_SYSTEM_CONF_H_
