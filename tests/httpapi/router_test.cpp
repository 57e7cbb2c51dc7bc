// The router of a route table: the longest pattern, then the filter, then the method; a wrong
// method's 405 and the not-found reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpapi/http.hpp"

namespace velk::httpapi {
namespace {

// A request whose path below "/v1/things/" is "special".
bool isSpecial(const Request& r) { return r.path() == "/v1/things/special"; }

// Each case sends one request through the same table and checks which handler ran, or the exact
// refusal.
TEST(Router, LongestPatternWinsThenFilterThenMethod) {
  std::string hit;
  // Makes a handler that records its own name. The name is copied into the handler, which outlives
  // this call, while `hit` is shared by all of them.
  auto to = [&hit](std::string name) { return [&hit, name](Request&, Response&) { hit = name; }; };
  // A pattern ending in "/" covers everything below it; one without matches that path alone. The
  // filtered row shares its pattern with the row for any method, and its last field replaces the
  // generated text of the 405.
  const Router router({
      {"GET", "/v1/audit", nullptr, to("audit")},
      {"GET", "/v1/audit/verify", nullptr, to("verify get")},
      {"POST", "/v1/audit/verify", nullptr, to("verify post")},
      {"POST", "/v1/leases/", nullptr, to("leases subtree")},
      {"GET", "/v1/policy", nullptr, to("policy get")},
      {"PUT", "/v1/policy", nullptr, to("policy put")},
      {"DELETE", "/v1/policy", nullptr, to("policy delete")},
      {Route::kAnyMethod, "/v1/things/", nullptr, to("things")},
      {"PUT", "/v1/things/", isSpecial, to("special"), "PUT special is required"},
  });
  struct Case {
    std::string method, target, want;
    int status = 0;  // 0: served by `want`
    std::string body = {};
  };
  const auto notAllowed = [](std::string_view detail) {
    return "{\"_schema\":\"v1\",\"error\":{\"code\":\"method_not_allowed\",\"detail\":\"" +
           std::string(detail) + "\",\"title\":\"Method Not Allowed\"}}\n";
  };
  const std::string notFound = "404 page not found\n";
  // Once the longest pattern and its filter have chosen, a wrong method is a 405 and there is no
  // search for a looser row. So GET on things/special is refused although the unfiltered row takes
  // any method, while DELETE on things/x fails the filter and reaches that row. HEAD is not
  // answered by a GET route. "/v1/leases" lacks the slash of its subtree and is not found, and so
  // is the broken escape %zz.
  for (const Case& c : std::vector<Case>{
           {"GET", "/v1/audit?x=1", "audit"},
           {"GET", "/v1/audit/verify", "verify get"},
           {"POST", "/v1/audit/verify", "verify post"},
           {"POST", "/v1/leases/abc/revoke", "leases subtree"},
           {"PUT", "/v1/policy", "policy put"},
           {"GET", "/v1/%70olicy", "policy get"},  // matched decoded
           {"DELETE", "/v1/things/x", "things"},
           {"PUT", "/v1/things/special", "special"},
           {"HEAD", "/v1/audit", "", 405, notAllowed("GET is required")},
           {"PUT", "/v1/audit/verify", "", 405, notAllowed("GET or POST is required")},
           {"GET", "/v1/leases/abc", "", 405, notAllowed("POST is required")},
           {"POST", "/v1/policy", "", 405, notAllowed("GET, PUT, or DELETE is required")},
           {"GET", "/v1/things/special", "", 405, notAllowed("PUT special is required")},
           {"GET", "/v1/audit/other", "", 404, notFound},
           {"POST", "/v1/leases", "", 404, notFound},
           {"GET", "/v1/%zz", "", 404, notFound},
           // An absolute-form target is routed on its path part.
           {"GET", "http://localhost/v1/audit?x=1", "audit"},
           {"POST", "HTTP://127.0.0.1:8080/v1/leases/abc/revoke", "leases subtree"},
           {"GET", "http://localhost/v1/%70olicy", "policy get"},
           {"GET", "http://localhost/v1/audit/verify/", "", 404, notFound},
           // A path that begins with "//" is a path, not an authority.
           {"GET", "//localhost/v1/audit", "", 404, notFound},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Without clearing, a name left by the case before could pass for this one.
    hit.clear();
    Request r;
    r.method = c.method;
    r.target = c.target;
    Response w;
    router.Serve(r, w);
    // For a refusal `want` is empty, so this also proves that no handler ran.
    EXPECT_EQ(hit, c.want);
    if (c.status != 0) {
      EXPECT_EQ(w.status, c.status);
      EXPECT_EQ(w.body, c.body);
    }
  }
}

// When the filter turns the request away and no other row has the pattern, the path counts as
// unknown: the reply is 404 and not 405, even though the method GET fits.
TEST(Router, AFilteredPatternWithoutAFallbackIsNotFound) {
  const Router router(
      {{"GET", "/v1/things/", isSpecial, [](Request&, Response& w) { w.body = "special"; }}});
  Request r;
  r.method = "GET";
  r.target = "/v1/things/other";
  Response w;
  router.Serve(r, w);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

// Checks four readings of one target: the path as sent, the path with unsafe characters escaped,
// the decoded path, and the query without its "?".
TEST(Request, PathOfEachTargetForm) {
  struct Case {
    std::string target, raw, escaped, decoded, query;
  };
  for (const Case& c : std::vector<Case>{
           {"/v1/a%20b?x=1", "/v1/a%20b", "/v1/a%20b", "/v1/a b", "x=1"},
           {"/v1/a b", "/v1/a b", "/v1/a%20b", "/v1/a b", ""},
           {"", "", "", "", ""},
           {"?x=1", "", "", "", "x=1"},
           {"http://localhost/v1/health", "/v1/health", "/v1/health", "/v1/health", ""},
           {"https://[::1]:8443/v1/a%2Fb?limit=5", "/v1/a%2Fb", "/v1/a%2Fb", "/v1/a/b", "limit=5"},
           {"http://localhost/v1/a b", "/v1/a b", "/v1/a%20b", "/v1/a b", ""},
           {"http://localhost", "/", "/", "/", ""},
           {"http://localhost?x=1", "/", "/", "/", "x=1"},
           {"http://user@localhost:80/", "/", "/", "/", ""},
           {"h2+x.y-z://host/p", "/p", "/p", "/p", ""},
           // No "scheme://authority" in front: the target is taken as it is.
           {"//localhost/v1", "//localhost/v1", "//localhost/v1", "//localhost/v1", ""},
           {"localhost/v1", "localhost/v1", "localhost/v1", "localhost/v1", ""},
           {"http:/v1/health", "http:/v1/health", "http:/v1/health", "http:/v1/health", ""},
           {"1http://h/p", "1http://h/p", "1http://h/p", "1http://h/p", ""},
           {"ht tp://h/p", "ht tp://h/p", "ht%20tp://h/p", "ht tp://h/p", ""},
           {"/v1/x:y://z", "/v1/x:y://z", "/v1/x:y://z", "/v1/x:y://z", ""},
       }) {
    SCOPED_TRACE(c.target);
    Request r;
    r.target = c.target;
    EXPECT_EQ(r.rawPath(), c.raw);
    EXPECT_EQ(r.escapedPath(), c.escaped);
    EXPECT_EQ(r.path(), c.decoded);
    EXPECT_EQ(r.rawQuery(), c.query);
  }
}

// Two names are joined by "or" alone; from three on there are commas, including one before the
// "or". The order is the caller's and is not sorted.
TEST(RequiredMethods, NamesEachMethodInOrder) {
  EXPECT_EQ(RequiredMethods({"POST"}), "POST is required");
  EXPECT_EQ(RequiredMethods({"GET", "HEAD"}), "GET or HEAD is required");
  EXPECT_EQ(RequiredMethods({"GET", "PUT", "DELETE"}), "GET, PUT, or DELETE is required");
}

}  // namespace
}  // namespace velk::httpapi
