/*
 * Turns the text sshd -T prints into keyword and value pairs and serves them from two sources:
 * QuerySshdView runs sshd on a given path, while CurrentSshdView uses the output obtained through
 * the Platform, which ORVASshdEffectiveGet exports as 0 or -1. Both leave out the check's own host
 * key, and both replace *view only after parsing, so a failure leaves the caller's view as it was.
 */
#include "services/ssh/sshd_view.h"

#include <memory>

#include "platform/orva_services.h"
#include "services/export.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/ssh_conf_store.h"
#include "services/sshd_check.h"

namespace orva {

SshdView ParseSshdView(const std::string& output) {
  SshdView view;
  for (size_t pos = 0, end; pos < output.size(); pos = end + 1) {
    end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, end - pos);
    const size_t blank = line.find(' ');
    // The first blank splits the line, so a value keeps its own blanks: "subsystem sftp
    // internal-sftp" gives "subsystem" and "sftp internal-sftp".
    if (blank == std::string::npos || blank == 0 || blank + 1 >= line.size()) continue;
    view.push_back({line.substr(0, blank), line.substr(blank + 1)});
  }
  return view;
}

const std::string* FindSshdOption(const SshdView& view, const std::string& keyword) {
  for (const ORVASshdOption& option : view) {
    // The comparison is exact, and the pointer returned is into `view`, good only while that
    // vector is unchanged.
    if (option.keyword == keyword) return &option.value;
  }
  return nullptr;
}

bool QuerySshdView(const std::string& root, const std::string& path, SshdView* view,
                   std::string* printed, const std::string& user) {
  std::string output;
  bool shown = false;
  if (!RaiseOnFailure(RunSshdTest(root, path, &output, &shown, user.empty() ? "" : "user=" + user))) {
    return false;
  }
  if (!shown)
    return RaiseOnFailure(ORVA_ERROR(
        OLIBC_ERR_COMMAND,
        "sshd -T showed no settings for %s (no sshd, or no privilege separation directory)",
        path.c_str()));
  const std::string check_key = CheckHostKeyPath(root);
  SshdView parsed;
  for (ORVASshdOption& option : ParseSshdView(output)) {
    // Keyword and path must both match, so the administrator's own host keys stay in the view.
    if (option.keyword == "hostkey" && option.value == check_key) continue;
    parsed.push_back(std::move(option));
  }
  *view = std::move(parsed);
  // Moved only now because the parse above still needed it; the raw text keeps the check's host
  // key line.
  if (printed != nullptr) *printed = std::move(output);
  return true;
}

bool CurrentSshdView(Platform& platform, SshdView* view) {
  std::shared_ptr<const SshdShown> shown;
  if (!ReadSshdShown(platform, &shown)) return false;
  if (!shown->shown)
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_COMMAND, "sshd -T showed no settings"));
  const std::string check_key = CheckHostKeyPath(platform.root());
  SshdView parsed;
  for (ORVASshdOption& option : ParseSshdView(shown->output)) {
    if (option.keyword == "hostkey" && option.value == check_key) continue;
    parsed.push_back(std::move(option));
  }
  *view = std::move(parsed);
  return true;
}

}  // namespace orva

ORVA_EXPORT int32_t ORVASshdEffectiveGet(std::vector<ORVASshdOption>* out) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  if (out == nullptr) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVASshdEffectiveGet without a result"));
    return -1;
  }
  return orva::CurrentSshdView(*platform, out) ? 0 : -1;
}
