// Fuzzes the sshd_config reader and editor: read the managed settings,
// change the port and the cipher option, write the edited text, read it
// back.
//
// Input: bytes 0-1 the wanted port (0 keeps the current one), byte 2 the
// cipher option (bit 0), the rest the file's text.
//
// Checked on every input: the reader and editor agree on what they refuse;
// the edited text reads back as exactly the wanted settings; editing again
// changes nothing; the lines that are not global Port or Ciphers lines (or
// the editor's own saved-Ciphers comments) are kept byte for byte and in
// order (also CRLF ends and a missing final newline, bar the line end an
// appended line needs); a port change leaves at most one global Port line,
// and without one every Port line stays as it was; an edit to the settings
// the file already has returns the text unchanged; turning the cipher
// option on and then off gives the same text as leaving it off.
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/sshd_config.h"

namespace {

const std::string kMarker = orva::kSavedCiphersMarker;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sshd_config_fuzzer: %s\n", what);
    std::abort();
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The keyword of one line in lower case: the first word, ended by a blank
// or '='; "" for blank and comment lines. Written apart from the editor, so
// that the check does not share its mistakes.
std::string Keyword(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size() || line[i] == '#') return "";
  std::string word;
  for (; i < line.size() && !IsBlank(line[i]) && line[i] != '='; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    word.push_back(c);
  }
  return word;
}

struct Split {
  std::vector<std::string> kept;   // every line but the global Port and Ciphers ones
  std::vector<std::string> ports;  // the global Port lines
  size_t global_ports = 0;
  bool last_line_kept = false;
};

// Lines with their "\r" but without "\n".
Split SplitUnmanaged(const std::string& text) {
  Split split;
  bool global = true;
  size_t pos = 0;
  while (pos < text.size()) {
    // As sshd reads it: a NUL byte ends a line's text and drops its line
    // end, so the next line is joined on; such lines stay together here.
    std::string line, read;
    for (;;) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      const std::string physical = text.substr(pos, nl - pos);
      pos = nl + 1;
      line += physical;
      const size_t nul = physical.find('\0');
      read += physical.substr(0, nul);
      if (nul == std::string::npos || pos >= text.size()) break;
      line += '\n';
    }
    std::string keyword = Keyword(read);
    if (keyword == "match") global = false;
    split.last_line_kept = false;
    if (global && keyword == "port") {
      ++split.global_ports;
      split.ports.push_back(line);
      continue;
    }
    if (global && keyword == "ciphers") continue;
    if (global && read.compare(0, kMarker.size(), kMarker) == 0) continue;
    split.kept.push_back(line);
    split.last_line_kept = true;
  }
  return split;
}

// The kept lines of the edit equal those of the original. In a file without
// a final line end, the last kept line may gain a line end (lines appended
// after it) or lose one (the lines after it removed): with CRLF ends it then
// gains or loses its "\r", and an empty one is gone with its line end.
bool SameLines(std::vector<std::string> before, const std::vector<std::string>& after,
               bool open_last_line) {
  if (open_last_line && before.size() == after.size() + 1 &&
      (before.back().empty() || before.back() == "\r")) {
    before.pop_back();
  }
  if (before.size() != after.size()) return false;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    if (open_last_line && i + 1 == before.size() &&
        (after[i] == before[i] + "\r" || before[i] == after[i] + "\r")) {
      continue;
    }
    // A last line joined on by a NUL byte holds line ends of its own: the
    // trailing ones may go or come the same way.
    if (open_last_line && i + 1 == before.size() && before[i].find('\0') != std::string::npos) {
      const auto trimmed = [](std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        return line;
      };
      if (trimmed(before[i]) == trimmed(after[i])) continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// The platform logs every file it refuses: not to the machine's log,
// thousands of times a second.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setlogmask(LOG_MASK(LOG_EMERG));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t wanted_port = static_cast<uint32_t>(data[0]) << 8 | data[1];
  const bool wanted_aes = data[2] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);

  orva::SshdSettings have;
  std::string edited;
  if (!orva::ParseSshdConfig(text, &have)) {
    Check(!orva::EditSshdConfig(text, orva::SshdSettings{}, &edited),
          "the editor accepted a file the reader refuses");
    return 0;
  }
  Check(have.port >= 1 && have.port <= 65535, "read a port out of range");

  orva::SshdSettings want;
  want.port = wanted_port == 0 ? have.port : wanted_port;
  want.aes_only = wanted_aes;
  // A line joined by a NUL byte is never edited: a change that would have to
  // is refused, and only then.
  if (!orva::EditSshdConfig(text, want, &edited)) {
    Check(text.find('\0') != std::string::npos, "the editor refused a readable file");
    return 0;
  }

  orva::SshdSettings back;
  Check(orva::ParseSshdConfig(edited, &back), "the edited text does not read back");
  // An administrator's own AES line stays when the option goes off, so the
  // text may still read as cipher-only (its caller refuses that write).
  const bool own_aes_line_kept = have.aes_only && !want.aes_only && back.aes_only;
  Check(back.port == want.port && (back.aes_only == want.aes_only || own_aes_line_kept),
        "the edited text reads back other settings");

  std::string again;
  Check(orva::EditSshdConfig(edited, want, &again) && again == edited, "a second edit changed it");

  const Split before = SplitUnmanaged(text);
  const Split after = SplitUnmanaged(edited);
  const bool open_last_line = !text.empty() && text.back() != '\n';
  Check(SameLines(before.kept, after.kept, open_last_line), "an unmanaged line changed");
  if (want.port != have.port) {
    Check(after.global_ports <= 1, "more than one global Port line left");
  } else {
    Check(SameLines(before.ports, after.ports, open_last_line),
          "a Port line changed without a port change");
  }
  // (When the last line itself goes, blank lines before it may keep theirs.)
  if (!text.empty() && !edited.empty() && (!open_last_line || before.last_line_kept)) {
    Check((text.back() == '\n') == (edited.back() == '\n'), "the final newline changed");
  }
  if (want == have) Check(edited == text, "an edit to the current settings changed the text");
  if (want.aes_only && !have.aes_only && text.find(kMarker) == std::string::npos) {
    orva::SshdSettings off = want;
    off.aes_only = false;
    std::string on_then_off, port_only;
    Check(orva::EditSshdConfig(edited, off, &on_then_off) &&
              orva::EditSshdConfig(text, off, &port_only),
          "the editor refused to turn the cipher option off");
    // As above: an open last line may gain or lose a "\r" (a line appended
    // after it cannot tell its "\r" from that of a CRLF end).
    Check(on_then_off == port_only || (open_last_line && (on_then_off + "\r" == port_only ||
                                                          on_then_off == port_only + "\r")),
          "turning the cipher option on and off did not give the text back");
  }
  return 0;
}
