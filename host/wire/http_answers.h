// The HTTP message types of the host and the JSON answers every part of it
// sends: {"success":true,"data":...} and the host's own error answers.
#ifndef ORVA_HOST_HTTP_ANSWERS_H_
#define ORVA_HOST_HTTP_ANSWERS_H_

#include <json/value.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>

#include "host/config/host_errors.h"

namespace orva_host {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpRequestHeader = boost::beast::http::request_header<>;

// Work of the host's own for one request that may block (a password check,
// an audit row, a wait for a change in progress): run on the worker pool,
// never on an I/O thread; it fills the answer.
using HostTask = std::function<void(HttpResponse*)>;

// Status `status`, a JSON body that is never cached or sniffed.
void SetJsonAnswer(unsigned status, std::string body, HttpResponse* res);
// 200 with {"success":true,"data":<data>}.
void SetSuccessAnswer(const Json::Value& data, HttpResponse* res);
// The host's error answer for `error`, with the code's HTTP status.
void SetErrorAnswer(HostError error, HttpResponse* res);

}  // namespace orva_host

#endif  // ORVA_HOST_HTTP_ANSWERS_H_
