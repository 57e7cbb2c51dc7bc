// The configuration, policy and secrets routes of the daemon's HTTP side, through a signed
// client.
#include "httproutes/http_settings_routes.hpp"

#include "run_state_fixture.hpp"

namespace velk::httproutes::routetest {
namespace {

// Checks reading and changing the configuration and the policy, and listing the secrets, with the
// vault missing and present. `initVault` has to come first in a test that expects more than 423.
// Changes are sent over HTTP and then read back through `openVault`, so a refused request is shown
// to have left the stored state alone and not merely to have answered with an error. One plain
// test covers how an item's path is split into folder and name.
class SettingsRoutes : public RouteTest {};

TEST_F(SettingsRoutes, WithoutTheVaultEveryReadIsLocked) {
  for (const char* target : {"/v1/config", "/v1/policy", "/v1/secrets"}) {
    SCOPED_TRACE(target);
    // The log's length before the request. Searching from there and expecting a match at that very
    // place proves that this request wrote the cause, not an earlier one.
    const std::size_t logged = log_.str().size();
    HTTPReply r = get(target);
    EXPECT_EQ(r.status, 423);
    EXPECT_EQ(r.body, envelope("vault_locked", "Vault locked"));
    // The cause goes to the side's log, whichever route kept it from the client.
    EXPECT_EQ(log_.str().find("velk daemon http vault_locked: ", logged), logged) << log_.str();
  }
}

TEST_F(SettingsRoutes, ConfigKeyWrites) {
  initVault();
  auto config = nlohmann::json::parse(get("/v1/config").body);
  // The key is listed before anything was written to it.
  ASSERT_TRUE(config["config"].contains("vault.idle_relock_s")) << config.dump();

  struct Case {
    std::string name;
    // Picks the transport, TCP or unix socket, for the row.
    HTTPEndpoint to;
    std::string method;
    std::string target;
    std::string body;
    long status;
    std::string reply;
  };
  // The first row stores 900 and the others must leave it alone. POST over TCP gives 405 and not
  // 403, so the method is checked before the transport. The key is decoded once: %252F becomes %2F
  // and not a slash. A leading blank is kept as part of the key, which is therefore unknown.
  const std::vector<Case> cases = {
      {"stored", unix_, "PUT", "/v1/config/vault.idle_relock_s", "{\"value\":900}", 200,
       "{\"_schema\":1,\"key\":\"vault.idle_relock_s\",\"value\":900}\n"},
      {"over TCP", tcp_, "PUT", "/v1/config/vault.idle_relock_s", "{\"value\":900}", 403,
       envelope("forbidden", "Forbidden")},
      {"method first", tcp_, "POST", "/v1/config/vault.idle_relock_s", "", 405,
       envelope("method_not_allowed", "Method Not Allowed", "PUT is required")},
      {"refused value", unix_, "PUT", "/v1/config/vault.idle_relock_s", "{\"value\":5}", 422,
       envelope("config_invalid", "Config invalid")},
      {"unknown key", unix_, "PUT", "/v1/config/no.such.key", "{\"value\":1}", 404,
       envelope("config_key_not_found", "Config key not found")},
      {"escaped slash in the key", unix_, "PUT", "/v1/config/a%252Fb", "{\"value\":1}", 404,
       envelope("config_key_not_found", "Config key not found", "a%2Fb")},
      {"blank around the key", unix_, "PUT", "/v1/config/%20x", "{\"value\":1}", 404,
       envelope("config_key_not_found", "Config key not found", " x")},
      {"two values", unix_, "PUT", "/v1/config/vault.idle_relock_s", "{\"value\":1}{\"value\":2}",
       400,
       envelope("bad_request", "Bad request", "config body must contain exactly one JSON object")},
      {"unknown member", unix_, "PUT", "/v1/config/vault.idle_relock_s",
       "{\"value\":1,\"extra\":true}", 400, envelope("bad_request", "Bad request")},
      {"empty body", unix_, "PUT", "/v1/config/vault.idle_relock_s", "", 400,
       envelope("bad_request", "Bad request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPReply r = call(c.to, {.method = c.method, .target = c.target, .body = c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Still the value of the first row: the refused 5 and the doubled body, whose first object was
  // readable by itself, stored nothing.
  EXPECT_EQ(openVault().GetConfig().at("vault.idle_relock_s"), 900);
}

TEST_F(SettingsRoutes, PolicyReplacementIsGuardedByItsVersion) {
  initVault();
  HTTPReply first = get("/v1/policy");
  ASSERT_EQ(first.status, 200) << first.body;
  // A vault without a stored policy answers with version 0, and the ETag carries it without
  // quotes.
  EXPECT_EQ(first.headers["etag"], "0");
  EXPECT_EQ(nlohmann::json::parse(first.body)["version"], "0");

  // The document brings a version and an author of its own; the checks below show that the stored
  // policy takes neither.
  const std::string doc =
      "{\"version\":\"x\",\"updated_by\":\"me\",\"rules\":[{\"id\":\"r1\",\"match\":"
      "{\"consumer\":\"agent:*\",\"secret\":\"*\",\"scope\":\"session\"},\"decision\":\"allow\"}]}";
  auto put = [&](std::vector<std::string> headers, const HTTPEndpoint& to, std::string body) {
    return call(to,
                {.method = "PUT", .target = "/v1/policy", .body = body, .extraHeaders = headers});
  };
  // No header at all is 409 and an outdated version is 412, both under the same error code.
  HTTPReply noIfMatch = put({}, unix_, doc);
  EXPECT_EQ(noIfMatch.status, 409);
  EXPECT_EQ(noIfMatch.body, envelope("policy_version_conflict", "Policy version conflict"));
  // The version is right here, so the refusal comes from the transport alone.
  EXPECT_EQ(put({"If-Match: \"0\""}, tcp_, doc).status, 403);

  // Blanks and quotes around the version are stripped before it is compared.
  HTTPReply stored = put({"If-Match:  \"0\" "}, unix_, doc);
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto body = nlohmann::json::parse(stored.body);
  const std::string version = body["version"];
  EXPECT_EQ(version.size(), 24u);
  EXPECT_EQ(stored.headers["etag"], version);
  EXPECT_EQ(body["updated_by"], "http");
  EXPECT_EQ(get("/v1/policy").headers["etag"], version);

  // The version the client saw before is stale now.
  HTTPReply stale = put({"If-Match: 0"}, unix_, doc);
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body, envelope("policy_version_conflict", "Policy version conflict"));
  EXPECT_EQ(openVault().GetPolicy().Version, version);

  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"unknown rule member", "{\"rules\":[{\"id\":\"r\",\"color\":1}]}", 400,
       envelope("bad_request", "Bad request")},
      {"unknown match member", "{\"rules\":[{\"id\":\"r\",\"match\":{\"who\":1}}]}", 400,
       envelope("bad_request", "Bad request")},
      {"two documents", "{}{}", 400,
       envelope("bad_request", "Bad request", "policy body must contain exactly one JSON object")},
      {"rules refused", "{\"rules\":[{\"id\":\"r\",\"decision\":\"maybe\"}]}", 422,
       envelope("policy_invalid", "Policy invalid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the current version in each row, so the refusal is due to the body. It also shows that
    // no row stored anything: a new version would turn the next answer into 412.
    HTTPReply r = put({"If-Match: " + version}, unix_, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(call(tcp_, {.method = "DELETE", .target = "/v1/policy"}).body,
            envelope("method_not_allowed", "Method Not Allowed", "GET or PUT is required"));
}

TEST_F(SettingsRoutes, SecretsListHoldsNoValueAndTheLatestReveal) {
  initVault();
  EXPECT_EQ(get("/v1/secrets").body, "{\"_schema\":1,\"secrets\":[]}\n");
  {
    store::Handle h = openVault();
    ASSERT_TRUE(h.UpsertItem("prod/db/PASSWORD", "kv", "hunter2-value", {.Tags = {"db"}}));
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", "sk-value", {}));
  }
  store::Handle h = openVault();
  const std::string id = h.ListItemMetadata().back().ID;  // prod/db/PASSWORD sorts last
  // Two reveals of the same item, so that the list has to pick the later one.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        server_->audit->Append("read", "daemon", {{"action", "secret.reveal"}, {"item_id", id}}));
  }
  const std::string last = auditEvents().back()["timestamp"];

  HTTPReply r = get("/v1/secrets");
  ASSERT_EQ(r.status, 200) << r.body;
  // Both stored secrets contain the word "value" and no member name does, so one search covers the
  // whole reply.
  EXPECT_EQ(r.body.find("value"), std::string::npos);
  auto secrets = nlohmann::json::parse(r.body)["secrets"];
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets[0]["name"], "API_KEY");
  // An item without a folder is listed under "Vault".
  EXPECT_EQ(secrets[0]["path"], "Vault");
  // An item that was not revealed has no such member, rather than an empty time.
  EXPECT_FALSE(secrets[0].contains("last_revealed"));
  EXPECT_EQ(secrets[1]["name"], "PASSWORD");
  EXPECT_EQ(secrets[1]["path"], "prod/db");
  // The split into path and name is for display; `ref` keeps the full name.
  EXPECT_EQ(secrets[1]["ref"], "prod/db/PASSWORD");
  EXPECT_EQ(secrets[1]["kind"], "kv");
  EXPECT_EQ(secrets[1]["last_revealed"], last);
  EXPECT_EQ(secrets[1]["tags"], nlohmann::json::array({"db"}));
}

TEST(SplitSecretPath, FolderAndName) {
  // The last slash divides folder and name. "tools/" would leave an empty name, so the whole item
  // serves as the name. " /x " is trimmed first, and its slash at the start gives an empty folder,
  // which is not the same as having no slash: that gives "Vault", even for an empty item.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"prod/db/PASSWORD", "prod/db", "PASSWORD"},
      {"API_KEY", "Vault", "API_KEY"},
      {"tools/", "tools", "tools/"},
      {" /x ", "", "x"},
      {"", "Vault", ""},
  };
  for (const auto& [item, folder, name] : cases) {
    EXPECT_EQ(splitSecretPath(item), std::make_pair(folder, name)) << item;
  }
}

}  // namespace
}  // namespace velk::httproutes::routetest
