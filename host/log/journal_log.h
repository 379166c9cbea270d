// Where the host process's log records go. Started by systemd with its
// standard error connected to the journal (JOURNAL_STREAM names it), every
// record goes straight to the journal, once, with PRIORITY,
// SYSLOG_IDENTIFIER and, inside a LogScope, API, METHOD and CLIENT.
// Otherwise records go to syslog and to standard error, as openlog(3) with
// LOG_PERROR does.
//
// This covers every syslog(3) call of the process: the host's, the platform
// library's and the modules' (the executable exports syslog and
// __syslog_chk, which take the place of the C library's).
#ifndef ORVA_HOST_JOURNAL_LOG_H_
#define ORVA_HOST_JOURNAL_LOG_H_

namespace orva_host {

// Call once, first thing in main(). True when records go to the journal.
bool OpenHostLog(const char* identifier);

}  // namespace orva_host

#endif  // ORVA_HOST_JOURNAL_LOG_H_
