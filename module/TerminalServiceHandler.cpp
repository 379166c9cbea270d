/*
 * Turns the outcome of GetData or SetData into the one answer on the host's response: the data on
 * success, otherwise the first code recorded on the way.
 */
#include "module/TerminalServiceHandler.h"

#include "module/TerminalLog.h"

TerminalServiceHandler::TerminalServiceHandler(ORVA::APIRequest* request,
                                               ORVA::APIResponse* response)
    : request(request), response(response), errorCode(0) {}

void TerminalServiceHandler::SetError(int code) {
  // 0 stands for "nothing recorded", so recording 0 has no effect.
  if (errorCode == 0) errorCode = code;
}

void TerminalServiceHandler::ReportError() {
  if (errorCode == 0) {
    TERMINAL_LOG_ERR("%s:%d There is no error setup");
    errorCode = TERMINAL_ERR_GENERIC;
  }
  response->SetError(errorCode, Json::Value());
}

void TerminalServiceHandler::Get(int version) {
  Json::Value result;
  if (GetData(result, version)) {
    response->SetSuccess(result);
  } else {
    // Whatever GetData had already put into `result` is dropped here.
    ReportError();
  }
}

void TerminalServiceHandler::Set(int version) {
  if (SetData(version)) {
    response->SetSuccess(Json::Value());
  } else {
    ReportError();
  }
}
