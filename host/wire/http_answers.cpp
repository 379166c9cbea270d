/*
 * Fills a response with a JSON body: the success and error forms differ only in status and
 * envelope text, and both go through SetJsonAnswer().
 */
#include "host/wire/http_answers.h"

#include <boost/beast/http/field.hpp>

#include "host/wire/json_text.h"

namespace orva_host {

namespace http = boost::beast::http;

void SetJsonAnswer(unsigned status, std::string body, HttpResponse* res) {
  res->result(status);
  res->set(http::field::content_type, "application/json");
  res->set(http::field::cache_control, "no-store");
  res->set("X-Content-Type-Options", "nosniff");
  res->body() = std::move(body);
  // Has to follow the body, because Content-Length is worked out from it.
  res->prepare_payload();
}

void SetSuccessAnswer(const Json::Value& data, HttpResponse* res) {
  SetJsonAnswer(200, SuccessBody(data), res);
}

void SetErrorAnswer(HostError error, HttpResponse* res) {
  SetJsonAnswer(HttpStatusFor(error), ErrorBody(error), res);
}

}  // namespace orva_host
