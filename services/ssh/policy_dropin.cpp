#include "services/ssh/policy_dropin.h"

#include <fnmatch.h>
#include <glob.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "platform/orva_services.h"
#include "services/export.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/ssh/host_key_offer.h"
#include "services/ssh/host_keys.h"
#include "services/ssh_conf_store.h"
#include "services/sshd_config.h"
#include "services/text_lines.h"

namespace orva {

const char kPolicyDropInName[] = "00-orva-policy.conf";

namespace {

constexpr char kHeader[] =
    "# Written by the administration interface; every change replaces it.\n"
    "# Choose another profile there instead of editing this file.\n";
constexpr char kProfileMarker[] = "# orva-profile: ";
constexpr char kCiphersMarker[] = "# orva-ciphers: ";
constexpr char kCiphersKeyword[] = "ciphers";
constexpr size_t kMaxValue = 4096;

// The settings whose value is a list of algorithm names, where "-", "+"
// and "^" change the daemon's default instead of replacing it.
const char* const kAlgorithmLists[] = {
    "kexalgorithms",          "ciphers",
    "macs",                   "hostkeyalgorithms",
    "pubkeyacceptedalgorithms", "casignaturealgorithms",
    "hostbasedacceptedalgorithms", nullptr,
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsAlgorithmList(const std::string& keyword) {
  for (const char* const* k = kAlgorithmLists; *k != nullptr; ++k) {
    if (keyword == *k) return true;
  }
  return false;
}


bool MatchesAny(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

bool ValidKeyword(const std::string& k) {
  return !k.empty() && k.size() < 64 &&
         std::all_of(k.begin(), k.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

bool ValidValue(const std::string& v) {
  if (v.empty() || v.size() > kMaxValue || v.front() == ' ' || v.back() == ' ') return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    return c == '\n' || c == '\r' || c == '\0' || c == '#' || c == '"';
  });
}

bool ValidProfile(const std::string& p) {
  return !p.empty() && p.size() <= 32 && std::all_of(p.begin(), p.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
           c == '-' || c == '_';
  });
}

// Whether the daemon's `effective` value is what a drop-in line `value`
// of `keyword` asks for.
bool Effective(const std::string& keyword, const std::string& value, const std::string& effective) {
  if (!IsAlgorithmList(keyword)) return strcasecmp(value.c_str(), effective.c_str()) == 0;
  const std::vector<std::string> have = SplitList(effective);
  const std::vector<std::string> named = SplitList(value.substr(value[0] == '-' || value[0] == '+' || value[0] == '^' ? 1 : 0));
  switch (value[0]) {
    case '-':
      return std::none_of(have.begin(), have.end(), [&](const std::string& a) { return MatchesAny(a, named); });
    case '+':
    case '^':
      return std::all_of(named.begin(), named.end(), [&](const std::string& a) {
        return std::find(have.begin(), have.end(), a) != have.end();
      });
    default:
      return have == named;
  }
}

// The first keyword of a configuration line and the rest, or false for a
// blank or comment line.
bool SplitLine(const std::string& line, std::string* keyword, std::string* rest) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '#') return false;
  size_t end = line.find_first_of(" \t=", start);
  if (end == std::string::npos) end = line.size();
  *keyword = Lower(line.substr(start, end - start));
  size_t value = line.find_first_not_of(" \t=", end);
  *rest = value == std::string::npos ? std::string() : line.substr(value);
  while (!rest->empty() && (rest->back() == '\r' || rest->back() == ' ' || rest->back() == '\t')) {
    rest->pop_back();
  }
  return !keyword->empty();
}


// Include nesting followed when looking for Match blocks; sshd allows more,
// no appliance's configuration has them.
constexpr int kMaxMatchIncludeDepth = 4;

// An Include argument as sshd resolves it: relative to /etc/ssh.
std::string IncludePattern(std::string pattern) {
  pattern.erase(std::remove(pattern.begin(), pattern.end(), '"'), pattern.end());
  if (!pattern.empty() && pattern[0] != '/') pattern = "/etc/ssh/" + pattern;
  return pattern;
}

void CollectMatchKeywords(const std::string& text, const std::string& dropin_path,
                          const std::map<std::string, std::string>& keywords, int depth,
                          std::vector<std::string>* found) {
  bool in_match = false;  // a Match block lasts to the end of its file
  for (const std::string& line : SplitLines(text)) {
    std::string keyword, rest;
    if (!SplitLine(line, &keyword, &rest)) continue;
    if (keyword == "match") {
      in_match = true;
    } else if (keyword == "include" && depth < kMaxMatchIncludeDepth) {
      for (const std::string& argument : SplitList(rest, ' ')) {
        glob_t matches;
        if (glob(IncludePattern(argument).c_str(), 0, nullptr, &matches) == 0) {
          for (size_t i = 0; i < matches.gl_pathc; ++i) {
            std::string included;
            // An unreadable file is sshd's to refuse, in the check after the write.
            if (matches.gl_pathv[i] != dropin_path && ReadWholeFile(matches.gl_pathv[i], &included).ok()) {
              CollectMatchKeywords(included, dropin_path, keywords, depth + 1, found);
            }
          }
        }
        globfree(&matches);
      }
    } else if (in_match) {
      const auto it = keywords.find(keyword);
      if (it != keywords.end() && std::find(found->begin(), found->end(), it->second) == found->end()) {
        found->push_back(it->second);
      }
    }
  }
}

std::string DropInPath(const std::string& root) {
  return RootPath(root, kSshdDropInDir) + "/" + kPolicyDropInName;
}

// The drop-in's path as the daemon, reading absolute paths, names it.
std::string DaemonPath(const std::string& root) {
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return (base == "/" ? std::string() : base) + "/" + kSshdDropInDir + "/" + kPolicyDropInName;
}

// The cipher-only option as sshd_config itself stores it.
Status StoredAesOnly(const std::string& root, bool* aes_only) {
  std::string text;
  SshdSettings settings;
  const std::string path = RootPath(root, kSshdConfigPath);
  ORVA_RETURN_IF_ERROR(ReadWholeFile(path, &text));
  RaisedFailure malformed;  // the parser's own code and line
  ORVA_RETURN_IF_ERROR(malformed.Of(ParseSshdConfig(text, &settings)));
  *aes_only = settings.aes_only;
  return Status();
}

// Reads the drop-in's text; *exists false when there is none.
Status ReadDropIn(const std::string& root, std::string* text, bool* exists) {
  return ReadFileIfExists(DropInPath(root), text, exists);
}

Status WriteDropIn(const std::string& root, const std::string& text) {
  ORVA_RETURN_IF_ERROR(MakeDirectories(RootPath(root, kSshdDropInDir), 0755));
  return ReplaceFileAtomically(DropInPath(root), text, 0644);
}

Status PutBack(const std::string& root, bool existed, const std::string& text) {
  return existed ? WriteDropIn(root, text) : RemoveFileDurably(DropInPath(root));
}

const std::string* FindSetting(const ORVASshdPolicy& policy, const char* keyword) {
  for (const ORVASshdOption& s : policy.settings) {
    if (Lower(s.keyword) == keyword) return &s.value;
  }
  return nullptr;
}

// `host_keys`: the daemon's, which a policy must leave it one of to offer
// (none known: not judged).
Status SetPolicy(Platform& platform, const ORVASshdPolicy& policy,
                 const std::vector<ORVASshHostKey>& host_keys, std::string* not_effective) {
  const std::string& root = platform.root();
  std::set<std::string> keywords;
  for (const ORVASshdOption& s : policy.settings) {
    if (!ValidKeyword(s.keyword) || !ValidValue(s.value) || !keywords.insert(Lower(s.keyword)).second) {
      return ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "a policy cannot set \"%s\" to \"%s\"",
                        s.keyword.c_str(), s.value.c_str());
    }
  }
  if (!policy.profile.empty() && !ValidProfile(policy.profile)) {
    return ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "no policy profile is called \"%s\"",
                      policy.profile.c_str());
  }
  DirLock lock;
  ORVA_RETURN_IF_ERROR(lock.Acquire(RootPath(root, kSshDir)));
  std::string old_text, main_text;
  bool existed = false, aes_only = false;
  ORVA_RETURN_IF_ERROR(ReadDropIn(root, &old_text, &existed));
  if (policy.profile.empty()) return existed ? RemoveFileDurably(DropInPath(root)) : Status();
  ORVA_RETURN_IF_ERROR(ReadWholeFile(RootPath(root, kSshdConfigPath), &main_text));
  ORVA_RETURN_IF_ERROR(StoredAesOnly(root, &aes_only));
  std::string blocking;
  if (!PolicyIncludedFirst(main_text, DaemonPath(root), policy, &blocking)) {
    if (not_effective != nullptr) *not_effective = blocking;
    return ORVA_ERROR(OLIBC_ERR_NOT_EFFECTIVE, "sshd_config reads %s before the policy",
                      blocking.c_str());
  }
  blocking = PolicyKeywordsInMatch(main_text, DaemonPath(root), policy);
  if (!blocking.empty()) {
    if (not_effective != nullptr) *not_effective = blocking;
    return ORVA_ERROR(OLIBC_ERR_NOT_EFFECTIVE,
                      "a Match block of sshd_config or a file it includes sets %s",
                      blocking.c_str());
  }
  ORVA_RETURN_IF_ERROR(WriteDropIn(root, PolicyDropInText(policy, aes_only)));
  SshdView view;
  std::string output;
  Status shown;
  {
    RaisedFailure raised;
    shown = raised.Of(QuerySshdView(root, RootPath(root, kSshdConfigPath), &view, &output));
  }
  if (shown.ok()) {
    blocking = PolicyNotEffective(view, policy, aes_only);
    if (!blocking.empty()) {
      shown = ORVA_ERROR(OLIBC_ERR_NOT_EFFECTIVE, "sshd would not use the policy's %s",
                         blocking.c_str());
    } else if (!host_keys.empty() && !AnyHostKeyOffered(view, host_keys)) {
      shown = ORVA_ERROR(OLIBC_ERR_NO_HOST_KEY,
                         "sshd could offer none of its %zu host keys under the policy %s",
                         host_keys.size(), policy.profile.c_str());
    } else {
      // The check was of the files now in place: the next reader's view.
      AdoptSshdShown(platform, output);
      return Status();
    }
  }
  // Best effort (logged): the failure is the new policy's.
  static_cast<void>(PutBack(root, existed, old_text));
  if (not_effective != nullptr) *not_effective = blocking;
  return shown;
}

}  // namespace

