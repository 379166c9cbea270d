#include "services/listening_ports.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/last_error.h"

namespace orva {
namespace {

constexpr char kListenState[] = "0A";  // TCP_LISTEN in the kernel's hex notation

}  // namespace

bool ParseListeningPorts(const std::string& table, std::set<uint32_t>* ports) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot)) continue;  // blank line
    if (!(fields >> local >> remote >> state)) return false;
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || colon + 1 == local.size()) return false;
    if (state != kListenState) continue;
    char* end = nullptr;
    unsigned long port = strtoul(local.c_str() + colon + 1, &end, 16);
    if (*end != '\0' || port > 65535) return false;
    ports->insert(static_cast<uint32_t>(port));
  }
  return true;
}

bool ReadListeningPorts(std::set<uint32_t>* ports) {
  static const struct {
    const char* path;
    bool optional;
  } kTables[] = {{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}};
  for (const auto& table : kTables) {
    std::string text;
    if (!ReadWholeFile(table.path, &text)) {
      if (table.optional && access(table.path, F_OK) != 0 && errno == ENOENT) continue;
      return false;
    }
    if (!ParseListeningPorts(text, ports)) return ORVA_FAIL(OLIBC_ERR_PARSE);
  }
  return true;
}

}  // namespace orva
