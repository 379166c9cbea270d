// Test fault switches: etc/faults.conf under the root, absent in normal use.
// Each line is "<operation> <mode>" or "<operation>:<argument> <mode>", where
// the operation is a platform function name, the argument a service name or
// id, and the mode "fail" (the call returns its failure result with
// OLIBC_ERR_INJECTED) or "noeffect" (an action reports success without
// taking effect). '#' starts a comment; unknown modes are ignored. A line
// with an argument wins over one without. Re-read when the file changes.
#ifndef ORVA_SERVICES_FAULTS_H_
#define ORVA_SERVICES_FAULTS_H_

#include <string>

namespace orva {

enum class Fault { kNone, kFail, kNoEffect };

// The fault switched on for `operation` called with `argument` (may be
// empty) under `root`.
Fault FaultFor(const std::string& root, const char* operation, const std::string& argument);

}  // namespace orva

#endif  // ORVA_SERVICES_FAULTS_H_
