/*
 * Collects log lines in a global list that exists only while a LogCapture does; the observer
 * appends to it and the readers copy it, all under one mutex.
 */
#include "services/test_log.h"

#include <mutex>

#include "services/platform_log.h"

namespace orva {
namespace {

std::mutex g_mu;
std::vector<std::string>* g_lines = nullptr;

void Record(const char* line) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_lines != nullptr) g_lines->push_back(line);
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines = new std::vector<std::string>();
  }
  SetLogObserverForTesting(Record);
}

LogCapture::~LogCapture() {
  // The observer goes first; a Record call already under way then finds either the list or null.
  SetLogObserverForTesting(nullptr);
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return *g_lines;
}

int LogCapture::Count(const std::string& text) const {
  int count = 0;
  for (const std::string& line : Lines()) count += line.find(text) != std::string::npos;
  return count;
}

}  // namespace orva
