/*
 * Sends telemetry pings and erasure requests over real TLS to a local server, then checks what
 * arrived there and what the state file holds afterwards. The fixture supplies a fixed clock, a
 * state file in a temporary directory and a server that answers with whatever `reply_` holds. Ping
 * tests write a state with seed(), call TrySendPing and compare the server's record or the
 * reloaded state. The routing in `settings_` leads the telemetry host name to the server's port
 * and names the test CA, so certificate checks stay in force.
 */
#include "telemetry/client.hpp"

#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "support/support.hpp"
#include "support/tls_server.hpp"
#include "telemetry/payload.hpp"

namespace velk::telemetry {
namespace {

using testsupport::EnvGuard;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::TempDir;
using testsupport::TLSServer;

constexpr const char* kHost = "telemetry.velk.test";
constexpr const char* kEndpoint = "https://telemetry.velk.test/v1/cli/ping";

// The real machine with VELK_TELEMETRY_DISABLED set to `value`.
base::Environment blockedBy(const char* value) {
  base::Environment env = base::Environment::System();
  // The capture takes the real lookup before the assignment replaces it, so other variables still
  // answer as usual. `value` is kept as a pointer and must outlive the environment; the callers
  // pass literals.
  env.processes.Getenv = [value, real = env.processes.Getenv](std::string_view name) {
    return name == "VELK_TELEMETRY_DISABLED" ? std::optional<std::string>(value) : real(name);
  };
  return env;
}

// One CA and server certificate for the whole program.
const testsupport::TestPKI& pki() {
  // Function-local statics: the openssl steps run on the first call and later tests reuse the
  // files. The directory comes first because Make writes into it.
  static TempDir dir("velk-telemetry-pki");
  static testsupport::TestPKI made;
  static bool ok = testsupport::TestPKI::Make(made, dir.path(), {kHost});
  (void)ok;
  return made;
}

// The order of the members matters. `reply_` comes before `server_`, whose thread reads it, and so
// outlives that thread; `settings_` comes after `server_` because it needs the port.
class TelemetryClientTest : public ::testing::Test {
 protected:
  TelemetryClientTest()
      : vars_({{"VELK_TELEMETRY_DISABLED", std::nullopt},
               {"VELK_TEST", std::nullopt},
               {"VELK_TELEMETRY_TEST_STATE", std::nullopt}}),
        server_(pki(), [this](const HttpRequest&) { return reply_; }),
        settings_{.Endpoint = kEndpoint,
                  .Routing = https::TestRouting{pki().caFile(), {server_.connectTo(kHost)}}} {
    // Reads `now_` anew at each call, so the store and seed() share one time.
    env_.clock.Now = [this] { return now_; };
  }

  Store store() const { return Store{env_, dir_.file("velk-telemetry.json")}; }

  // An enabled state with counted commands and a last ping `ago` before `now_`.
  void seed(base::Duration ago) {
    State s;
    s.Enabled = true;
    s.InstallID = std::string(64, 'd');
    // The same year as the clock's, so that the install id is not rotated while a ping is built.
    s.InstallYear = utcYear(now_);
    s.LastPingAt = now_.Add(-ago);
    s.Commands24h = 3;
    s.CommandsTotal = 40;
    // "doctor" here and "secret_names" below are not on the allow lists: they are stored on
    // purpose, to show that they do not reach the payload.
    s.RootCommands = {{"run", 2}, {"doctor", 5}, {"version", 1}};
    s.Features = {{"run", 2}, {"secret_names", 1}};
    // Save returns an error that is true on failure. A failed ASSERT leaves seed() but not the
    // test that called it.
    ASSERT_FALSE(store().Save(s));
  }

  Client client() const {
    Client c;
    c.Build = settings_;
    return c;
  }