std::string PolicyDropInText(const ORVASshdPolicy& policy, bool aes_only) {
  std::string text = kHeader;
  text += kProfileMarker + policy.profile + "\n";
  if (const std::string* ciphers = FindSetting(policy, kCiphersKeyword)) {
    text += kCiphersMarker + *ciphers + "\n";
  }
  for (const ORVASshdOption& s : policy.settings) {
    const bool ciphers = Lower(s.keyword) == kCiphersKeyword;
    text += s.keyword + " " + (ciphers ? ORVASshdCiphersNarrowed(s.value, aes_only) : s.value) + "\n";
  }
  return text;
}

bool ParsePolicyDropIn(const std::string& text, ORVASshdPolicy* out) {
  ORVASshdPolicy policy;
  std::string ciphers;
  bool marked = false;
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind(kProfileMarker, 0) == 0) {
      policy.profile = line.substr(sizeof(kProfileMarker) - 1);
      marked = true;
    } else if (line.rfind(kCiphersMarker, 0) == 0) {
      ciphers = line.substr(sizeof(kCiphersMarker) - 1);
    }
    std::string keyword, rest;
    if (!SplitLine(line, &keyword, &rest)) continue;
    const size_t start = line.find_first_not_of(" \t");
    ORVASshdOption option{line.substr(start, line.find_first_of(" \t=", start) - start), rest};
    if (keyword == kCiphersKeyword) {
      if (ciphers.empty()) return false;
      option.value = ciphers;
    }
    policy.settings.push_back(option);
  }
  if (!marked || !ValidProfile(policy.profile)) return false;
  *out = std::move(policy);
  return true;
}

