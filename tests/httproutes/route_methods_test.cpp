// Every route of the served side under every method it does not serve, and paths no route
// serves: the method is refused before anything else, with the route's own wording.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "httproutes/http_route_table.hpp"
#include "support/http_side_fixture.hpp"

namespace velk::httproutes {
namespace {

using httptest::envelope;
using testsupport::HTTPReply;

using RouteMethods = httptest::HTTPSideFixture;

// Sends requests over TCP to a served HTTP side and compares the refusals with tables of expected
// answers: 405 for a method a route does not serve, 404 for a path of no route, 403 for
// administration routes. Two further tests walk routeTable() itself and fail for a row the tables
// do not reach, so a new row needs an entry here as well. The methods below are the full set the
// loops try; those a route does not list must be refused.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};

// A path of each route, the methods it serves and the detail of its 405.
struct served {
  std::string target;
  // Whatever kMethods holds beyond these is sent and must be refused, so a served method left out
  // here shows up as a wrong status.
  std::vector<std::string_view> methods;
  std::string detail;
};

const std::vector<served>& servedRoutes() {
  static const std::vector<served> routes = {
      {"/v1/health", {"GET", "HEAD"}, "GET or HEAD is required"},
      {"/v1/vault/unlock", {"POST"}, "POST is required"},
      {"/v1/vault/lock", {"POST"}, "POST is required"},
      {"/v1/daemon/http-key/fingerprint", {"GET"}, "GET is required"},
      {"/v1/daemon/restart", {"POST"}, "POST is required"},
      {"/v1/vault/status", {"GET"}, "GET is required"},
      {"/v1/vault/init", {"POST"}, "POST is required"},
      {"/v1/vault/master-password", {"POST"}, "POST is required"},
      {"/v1/backup", {"POST"}, "POST is required"},
      {"/v1/backups/export", {"POST"}, "POST is required"},
      {"/v1/backups/passphrase", {"GET", "PUT", "DELETE"}, "GET, PUT, or DELETE is required"},
      {"/v1/dashboard", {"GET"}, "GET is required"},
      {"/v1/dashboard/vault", {"GET"}, "GET is required"},
      {"/v1/dashboard/no-such-section", {"GET"}, "GET is required"},
      {"/v1/leases", {"GET"}, "GET is required"},
      {"/v1/leases/L1/revoke", {"POST"}, "POST is required"},
      {"/v1/leases/no/such/path", {"POST"}, "POST is required"},  // the method comes first
      {"/v1/leases/bulk-revoke", {"POST"}, "POST is required"},
      {"/v1/approvals", {"GET"}, "GET is required"},
      {"/v1/approvals/A1", {"GET", "POST"}, "GET or POST is required"},
      {"/v1/approvals/A1/decide", {"GET", "POST"}, "GET or POST is required"},
      {"/v1/access/matrix", {"GET"}, "GET is required"},
      {"/v1/config", {"GET"}, "GET is required"},
      {"/v1/config/some.key", {"PUT"}, "PUT is required"},
      {"/v1/policy", {"GET", "PUT"}, "GET or PUT is required"},
      {"/v1/secrets", {"GET"}, "GET is required"},
      {"/v1/audit", {"GET"}, "GET is required"},
      {"/v1/audit/export", {"GET"}, "GET is required"},
      {"/v1/audit/verify", {"GET", "POST"}, "GET or POST is required"},
      {"/v1/events", {"GET"}, "GET is required"},
      {"/v1/integrations", {"GET"}, "GET is required"},
      {"/v1/integrations/profiles", {"GET", "POST"}, "GET or POST is required"},
      {"/v1/integrations/claude/profiles/p1", {"PUT", "DELETE"}, "PUT or DELETE is required"},
      {"/v1/integrations/claude/profiles", {"GET"}, "GET profiles or POST doctor is required"},
      {"/v1/integrations/claude/doctor", {"POST"}, "GET profiles or POST doctor is required"},
  };
  return routes;
}

// As an example, /v1/backups/passphrase serves GET, PUT and DELETE, so HEAD, POST and PATCH are
// sent to it and three 405 replies are expected.
TEST_F(RouteMethods, EveryRouteRefusesTheMethodsItDoesNotServe) {
  for (const served& route : servedRoutes()) {
    for (std::string_view method : kMethods) {
      if (std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end()) {
        continue;
      }
      SCOPED_TRACE(std::string(method) + " " + route.target);
      // The call goes over TCP, where a POST of /v1/vault/unlock gets 403. A GET of the same path
      // must get 405, which pins the method check ahead of the transport check.
      HTTPReply reply = call(tcp_, {.method = std::string(method), .target = route.target});
      EXPECT_EQ(reply.status, 405) << reply.error;
      EXPECT_EQ(reply.headers["content-type"], "application/json");
      // The served methods are told in the detail text alone; the reply must carry no Allow
      // header.
      EXPECT_EQ(reply.headers.count("allow"), 0u);
      // A reply to HEAD carries no body in HTTP, so only its status and headers are compared.
      if (method != "HEAD") {
        EXPECT_EQ(reply.body, envelope("method_not_allowed", "Method Not Allowed", route.detail));
      }
    }
  }
}

const std::string kPlainNotFound = "404 page not found\n";

// Paths no route serves, whatever the method, and their answer.
struct unserved {
  std::string target, body;
};

// These paths also stand for the kAnyMethod rows of the route table, so dropping one can leave
// such a row unexercised.
const std::vector<unserved>& unservedPaths() {
  const std::string& plain = kPlainNotFound;
  static const std::vector<unserved> paths = {
      {"/", plain},
      {"/v1", plain},
      {"/v1/nothing", plain},
      {"/v1/audit/other", plain},
      {"/v1/health/", plain},
      // Below the reveal prefixes only a POST of a reveal form is served.
      {"/v1/items/x", plain},
      {"/v1/secrets/x/other", plain},
      // Below the integrations, a path of no integration resource.
      {"/v1/integrations/claude/other",
       envelope("integration_not_found", "Integration not found", "/v1/integrations/claude/other")},
      {"/v1/integrations/a/b/c/d",
       envelope("integration_not_found", "Integration not found", "/v1/integrations/a/b/c/d")},
  };
  return paths;
}

// A pattern ending in a slash covers every target that starts with it; without the slash only the
// same text matches. A pattern /v1/config/ would cover /v1/config/some.key, while /v1/health does
// not cover /v1/health/. The pattern must not be empty, since back() needs a last character.
bool underPattern(std::string_view target, std::string_view pattern) {
  return pattern.back() == '/' ? base::HasPrefix(target, pattern) : target == pattern;
}

// The tables above are what the routes answered before they were one table: each row of the
// route table must be one they exercise.
TEST(RouteTable, EveryRowIsExercisedAbove) {
  for (const route& row : routeTable()) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.pattern));
    bool found = false;
    // A row for any method is looked up by path alone among the unserved paths, which are sent
    // every method in kMethods.
    if (row.method == httpapi::Route::kAnyMethod) {
      for (const unserved& path : unservedPaths()) found |= underPattern(path.target, row.pattern);
    } else {
      for (const served& route : servedRoutes()) {
        // Path and method must match in the same entry: a path listed only under other methods
        // does not count for this row.
        found |= underPattern(route.target, row.pattern) &&
                 std::find(route.methods.begin(), route.methods.end(), row.method) !=
                     route.methods.end();
      }
    }
    EXPECT_TRUE(found);
  }
}

