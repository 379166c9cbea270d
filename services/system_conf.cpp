/*
 * Looks up system configuration values by key, with a default for an absent key. ValueOr works on
 * a map the caller holds and returns a copy, while OrvaConf keeps the map it took at construction
 * and returns pointers into it.
 */
#include "services/system_conf.h"

#include <memory>

#include "platform/orva_services.h"
#include "services/export.h"
#include "services/platform.h"

namespace orva {

const char kHwAccCipherSupportKey[] = "hw_acc_cipher_support";
const char kFirewallCommandKey[] = "firewall_command";
const char kEventsDbGroupKey[] = "events_db_group";

std::string ValueOr(const KeyValues& conf, const char* key, const char* def) {
  auto it = conf.find(key);
  return it != conf.end() ? it->second : std::string(def);
}

}  // namespace orva

struct OrvaConf::Impl {
  std::shared_ptr<const orva::KeyValues> values;
};

ORVA_EXPORT OrvaConf::OrvaConf() : impl_(new Impl) {
  orva::Platform* platform = orva::CurrentPlatformForCall();
  // An empty map stands in when there is no platform, so Def still has a map to search.
  impl_->values =
      platform != nullptr ? platform->SystemConf() : std::make_shared<orva::KeyValues>();
}

ORVA_EXPORT OrvaConf::~OrvaConf() { delete impl_; }

ORVA_EXPORT const char* OrvaConf::Def(const char* key, const char* def) {
  // Done before the key check, so Def(nullptr, nullptr) gives "".
  if (def == nullptr) def = "";
  if (key == nullptr) return def;
  auto it = impl_->values->find(key);
  // The parsed values are immutable and held by this reader, so the pointer
  // stays valid until the reader is destroyed.
  return it != impl_->values->end() ? it->second.c_str() : def;
}
