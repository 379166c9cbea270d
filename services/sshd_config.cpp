#include "services/sshd_config.h"

#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/orva_services.h"
#include "services/last_error.h"

namespace orva {

const char kAesCipherList[] =
    "aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com";
const char kSavedCiphersMarker[] = "#orva-saved-ciphers-line: ";

namespace {

// One line of the file, as byte offsets into the text.
struct Line {
  size_t begin = 0;               // first byte
  size_t end = 0;                 // one past the content (before "\r\n" or "\n")
  size_t next = 0;                // one past the line end
  std::string keyword;            // lower case; empty for blank and comment lines
  std::vector<std::string> args;  // unquoted, up to a comment
  size_t args_begin = 0;          // span of the arguments in the text
  size_t args_end = 0;
  bool global = true;          // before the first Match
  bool joined = false;         // a NUL byte joined the next line on: never edited in place
  bool bad_quote = false;      // a double quote without its closing one
  bool saved_ciphers = false;  // a comment of the editor's own holding a Ciphers line
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Splits the arguments the way sshd does: blank-separated words, double
// quotes group, a word starting with '#' begins a comment.
void SplitArgs(const std::string& text, Line* line) {
  size_t i = line->args_begin;
  line->args_end = i;
  while (i < line->end) {
    while (i < line->end && IsSpace(text[i])) ++i;
    if (i == line->end || text[i] == '#') break;
    std::string word;
    if (text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string::npos || close >= line->end) {
        // sshd refuses such a line; keep the rest of it as one word.
        line->bad_quote = true;
        close = line->end;
      }
      word = text.substr(i + 1, close - i - 1);
      i = std::min(close + 1, line->end);
    } else {
      size_t start = i;
      while (i < line->end && !IsSpace(text[i])) ++i;
      word = text.substr(start, i - start);
    }
    line->args.push_back(word);
    line->args_end = i;
  }
}

// The keyword and arguments of the line [line->begin, line->end) of `text`.
void ParseLine(const std::string& text, Line* line, bool* global) {
  size_t i = line->begin;
  while (i < line->end && IsSpace(text[i])) ++i;
  if (i < line->end && text[i] != '#') {
    size_t kw = i;
    while (i < line->end && !IsSpace(text[i]) && text[i] != '=') ++i;
    line->keyword = text.substr(kw, i - kw);
    std::transform(line->keyword.begin(), line->keyword.end(), line->keyword.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    while (i < line->end && IsSpace(text[i])) ++i;
    if (i < line->end && text[i] == '=') ++i;
    line->args_begin = i;
    SplitArgs(text, line);
    if (line->keyword == "match") *global = false;
  } else if (text.compare(line->begin, sizeof(kSavedCiphersMarker) - 1, kSavedCiphersMarker) == 0) {
    line->saved_ciphers = true;
  }
}

// Whether the last line of the text holds a NUL byte.
bool LastLineHoldsNul(const std::string& text) {
  const size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const size_t start = nl == std::string::npos ? 0 : nl + 1;
  return memchr(text.data() + start, '\0', end - start) != nullptr;
}

// The lines as sshd reads them: a NUL byte ends a line's text there, and
// the rest of that line, its line end included, is dropped, so the next
// line is joined on (a comment then takes it in).
std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  bool global = true;
  size_t pos = 0;
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    std::string joined;  // the text sshd reads, when a NUL byte joined lines
    for (;;) {
      const size_t nl = text.find('\n', pos);
      const size_t end = nl == std::string::npos ? text.size() : nl;
      const void* nul = memchr(text.data() + pos, '\0', end - pos);
      if (nul == nullptr) {
        line.next = nl == std::string::npos ? text.size() : nl + 1;
        line.end = end;
        if (line.end > pos && text[line.end - 1] == '\r') --line.end;
        if (line.joined) joined.append(text, pos, line.end - pos);
        break;
      }
      line.joined = true;
      joined.append(text, pos, static_cast<const char*>(nul) - (text.data() + pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (pos >= text.size()) {
        line.next = line.end = text.size();
        break;
      }
    }
    pos = line.next;
    if (line.joined) {
      // Read from the joined text; such a line is kept byte for byte.
      Line read;
      read.end = joined.size();
      ParseLine(joined, &read, &global);
      line.keyword = read.keyword;
      line.args = read.args;
      line.bad_quote = read.bad_quote;
    } else {
      ParseLine(text, &line, &global);
    }
    line.global = global;
    lines.push_back(line);
  }
  return lines;
}

std::set<std::string> CipherNames(const std::string& list, size_t* count) {
  std::set<std::string> names;
  *count = 0;
  for (size_t s = 0, e; s <= list.size(); s = e + 1) {
    e = list.find(',', s);
    if (e == std::string::npos) e = list.size();
    names.insert(list.substr(s, e - s));
    ++*count;
  }
  return names;
}

bool IsAesSet(const Line& line) { return line.args.size() == 1 && IsAesCipherSet(line.args[0]); }

// The line as the editor writes it, byte for byte: an administrator's own
// line, even one naming the AES set in another order, is never the editor's.
bool IsEditorsCiphersLine(const std::string& text, const Line& line) {
  const std::string own = std::string("Ciphers ") + kAesCipherList;
  if (line.end - line.begin < own.size() || text.compare(line.begin, own.size(), own) != 0) {
    return false;
  }
  // The editor ends its line as the line it stands beside ends, so a file
  // whose lines end in more than one "\r" gives it those too.
  for (size_t i = line.begin + own.size(); i < line.end; ++i) {
    if (text[i] != '\r') return false;
  }
  return true;
}

struct Managed {
  std::vector<const Line*> ports;    // global Port lines, in order
  std::vector<const Line*> ciphers;  // global Ciphers lines, in order
  const Line* first_match = nullptr;
  const Line* malformed = nullptr;      // the first line sshd would read otherwise
  const Line* saved_ciphers = nullptr;  // an owned comment right before ciphers[0]
};

// Whether an owned comment holds a Ciphers line: one edited by hand into
// something else is only a comment.
bool HoldsCiphersLine(const std::string& text, const Line& comment) {
  const size_t marker = sizeof(kSavedCiphersMarker) - 1;
  const std::vector<Line> held =
      SplitLines(text.substr(comment.begin + marker, comment.end - comment.begin - marker));
  return held.size() == 1 && held[0].keyword == "ciphers" && !held[0].bad_quote;
}

Managed FindManaged(const std::string& text, const std::vector<Line>& lines) {
  Managed m;
  const Line* previous = nullptr;
  for (const Line& line : lines) {
    if (m.malformed == nullptr &&
        (line.next - line.begin > kMaxSshdConfigLine ||
         // sshd takes the quotes out of a keyword: P"ort" is Port to it.
         line.keyword.find('"') != std::string::npos ||
         // sshd refuses the whole file; the editor would not know the line.
         line.bad_quote)) {
      m.malformed = &line;
    }
    if (line.global && line.keyword == "ciphers" && m.ciphers.empty() && previous != nullptr &&
        previous->saved_ciphers && previous->global && HoldsCiphersLine(text, *previous)) {
      m.saved_ciphers = previous;
    }
    previous = &line;
    if (!line.global) {
      if (m.first_match == nullptr) m.first_match = &line;
      continue;
    }
    if (line.keyword == "port") m.ports.push_back(&line);
    if (line.keyword == "ciphers") m.ciphers.push_back(&line);
  }
  return m;
}

// The 1-based number of `line` in `text`, for a log line.
size_t LineNumber(const std::string& text, const Line& line) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + line.begin, '\n'));
}