  TempDir dir_;
  EnvGuard vars_;
  base::Environment env_ = base::Environment::System();
  HttpReply reply_{204, "No Content", {}, "", false};
  TLSServer server_;
  BuildSettings settings_;
  base::Time now_ = *base::ParseRFC3339("2026-06-01T10:00:00Z");
};

TEST_F(TelemetryClientTest, ValidateEndpointAcceptsOnlyTheBuiltInAddress) {
  // Blanks around the address are cut before the comparison, and a blank address is accepted as an
  // empty one. The rest must match exactly: letter case, port, trailing slash and query each make
  // a difference in the list below.
  auto ok = ValidateEndpoint(std::string("  ") + kEndpoint + " ", kEndpoint);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, kEndpoint);
  auto blank = ValidateEndpoint("  ", kEndpoint);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  for (const char* bad :
       {"http://telemetry.velk.test/v1/cli/ping", "https://other.velk.test/v1/cli/ping",
        "https://TELEMETRY.velk.test/v1/cli/ping", "https://telemetry.velk.test:8443/v1/cli/ping",
        "https://telemetry.velk.test/v1/cli/ping/", "https://telemetry.velk.test/v1/cli/ping?x=1",
        "telemetry.velk.test/v1/cli/ping"}) {
    auto res = ValidateEndpoint(bad, kEndpoint);
    ASSERT_FALSE(res) << bad;
    EXPECT_EQ(res.error().message(), "untrusted telemetry endpoint") << bad;
  }
}

TEST_F(TelemetryClientTest, PingIsSentOnceDueWithOnlyAllowListedFields) {
  // The limit is 23 hours and counts as reached at exactly 23: one minute less sends nothing. The
  // second seed() overwrites the first state.
  seed(std::chrono::hours(22) + std::chrono::minutes(59));
  client().TrySendPing(base::Background(), store(), "1.4.0");
  EXPECT_TRUE(server_.requests().empty());

  seed(std::chrono::hours(23));
  client().TrySendPing(base::Background(), store(), "1.4.0");
  ASSERT_EQ(server_.requests().size(), 1u);
  const HttpRequest req = server_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/cli/ping");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_EQ(req.headers.at("user-agent"), "velk-cli-telemetry");
  auto body = base::Parse(req.body);
  ASSERT_TRUE(body) << req.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  // The full list is compared, so a field added to the payload fails here until it is listed.
  // Parsing gives the keys in name order, not in the order they were sent.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "arch", "commands_24h", "commands_total", "errors", "features",
                      "install_id_hash", "install_method", "os", "performance", "period_hours",
                      "safety", "schema_version", "setup", "top_root_commands", "velk_version"}));
  // "doctor" has the highest stored count, 5, and is still absent.
  EXPECT_EQ((*body)["top_root_commands"].dump(),
            R"([{"count":2,"name":"run"},{"count":1,"name":"version"}])");
  EXPECT_EQ((*body)["features"].dump(), R"({"run":2})");
  EXPECT_EQ(req.body.find(std::string(64, 'd')), std::string::npos);  // only the hash travels

  auto after = store().Load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->LastPingAt, now_);
  // An accepted ping starts a new period: the daily count and the per-name counts are cleared,
  // while the total stays at 40.
  EXPECT_EQ(after->Commands24h, 0);
  EXPECT_EQ(after->CommandsTotal, 40);
  EXPECT_TRUE(after->RootCommands.empty());
  EXPECT_TRUE(after->Features.empty());

  // Within the next 23 hours nothing more is sent.
  client().TrySendPing(base::Background(), store(), "1.4.0");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(TelemetryClientTest, NoPingWhenDisabledBlockedOrWithoutEndpoint) {
  // 48 hours is well past due, so whatever stops the sends below is the condition under test and
  // not the waiting time.
  seed(std::chrono::hours(48));
  {
    const base::Environment blocked = blockedBy("true");
    client().TrySendPing(base::Background(), Store{blocked, dir_.file("velk-telemetry.json")},
                         "1.4.0");
  }
  {
    Client none = client();
    none.Build.Endpoint = "";
    none.TrySendPing(base::Background(), store(), "1.4.0");
  }
  // Comes last because it changes the stored state that the earlier attempts read.
  ASSERT_TRUE(store().Disable());
  client().TrySendPing(base::Background(), store(), "1.4.0");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TelemetryClientTest, OnlyA2xxAnswerCountsAsAccepted) {
  struct Case {
    int status;
    const char* reason;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{204, "No Content", true},
                                         {200, "OK", true},
                                         {302, "Found", false},
                                         {404, "Not Found", false},
                                         {500, "Internal Server Error", false}}) {
    // Seeded afresh for each case: after an accepted ping the last one would be at `now_`, and the
    // next case would not be due.
    seed(std::chrono::hours(30));
    reply_ = {c.status, c.reason, {{"Location", "https://elsewhere.invalid/"}}, "", false};
    client().TrySendPing(base::Background(), store(), "1.4.0");
    auto after = store().Load();
    ASSERT_TRUE(after);
    // A refused ping keeps the count of 3 and the old ping time, so nothing counted is lost and
    // the ping stays due.
    EXPECT_EQ(after->Commands24h, c.accepted ? 0 : 3) << c.status;
    EXPECT_EQ(after->LastPingAt == now_, c.accepted) << c.status;
  }
  EXPECT_EQ(server_.requests().size(), 5u);  // the redirect was not followed
  reply_ = {503, "Service Unavailable", {}, "", false};
  EXPECT_EQ(client().postJSON(base::Background(), kEndpoint, "{}").message(),
            "telemetry endpoint returned 503 Service Unavailable");
}

