// Splitting configuration text: the lines of a file, the items of a list.
// Pure functions.
#ifndef ORVA_SERVICES_TEXT_LINES_H_
#define ORVA_SERVICES_TEXT_LINES_H_

#include <string>
#include <vector>

namespace orva {

// The lines of `text` without their '\n'; a last line without one counts,
// an empty text has none.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The non-empty items of `list` between `separator`s ("a,,b" is a, b).
inline std::vector<std::string> SplitList(const std::string& list, char separator = ',') {
  std::vector<std::string> items;
  for (size_t pos = 0, end; pos <= list.size(); pos = end + 1) {
    end = list.find(separator, pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) items.push_back(list.substr(pos, end - pos));
  }
  return items;
}

}  // namespace orva

#endif  // ORVA_SERVICES_TEXT_LINES_H_
