// Test fault switches: etc/faults.conf under the root, absent in normal use.
// Each line is "<operation> <mode>" or "<operation>:<argument> <mode>", where
// the operation is a platform function name, the argument a service name or
// id, and the mode "fail" (the call returns its failure result with
// OLIBC_ERR_INJECTED) or "noeffect" (an action reports success without
// taking effect). '#' starts a comment; unknown modes are ignored. A line
// with an argument wins over one without. The Platform keeps the parsed
// table until the file changes (Platform::FaultFor).
#ifndef ORVA_SERVICES_FAULTS_H_
#define ORVA_SERVICES_FAULTS_H_

#include <map>
#include <string>

namespace orva {

enum class Fault { kNone, kFail, kNoEffect };

using FaultTable = std::map<std::string, Fault>;  // "op" or "op:arg" -> fault

// The switches of the text of a faults.conf.
FaultTable ParseFaults(const std::string& text);

// The fault of `table` for `operation` called with `argument` (may be empty).
Fault LookUpFault(const FaultTable& table, const char* operation, const std::string& argument);

}  // namespace orva

#endif  // ORVA_SERVICES_FAULTS_H_
