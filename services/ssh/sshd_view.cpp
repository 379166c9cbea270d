#include "services/ssh/sshd_view.h"

#include <mutex>

#include "platform/orva_services.h"
#include "services/export.h"
#include "services/last_error.h"
#include "services/root.h"
#include "services/ssh_conf_store.h"
#include "services/sshd_check.h"

namespace orva {
namespace {

// One copy for the whole process: readers on every worker thread share the
// one sshd -T that a change costs. Taken under the lock, so that two
// readers after a change do not both run it.
struct ViewCopy {
  std::mutex mutex;
  std::string root;
  std::string version;  // SshdConfigVersion when taken
  SshdView view;
};

ViewCopy& Copy() {
  static ViewCopy* copy = new ViewCopy;  // never destroyed: used until exit
  return *copy;
}

}  // namespace

SshdView ParseSshdView(const std::string& output) {
  SshdView view;
  for (size_t pos = 0, end; pos < output.size(); pos = end + 1) {
    end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, end - pos);
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0 || blank + 1 >= line.size()) continue;
    view.push_back({line.substr(0, blank), line.substr(blank + 1)});
  }
  return view;
}

const std::string* FindSshdOption(const SshdView& view, const std::string& keyword) {
  for (const ORVASshdOption& option : view) {
    if (option.keyword == keyword) return &option.value;
  }
  return nullptr;
}

bool QuerySshdView(const std::string& root, const std::string& path, SshdView* view) {
  std::string output;
  bool shown = false;
  if (!RunSshdTest(root, path, &output, &shown)) return false;
  if (!shown) return ORVA_FAIL(OLIBC_ERR_COMMAND);
  const std::string check_key = CheckHostKeyPath(root);
  SshdView parsed;
  for (ORVASshdOption& option : ParseSshdView(output)) {
    if (option.keyword == "hostkey" && option.value == check_key) continue;
    parsed.push_back(std::move(option));
  }
  *view = std::move(parsed);
  return true;
}

bool CurrentSshdView(const std::string& root, SshdView* view) {
  std::string version;
  if (!SshdConfigVersion(root, &version)) return false;
  ViewCopy& copy = Copy();
  std::lock_guard<std::mutex> lock(copy.mutex);
  if (copy.root == root && copy.version == version) {
    *view = copy.view;
    return true;
  }
  SshdView fresh;
  if (!QuerySshdView(root, RootPath(root, kSshdConfigPath), &fresh)) return false;
  // A write between the version and the query shows in the next version.
  copy.root = root;
  copy.version = version;
  copy.view = fresh;
  *view = std::move(fresh);
  return true;
}

}  // namespace orva

ORVA_EXPORT int32_t ORVASshdEffectiveGet(std::vector<ORVASshdOption>* out) {
  std::string root;
  if (!orva::ResolveRoot(&root)) return -1;
  if (out == nullptr) return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT), -1;
  return orva::CurrentSshdView(root, out) ? 0 : -1;
}
