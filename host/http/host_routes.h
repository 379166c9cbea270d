// The host's route table:
//
//   path       methods    credentials     handler
//   /api       GET, POST  kCaller         ApiDispatcher
//   /login     GET, POST  none            LoginHandler::Hint, ::Login
//   /logout    POST       kCaller         LoginHandler::Logout
//   /session   GET        kSessionCookie  LoginHandler::Session
//   /healthz   GET, HEAD  none            "ok"
//   /metrics   GET        kMetricsReader  MetricsPage (on the worker pool)
//   any other  GET, HEAD  none            StaticFiles (the page)
//
// A new route is one row in host_routes.cpp.
#ifndef ORVA_HOST_HOST_ROUTES_H_
#define ORVA_HOST_HOST_ROUTES_H_

#include "host/api/api_dispatcher.h"
#include "host/api/authenticator.h"
#include "host/api/login_handler.h"
#include "host/api/metrics_page.h"
#include "host/http/route_table.h"
#include "host/http/static_files.h"

namespace orva_host {

// What the routes hand their requests to; every pointer must outlive the
// table.
struct RouteHandlers {
  const Authenticator* authenticator = nullptr;
  const ApiDispatcher* api = nullptr;
  const LoginHandler* logins = nullptr;
  const StaticFiles* files = nullptr;
  const MetricsPage* metrics = nullptr;  // null: no /metrics route
};

RouteTable HostRoutes(const RouteHandlers& handlers);

}  // namespace orva_host

#endif  // ORVA_HOST_HOST_ROUTES_H_
