/*
 * Turns configuration text into key and value pairs, one line at a time. ParseConfigText cuts and
 * trims each line, skips blanks and comments, and lets ParseLine split the rest; the first reason
 * ParseLine returns ends the parse. Repeated keys are kept as separate entries, so their order
 * matters to whoever applies them.
 */
#include "host/config/config_file.h"

namespace orva_host {
namespace {

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Why `line` is not a setting, or "" when it is one (filled in).
std::string ParseLine(const std::string& line, ConfigSetting* setting) {
  // The first '=' splits the line, so a value may contain more of them.
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return "expected key = value";
  setting->key = Trim(line.substr(0, equals));
  if (setting->key.empty()) return "no key before '='";
  for (char c : setting->key) {
    if (!IsKeyChar(c)) return "bad key \"" + setting->key + "\"";
  }
  std::string value = Trim(line.substr(equals + 1));
  if (!value.empty() && value.front() == '"') {
    // There are no escapes: the next quote closes the value and must be its last character. For ""
    // close is 1 and the substring is empty.
    const size_t close = value.find('"', 1);
    if (close == std::string::npos) return "unterminated quote";
    if (close + 1 != value.size()) return "text after the closing quote";
    value = value.substr(1, close - 1);
  }
  setting->value = value;
  return "";
}

}  // namespace

bool ParseConfigText(const std::string& text, std::vector<ConfigSetting>* settings,
                     std::string* error) {
  size_t line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    // After a last line without a newline, end is text.size(), so start passes it and the loop
    // ends.
    start = end + 1;
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    ConfigSetting setting;
    const std::string why = ParseLine(line, &setting);
    if (!why.empty()) {
      *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    }
    setting.line = line_number;
    // Appends without clearing; after a failure the vector still holds the lines before the bad
    // one.
    settings->push_back(std::move(setting));
  }
  return true;
}

}  // namespace orva_host
