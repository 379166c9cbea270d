// Reading the terminal settings for "get".
#include <cstring>

#include "module/TerminalLog.h"
#include "module/TerminalServiceHandler.h"
#include "platform/orva_services.h"

// Any version but 2 gets only the two service flags. They are written before the configuration is
// read, so after a failure out still holds them and the caller must go by the result.
bool TerminalServiceHandler::GetData(Json::Value& out, int version) {
  SSH_SERVICE_CONF conf;
  std::memset(&conf, 0, sizeof(conf));

  // A failed query, being negative, reads as on here, whereas CheckApplyStatus takes only 1 as on.
  out["enable_ssh"] = Json::Value(OLIBServiceIsEnabled("ssh-shell") != 0);
  out["enable_telnet"] = Json::Value(ORVAServiceStatusGet(SERVICE_TELNET) != 0);

  if (version == 2) {
    if (ORVAServiceSSHConfGet(&conf) < 0) {
      const int32_t error = OLIBCErrGet();
      const char* error_file = OLIBCErrorGetFile();
      const int32_t error_line = OLIBCErrorGetLine();
      TERMINAL_LOG_ERR("%s:%d Failed to get ssh config.[0x%04X %s:%d]",
                       static_cast<unsigned>(error), error_file, error_line);
      SetError(TERMINAL_ERR_GENERIC);
      return false;
    }
    // The port's 32 bits as an unsigned value: it never reads as negative.
    out["ssh_port"] = Json::Value(static_cast<Json::UInt>(conf.port));
    // Any non-zero flag becomes true, so 5 and -7 are answered alike.
    out["ssh_hw_acc_cipher_support"] = Json::Value(conf.hw_acc_cipher_support != 0);
    out["ssh_hw_acc_cipher_list"] = Json::Value("");
    out["ssh_hw_acc_cipher_only"] = Json::Value(conf.hw_acc_cipher_only != 0);
  }
  return true;
}
