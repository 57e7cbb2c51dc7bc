// The integration routes of the daemon's HTTP side, through a signed client.
#include "httproutes/http_integration_routes.hpp"

#include "run_state_fixture.hpp"

namespace velk::httproutes::routetest {
namespace {

// Exercises the integration listing, the profile changes and the doctor route by sending signed
// requests over TCP and comparing status and body. `send` is the path for requests with a method,
// body or headers of their own, and `createProfile` uses it to store the one profile that the
// change test works on. That test is a chain: the version from each successful answer is the key
// to the next change, so its steps can't be reordered. The table test needs no stored profile,
// since its cases are refused for their path, method or body.
class IntegrationRoutes : public RouteTest {
 protected:
  void SetUp() override {
    // Unset before the base set-up, so that a directory named in the caller's shell can't bring in
    // profiles of its own.
    env_.Set("VELK_PROFILES_DIR", std::nullopt);
    RouteTest::SetUp();
  }
  HTTPReply send(std::string method, std::string target, std::string body = "",
                 std::vector<std::string> headers = {}) {
    return call(tcp_, {.method = std::move(method),
                       .target = std::move(target),
                       .body = std::move(body),
                       .extraHeaders = std::move(headers)});
  }
  // Creates the user profile p1 of the target mcp and gives its version.
  std::string createProfile() {
    HTTPReply made = send("POST", "/v1/integrations/profiles",
                          "{\"target_id\":\"mcp\",\"id\":\"p1\",\"name\":\"Team\","
                          "\"target_pattern\":\"team --mcp\",\"scope\":\"agent\"}");
    // EXPECT and not ASSERT, because the latter needs a function that returns void.
    EXPECT_EQ(made.status, 200) << made.body;
    return nlohmann::json::parse(made.body)["profile"]["version"];
  }
};

TEST_F(IntegrationRoutes, ListsTargetsWithoutAVault) {
  HTTPReply r = get("/v1/integrations");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = nlohmann::json::parse(r.body);
  // Pins the start of the raw text, since parsing would lose the order of the members.
  EXPECT_EQ(r.body.rfind("{\"_schema\":1,\"integrations\":[", 0), 0u);
  EXPECT_EQ(body["integrations"].size(), 3u);
  HTTPReply catalog = get("/v1/integrations/profiles");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  // No profile was created here, yet the catalog has entries to show.
  EXPECT_FALSE(nlohmann::json::parse(catalog.body)["profiles"].empty());
  HTTPReply mcp = get("/v1/integrations/mcp/profiles");
  EXPECT_EQ(mcp.status, 200) << mcp.body;
  EXPECT_EQ(send("POST", "/v1/integrations").body,
            envelope("method_not_allowed", "Method Not Allowed", "GET is required"));
}

TEST_F(IntegrationRoutes, ProfileChangesNeedTheVersionAsSent) {
  const std::string version = createProfile();
  const std::string body =
      "{\"name\":\"Team 2\",\"target_pattern\":\"team --mcp\",\"scope\":\"agent\"}";
  const std::string path = "/v1/integrations/mcp/profiles/p1";

  // The header is compared as sent: quotes around the right version make it a wrong one. The
  // policy route differs, as it accepts the quoted form.
  HTTPReply quoted = send("PUT", path, body, {"If-Match: \"" + version + "\""});
  EXPECT_EQ(quoted.status, 412);
  EXPECT_EQ(quoted.body, envelope("integration_profile_version_mismatch",
                                  "Integration profile version mismatch"));
  // A missing header is told apart from a wrong one: 428 here, 412 above.
  HTTPReply missing = send("PUT", path, body);
  EXPECT_EQ(missing.status, 428);
  EXPECT_EQ(missing.body,
            envelope("precondition_required", "Precondition required", "If-Match is required"));
  // Neither refused attempt changed the profile, so the version from its creation is still the
  // current one.
  HTTPReply updated = send("PUT", path, body, {"If-Match: " + version});
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto profile = nlohmann::json::parse(updated.body)["profile"];
  EXPECT_EQ(profile["name"], "Team 2");

  // The id is taken while the profile exists, and creating it again does not overwrite it.
  HTTPReply again = send("POST", "/v1/integrations/profiles",
                         "{\"target_id\":\"mcp\",\"id\":\"p1\",\"name\":\"Team\","
                         "\"target_pattern\":\"team --mcp\",\"scope\":\"agent\"}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, envelope("integration_profile_conflict", "Integration profile conflict"));

  // Uses the version from the update's answer, not the one the profile was created with.
  HTTPReply removed =
      send("DELETE", path, "", {"If-Match: " + profile["version"].get<std::string>()});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(nlohmann::json::parse(removed.body)["profile"]["id"], "p1");
  // The profile is looked up before the version is compared, so a wrong version for a deleted
  // profile gives 404 and not 412.
  HTTPReply gone = send("DELETE", path, "", {"If-Match: x"});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, envelope("integration_not_found", "Integration not found"));
}

TEST_F(IntegrationRoutes, PathsBodiesAndMethods) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    long status;
    std::string reply;
  };
  // A body that can't be read as one known object is 400; one that reads well but describes an
  // invalid profile is 422. Two objects in a row get a detail of their own, an unknown member does
  // not. The escaped blank is decoded but not trimmed, so " mcp" is not taken for `mcp`, and the
  // detail shows the decoded path. An unknown target with a well-formed path gets the same code
  // without a detail.
  const std::vector<Case> cases = {
      {"create without a body", "POST", "/v1/integrations/profiles", "", 400,
       envelope("bad_request", "Bad request")},
      {"create with an unknown member", "POST", "/v1/integrations/profiles", "{\"color\":1}", 400,
       envelope("bad_request", "Bad request")},
      {"create with two objects", "POST", "/v1/integrations/profiles", "{}{}", 400,
       envelope("bad_request", "Bad request", "profile body must contain exactly one JSON object")},
      {"create an invalid profile", "POST", "/v1/integrations/profiles",
       "{\"target_id\":\"mcp\",\"id\":\"bad id!\"}", 422,
       envelope("integration_profile_invalid", "Integration profile invalid")},
      {"catalog method", "DELETE", "/v1/integrations/profiles", "", 405,
       envelope("method_not_allowed", "Method Not Allowed", "GET or POST is required")},
      {"profile method", "GET", "/v1/integrations/mcp/profiles/p1", "", 405,
       envelope("method_not_allowed", "Method Not Allowed", "PUT or DELETE is required")},
      {"doctor by GET", "GET", "/v1/integrations/mcp/doctor", "", 405,
       envelope("method_not_allowed", "Method Not Allowed",
                "GET profiles or POST doctor is required")},
      {"unknown action", "GET", "/v1/integrations/mcp/other", "", 404,
       envelope("integration_not_found", "Integration not found", "/v1/integrations/mcp/other")},
      {"blank in the target", "GET", "/v1/integrations/%20mcp/profiles", "", 404,
       envelope("integration_not_found", "Integration not found",
                "/v1/integrations/ mcp/profiles")},
      {"unknown target", "GET", "/v1/integrations/nosuch/profiles", "", 404,
       envelope("integration_not_found", "Integration not found")},
      {"doctor body with two objects", "POST", "/v1/integrations/mcp/doctor", "{}{}", 400,
       envelope("bad_request", "Bad request", "doctor body must contain exactly one JSON object")},
      {"doctor of a missing profile", "POST", "/v1/integrations/mcp/doctor",
       "{\"profile_id\":\"missing\"}", 404,
       envelope("integration_not_found", "Integration not found")},
  };
  for (const Case& c : cases) {
    // Names the failing row, as all rows share the assertions below.
    SCOPED_TRACE(c.name);
    HTTPReply r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }

  // The doctor takes a missing body as a request for the whole target, whereas creating a profile
  // without one is refused.
  HTTPReply doctor = send("POST", "/v1/integrations/mcp/doctor");
  ASSERT_EQ(doctor.status, 200) << doctor.body;
  auto report = nlohmann::json::parse(doctor.body);
  EXPECT_EQ(report["target_id"], "mcp");
  // With no profile asked for, the member is absent and not empty.
  EXPECT_FALSE(report.contains("profile_id"));
}

}  // namespace
}  // namespace velk::httproutes::routetest
