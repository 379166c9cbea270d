/*
 * Builds a throwaway root, seeds it, makes it the platform's root and deletes it at the end. The
 * order counts: the directory must exist before seeding, and the host key before the trial read of
 * sshd's configuration. Setup errors throw, while a missing or unfit OpenSSH is kept in unusable_.
 */
#include "sshpolicy/test_machine.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/orva_platform_admin.h"
#include "platform/orva_ssh.h"

namespace sshpolicy {

TestMachine::TestMachine() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orva-sshpolicy-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  if (ORVAPlatformSeedRoot(root_.c_str()) != 0 || ORVAPlatformSetRoot(root_.c_str()) != 0) {
    throw std::runtime_error("cannot seed " + root_);
  }
  mkdir(Path("etc/ssh/sshd_config.d").c_str(), 0755);
  // sshd keeps the first value it reads for a keyword, so the Include line must lead for drop-ins
  // to win over the main file.
  Write("etc/ssh/sshd_config", IncludeLine() + Read("etc/ssh/sshd_config") +
                                   "HostKey " + Path("etc/ssh/ssh_host_ed25519_key") + "\n");
  const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -C host -f " + Path("etc/ssh/ssh_host_ed25519_key");
  if (system(keygen.c_str()) != 0) unusable_ = "ssh-keygen failed";
  std::vector<ORVASshdOption> view;
  if (unusable_.empty() && ORVASshdEffectiveGet(&view) != 0) {
    unusable_ = "sshd cannot show its configuration here";
  }
}

TestMachine::~TestMachine() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string TestMachine::Read(const std::string& relative) const {
  std::ifstream in(Path(relative));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void TestMachine::Write(const std::string& relative, const std::string& text) const {
  std::ofstream out(Path(relative), std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + relative);
}

std::string TestMachine::IncludeLine() const {
  return "Include " + Path("etc/ssh/sshd_config.d/*.conf") + "\n";
}

TestMachine::Answer TestMachine::Call(APIHandler handler, const Json::Value& params) {
  ORVA::APIRequest request(params);
  ORVA::APIResponse response;
  handler(&request, &response);
  Answer a;
  a.success = response.Succeeded();
  a.code = response.ErrorCode();
  a.data = response.Data();
  return a;
}

}  // namespace sshpolicy