bool PolicyIncludedFirst(const std::string& main_text, const std::string& dropin_path,
                         const ORVASshdPolicy& policy, std::string* blocking) {
  std::map<std::string, std::string> keywords;  // lower case -> as the policy spells it
  for (const ORVASshdOption& s : policy.settings) keywords[Lower(s.keyword)] = s.keyword;
  std::vector<std::string> before;
  for (const std::string& line : SplitLines(main_text)) {
    std::string keyword, rest;
    if (!SplitLine(line, &keyword, &rest)) continue;
    if (keyword == "match") break;
    if (keyword == "include") {
      size_t pos = 0;
      while ((pos = rest.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = rest.find_first_of(" \t", pos);
        if (end == std::string::npos) end = rest.size();
        const std::string pattern = IncludePattern(rest.substr(pos, end - pos));
        if (fnmatch(pattern.c_str(), dropin_path.c_str(), FNM_PATHNAME) == 0) {
          std::string joined;
          for (const std::string& k : before) joined += (joined.empty() ? "" : ",") + k;
          *blocking = joined;
          return before.empty();
        }
        pos = end;
      }
    } else if (keywords.count(keyword) != 0 &&
               std::find(before.begin(), before.end(), keywords[keyword]) == before.end()) {
      before.push_back(keywords[keyword]);
    }
  }
  *blocking = "Include";
  return false;
}

std::string PolicyKeywordsInMatch(const std::string& main_text, const std::string& dropin_path,
                                  const ORVASshdPolicy& policy) {
  std::map<std::string, std::string> keywords;  // lower case -> as the policy spells it
  for (const ORVASshdOption& s : policy.settings) keywords[Lower(s.keyword)] = s.keyword;
  std::vector<std::string> found;
  CollectMatchKeywords(main_text, dropin_path, keywords, 0, &found);
  std::string joined;
  for (const std::string& k : found) joined += (joined.empty() ? "" : ",") + k;
  return joined;
}

std::string PolicyNotEffective(const SshdView& view, const ORVASshdPolicy& policy, bool aes_only) {
  std::string missing;
  for (const ORVASshdOption& s : policy.settings) {
    const std::string keyword = Lower(s.keyword);
    const std::string want = keyword == kCiphersKeyword ? ORVASshdCiphersNarrowed(s.value, aes_only) : s.value;
    const std::string* have = FindSshdOption(view, keyword);
    if (have == nullptr || !Effective(keyword, want, *have)) {
      missing += (missing.empty() ? "" : ",") + s.keyword;
    }
  }
  return missing;
}

Status FollowCipherOption(const std::string& root, bool aes_only, DropInUndo* undo) {
  undo->touched = false;
  std::string text;
  bool exists = false;
  ORVASshdPolicy policy;
  ORVA_RETURN_IF_ERROR(ReadDropIn(root, &text, &exists));
  if (!exists || !ParsePolicyDropIn(text, &policy) || FindSetting(policy, kCiphersKeyword) == nullptr) {
    return Status();  // nothing of ours decides the ciphers
  }
  const std::string wanted = PolicyDropInText(policy, aes_only);
  if (wanted == text) return Status();
  ORVA_RETURN_IF_ERROR(WriteDropIn(root, wanted));
  undo->touched = true;
  undo->previous = std::move(text);
  return Status();
}

void UndoFollowCipherOption(const std::string& root, const DropInUndo& undo) {
  // Best effort: a failure is logged where it happens.
  if (undo.touched) static_cast<void>(WriteDropIn(root, undo.previous));
}

}  // namespace orva

