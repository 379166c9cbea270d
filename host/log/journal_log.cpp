#include "host/log/journal_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "host/log/log_context.h"
#include "util/systemd_library.h"

namespace orva_host {
namespace {

std::atomic<bool> g_to_journal{false};
const orva::util::SystemdLibrary* g_systemd = nullptr;  // set before g_to_journal
const char* g_identifier = "";

// Whether standard error is the journal stream systemd named.
bool StderrIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void AddField(std::string* text, const char* name, const std::string& value,
              struct iovec* iov, int* count) {
  *text = std::string(name) + "=" + value;
  iov[*count].iov_base = text->data();
  iov[*count].iov_len = text->size();
  ++*count;
}

void SendToJournal(int priority, const char* format, va_list args) {
  // glibc's vsnprintf knows %m, as syslog(3) does; errno is the caller's.
  char message[4096];
  vsnprintf(message, sizeof message, format, args);
  std::string fields[7];
  struct iovec iov[7];
  int count = 0;
  AddField(&fields[0], "MESSAGE", message, iov, &count);
  AddField(&fields[1], "PRIORITY", std::to_string(LOG_PRI(priority)), iov, &count);
  AddField(&fields[2], "SYSLOG_IDENTIFIER", g_identifier, iov, &count);
  AddField(&fields[3], "SYSLOG_FACILITY", std::to_string(LOG_FAC(priority) != 0
                                                             ? LOG_FAC(priority)
                                                             : LOG_FAC(LOG_USER)),
           iov, &count);
  if (const LogFields* call = CurrentLogFields()) {
    if (!call->api.empty()) AddField(&fields[4], "API", call->api, iov, &count);
    if (!call->method.empty()) AddField(&fields[5], "METHOD", call->method, iov, &count);
    if (!call->client.empty()) AddField(&fields[6], "CLIENT", call->client, iov, &count);
  }
  g_systemd->journal_sendv(iov, count);
}

void Log(int priority, const char* format, va_list args) {
  if (g_to_journal.load(std::memory_order_relaxed)) return SendToJournal(priority, format, args);
  vsyslog(priority, format, args);
}

}  // namespace

bool OpenHostLog(const char* identifier) {
  g_identifier = identifier;
  // Loaded before records go to the journal: its failure is logged the
  // other way.
  if (StderrIsJournal() && (g_systemd = orva::util::LoadSystemdLibrary()) != nullptr) {
    g_to_journal.store(true, std::memory_order_relaxed);
    return true;
  }
  openlog(identifier, LOG_PID | LOG_PERROR, LOG_USER);
  return false;
}

}  // namespace orva_host

// The process's syslog(3): every library and module of the process calls
// these instead of the C library's (exported from the executable).
extern "C" __attribute__((visibility("default"))) void syslog(int priority, const char* format,
                                                              ...) {
  va_list args;
  va_start(args, format);
  orva_host::Log(priority, format, args);
  va_end(args);
}

// What a call of syslog(3) becomes in code built with _FORTIFY_SOURCE.
extern "C" __attribute__((visibility("default"))) void __syslog_chk(int priority, int,
                                                                    const char* format, ...) {
  va_list args;
  va_start(args, format);
  orva_host::Log(priority, format, args);
  va_end(args);
}
