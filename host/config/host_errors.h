// The host's own error codes (1001-1099; modules use other ranges) and the
// HTTP status each one is sent with.
#ifndef ORVA_HOST_HOST_ERRORS_H_
#define ORVA_HOST_HOST_ERRORS_H_

#include <cstdint>

namespace orva_host {

enum HostError : int32_t {
  kNoSuchApi = 1001,           // 404
  kNoSuchVersion = 1002,       // 404
  kNoSuchMethod = 1003,        // 404
  kNotAuthenticated = 1004,    // 401
  kForbidden = 1005,           // 403: missing or wrong CSRF header
  kMethodNotAllowed = 1006,    // 405: state change over GET, or a wrong HTTP verb
  kBadRequest = 1007,          // 400: malformed request, parameters or JSON
  kTooLarge = 1008,            // 413 (431 for a header)
  kTooManyRequests = 1009,     // 429: failed logins throttled
  kRequestTimeout = 1010,      // 408
  kTooManyConnections = 1011,  // 503
  kInternalError = 1012,       // 500: a module gave no single answer or threw
  kChangePending = 1013,       // 409: another change waits for its confirmation
  kNoPendingChange = 1014,     // 409: confirm or revert with no change pending
  kChangeRestored = 1015,      // 409: the pending change was restored already
  kCannotSaveState = 1016,     // 503: the state before a change could not be saved
  kBusy = 1017,                // 503: no worker free soon enough, or the API stayed locked
  kMisdirected = 1018,         // 421: a Host header naming no name of this host
  kCrossOrigin = 1019,         // 403: a cookie POST from another origin
  kNotPermitted = 1020,        // 403: the caller's role may not call this method
  kSshNotAnswering = 1021,     // 502: after the change SSH did not answer: undone
  kNotEffective = 1022,        // 502: the machine does not run what the change made: undone
  kChangesStopped = 1023,      // 409: an undo failed or a snapshot is unreadable: resolve it first
  kCannotAudit = 1024,         // 503: the audit trail cannot be written: nothing was changed
};

// The HTTP status that goes with `error`.
unsigned HttpStatusFor(HostError error);

}  // namespace orva_host

#endif  // ORVA_HOST_HOST_ERRORS_H_
