// libpam, loaded on the first password check instead of at every start:
// it and the libraries it brings (libaudit, libcap-ng) are about 1.5 ms of
// each start of the host, which most starts never use.
#ifndef ORVA_HOST_AUTH_PAM_LIBRARY_H_
#define ORVA_HOST_AUTH_PAM_LIBRARY_H_

#include <security/pam_appl.h>

namespace orva_host {

// The entry points of libpam the password checks use.
struct PamLibrary {
  decltype(&pam_start_confdir) start_confdir;
  decltype(&pam_set_item) set_item;
  decltype(&pam_authenticate) authenticate;
  decltype(&pam_acct_mgmt) acct_mgmt;
  decltype(&pam_end) end;
};

// libpam's functions, loaded by the first call (which blocks on the
// loader: never on an I/O thread) and kept for the process; null when
// libpam cannot be loaded or lacks one of them (logged once). Thread-safe.
const PamLibrary* LoadPamLibrary();

}  // namespace orva_host

#endif  // ORVA_HOST_AUTH_PAM_LIBRARY_H_
