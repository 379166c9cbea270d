/*
 * Asks nft for the loaded table as JSON and reduces it to the set of TCP ports that its input
 * chain accepts. QueryAcceptedPorts runs the command and tells a missing table from a failed
 * query; ParseAcceptedPorts walks the listing, using IsTcpDport to recognise port matches and
 * AddPorts to expand their values. The caller's set is replaced in one step at the end of a
 * successful parse.
 */
#include "services/firewall_table.h"

#include <json/json.h>

#include <memory>

#include "platform/orva_services.h"
#include "services/last_error.h"
#include "services/run_command.h"

namespace orva {
namespace {

constexpr size_t kMaxListing = 1024 * 1024;

bool IsTcpDport(const Json::Value& left) {
  // A `left` without a "payload" member, such as a meta or ct match, yields a null value here and
  // so counts as no port match.
  const Json::Value& payload = left["payload"];
  return payload.isObject() && payload["protocol"].asString() == "tcp" &&
         payload["field"].asString() == "dport";
}

// Calls itself for the members of a set, which may be single ports or ranges. Values of another
// form, such as strings, add nothing.
void AddPorts(const Json::Value& right, std::set<uint32_t>* ports) {
  if (right.isUInt()) {
    if (right.asUInt() <= 65535) ports->insert(right.asUInt());
  } else if (right.isObject() && right.isMember("set")) {
    for (const Json::Value& item : right["set"]) AddPorts(item, ports);
  } else if (right.isObject() && right.isMember("range")) {
    const Json::Value& range = right["range"];
    // The upper bound also keeps `++p` from wrapping round. [8000, 8002] adds 8000, 8001 and 8002;
    // a reversed range is ignored.
    if (range.size() == 2 && range[0].isUInt() && range[1].isUInt() && range[1].asUInt() <= 65535 &&
        range[0].asUInt() <= range[1].asUInt()) {
      for (uint32_t p = range[0].asUInt(); p <= range[1].asUInt(); ++p) ports->insert(p);
    }
  }
}

}  // namespace

bool ParseAcceptedPorts(const std::string& json, std::set<uint32_t>* ports) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isObject() ||
      !root["nftables"].isArray()) {
    return false;
  }
  std::set<uint32_t> found;
  for (const Json::Value& item : root["nftables"]) {
    const Json::Value& rule = item["rule"];
    // The array also lists the table and its chains; those items have no "rule" member and are
    // passed over.
    if (!rule.isObject() || rule["chain"].asString() != "input") continue;
    std::set<uint32_t> matched;
    bool accepts = false, other_match = false;
    for (const Json::Value& expr : rule["expr"]) {
      if (expr.isMember("accept")) accepts = true;
      const Json::Value& match = expr["match"];
      if (!match.isObject()) continue;
      // An operator other than "==" makes the match count as a further condition, so a rule for
      // `!= 22` does not report 22 as accepted.
      if (IsTcpDport(match["left"]) && match["op"].asString() == "==") {
        AddPorts(match["right"], &matched);
      } else {
        other_match = true;  // loopback, ICMP, connection state: no port of its own
      }
    }
    // Decided after the whole rule is read, since "accept" and the matches are separate
    // expressions. A rule that drops port 22, or accepts it from one interface, adds nothing.
    if (accepts && !other_match) found.insert(matched.begin(), matched.end());
  }
  ports->swap(found);
  return true;
}

bool QueryAcceptedPorts(const std::string& nft, int timeout_ms, bool* loaded,
                        std::set<uint32_t>* ports) {
  CommandResult result;
  CommandOptions options;
  options.max_output = kMaxListing;
  if (!RaiseOnFailure(RunCommand({nft, "-j", "list", "table", "inet", "orva_filter"}, timeout_ms,
                                 &result, options))) {
    return false;
  }
  if (!result.exited) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_COMMAND, "%s list table did not end within %d ms",
                                     nft.c_str(), timeout_ms));
  }
  if (result.exit_code != 0) {
    // nft says "No such file or directory" for a table that is not loaded.
    *loaded = false;
    ports->clear();
    return true;
  }
  *loaded = true;
  // *loaded is already true here, so it has meaning only when the function returns true.
  if (!ParseAcceptedPorts(result.output, ports)) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_COMMAND,
                                     "%s list table printed no port set we can read", nft.c_str()));
  }
  return true;
}

}  // namespace orva
