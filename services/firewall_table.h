// What the loaded nftables table of the platform (inet orva_filter)
// accepts, as nft itself lists it (`nft -j list table inet orva_filter`),
// as opposed to what the rules file says.
#ifndef ORVA_SERVICES_FIREWALL_TABLE_H_
#define ORVA_SERVICES_FIREWALL_TABLE_H_

#include <stdint.h>

#include <set>
#include <string>

namespace orva {

// The TCP destination ports that rules of the input chain accept, from the
// JSON of `nft -j list table`: a single port, a set or a range each. False
// when the text is no such listing.
bool ParseAcceptedPorts(const std::string& json, std::set<uint32_t>* ports);

// Runs `nft -j list table inet orva_filter` with `nft` (absolute). *loaded
// is false when the table is not loaded. False (OLIBC_ERR_COMMAND) when
// nft cannot be run or its answer read.
bool QueryAcceptedPorts(const std::string& nft, int timeout_ms, bool* loaded,
                        std::set<uint32_t>* ports);

}  // namespace orva

#endif  // ORVA_SERVICES_FIREWALL_TABLE_H_
