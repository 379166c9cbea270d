// The daemon's view kept across starts: found only while every input is as
// it was, never after an edit, a new or removed drop-in, a replaced binary
// or key, and never kept from a run whose inputs moved.
#include "services/ssh/kept_sshd_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "util/file_io.h"
#include "util/test_dir.h"

namespace orva {
namespace {

int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// File times come from a clock that ticks every few milliseconds; the
// platform keeps a view only of inputs older than a second, so a change
// always lands on a later tick. Here the files are fresh: wait for one.
void NextTick() { usleep(20 * 1000); }

void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// Writes a file beside `path` and renames it over: a new inode, as a
// package upgrade or an atomic editor leaves it.
void ReplaceFile(const std::string& path, const std::string& text) {
  WriteFile(path + ".new", text);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// Overwrites the file in place with bytes of the same length: same inode,
// same size; only the times tell.
void EditInPlace(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) util::ReadAll(fd, &text);
  if (fd >= 0) close(fd);
  return text;
}

// A configuration, its inputs and an output for them, in a directory of its
// own.
class KeptFiles {
 public:
  KeptFiles() {
    EXPECT_FALSE(dir_.path().empty());
    EXPECT_EQ(mkdir(Path("conf.d").c_str(), 0755), 0);
    WriteFile(Path("sshd"), "binary one");
    WriteFile(Path("check_key"), "check key");
    WriteFile(Path("host_key"), "host key");
    WriteFile(Path("sshd_config"), "Include conf.d/*.conf\nPort 2222\n");
    WriteFile(Path("conf.d/10-a.conf"), "MaxAuthTries 4\n");
    // As the platform records them: binary, check key, the file, the
    // Include directory, each match.
    inputs_ = {Path("sshd"), Path("check_key"), Path("sshd_config"), Path("conf.d"),
               Path("conf.d/10-a.conf")};
    output_ = "port 2222\nmaxauthtries 4\nhostkey " + Path("host_key") + "\nhostkey " +
              Path("check_key") + "\nciphers aes128-ctr\n";
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Kept() const { return Path("state/sshd-view"); }

  // Keeps output_ as a run that started now would.
  void Keep() {
    const int64_t started = NowNs();
    std::vector<KeptInputStamp> before;
    EXPECT_TRUE(StampKeptInputs(inputs_, &before));
    KeepSshdView(Kept(), inputs_, before, started, 0, output_);
  }
  bool Found(std::string* output = nullptr) {
    std::string got;
    const bool found = FindKeptSshdView(Kept(), inputs_, &got);
    if (output != nullptr) *output = got;
    return found;
  }

  std::vector<std::string> inputs_;
  std::string output_;

 private:
  util::TempDir dir_;
};

TEST(KeptSshdViewTest, AnUnchangedConfigurationIsAnsweredFromTheKeptView) {
  KeptFiles t;
  t.Keep();
  struct stat st;
  ASSERT_EQ(stat(t.Kept().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string output;
  ASSERT_TRUE(t.Found(&output));
  EXPECT_EQ(output, t.output_);
  EXPECT_TRUE(t.Found()) << "a find changes nothing";
}

TEST(KeptSshdViewTest, AnyChangeOfAnInputRunsTheDaemonAgain) {
  const struct {
    const char* what;
    std::function<void(KeptFiles&)> change;
  } kCases[] = {
      {"sshd_config edited in place, same size",
       [](KeptFiles& t) {
         EditInPlace(t.Path("sshd_config"), "Include conf.d/*.conf\nPort 2200\n");
       }},
      {"sshd_config replaced", [](KeptFiles& t) {
         ReplaceFile(t.Path("sshd_config"), "Include conf.d/*.conf\nPort 2222\n");
       }},
      {"a new drop-in",
       [](KeptFiles& t) { WriteFile(t.Path("conf.d/05-new.conf"), "Port 2200\n"); }},
      {"a drop-in removed",
       [](KeptFiles& t) { ASSERT_EQ(unlink(t.Path("conf.d/10-a.conf").c_str()), 0); }},
      {"a drop-in edited in place",
       [](KeptFiles& t) { EditInPlace(t.Path("conf.d/10-a.conf"), "MaxAuthTries 6\n"); }},
      {"the sshd binary replaced",
       [](KeptFiles& t) { ReplaceFile(t.Path("sshd"), "binary one"); }},
      {"the check host key made anew",
       [](KeptFiles& t) { ReplaceFile(t.Path("check_key"), "check key"); }},
      {"a host key the daemon loaded replaced",
       [](KeptFiles& t) { ReplaceFile(t.Path("host_key"), "host key"); }},
      {"a host key the daemon loaded removed",
       [](KeptFiles& t) { ASSERT_EQ(unlink(t.Path("host_key").c_str()), 0); }},
      {"the kept file cut short",
       [](KeptFiles& t) {
         const std::string text = ReadFile(t.Kept());
         WriteFile(t.Kept(), text.substr(0, text.size() - 2));
       }},
      {"the kept file cut after its header",
       [](KeptFiles& t) {
         const std::string text = ReadFile(t.Kept());
         WriteFile(t.Kept(), text.substr(0, text.find('\n') + 1));
       }},
      {"the kept file emptied", [](KeptFiles& t) { WriteFile(t.Kept(), ""); }},
      {"another sshd_config asked for",
       [](KeptFiles& t) { t.inputs_[2] = t.Path("conf.d/10-a.conf"); }},
      {"an input more asked for",
       [](KeptFiles& t) { t.inputs_.insert(t.inputs_.begin() + 3, t.Path("other")); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    KeptFiles t;
    t.Keep();
    ASSERT_TRUE(t.Found());
    NextTick();
    c.change(t);
    EXPECT_FALSE(t.Found());
  }
}

TEST(KeptSshdViewTest, ARunWhoseInputsMovedOrAreTooYoungIsNotKept) {
  KeptFiles t;
  // Changed between the stamps before the run and its end.
  int64_t started = NowNs();
  std::vector<KeptInputStamp> before;
  ASSERT_TRUE(StampKeptInputs(t.inputs_, &before));
  NextTick();
  EditInPlace(t.Path("sshd_config"), "Include conf.d/*.conf\nPort 2200\n");
  KeepSshdView(t.Kept(), t.inputs_, before, started, 0, t.output_);
  EXPECT_FALSE(t.Found());
  EXPECT_NE(access(t.Kept().c_str(), F_OK), 0);

  // Written less than the margin before the run: an edit within the
  // timestamp's granularity could leave the same stamp.
  started = NowNs();
  ASSERT_TRUE(StampKeptInputs(t.inputs_, &before));
  KeepSshdView(t.Kept(), t.inputs_, before, started, 60LL * 1000000000, t.output_);
  EXPECT_FALSE(t.Found());

  // A host key the output names that changed after the run began.
  started = NowNs();
  ASSERT_TRUE(StampKeptInputs(t.inputs_, &before));
  NextTick();
  ReplaceFile(t.Path("host_key"), "another key");
  KeepSshdView(t.Kept(), t.inputs_, before, started, 0, t.output_);
  EXPECT_FALSE(t.Found());
}

}  // namespace
}  // namespace orva
