// User integration profiles changed through a running daemon that holds the vault key: every
// change is audited in the keyed chain, so `velk audit verify` finds nothing unauthenticated.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "broker/integration_methods.hpp"
#include "daemonclient/client.hpp"
#include "e2e_support.hpp"
#include "integrations/integrations.hpp"

namespace velk {
namespace integrations_e2e {

using testing::VelkRun;

constexpr char kPassword[] = "an integrations e2e password";

class IntegrationsE2E : public testing::ProjectSandbox {
 protected:
  IntegrationsE2E() : ProjectSandbox(kPassword) {}

  // Sends one change to the daemon and gives the stored profile.
  integrations::Profile change(daemonclient::Client& client, std::string_view method,
                               const daemonclient::IntegrationProfileMutationRPCRequest& request) {
    auto reply = client.call(base::Background(), method, ToJson(request));
    EXPECT_TRUE(reply) << method << ": " << reply.error().message();
    integrations::ProfileMutationResponse out;
    if (reply) {
      // A true value from FromJson means the reply could not be decoded. EXPECT is used because
      // ASSERT cannot return from a function that gives a value.
      EXPECT_FALSE(integrations::FromJson(*reply, out));
    }
    // After a failed call this is a default-made profile, so a caller that needs its contents has
    // to assert on them, as the test does with Version.
    return out.Profile;
  }
};

TEST_F(IntegrationsE2E, ProfileChangesThroughTheDaemonAreKeyedInTheAuditChain) {
  VelkRun start = velk({"daemon", "start"});
  ASSERT_EQ(start.status, 0) << start.err;
  const std::string socket = (dir_ / "velk-home" / "runtime" / "daemon.sock").string();
  auto client = daemonclient::Client::Dial(base::Background(), socket);
  ASSERT_TRUE(client) << client.error().message();

  daemonclient::IntegrationProfileMutationRPCRequest create;
  create.Body = {"mcp", "team-agent", "Team agent", "team-agent --mcp", "agent", std::nullopt};
  integrations::Profile made = change(**client, "VELK.CreateIntegrationProfile", create);
  // The literal can match on each run only if the version does not depend on time or random data.
  // It is asserted because the update below sends it back as IfMatch.
  ASSERT_EQ(made.Version, "e24f6a4d35f87961");

  daemonclient::IntegrationProfileMutationRPCRequest update;
  update.TargetID = "mcp";
  update.ProfileID = "team-agent";
  update.IfMatch = made.Version;
  // The two IDs stay empty in the body because TargetID and ProfileID already name the profile.
  // The last value, nullopt at creation, is now an explicit false.
  update.Body = {"", "", "Team agent 2", "team-agent --mcp", "agent", false};
  integrations::Profile updated = change(**client, "VELK.UpdateIntegrationProfile", update);
  EXPECT_FALSE(updated.Enabled);

  auto listed = daemonclient::CallIntegrationProfiles(**client, base::Background(), {"mcp"});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Profiles.back().Name, "Team agent 2");

  daemonclient::IntegrationProfileMutationRPCRequest remove;
  remove.TargetID = "mcp";
  remove.ProfileID = "team-agent";
  // The version has to come from the update's reply, since made.Version describes the profile
  // before it was changed.
  remove.IfMatch = updated.Version;
  change(**client, "VELK.DeleteIntegrationProfile", remove);
  EXPECT_FALSE((*client)->Close());

  // Deleting the last profile keeps the file and leaves an empty list, compared here byte for
  // byte.
  EXPECT_EQ(slurp(dir_ / "velk-home" / "integrations.profiles.json"), "{\n  \"profiles\": []\n}\n");
  int audited = 0;
  for (const std::string& line : base::Split(slurp(dir_ / "velk-home" / "audit.jsonl"), "\n")) {
    // The text after the log's final newline is an empty piece, on which parse would throw.
    if (line.empty()) continue;
    auto event = nlohmann::json::parse(line);
    // The defaults turn an event without details or action into "", which the prefix test below
    // then skips.
    const std::string action = event.value("details", nlohmann::json::object()).value("action", "");
    if (action.rfind("integration.profile.", 0) != 0) continue;
    EXPECT_EQ(event.value("scheme", ""), "hmac-sha256-v1") << line;
    ++audited;
  }
  // One event each for create, update and delete. Without this count the loop would also pass if
  // it had matched no event.
  EXPECT_EQ(audited, 3);

  VelkRun verify = velk({"audit", "verify", "--json"});
  ASSERT_EQ(verify.status, 0) << verify.out << verify.err;
  auto report = nlohmann::json::parse(verify.out);
  EXPECT_EQ(report["chain"], "verified");
  EXPECT_FALSE(report.contains("unauthenticated_after_keyed")) << verify.out;
}

}  // namespace integrations_e2e
}  // namespace velk
