// The daemon's HTTP routes as one table. Each row names a method, a path pattern (a path, or
// every path below it when the pattern ends in "/"), the gate a request must pass before its
// handler runs, and the handler; a row may narrow its pattern with a filter on the request
// (the resources below /v1/integrations/) and carry the wording of its 405 answer.
//
// The router built from the table (`httpapi::Router`) answers a path no row serves with the
// plain not-found reply and a method no row of the path serves with 405 "method_not_allowed"
// naming the methods that are; so a handler never looks at the method. The table is constant;
// the router is built once per served side and only read afterwards.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "httpapi/http.hpp"
#include "httproutes/http_side.hpp"

namespace velk::httproutes {

// What a request must pass before its route's handler runs.
enum class gate {
  none,
  adminTransport,  // `requireLocalAdminTransport`: the unix socket (403 "forbidden" else)
};

// A route handler over the state the routes share.
using routeHandler = void (*)(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                              httpapi::Response& w);

struct route {
  std::string_view method;  // as received, or `httpapi::Route::kAnyMethod`
  std::string_view pattern;
  gate g = gate::none;
  routeHandler handler = nullptr;
  httpapi::RequestFilter filter = nullptr;  // see `httpapi::Route`
  std::string_view required = {};           // the 405 detail when the methods do not say it
};

// Every route of the local HTTP API.
std::span<const route> routeTable();

// The router of `table` over `side`: each row's handler behind its gate.
httpapi::Router newRouter(const std::shared_ptr<httpSide>& side,
                          std::span<const route> table = routeTable());

}  // namespace velk::httproutes
