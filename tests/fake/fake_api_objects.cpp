// ORVA::APIRequest and ORVA::APIResponse with the host's behaviour, every
// member call a module makes recorded.
#include <utility>

#include "platform/orva_api.h"
#include "tests/fake/fake_internal.h"

using orva_fake::internal::Int;
using orva_fake::internal::JsonText;
using orva_fake::internal::Record;

namespace ORVA {

// Anything but an object, such as an array or null, becomes an empty object, so the member lookups
// below have a valid type to work on.
APIRequest::APIRequest(Json::Value params) : params_(std::move(params)) {
  if (!params_.isObject()) params_ = Json::Value(Json::objectValue);
}

APIRequest::~APIRequest() = default;

bool APIRequest::HasParam(const std::string& name) const {
  Record("APIRequest::HasParam", {orva_fake::internal::Quote(name.c_str())});
  return params_.isMember(name);
}

// The default is used only when the name is absent; a parameter stored as null is returned as
// null. The call is recorded before the hook runs, so it stays in the log even if the hook throws.
Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  Record("APIRequest::GetParam",
         {orva_fake::internal::Quote(name.c_str()), JsonText(defaultValue)});
  const Json::Value* found = params_.find(name.data(), name.data() + name.size());
  Json::Value value = found != nullptr ? *found : defaultValue;
  auto hook = orva_fake::internal::GetParamHook();
  if (hook) return hook(name, value);
  return value;
}

const Json::Value& APIRequest::Params() const { return params_; }

APIResponse::APIResponse() = default;

APIResponse::~APIResponse() = default;

// The first answer wins: SetSuccess() followed by SetError() leaves a success with an answer count
// of 2. Both calls are still recorded.
void APIResponse::SetSuccess(const Json::Value& data) {
  Record("APIResponse::SetSuccess", {JsonText(data)});
  if (answers_++ != 0) return;
  success_ = true;
  data_ = data;
}

void APIResponse::SetError(int32_t code, const Json::Value& data) {
  Record("APIResponse::SetError", {Int(code), JsonText(data)});
  if (answers_++ != 0) return;
  success_ = false;
  code_ = code;
  data_ = data;
}

int32_t APIResponse::AnswerCount() const { return answers_; }

// Stays false until an answer has been given.
bool APIResponse::Succeeded() const { return answers_ > 0 && success_; }

int32_t APIResponse::ErrorCode() const { return code_; }

const Json::Value& APIResponse::Data() const { return data_; }

}  // namespace ORVA
