// The host's routes: for each path the HTTP methods it takes, the
// credentials it needs and its handler; one fallback route for every other
// path (the page's files).
//
// For a request the table, in this order: refuses a cookie-carrying POST
// from another origin (403, kCrossOrigin); refuses a method the route does
// not take (405, kMethodNotAllowed); refuses credentials that do not admit
// the request to the route (Admit()); then calls the route's handler.
//
// Thread-safe; read-only after construction. The handlers must be callable
// from any I/O thread and must never block.
#ifndef ORVA_HOST_ROUTE_TABLE_H_
#define ORVA_HOST_ROUTE_TABLE_H_

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module_caller.h"
#include "host/api/authenticator.h"
#include "host/wire/http_answers.h"

namespace orva_host {

// What a route's handler gets of a request.
struct RouteRequest {
  const HttpRequest& req;
  std::string_view path;  // the target without its query
  const Credentials& credentials;
  const boost::asio::ip::address& client;
};

// The HTTP methods a route takes, or-ed.
enum RouteMethods : unsigned { kGet = 1, kHead = 2, kPost = 4 };

struct Route {
  using Handler = std::function<Handled(const RouteRequest&, HttpResponse*, BlockingWork*)>;

  std::string path;  // exact; "" for the fallback route
  unsigned methods;
  CredentialCheck credentials;
  Handler handler;
};

class RouteTable {
 public:
  // `authenticator` must outlive the table. `fallback` serves every path no
  // route names.
  RouteTable(const Authenticator* authenticator, std::vector<Route> routes, Route fallback);

  // Checks the credentials of a request once its header is in, as its route
  // asks (the server lets authenticated requests send larger bodies).
  Credentials Authenticate(const HttpRequestHeader& header,
                           const boost::asio::ip::address& client) const;

  // Answers `req` in `*res` (status, headers, body; not keep-alive), or
  // fills `*work` with what the worker pool is to do for it.
  Handled Handle(const HttpRequest& req, const Credentials& credentials,
                 const boost::asio::ip::address& client, HttpResponse* res,
                 BlockingWork* work) const;

 private:
  const Route& Find(std::string_view path) const;

  const Authenticator* const authenticator_;
  const std::vector<Route> routes_;
  const Route fallback_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_ROUTE_TABLE_H_