TEST_F(TelemetryClientTest, GivesUpWhenTheServerDoesNotAnswer) {
  // The server accepts the connection and reads the request, so it is the wait for the answer that
  // runs into the 300 ms.
  reply_.silent = true;
  Client c = client();
  c.Timeout = std::chrono::milliseconds(300);
  base::Error err = c.postJSON(base::Background(), kEndpoint, "{}");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(err.message(), "context deadline exceeded");
}

TEST_F(TelemetryClientTest, RefusesAPeerWithoutAValidCertificateForTheHost) {
  // The CA is not trusted: the system store does not know it.
  {
    Client untrusted = client();
    untrusted.Build.Routing = https::TestRouting{"", {server_.connectTo(kHost)}};
    EXPECT_TRUE(untrusted.postJSON(base::Background(), kEndpoint, "{}"));
  }
  // A trusted certificate that does not name the host.
  Client other = client();
  // The route leads to the same server, but its certificate names just kHost and 127.0.0.1.
  other.Build.Endpoint = "https://nocert.velk.test/v1/cli/ping";
  other.Build.Routing = https::TestRouting{pki().caFile(), {server_.connectTo("nocert.velk.test")}};
  EXPECT_TRUE(other.postJSON(base::Background(), "https://nocert.velk.test/v1/cli/ping", "{}"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TelemetryClientTest, ErasuresStopAtTheFirstFailure) {
  // Declared before the server, whose thread counts in it. The second request gets the 500.
  int n = 0;
  TLSServer counting(pki(), [&n](const HttpRequest&) {
    return ++n == 2 ? HttpReply{500, "Internal Server Error", {}, "", false}
                    : HttpReply{200, "OK", {}, "", false};
  });
  settings_.Routing = https::TestRouting{pki().caFile(), {counting.connectTo(kHost)}};
  // "h1" is accepted and "h2" refused, so "h3" is not sent and two requests are recorded.
  base::Error err = client().SendErasures(base::Background(), {"h1", "h2", "h3"}, env_);
  EXPECT_EQ(err.message(), "telemetry endpoint returned 500 Internal Server Error");
  auto reqs = counting.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/cli/erasure");
  EXPECT_EQ(reqs[0].body, R"({"schema_version":1,"install_id_hash":"h1","action":"delete"})");

  // A blank hash and a blocked environment both count as nothing to do: no error, and no request.
  EXPECT_FALSE(client().SendErasure(base::Background(), "  ", env_));
  EXPECT_FALSE(client().SendErasure(base::Background(), "h4", blockedBy("1")));
  EXPECT_EQ(counting.requests().size(), 2u);
}

}  // namespace
}  // namespace velk::telemetry
