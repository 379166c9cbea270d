// Applying the terminal settings for "set".
#include <cstring>

#include "module/TerminalLog.h"
#include "module/TerminalServiceHandler.h"
#include "platform/orva_services.h"

namespace {

// What one SetData() call learns and decides, in the order it does.
struct SetState {
  bool sshBefore = false;
  bool telnetBefore = false;
  bool sshWanted = false;
  bool telnetWanted = false;
  bool confChanged = false;
  bool portChanged = false;
  bool rollbackTelnet = false;
  bool rollbackSsh = false;
};

void LogTelnetEvent(int32_t event_id) { ORVALogSet1(2, 1, event_id, "", "", "", ""); }

}  // namespace

bool TerminalServiceHandler::SetData(int version) {
  SetState state;
  SSH_SERVICE_CONF currentConf;
  SSH_SERVICE_CONF wantedConf;
  std::memset(&currentConf, 0, sizeof(currentConf));
  std::memset(&wantedConf, 0, sizeof(wantedConf));
  OrvaConf systemConf;

  // Every failing step returns false from here; the switch-backs below then
  // run on every path that is not left by an exception.
  const bool succeeded = [&]() -> bool {
    if (!CheckParam(version)) return false;

    state.sshBefore = OLIBServiceIsEnabled("ssh-shell") != 0;
    state.telnetBefore = ORVAServiceStatusGet(SERVICE_TELNET) != 0;

    const Json::Value enableSsh = request->GetParam("enable_ssh", Json::Value());
    state.sshWanted = enableSsh.isNull() ? state.sshBefore : enableSsh.asBool();
    const Json::Value enableTelnet = request->GetParam("enable_telnet", Json::Value());
    state.telnetWanted = enableTelnet.isNull() ? state.telnetBefore : enableTelnet.asBool();

    if (state.telnetWanted != state.telnetBefore) {
      const int32_t action = state.telnetWanted ? SERVICE_ACTION_ENABLE : SERVICE_ACTION_DISABLE;
      if (ORVAServiceActionSet(SERVICE_TELNET, action) != 0) {
        TERMINAL_LOG_ERR("%s:%d cannot set action");
        SetError(TERMINAL_ERR_GENERIC);
        return false;
      }
      if (!CheckApplyStatus("telnet", state.telnetWanted)) {
        LogTelnetEvent(state.telnetWanted ? TERMINAL_EVT_TELNET_ENABLE_FAILED
                                          : TERMINAL_EVT_TELNET_DISABLE_FAILED);
        state.rollbackTelnet = true;
        return false;
      }
      LogTelnetEvent(state.telnetWanted ? TERMINAL_EVT_TELNET_ENABLED
                                        : TERMINAL_EVT_TELNET_DISABLED);
    }

    // Asked for every request: without declared SSH support nothing further
    // is applied, but a confirmed telnet switch stays.
    if (std::strcmp(systemConf.Def("supportssh", ""), "yes") != 0) {
      TERMINAL_LOG_ERR("%s:%d cannot set action");
      SetError(TERMINAL_ERR_GENERIC);
      return false;
    }

    if (version == 2) {
      if (ORVAServiceSSHConfGet(&currentConf) < 0) {
        const int32_t error = OLIBCErrGet();
        const char* error_file = OLIBCErrorGetFile();
        const int32_t error_line = OLIBCErrorGetLine();
        TERMINAL_LOG_ERR("%s:%d Failed to get SSH config.[0x%04X %s:%d]",
                         static_cast<unsigned>(error), error_file, error_line);
        SetError(TERMINAL_ERR_GENERIC);
        return false;
      }
      std::memcpy(&wantedConf, &currentConf, sizeof(wantedConf));

      // A port is only applied to an SSH shell that is to be on.
      if (state.sshWanted) {
        const Json::Value sshPort = request->GetParam("ssh_port", Json::Value());
        if (!sshPort.isNull()) {
          // CheckParam() let any integer through; a port outside 1..65535
          // would leave the SSH daemon unable to start and lock the
          // administrator out, so it is refused before anything is written.
          const int port = sshPort.asInt();
          if (port < 1 || port > 65535) {
            TERMINAL_LOG_ERR("%s:%d wrong the paramter: %s", "ssh_port");
            SetError(TERMINAL_ERR_BAD_PARAM);
            return false;
          }
          wantedConf.port = static_cast<uint32_t>(port);
          if (wantedConf.port != currentConf.port) {
            if (WebUtils::IsPortConflict("ssh", port, port) != 0) {
              TERMINAL_LOG_ERR("%s:%d Port conflict.");
              SetError(TERMINAL_ERR_PORT_CONFLICT);
              return false;
            }
            state.confChanged = true;
            state.portChanged = true;
          }
        }
      }

      // The cipher option means nothing on a CPU without accelerated ciphers.
      if (currentConf.hw_acc_cipher_support != 0) {
        const Json::Value cipherOnly = request->GetParam("ssh_hw_acc_cipher_only", Json::Value());
        if (!cipherOnly.isNull()) {
          wantedConf.hw_acc_cipher_only = cipherOnly.asBool() ? 1 : 0;
          if (wantedConf.hw_acc_cipher_only != currentConf.hw_acc_cipher_only) {
            state.confChanged = true;
          }
        }
      }

      if (state.confChanged && ORVAServiceSSHConfSet(&wantedConf) < 0) {
        const int32_t error = OLIBCErrGet();
        const char* error_file = OLIBCErrorGetFile();
        const int32_t error_line = OLIBCErrorGetLine();
        TERMINAL_LOG_ERR("%s:%d Failed to set SSH config.[0x%04X %s:%d]",
                         static_cast<unsigned>(error), error_file, error_line);
        SetError(TERMINAL_ERR_GENERIC);
        return false;
      }
    }

    if (state.sshWanted == state.sshBefore) {
      // A new configuration reaches the daemon through a restart: of the
      // SSH shell when it stays on, else of the services built on sshd.
      if (state.confChanged) {
        if (state.sshWanted) {
          if (OLIBServiceRestart("ssh-shell") < 0) {
            TERMINAL_LOG_ERR("%s:%d cannot restart ssh service");
            SetError(TERMINAL_ERR_GENERIC);
            return false;
          }
        } else if (RestartSSHRelatedService() < 0) {
          TERMINAL_LOG_ERR("%s:%d cannot restart sshd");
          SetError(TERMINAL_ERR_GENERIC);
          return false;
        }
      }
    } else {
      // A start loads any configuration written above; a stop needs none.
      const int32_t result =
          state.sshWanted ? OLIBServiceStart("ssh-shell", 0) : OLIBServiceStop("ssh-shell", 0);
      if (result != 0) {
        TERMINAL_LOG_ERR("%s:%d cannot set action");
        SetError(TERMINAL_ERR_GENERIC);
        return false;
      }
      if (!CheckApplyStatus("ssh-shell", state.sshWanted)) {
        state.rollbackSsh = true;
        return false;
      }
    }

    // The new port is already in effect and stays; a failed reload is
    // logged but does not fail the request.
    if (state.portChanged && ORVAFwRuleHup() < 0) {
      TERMINAL_LOG_ERR("%s:%d Failed to reload firewall rules");
    }
    return true;
  }();

  // Only the service whose own switch was not confirmed goes back.
  if (state.rollbackTelnet) {
    ORVAServiceActionSet(SERVICE_TELNET,
                         state.telnetBefore ? SERVICE_ACTION_ENABLE : SERVICE_ACTION_DISABLE);
  }
  if (state.rollbackSsh) {
    if (state.sshBefore) {
      OLIBServiceStart("ssh-shell", 0);
    } else {
      OLIBServiceStop("ssh-shell", 0);
    }
  }
  return succeeded;
}
