/*
 * Maps each host error code to its HTTP status with one switch; several codes share a status, so
 * the mapping cannot be reversed.
 */
#include "host/config/host_errors.h"

namespace orva_host {

unsigned HttpStatusFor(HostError error) {
  // There is no default label, so compilers that check enum switches can warn when a new code
  // lacks a case.
  switch (error) {
    case kNoSuchApi:
    case kNoSuchVersion:
    case kNoSuchMethod:
      return 404;
    case kNotAuthenticated:
      return 401;
    case kForbidden:
      return 403;
    case kMethodNotAllowed:
      return 405;
    case kBadRequest:
      return 400;
    case kTooLarge:
      return 413;
    case kTooManyRequests:
      return 429;
    case kRequestTimeout:
      return 408;
    case kTooManyConnections:
      return 503;
    case kInternalError:
      return 500;
    case kChangePending:
    case kNoPendingChange:
    case kChangeRestored:
    case kChangesStopped:
      return 409;
    case kCannotSaveState:
    case kCannotAudit:
      return 503;
    case kSshNotAnswering:
    case kNotEffective:
      return 502;
    case kBusy:
      return 503;
    case kMisdirected:
      return 421;
    case kCrossOrigin:
    case kNotPermitted:
      return 403;
  }
  // Reached only by a value that matches no enumerator, such as a cast integer.
  return 500;
}

}  // namespace orva_host