ORVA_EXPORT std::string ORVASshdCiphersNarrowed(const std::string& ciphers, bool aes_only) {
  if (!aes_only || ciphers.empty()) return ciphers;
  const std::vector<std::string> aes = orva::SplitList(orva::kAesCipherList);
  std::vector<std::string> kept;
  if (ciphers[0] == '-') {
    const std::vector<std::string> removed = orva::SplitList(ciphers.substr(1));
    for (const std::string& c : aes) {
      if (!orva::MatchesAny(c, removed)) kept.push_back(c);
    }
  } else if (ciphers[0] == '+' || ciphers[0] == '^') {
    kept = aes;  // the default, which holds every one of them, and more
  } else {
    for (const std::string& c : orva::SplitList(ciphers)) {
      if (std::find(aes.begin(), aes.end(), c) != aes.end()) kept.push_back(c);
    }
  }
  // A list without any of them cannot be narrowed: it stays, and the
  // option then reads, truthfully, as off.
  if (kept.empty()) return ciphers;
  std::string out;
  for (const std::string& c : kept) out += (out.empty() ? "" : ",") + c;
  return out;
}

ORVA_EXPORT int32_t ORVASshdPolicyGet(ORVASshdPolicy* out) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  const std::string& root = platform->root();
  if (out == nullptr) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "the policy read without a result"));
    return -1;
  }
  std::string text;
  bool exists = false;
  const orva::Status read = orva::ReadDropIn(root, &text, &exists);
  if (!read.ok()) return orva::RaiseError(read), -1;
  if (!exists) {
    *out = ORVASshdPolicy();
    return 0;
  }
  if (!orva::ParsePolicyDropIn(text, out)) {
    return orva::RaiseError(ORVA_ERROR(OLIBC_ERR_PARSE, "%s is no policy this platform wrote",
                                       orva::DropInPath(root).c_str())),
           -1;
  }
  return 0;
}

ORVA_EXPORT int32_t ORVASshdPolicySet(const ORVASshdPolicy& policy, std::string* not_effective) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  if (not_effective != nullptr) not_effective->clear();
  // A change: the next reader sees the daemon's view of the new drop-in
  // (the check's), also where no restart follows (the SSH shell off).
  orva::Platform::Change change(*platform);
  std::vector<ORVASshHostKey> host_keys;
  if (!policy.profile.empty() && !orva::ReadHostKeys(*platform, &host_keys)) return -1;
  if (!orva::RaiseOnFailure(platform->held_snapshot().StoreBeforeWrite())) return -1;
  const orva::Status set = orva::SetPolicy(*platform, policy, host_keys, not_effective);
  return set.ok() ? 0 : (orva::RaiseError(set), -1);
}
