// A seeded platform root in a temporary directory for the module's tests,
// made the process's root while the object lives: sshd_config as Debian
// ships it (the drop-in directory included first), an Ed25519 host key,
// and calls of the module's entry functions.
#ifndef ORVA_SSHPOLICY_TEST_MACHINE_H_
#define ORVA_SSHPOLICY_TEST_MACHINE_H_

#include <json/value.h>

#include <string>

#include "platform/orva_api.h"

namespace sshpolicy {

class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // Empty when the installed sshd can show configurations here, else why not.
  const std::string& unusable() const { return unusable_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string Read(const std::string& relative) const;
  void Write(const std::string& relative, const std::string& text) const;
  // "Include <root>/etc/ssh/sshd_config.d/*.conf\n"
  std::string IncludeLine() const;

  struct Answer {
    bool success = false;
    int32_t code = 0;
    Json::Value data;
  };
  static Answer Call(APIHandler handler, const Json::Value& params = Json::Value(Json::objectValue));

 private:
  std::string root_;
  std::string unusable_;
};

}  // namespace sshpolicy

#endif  // ORVA_SSHPOLICY_TEST_MACHINE_H_