bool ReadManaged(const std::string& text, const Managed& m, SshdSettings* out) {
  if (m.malformed != nullptr) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_PARSE,
                                     "sshd configuration line %zu: too long, a quoted keyword or "
                                     "an unclosed quote",
                                     LineNumber(text, *m.malformed)));
  }
  SshdSettings s;
  if (!m.ports.empty()) {
    const Line& port = *m.ports.front();
    if (port.bad_quote || port.args.size() != 1 || !ParsePort(port.args[0], &s.port)) {
      return RaiseOnFailure(ORVA_ERROR(
          OLIBC_ERR_PARSE, "sshd configuration line %zu: a Port line we cannot read",
          LineNumber(text, port)));
    }
  }
  if (!m.ciphers.empty() && m.ciphers.front()->bad_quote) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_PARSE,
                                     "sshd configuration line %zu: an unclosed quote",
                                     LineNumber(text, *m.ciphers.front())));
  }
  s.aes_only = !m.ciphers.empty() && IsAesSet(*m.ciphers.front());
  *out = s;
  return true;
}

bool Joined(const std::string& text, const Line& line) {
  return RaiseOnFailure(
      ORVA_ERROR(OLIBC_ERR_PARSE,
                 "sshd configuration line %zu: a NUL byte joins the next line on, "
                 "so it is not edited",
                 LineNumber(text, line)));
}

