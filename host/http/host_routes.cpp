/*
 * Builds the table that ties a path to its methods, the credentials it needs and its handler. A
 * handler either fills the response and reports kAnswered, or puts the remaining work into `work`
 * and reports kDeferred, upon which the connection hands it to the module caller. The lambdas copy
 * the pointers they need, so the RouteHandlers struct itself may go away after the call.
 */
#include "host/http/host_routes.h"

#include <boost/beast/http/verb.hpp>

namespace orva_host {

namespace {

// A handler's HostTask, when it returned one, is the work left for the pool.
Handled DeferIfTask(HostTask task, BlockingWork* work) {
  // An empty task leaves `work` untouched.
  if (!task) return Handled::kAnswered;
  *work = std::move(task);
  return Handled::kDeferred;
}

}  // namespace

RouteTable HostRoutes(const RouteHandlers& h) {
  using Check = CredentialCheck;
  std::vector<Route> routes = {
      {"/api", kGet | kPost, Check::kCaller,
       [api = h.api](const RouteRequest& r, HttpResponse* res, BlockingWork* work) {
         return api->Handle(r.req, r.credentials, r.client, res, work);
       }},
      {"/login", kGet | kPost, Check::kNone,
       [logins = h.logins](const RouteRequest& r, HttpResponse* res, BlockingWork* work) {
         // Whatever is not a POST gets the hint, so a method added to this row would land there
         // too.
         if (r.req.method() != boost::beast::http::verb::post) {
           logins->Hint(res);
           return Handled::kAnswered;
         }
         return logins->Login(r.req, r.client, res, work);
       }},
      {"/logout", kPost, Check::kCaller,
       [logins = h.logins](const RouteRequest& r, HttpResponse* res, BlockingWork* work) {
         return DeferIfTask(logins->Logout(r.credentials, r.client, res), work);
       }},
      {"/session", kGet, Check::kSessionCookie,
       [logins = h.logins](const RouteRequest& r, HttpResponse* res, BlockingWork*) {
         logins->Session(r.credentials, res);
         return Handled::kAnswered;
       }},
      {"/healthz", kGet | kHead, Check::kNone,
       [](const RouteRequest&, HttpResponse* res, BlockingWork*) {
         SetSuccessAnswer(Json::Value("ok"), res);
         return Handled::kAnswered;
       }},
  };
  // Without a metrics page the path has no row and falls to the page route below.
  if (h.metrics != nullptr) {
    routes.push_back(
        {"/metrics", kGet, Check::kMetricsReader,
         [metrics = h.metrics](const RouteRequest&, HttpResponse*, BlockingWork* work) {
           return DeferIfTask(metrics->Answer(), work);
         }});
  }
  // Handed over apart from the rows, as the route for paths that match none of them; its own path
  // is therefore empty.
  Route page{"", kGet | kHead, Check::kNone,
             [files = h.files](const RouteRequest& r, HttpResponse* res, BlockingWork*) {
               files->Answer(r.req, r.path, res);
               return Handled::kAnswered;
             }};
  return RouteTable(h.authenticator, std::move(routes), std::move(page));
}

}  // namespace orva_host