// The administration routes: over TCP they answer 403 before they read anything.
const std::vector<std::pair<std::string_view, std::string>> kAdminRoutes = {
    {"POST", "/v1/vault/unlock"},          {"POST", "/v1/vault/lock"},
    {"POST", "/v1/vault/master-password"}, {"POST", "/v1/backup"},
    {"POST", "/v1/backups/export"},        {"POST", "/v1/approvals/A1/decide"},
    {"PUT", "/v1/config/some.key"},        {"PUT", "/v1/policy"},
};

// The body is not valid JSON, so a 403 shows that the transport was judged before the body was
// parsed.
TEST_F(RouteMethods, AdminRoutesRefuseTCPBeforeTheirBody) {
  for (const auto& [method, target] : kAdminRoutes) {
    SCOPED_TRACE(std::string(method) + " " + target);
    HTTPReply reply =
        call(tcp_, {.method = std::string(method), .target = target, .body = "not json"});
    EXPECT_EQ(reply.status, 403) << reply.error;
    EXPECT_EQ(reply.body, envelope("forbidden", "Forbidden"));
  }
}

TEST(RouteTable, EveryGatedRowIsAnAdminRouteAbove) {
  for (const route& row : routeTable()) {
    // Only rows behind the admin gate are checked, and one way: a surplus entry in kAdminRoutes is
    // not noticed here but fails the test above unless it answers 403.
    if (row.g != gate::adminTransport) continue;
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.pattern));
    EXPECT_TRUE(std::any_of(kAdminRoutes.begin(), kAdminRoutes.end(), [&](const auto& admin) {
      return admin.first == row.method && underPattern(admin.second, row.pattern);
    }));
  }
}

TEST_F(RouteMethods, PathsNoRouteServesAreNotFoundWhateverTheMethod) {
  const std::string& plain = kPlainNotFound;
  for (const unserved& path : unservedPaths()) {
    for (std::string_view method : kMethods) {
      SCOPED_TRACE(std::string(method) + " " + path.target);
      HTTPReply reply = call(tcp_, {.method = std::string(method), .target = path.target});
      EXPECT_EQ(reply.status, 404) << reply.error;
      if (method != "HEAD") {
        EXPECT_EQ(reply.body, path.body);
      }
    }
  }
  // The reveal path is served under POST, so it cannot stand in the table above, where every
  // method is refused. These methods get the plain 404, not the 405 that served routes give.
  for (std::string_view method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    HTTPReply reveal =
        call(tcp_, {.method = std::string(method), .target = "/v1/secrets/x/reveal"});
    EXPECT_EQ(reveal.status, 404);
    EXPECT_EQ(reveal.body, plain);
  }
}

}  // namespace
}  // namespace velk::httproutes
