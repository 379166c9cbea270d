/*
 * Finds the route for a request and decides whether its handler may run. Authenticate() needs only
 * the header; the credentials it returns are passed back into Handle(), which looks the route up
 * again by the same path and runs its checks before calling the handler.
 */
#include "host/http/route_table.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "host/wire/header_text.h"

namespace orva_host {

namespace http = boost::beast::http;

namespace {

// Other methods map to 0, so the mask test in Handle() fails on every route: PUT gets 405 even
// where GET and POST are taken.
unsigned MethodBit(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return kGet;
    case http::verb::head:
      return kHead;
    case http::verb::post:
      return kPost;
    default:
      return 0;
  }
}

// A browser's POST carrying the session cookie: when it says where the page
// came from (Origin), that must be this host as the request names it.
bool SameOriginIfCookiePost(const HttpRequest& req) {
  if (req.method() != http::verb::post || req.find(http::field::cookie) == req.end()) return true;
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  std::string_view authority = ToView(origin->value());
  if (StartsWithNoCase(authority, "http://")) {
    authority.remove_prefix(7);
  } else if (StartsWithNoCase(authority, "https://")) {
    authority.remove_prefix(8);
  } else {
    return false;  // "null", or no scheme of ours
  }
  const std::string_view host = ToView(req[http::field::host]);
  return !host.empty() && boost::beast::iequals(authority, host);
}

}  // namespace

RouteTable::RouteTable(const Authenticator* authenticator, std::vector<Route> routes,
                       Route fallback)
    : authenticator_(authenticator), routes_(std::move(routes)), fallback_(std::move(fallback)) {}

// The first match wins if two routes share a path. The reference is to a member, valid as long as
// the table.
const Route& RouteTable::Find(std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.path == path) return route;
  }
  return fallback_;
}

Credentials RouteTable::Authenticate(const HttpRequestHeader& header,
                                     const boost::asio::ip::address& client) const {
  const Route& route = Find(TargetPath(ToView(header.target())));
  return authenticator_->Check(header, client, route.credentials);
}

Handled RouteTable::Handle(const HttpRequest& req, const Credentials& credentials,
                           const boost::asio::ip::address& client, HttpResponse* res,
                           BlockingWork* work) const {
  if (!SameOriginIfCookiePost(req)) {
    SetErrorAnswer(kCrossOrigin, res);
    return Handled::kAnswered;
  }
  const std::string_view path = TargetPath(ToView(req.target()));
  const Route& route = Find(path);
  if ((route.methods & MethodBit(req.method())) == 0) {
    SetErrorAnswer(kMethodNotAllowed, res);
    return Handled::kAnswered;
  }
  if (!Admit(route.credentials, credentials, res)) return Handled::kAnswered;
  // RouteRequest holds only references and a view, so work that outlives the request must copy
  // what it needs.
  return route.handler(RouteRequest{req, path, credentials, client}, res, work);
}

}  // namespace orva_host
