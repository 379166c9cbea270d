#include "services/faults.h"

#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "services/file_util.h"
#include "services/root.h"

namespace orva {
namespace {

using FaultTable = std::map<std::string, Fault>;  // "op" or "op:arg" -> fault

FaultTable ParseFaults(const std::string& text) {
  FaultTable table;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string op, mode, extra;
    if (!(fields >> op >> mode) || (fields >> extra)) continue;
    if (mode == "fail") {
      table[op] = Fault::kFail;
    } else if (mode == "noeffect") {
      table[op] = Fault::kNoEffect;
    }
  }
  return table;
}

struct Cache {
  std::mutex mu;
  std::map<std::string, std::pair<FileStamp, std::shared_ptr<const FaultTable>>> by_path;
};

std::shared_ptr<const FaultTable> LoadFaults(const std::string& path) {
  FileStamp stamp;
  bool exists = false;
  if (!StampFile(path, &stamp, &exists) || !exists) return nullptr;
  static Cache* cache = new Cache;  // never destroyed: used until exit
  {
    std::lock_guard<std::mutex> lock(cache->mu);
    auto it = cache->by_path.find(path);
    if (it != cache->by_path.end() && it->second.first == stamp) return it->second.second;
  }
  std::string text;
  if (!ReadWholeFile(path, &text, &stamp)) return nullptr;
  auto table = std::make_shared<const FaultTable>(ParseFaults(text));
  std::lock_guard<std::mutex> lock(cache->mu);
  cache->by_path[path] = {stamp, table};
  return table;
}

}  // namespace

Fault FaultFor(const std::string& root, const char* operation, const std::string& argument) {
  std::shared_ptr<const FaultTable> table = LoadFaults(RootPath(root, kFaultsConfPath));
  if (!table || table->empty()) return Fault::kNone;
  if (!argument.empty()) {
    auto it = table->find(std::string(operation) + ":" + argument);
    if (it != table->end()) return it->second;
  }
  auto it = table->find(operation);
  return it != table->end() ? it->second : Fault::kNone;
}

}  // namespace orva
