/*
 * Turns the text of the fault switches into a table and looks operations up in it, keeping no
 * state of its own.
 */
#include "services/faults.h"

#include <sstream>

namespace orva {

FaultTable ParseFaults(const std::string& text) {
  FaultTable table;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string op, mode, extra;
    // Exactly two fields count, so "not a line at all" is skipped. For a repeated key the last
    // valid line wins.
    if (!(fields >> op >> mode) || (fields >> extra)) continue;
    if (mode == "fail") {
      table[op] = Fault::kFail;
    } else if (mode == "noeffect") {
      table[op] = Fault::kNoEffect;
    }
  }
  return table;
}

Fault LookUpFault(const FaultTable& table, const char* operation, const std::string& argument) {
  if (table.empty()) return Fault::kNone;
  if (!argument.empty()) {
    // "OLIBServiceStart:ssh-shell" is tried before plain "OLIBServiceStart".
    auto it = table.find(std::string(operation) + ":" + argument);
    if (it != table.end()) return it->second;
  }
  auto it = table.find(operation);
  return it != table.end() ? it->second : Fault::kNone;
}

}  // namespace orva
