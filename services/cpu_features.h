// Whether the CPU has AES instructions, for the hardware-accelerated cipher
// option.
#ifndef ORVA_SERVICES_CPU_FEATURES_H_
#define ORVA_SERVICES_CPU_FEATURES_H_

#include <string>

namespace orva {

// True when `cpuinfo` (the text of /proc/cpuinfo) lists the 'aes' flag (x86
// "flags") or feature (arm64 "Features").
bool CpuInfoHasAes(const std::string& cpuinfo);

// CpuInfoHasAes of this machine's /proc/cpuinfo, read once per process;
// false when it cannot be read.
bool CpuHasAes();

}  // namespace orva

#endif  // ORVA_SERVICES_CPU_FEATURES_H_
