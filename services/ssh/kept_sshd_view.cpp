#include "services/ssh/kept_sshd_view.h"

#include <errno.h>
#include <inttypes.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/root.h"
#include "services/root_watch.h"
#include "services/run_command.h"
#include "services/ssh/sshd_view.h"
#include "services/sshd_check.h"
#include "util/durable_file.h"
#include "util/file_io.h"

namespace orva {
namespace {

constexpr char kKeptViewName[] = "sshd-view";
constexpr char kHeader[] = "orva-sshd-view 1 euid ";
constexpr char kEnd[] = "end\n";
// File times come from a clock that ticks every few milliseconds: an input
// younger than this may still change without changing its stamp.
constexpr int64_t kSettleNs = 1000000000;
constexpr size_t kMaxKeptBytes = 1024 * 1024;

struct KeptView {
  std::vector<KeptInputStamp> inputs;
  std::string output;
};

int64_t RealtimeNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string Header() { return kHeader + std::to_string(geteuid()); }

// One "\n"-ended line at *pos of `text` into *line.
bool NextLine(const std::string& text, size_t* pos, std::string* line) {
  const size_t end = text.find('\n', *pos);
  if (end == std::string::npos) return false;
  *line = text.substr(*pos, end - *pos);
  *pos = end + 1;
  return true;
}

std::string FormatKeptView(const KeptView& view) {
  std::string text = Header() + "\n";
  char buf[160];
  for (const KeptInputStamp& s : view.inputs) {
    if (s.path.empty() || s.path.find('\n') != std::string::npos) return "";
    if (s.exists) {
      snprintf(buf, sizeof(buf),
               "input 1 %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64 " ",
               static_cast<uint64_t>(s.stamp.dev), static_cast<uint64_t>(s.stamp.ino),
               static_cast<int64_t>(s.stamp.size), s.stamp.mtime_ns, s.stamp.ctime_ns);
      text += buf;
    } else {
      text += "input 0 ";
    }
    text += s.path + "\n";
  }
  text += "output " + std::to_string(view.output.size()) + "\n";
  text += view.output;
  text += kEnd;
  return text;
}

bool ParseStamp(const std::string& line, KeptInputStamp* s) {
  if (line.compare(0, 8, "input 0 ") == 0) {
    s->exists = false;
    s->path = line.substr(8);
    return !s->path.empty();
  }
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime = 0, ctime = 0;
  int used = 0;
  if (sscanf(line.c_str(), "input 1 %llu %llu %lld %lld %lld %n", &dev, &ino, &size, &mtime,
             &ctime, &used) != 5 ||
      used <= 0 || static_cast<size_t>(used) >= line.size()) {
    return false;
  }
  s->exists = true;
  s->stamp.dev = static_cast<dev_t>(dev);
  s->stamp.ino = static_cast<ino_t>(ino);
  s->stamp.size = static_cast<off_t>(size);
  s->stamp.mtime_ns = mtime;
  s->stamp.ctime_ns = ctime;
  s->path = line.substr(static_cast<size_t>(used));
  return true;
}

// The kept file's text, whole and made by this user, into *out.
bool ParseKeptView(const std::string& text, KeptView* out) {
  size_t pos = 0;
  std::string line;
  if (!NextLine(text, &pos, &line) || line != Header()) return false;
  KeptView view;
  while (NextLine(text, &pos, &line) && line.compare(0, 6, "input ") == 0) {
    KeptInputStamp s;
    if (!ParseStamp(line, &s)) return false;
    view.inputs.push_back(std::move(s));
  }
  if (line.compare(0, 7, "output ") != 0) return false;
  char* end = nullptr;
  const unsigned long long size = strtoull(line.c_str() + 7, &end, 10);
  if (end == line.c_str() + 7 || *end != '\0' || size > text.size() - pos ||
      text.compare(pos + size, std::string::npos, kEnd) != 0) {
    return false;
  }
  view.output = text.substr(pos, size);
  *out = std::move(view);
  return true;
}

// The key and certificate files the output names: sshd loaded them.
std::vector<std::string> LoadedFiles(const std::string& output) {
  std::vector<std::string> files;
  for (const ORVASshdOption& option : ParseSshdView(output)) {
    if ((option.keyword == "hostkey" || option.keyword == "hostcertificate") &&
        !option.value.empty() && option.value[0] == '/') {
      files.push_back(option.value);
    }
  }
  return files;
}

bool Settled(const std::vector<KeptInputStamp>& stamps, int64_t before_ns) {
  for (const KeptInputStamp& s : stamps) {
    // A missing input is stamped by its absence: its appearance changes it.
    if (s.exists && (s.stamp.mtime_ns >= before_ns || s.stamp.ctime_ns >= before_ns)) return false;
  }
  return true;
}

}  // namespace

bool StampKeptInputs(const std::vector<std::string>& paths, std::vector<KeptInputStamp>* out) {
  std::vector<KeptInputStamp> stamps(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    stamps[i].path = paths[i];
    if (!StampFile(paths[i], &stamps[i].stamp, &stamps[i].exists).ok()) return false;
  }
  *out = std::move(stamps);
  return true;
}

bool FindKeptSshdView(const std::string& kept_path, const std::vector<std::string>& inputs,
                      std::string* output) {
  std::string text;
  bool exists = false;
  KeptView kept;
  if (!ReadFileIfExists(kept_path, &text, &exists).ok() || !exists ||
      !ParseKeptView(text, &kept) || kept.inputs.size() < inputs.size()) {
    return false;
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < kept.inputs.size(); ++i) {
    if (i < inputs.size() && kept.inputs[i].path != inputs[i]) return false;
    paths.push_back(kept.inputs[i].path);
  }
  std::vector<KeptInputStamp> now;
  if (!StampKeptInputs(paths, &now) || !(now == kept.inputs)) return false;
  *output = std::move(kept.output);
  return true;
}

void KeepSshdView(const std::string& kept_path, const std::vector<std::string>& inputs,
                  const std::vector<KeptInputStamp>& before, int64_t run_started_ns,
                  int64_t settle_ns, const std::string& output) {
  std::vector<std::string> all = inputs;
  for (std::string& file : LoadedFiles(output)) {
    if (std::find(all.begin(), all.end(), file) == all.end()) all.push_back(std::move(file));
  }
  KeptView view;
  view.output = output;
  // Unchanged since before the run, and too old to change unseen.
  if (before.size() != inputs.size() || !StampKeptInputs(all, &view.inputs) ||
      !std::equal(before.begin(), before.end(), view.inputs.begin()) ||
      !Settled(view.inputs, run_started_ns - settle_ns)) {
    return;
  }
  const std::string text = FormatKeptView(view);
  if (text.empty() || text.size() > kMaxKeptBytes) return;
  if (!util::MakeDirectories(util::DirName(kept_path), 0700)) {
    static_cast<void>(ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot make the directory of %s",
                                 kept_path.c_str()));
    return;
  }
  const int rc = util::ReplaceFileAtomically(kept_path, text, 0600);
  if (rc < 0) {
    // The next start runs sshd -T again; the view in hand is sound.
    static_cast<void>(ORVA_ERRNO(OLIBC_ERR_IO, -rc, "cannot keep the SSH daemon's view in %s",
                                 kept_path.c_str()));
  }
}

Status ShowSshdConfigKept(const std::string& root, const std::string& path,
                          const WatchedVersions& deps, std::string* output, bool* shown) {
  const std::string sshd = FindExecutable("/usr/sbin/sshd", "sshd");
  if (!deps.exact || sshd.empty()) return RunSshdTest(root, path, output, shown);
  std::vector<std::string> inputs = {sshd, CheckHostKeyPath(root)};
  for (const auto& dep : deps.paths) inputs.push_back(dep.first);
  const std::string kept_path = RootPath(root, kSshStateDir) + "/" + kKeptViewName;
  if (FindKeptSshdView(kept_path, inputs, output)) {
    *shown = true;
    return Status();
  }
  const int64_t started_ns = RealtimeNs();
  std::vector<KeptInputStamp> before;
  const bool stamped = StampKeptInputs(inputs, &before);
  ORVA_RETURN_IF_ERROR(RunSshdTest(root, path, output, shown));
  if (stamped && *shown) KeepSshdView(kept_path, inputs, before, started_ns, kSettleNs, *output);
  return Status();
}

}  // namespace orva
