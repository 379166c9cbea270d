/*
 * Builds the terminal module's "get" and "set" answers straight from platform calls. The two "get"
 * functions copy service states, and for version 2 the SSH configuration, into one object. Both
 * "set" functions fetch the parameters and pass them to AnswerSetV2(), which compares them with
 * the platform's state and writes nothing. The contract variant first puts each parameter through
 * Typed() and answers 2402 on a mismatch.
 */
#include "bench/floor.h"

#include <cstring>
#include <string>

#include "platform/orva_services.h"

void FloorGetV1(ORVA::APIRequest* /*request*/, ORVA::APIResponse* response) {
  Json::Value out;
  out["enable_ssh"] = OLIBServiceIsEnabled("ssh-shell") != 0;
  out["enable_telnet"] = ORVAServiceStatusGet(SERVICE_TELNET) != 0;
  response->SetSuccess(out);
}

void FloorGetV2(ORVA::APIRequest* /*request*/, ORVA::APIResponse* response) {
  Json::Value out;
  out["enable_ssh"] = OLIBServiceIsEnabled("ssh-shell") != 0;
  out["enable_telnet"] = ORVAServiceStatusGet(SERVICE_TELNET) != 0;
  SSH_SERVICE_CONF conf = {0, 0, 0};
  ORVAServiceSSHConfGet(&conf);
  // The number type is part of the answer: the benchmark compares answers with jsoncpp's !=, which
  // treats a signed 22 and an unsigned 22 as different.
  out["ssh_port"] = Json::Value(static_cast<Json::UInt>(conf.port));
  out["ssh_hw_acc_cipher_support"] = conf.hw_acc_cipher_support != 0;
  out["ssh_hw_acc_cipher_list"] = "";
  out["ssh_hw_acc_cipher_only"] = conf.hw_acc_cipher_only != 0;
  response->SetSuccess(out);
}

namespace {

// Answers the "set" from parameters already read.
void AnswerSetV2(OrvaConf& systemConf, const Json::Value& enableSsh,
                 const Json::Value& enableTelnet, const Json::Value& sshPort,
                 const Json::Value& cipherOnly, ORVA::APIResponse* response) {
  const bool sshBefore = OLIBServiceIsEnabled("ssh-shell") != 0;
  const bool telnetBefore = ORVAServiceStatusGet(SERVICE_TELNET) != 0;
  SSH_SERVICE_CONF conf = {0, 0, 0};
  // The order matters: ORVAServiceSSHConfGet() fills conf before the later operands read it. An
  // absent or wrongly typed parameter fails its isBool() or isInt() and counts as no change. With
  // port 22 stored, ssh_port 22 leaves this false and 2222 makes it true. The cipher choice is
  // compared only where the hardware support flag is set.
  const bool changes = std::strcmp(systemConf.Def("supportssh", ""), "yes") != 0 ||
                       ORVAServiceSSHConfGet(&conf) < 0 ||
                       (enableSsh.isBool() && enableSsh.asBool() != sshBefore) ||
                       (enableTelnet.isBool() && enableTelnet.asBool() != telnetBefore) ||
                       (sshPort.isInt() && static_cast<uint32_t>(sshPort.asInt()) != conf.port) ||
                       (cipherOnly.isBool() && conf.hw_acc_cipher_support != 0 &&
                        (cipherOnly.asBool() ? 1 : 0) != conf.hw_acc_cipher_only);
  if (changes) {
    // Applying a change is outside this floor, so a difference ends in an error answer.
    response->SetError(2401, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// The type check of one parameter as the call contract makes it.
bool Typed(ORVA::APIRequest* request, const std::string& name, bool (Json::Value::*test)() const) {
  // HasParam() goes first because the null default would fail isBool() and isInt(), and an absent
  // parameter must pass.
  return !request->HasParam(name) || (request->GetParam(name, Json::Value()).*test)();
}

}  // namespace

void FloorSetV2NoChange(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  OrvaConf systemConf;
  // The default for absent parameters; null is neither bool nor int, so AnswerSetV2() skips it.
  const Json::Value null;
  AnswerSetV2(systemConf, request->GetParam("enable_ssh", null),
              request->GetParam("enable_telnet", null), request->GetParam("ssh_port", null),
              request->GetParam("ssh_hw_acc_cipher_only", null), response);
}

void FloorSetV2NoChangeContractReads(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  OrvaConf systemConf;
  // All four checks come before any value is used; the first mismatch ends the chain.
  if (!Typed(request, "enable_ssh", &Json::Value::isBool) ||
      !Typed(request, "enable_telnet", &Json::Value::isBool) ||
      !Typed(request, "ssh_port", &Json::Value::isInt) ||
      !Typed(request, "ssh_hw_acc_cipher_only", &Json::Value::isBool)) {
    response->SetError(2402, Json::Value());
    return;
  }
  const Json::Value null;
  AnswerSetV2(systemConf, request->GetParam("enable_ssh", null),
              request->GetParam("enable_telnet", null), request->GetParam("ssh_port", null),
              request->GetParam("ssh_hw_acc_cipher_only", null), response);
}
