#include "services/cpu_features.h"

#include <sstream>

#include "services/file_util.h"

namespace orva {

bool CpuInfoHasAes(const std::string& cpuinfo) {
  std::istringstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name_in(line.substr(0, colon));
    std::string name;
    name_in >> name;
    if (name != "flags" && name != "Features") continue;
    std::istringstream words(line.substr(colon + 1));
    std::string word;
    while (words >> word) {
      if (word == "aes") return true;
    }
  }
  return false;
}

bool CpuHasAes() {
  static const bool has_aes = [] {
    std::string text;
    // /proc files report size 0; ReadWholeFile reads to the end regardless.
    // Unreadable (logged), the CPU is taken to have no AES instructions:
    // the answer is then only that the option is unsupported.
    return ReadWholeFile("/proc/cpuinfo", &text).ok() && CpuInfoHasAes(text);
  }();
  return has_aes;
}

}  // namespace orva
