// The web API host's side of a module's boundary.
//
// A module is a shared library that exports GetAPITable(), returning the
// address of a constant array of APITableEntry rows ended by an all-zero row.
// For each request whose (api, version, method) matches a row, the host
// calls the row's handler with its own request and response objects and
// sends the response after the handler returns.
//
// The request and response belong to the host. A module uses them only
// during the entry call and only on the calling thread; it neither copies,
// frees nor keeps them. The member functions are implemented by the host's
// shared library (liborva_webapi.so), which the module links against.
//
// Calls that change state (every method but "get" and "list"), of every
// module, run one at a time, in the order they were asked for. Reads run
// in parallel with each other and with a change in progress: a module's
// reads must be safe beside its own changes.
#ifndef ORVA_PLATFORM_ORVA_API_H_
#define ORVA_PLATFORM_ORVA_API_H_

#include <json/value.h>

#include <cstdint>
#include <string>

namespace ORVA {

// The decoded parameters of one web API call. Not thread-safe.
class APIRequest {
 public:
  // `params` is a JSON object; anything else is taken as no parameters.
  explicit APIRequest(Json::Value params = Json::Value(Json::objectValue));
  ~APIRequest();
  APIRequest(const APIRequest&) = delete;
  APIRequest& operator=(const APIRequest&) = delete;

  // True when the request carries a parameter called `name`; never throws.
  bool HasParam(const std::string& name) const;
  // The parameter's value with the JSON type it was sent with, or a copy of
  // `defaultValue` when the request does not carry it.
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

  // Host side: all parameters, as a JSON object.
  const Json::Value& Params() const;

 private:
  Json::Value params_;
};

// The answer to one web API call: success with data, or an error code with
// data. A module calls exactly one of SetSuccess() and SetError() per
// request; the response keeps its own copy of the value passed. Not
// thread-safe.
class APIResponse {
 public:
  APIResponse();
  ~APIResponse();
  APIResponse(const APIResponse&) = delete;
  APIResponse& operator=(const APIResponse&) = delete;

  // Answers success with `data`. Only the first answer of a request counts;
  // later ones are counted but do not replace it.
  void SetSuccess(const Json::Value& data);
  // Answers failure with `code` and `data`. Same rule as SetSuccess().
  void SetError(int32_t code, const Json::Value& data);

  // Host side: how many times SetSuccess()/SetError() were called (a correct
  // module makes exactly one call), and the first answer.
  int32_t AnswerCount() const;
  bool Succeeded() const;
  int32_t ErrorCode() const;  // 0 unless the first answer was an error
  const Json::Value& Data() const;

 private:
  int32_t answers_ = 0;
  bool success_ = false;
  int32_t code_ = 0;
  Json::Value data_;
};

}  // namespace ORVA

// An entry function: serves one request into its response; returns nothing.
typedef void (*APIHandler)(ORVA::APIRequest* request, ORVA::APIResponse* response);

// One row of a module's API table. A row whose four fields are all zero ends
// the table.
struct APITableEntry {
  const char* api;     // web API name, NUL-terminated ASCII
  int32_t version;     // API version
  const char* method;  // method name, NUL-terminated ASCII
  APIHandler handler;  // entry function for (api, version, method)
};

// The accessor every module exports under this plain (C) name. Returns the
// address of the module's first table row; the same address on every call.
extern "C" typedef const APITableEntry* (*GetAPITableFunc)(void);

// Optional, under this plain (C) name beside GetAPITable: the names of the
// module's APIs whose reads ("get" and "list") answer from memory and never
// wait (no file, command, bus or lock), as an array ended by a null pointer.
// The host may run such reads on the threads that read requests; every other
// call of every module runs on its worker threads.
extern "C" typedef const char* const* (*GetNonBlockingReadApisFunc)(void);

// Optional, under this plain (C) name beside GetAPITable: the names of the
// module's APIs whose every method, reads included, only administrators may
// call (a viewer gets 1020), as an array ended by a null pointer.
extern "C" typedef const char* const* (*GetAdministratorOnlyApisFunc)(void);

#endif  // ORVA_PLATFORM_ORVA_API_H_
