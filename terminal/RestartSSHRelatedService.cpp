// Restarting what depends on the SSH daemon's configuration while the SSH
// shell itself stays off: the SFTP service, or else the rsync daemon.
#include "module/TerminalLog.h"
#include "module/TerminalServiceHandler.h"
#include "platform/orva_services.h"

int32_t TerminalServiceHandler::RestartSSHRelatedService() {
  // Any non-zero answer, a failed query included, counts as enabled here:
  // a needless restart is harmless, a missed one keeps a stale daemon.
  if (OLIBServiceIsEnabled("sftp") != 0) {
    if (OLIBServiceRestart("sftp") < 0) {
      TERMINAL_LOG_ERR("%s:%d cannot restart sftp service");
      SetError(TERMINAL_ERR_GENERIC);
      return -1;
    }
    return 0;
  }
  if (OLIBServiceIsEnabled("rsyncd") == 0) return 0;
  if (OLIBServiceRestart("rsyncd") < 0) {
    TERMINAL_LOG_ERR("%s:%d cannot restart rsync service");
    SetError(TERMINAL_ERR_GENERIC);
    return -1;
  }
  return 0;
}
