// A seeded platform root in a fresh temporary directory, made the process's
// root for the lifetime of the object; removed afterwards.
#ifndef ORVA_SERVICES_TEST_ROOT_H_
#define ORVA_SERVICES_TEST_ROOT_H_

#include <string>

namespace orva {

class TestRoot {
 public:
  // `seed`: fill the root with the defaults.
  explicit TestRoot(bool seed = true);
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }
  std::string Read(const std::string& relative) const;
  void Write(const std::string& relative, const std::string& content) const;
  // The number of temporary files of interrupted writes in the directory.
  int TempFiles(const std::string& relative_dir) const;

 private:
  std::string dir_;
};

// Whether the installed sshd prints configurations here (sshd -T of the
// root's seeded sshd_config); else *why says what is missing: no sshd, or
// its privilege separation directory with a kernel that refused the
// private mount namespace standing in for it.
bool SshdShowsConfigurations(const TestRoot& root, std::string* why);

}  // namespace orva

#endif  // ORVA_SERVICES_TEST_ROOT_H_
