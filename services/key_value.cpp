/*
 * Reads and edits key="value" text line by line. ParseLine is the one place that decides what a
 * line is; ParseKeyValues collects its assignments, and SetKeyValue uses it to find the lines to
 * replace. FormatKeyValue writes the escapes that ParseLine undoes.
 */
#include "services/key_value.h"

#include <vector>

#include "services/text_lines.h"

namespace orva {
namespace {

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Counting '\r' as blank lets lines with "\r\n" ends parse.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

enum class LineKind { kIgnored, kAssignment, kMalformed };

// Classifies one line (without its '\n'); for an assignment fills key/value.
LineKind ParseLine(const std::string& line, std::string* key, std::string* value) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size() || line[i] == '#') return LineKind::kIgnored;
  size_t key_start = i;
  while (i < line.size() && IsKeyChar(line[i])) ++i;
  // The '=' must follow the key directly, so `a ="1"` is malformed.
  if (i == key_start || i == line.size() || line[i] != '=') return LineKind::kMalformed;
  *key = line.substr(key_start, i - key_start);
  ++i;
  if (i == line.size() || line[i] != '"') return LineKind::kMalformed;
  ++i;
  // The caller passes the same string for every line, so the last value must be cleared first.
  value->clear();
  for (;; ++i) {
    if (i == line.size()) return LineKind::kMalformed;  // no closing quote
    char c = line[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 == line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) {
        return LineKind::kMalformed;
      }
      // Steps over the backslash and takes the next character as it is, so an escaped quote does
      // not end the value: `a\"b` gives `a"b`.
      c = line[++i];
    }
    value->push_back(c);
  }
  for (++i; i < line.size(); ++i) {
    if (!IsBlank(line[i])) return LineKind::kMalformed;
  }
  return LineKind::kAssignment;
}


}  // namespace

bool IsValidKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

// Adds to *out without clearing it, so entries already there stay unless the text assigns them
// again.
bool ParseKeyValues(const std::string& text, KeyValues* out, size_t* bad_line) {
  bool ok = true;
  std::string key, value;
  std::vector<std::string> lines = SplitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    switch (ParseLine(lines[n], &key, &value)) {
      case LineKind::kIgnored:
        break;
      case LineKind::kAssignment:
        (*out)[key] = value;
        break;
      case LineKind::kMalformed:
        // `ok` is still true at the first malformed line alone, so later ones do not overwrite the
        // number.
        if (ok && bad_line != nullptr) *bad_line = n + 1;
        ok = false;
        break;
    }
  }
  return ok;
}

std::string FormatKeyValue(const std::string& key, const std::string& value) {
  std::string line = key + "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') line.push_back('\\');
    line.push_back(c);
  }
  line += "\"\n";
  return line;
}

std::string SetKeyValue(const std::string& text, const std::string& key, const std::string& value) {
  std::string out;
  bool placed = false;
  std::string line_key, line_value;
  for (const std::string& line : SplitLines(text)) {
    // A malformed line is copied through unchanged, even when it begins with `key`. Setting a to 9
    // in a="1", b="2", a="3" gives a="9", b="2".
    if (ParseLine(line, &line_key, &line_value) == LineKind::kAssignment && line_key == key) {
      if (!placed) out += FormatKeyValue(key, value);
      placed = true;
      continue;
    }
    out += line;
    // A last line without a line end gets one, so an assignment appended below starts on its own
    // line.
    out += '\n';
  }
  if (!placed) out += FormatKeyValue(key, value);
  return out;
}

}  // namespace orva
