// Fuzzes one raw HTTP request through the host's routing: the HTTP parser
// with the server's limits, the credential check and the router (static
// files, /login, /logout, /session, /healthz, /api with its decoding and the
// dispatch to the terminal module's real handler against the recording fake
// platform).
//
// Checked on every request the parser accepts: the router answers with a
// status; /api, /login, /logout, /session and /healthz answer JSON of the
// host's shape ({"success":true,"data":..} or {"success":false,"error":
// {"code":N}}), with a host code (1001-1099) on a 4xx/5xx status; nothing
// succeeds on /api, /logout or /session without the admin token; a refused
// request reaches no platform function that changes state.
#include <json/reader.h>
#include <json/value.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "host/api/api_dispatcher.h"
#include "host/api/host_api.h"
#include "host/api/module_caller.h"
#include "host/api/authenticator.h"
#include "host/api/login_handler.h"
#include "host/http/host_routes.h"
#include "host/http/http_server.h"
#include "host/auth/login_throttle.h"
#include "host/api/module_registry.h"
#include "host/auth/session_store.h"
#include "host/http/static_files.h"
#include "platform/orva_api.h"
#include "tests/fake/fake_platform.h"

extern "C" const APITableEntry* GetAPITable(void);

namespace {

namespace http = boost::beast::http;

constexpr char kToken[] = "fuzz-admin-token";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_fuzzer: %s\n", what);
    std::abort();
  }
}

const orva_host::ModuleRegistry& Registry() {
  static orva_host::ModuleRegistry* registry = [] {
    auto* r = new orva_host::ModuleRegistry;
    for (const APITableEntry* row = GetAPITable(); row->api != nullptr; ++row) {
      r->AddRow(row->api, row->version, row->method, row->handler, "ORVA.Core.Terminal.so");
    }
    r->Finish();
    return r;
  }();
  return *registry;
}

bool ChangesState(const std::string& call) {
  static const char* const kChanging[] = {
      "ORVAServiceActionSet", "ORVAServiceSSHConfSet", "OLIBServiceStart", "OLIBServiceStop",
      "OLIBServiceRestart",   "ORVAFwRuleHup",         "ORVALogSet1",
  };
  for (const char* name : kChanging) {
    const std::string prefix = std::string(name) + "(";
    if (call.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

void CheckJsonAnswer(const orva_host::HttpResponse& res) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value body;
  const std::string& text = res.body();
  Check(reader->parse(text.data(), text.data() + text.size(), &body, nullptr),
        "answer is not JSON");
  Check(body.isObject() && body["success"].isBool(), "answer without success");
  if (body["success"].asBool()) {
    Check(res.result_int() == 200, "success with a status other than 200");
    return;
  }
  Check(body["error"]["code"].isInt(), "error without a code");
  const int code = body["error"]["code"].asInt();
  if (res.result_int() >= 400) {
    Check(code >= 1001 && code <= 1099, "an error status without a host code");
  } else {
    Check(res.result_int() == 200 && code >= 2401 && code <= 2403, "a module error off 200");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(orva_host::kHeaderLimitAnonymous);
  parser.body_limit(orva_host::kBodyLimitAuthenticated);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;

  orva_fake::Reset();
  orva_host::SessionStore sessions(std::chrono::seconds(900));
  orva_host::LoginThrottle throttle;
  static const orva_host::StaticFiles files(ORVA_FUZZ_WEB_DIR);
  static orva_host::AdminTokenSource token("", kToken);
  static const orva_host::HostApi host_api(&Registry(), nullptr);
  static const orva_host::ApiDispatcher api(&Registry(), &host_api, nullptr, nullptr);
  const orva_host::Authenticator authenticator(&token, &sessions, &throttle);
  const orva_host::LoginHandler logins(&authenticator, &sessions, &throttle);
  const orva_host::RouteTable routes =
      orva_host::HostRoutes({&authenticator, &api, &logins, &files, nullptr});
  const auto client = boost::asio::ip::make_address("127.0.0.1");

  const orva_host::HttpRequest& req = parser.get();
  const orva_host::Credentials credentials = routes.Authenticate(req, client);
  orva_host::HttpResponse res;
  orva_host::BlockingWork work;
  if (routes.Handle(req, credentials, client, &res, &work) == orva_host::Handled::kDeferred) {
    static const orva_host::ModuleCaller caller(nullptr, nullptr, std::chrono::milliseconds(100));
    caller.Invoke(std::move(work), &res);
  }

  Check(res.result_int() >= 200 && res.result_int() < 600, "no status");
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  const bool host_route = path == "/api" || path == "/login" || path == "/logout" ||
                          path == "/session" || path == "/healthz";
  if (host_route) CheckJsonAnswer(res);
  const bool protected_route = path == "/api" || path == "/logout" || path == "/session";
  if (protected_route && !credentials.Authenticated()) {
    Check(res.result_int() >= 400, "a protected route answered without credentials");
  }
  if (!credentials.Authenticated() || res.result_int() >= 400) {
    for (const std::string& call : orva_fake::PlatformCalls()) {
      Check(!ChangesState(call), "a refused request changed something");
    }
  }
  return 0;
}