std::string LineEndOf(const std::string& text) {
  size_t nl = text.find('\n');
  return nl != std::string::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

bool ParsePort(const std::string& text, uint32_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool IsAesCipherSet(const std::string& list) {
  size_t want_count = 0, have_count = 0;
  const std::set<std::string> want = CipherNames(kAesCipherList, &want_count);
  return CipherNames(list, &have_count) == want && have_count == want_count;
}

bool ParseSshdConfig(const std::string& text, SshdSettings* out) {
  std::vector<Line> lines = SplitLines(text);
  return ReadManaged(text, FindManaged(text, lines), out);
}

std::vector<std::string> IncludeArguments(const std::string& text) {
  std::vector<std::string> args;
  for (const Line& line : SplitLines(text)) {
    if (line.keyword == "include") args.insert(args.end(), line.args.begin(), line.args.end());
  }
  return args;
}

SshdChange ChangeBetween(const SshdSettings& have, const SshdSettings& want) {
  SshdChange change;
  change.set_port = want.port != have.port;
  change.port = want.port;
  change.set_aes_only = want.aes_only != have.aes_only;
  change.aes_only = want.aes_only;
  return change;
}

bool EditSshdConfig(const std::string& text, const SshdSettings& want, std::string* out) {
  SshdSettings have;
  return ParseSshdConfig(text, &have) && EditSshdConfig(text, ChangeBetween(have, want), out);
}

bool EditSshdConfig(const std::string& text, const SshdChange& change, std::string* out) {
  std::vector<Line> lines = SplitLines(text);
  Managed m = FindManaged(text, lines);
  SshdSettings have;
  if (!ReadManaged(text, m, &have)) return false;
  if (change.set_port && (change.port < 1 || change.port > 65535)) {
    return RaiseOnFailure(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "port %u is not one of 1 to 65535", change.port));
  }

  const std::string eol = LineEndOf(text);
  std::string inserted;  // lines placed before the first Match or at the end
  std::set<const Line*> removed;
  const Line* port_line = nullptr;     // its argument is replaced
  const Line* saved_line = nullptr;    // replaced by the line it holds
  const Line* ciphers_line = nullptr;  // replaced by a saved copy of it and the AES set

  if (change.set_port && change.port != have.port) {
    if (m.ports.empty()) {
      if (change.port != kDefaultSshPort) inserted += "Port " + std::to_string(change.port) + eol;
    } else {
      port_line = m.ports.front();
      removed.insert(m.ports.begin() + 1, m.ports.end());
    }
  }
  if (change.set_aes_only && change.aes_only != have.aes_only) {
    if (change.aes_only) {
      if (m.ciphers.empty()) {
        inserted += std::string("Ciphers ") + kAesCipherList + eol;
      } else {
        ciphers_line = m.ciphers.front();
        // A copy left from an earlier time: the line it was taken from is gone.
        if (m.saved_ciphers != nullptr) removed.insert(m.saved_ciphers);
      }
    } else if (m.saved_ciphers != nullptr && IsEditorsCiphersLine(text, *m.ciphers.front())) {
      saved_line = m.saved_ciphers;
      removed.insert(m.ciphers.front());
    } else {
      for (const Line* line : m.ciphers) {
        if (IsEditorsCiphersLine(text, *line)) removed.insert(line);
      }
    }
  }

  // A line joined by a NUL byte is kept as it is: one to change or remove
  // cannot be edited without changing what sshd reads around it.
  for (const Line* line : {port_line, saved_line, ciphers_line}) {
    if (line != nullptr && line->joined) return Joined(text, *line);
  }
  for (const Line* line : removed) {
    if (line->joined) return Joined(text, *line);
  }

  std::string result;
  result.reserve(text.size() + inserted.size() + 16);
  bool placed = inserted.empty();
  // sshd drops the line end of a line holding a NUL byte and joins the next
  // line on, so nothing is appended after a last line holding one.
  const Line* insert_before = m.first_match;
  if (insert_before == nullptr && !lines.empty() && LastLineHoldsNul(text)) {
    insert_before = &lines.back();
  }
  for (const Line& line : lines) {
    if (&line == insert_before && !placed) {
      result += inserted;
      placed = true;
    }
    if (removed.count(&line) != 0) continue;
    if (&line == port_line) {
      result.append(text, line.begin, line.args_begin - line.begin);
      // The new value must stay a word of its own: after a keyword given
      // without arguments, and before a comment that followed a quoted
      // value without a blank ("Port "22"#").
      const char before = text[line.args_begin - 1];
      if (!IsSpace(before) && before != '=') result += ' ';
      result += std::to_string(change.port);
      if (line.args_end < line.end && !IsSpace(text[line.args_end])) result += ' ';
      result.append(text, line.args_end, line.next - line.args_end);
    } else if (&line == ciphers_line) {
      // The line itself goes into a comment, to come back byte for byte.
      const size_t end_length = line.next - line.end;
      const bool has_newline = end_length > 0 && text[line.next - 1] == '\n';
      result += kSavedCiphersMarker;
      result.append(text, line.begin, line.end - line.begin);
      if (has_newline) {
        result.append(text, line.end, end_length);
      } else {
        // An open last line: the comment needs a line end of its own, one
        // that keeps a "\r" ending the saved line a part of it.
        const bool ends_in_cr = line.end > line.begin && text[line.end - 1] == '\r';
        result += ends_in_cr ? "\r\n" : eol;
      }
      result += std::string("Ciphers ") + kAesCipherList;
      result.append(text, line.end, end_length);
    } else if (&line == saved_line) {
      // Back with the line end of the Ciphers line it stood for, and the
      // CRs before it: one that ended an open last line stays where a line
      // appended later put a line end after it.
      const Line& aes = *m.ciphers.front();
      const size_t marker = sizeof(kSavedCiphersMarker) - 1;
      result.append(text, line.begin + marker, line.end - line.begin - marker);
      const std::string tail = text.substr(aes.args_end, aes.next - aes.args_end);
      const bool only_line_end = tail.find_first_not_of("\r\n") == std::string::npos;
      result += only_line_end ? tail : text.substr(aes.end, aes.next - aes.end);
    } else {
      result.append(text, line.begin, line.next - line.begin);
    }
  }
  if (!placed) {
    // At the end: after the last line, keeping a missing final newline missing.
    bool open_last_line = !result.empty() && result.back() != '\n';
    if (open_last_line) {
      inserted.resize(inserted.size() - eol.size());
      result += eol;
    }
    result += inserted;
  }
  // A removed last line must not leave a final newline the file did not have.
  if (!text.empty() && text.back() != '\n' && !result.empty() && result.back() == '\n') {
    result.pop_back();
    if (eol.size() == 2 && !result.empty() && result.back() == '\r') result.pop_back();
  }
  out->swap(result);
  return true;
}

}  // namespace orva
