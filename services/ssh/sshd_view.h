// The daemon's whole view of the root's configuration (`sshd -T`), and the
// platform's copy of it, refreshed by one sshd -T per change of sshd_config
// or of a file it includes (by the model's thread where there is one: see
// ReadSshdSettings).
#ifndef ORVA_SERVICES_SSH_SSHD_VIEW_H_
#define ORVA_SERVICES_SSH_SSHD_VIEW_H_

#include <string>
#include <vector>

#include "platform/orva_ssh.h"

namespace orva {

class Platform;

using SshdView = std::vector<ORVASshdOption>;

// The "keyword value" lines of sshd -T output, in order; lines without a
// value are skipped.
SshdView ParseSshdView(const std::string& output);

// The first value of `keyword` (lower case) in `view`, or null.
const std::string* FindSshdOption(const SshdView& view, const std::string& keyword);

// sshd -T of the file at `path` (sshd_config or a candidate for it) into
// *view, without the throwaway host key the test adds. OLIBC_ERR_COMMAND
// when the daemon is not installed or cannot show its settings; otherwise
// fails as QuerySshdConfig (sshd_check.h). *output (when given) is what
// sshd -T printed. With `user`, the view of a connection of that user
// (Match blocks applied; the caller has checked the name).
bool QuerySshdView(const std::string& root, const std::string& path, SshdView* view,
                   std::string* output = nullptr, const std::string& user = std::string());

// The view of the platform's sshd_config: the one sshd -T the Platform
// keeps until the file or anything it includes changes (ReadSshdShown).
// OLIBC_ERR_COMMAND when the daemon cannot show it. Thread-safe.
bool CurrentSshdView(Platform& platform, SshdView* view);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_SSHD_VIEW_H_
