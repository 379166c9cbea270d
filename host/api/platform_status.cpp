/*
 * Copies an ORVAPlatformStatus field by field into one JSON object, with nested objects for ssh,
 * telnet and firewall and arrays of objects for units and drift. It keeps no state and asks the
 * system nothing: the answer is as fresh as the struct passed in.
 */
#include "host/api/platform_status.h"

#include <string>
#include <vector>

namespace orva_host {
namespace {

template <typename T>
Json::Value Array(const std::vector<T>& items) {
  // Typed as an array from the start, so an empty vector becomes [] and not null.
  Json::Value out(Json::arrayValue);
  for (const T& item : items) out.append(item);
  return out;
}

}  // namespace

Json::Value PlatformStatusJson(const ORVAPlatformStatus& status) {
  Json::Value out(Json::objectValue);
  out["backend"] = status.backend;
  out["live"] = status.live;
  Json::Value& ssh = out["ssh"];
  ssh["on"] = status.ssh_on;
  ssh["configured_ports"] = Array(status.ssh_configured_ports);
  ssh["listen_addresses"] = Array(status.ssh_listen_addresses);
  // Null says the running ports are unknown, while [] says they are known and there are none.
  ssh["running_ports"] =
      status.ssh_running_known ? Array(status.ssh_running_ports) : Json::Value();
  ssh["running_addresses"] = Array(status.ssh_running_addresses);
  ssh["ciphers"] = status.ssh_ciphers;
  out["telnet"]["on"] = status.telnet_on;
  out["telnet"]["port"] = status.telnet_port;
  // Assigned before the loop, so that "units" is present as [] even when there are none.
  Json::Value& units = out["units"] = Json::Value(Json::arrayValue);
  for (const ORVAUnitStatus& u : status.units) {
    Json::Value unit(Json::objectValue);
    unit["service"] = u.service;
    unit["unit"] = u.unit;
    unit["load_state"] = u.load_state;
    unit["active_state"] = u.active_state;
    unit["unit_file_state"] = u.unit_file_state;
    units.append(std::move(unit));
  }
  out["firewall"]["known"] = status.firewall_known;
  out["firewall"]["loaded"] = status.firewall_loaded;
  out["firewall"]["accepts"] = Array(status.firewall_accepts);
  Json::Value& drift = out["drift"] = Json::Value(Json::arrayValue);
  for (const ORVADriftItem& d : status.drift) {
    Json::Value item(Json::objectValue);
    item["subject"] = d.subject;
    item["reason"] = d.reason;
    drift.append(std::move(item));
  }
  return out;
}

}  // namespace orva_host
