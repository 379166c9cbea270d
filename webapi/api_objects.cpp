/*
 * Holds the parameters of a request and the answer given to it. The first SetSuccess or SetError
 * decides the answer; later ones only raise the count.
 */
#include <utility>

#include "platform/orva_api.h"

namespace ORVA {

APIRequest::APIRequest(Json::Value params) : params_(std::move(params)) {
  // Lookup by member name needs an object, so anything else, such as the array [1] or null,
  // becomes an empty object.
  if (!params_.isObject()) params_ = Json::Value(Json::objectValue);
}

APIRequest::~APIRequest() = default;

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  const Json::Value* found = params_.find(name.data(), name.data() + name.size());
  // The default stands in for an absent member only; one present with the value null is returned
  // as null.
  return found != nullptr ? *found : defaultValue;
}

const Json::Value& APIRequest::Params() const { return params_; }

APIResponse::APIResponse() = default;

APIResponse::~APIResponse() = default;

void APIResponse::SetSuccess(const Json::Value& data) {
  // Counts before deciding: SetSuccess followed by SetError leaves AnswerCount() at 2 and the
  // success data in place.
  if (answers_++ != 0) return;
  success_ = true;
  data_ = data;
}

void APIResponse::SetError(int32_t code, const Json::Value& data) {
  if (answers_++ != 0) return;
  success_ = false;
  code_ = code;
  data_ = data;
}

int32_t APIResponse::AnswerCount() const { return answers_; }

bool APIResponse::Succeeded() const { return answers_ > 0 && success_; }

int32_t APIResponse::ErrorCode() const { return code_; }

const Json::Value& APIResponse::Data() const { return data_; }

}  // namespace ORVA
