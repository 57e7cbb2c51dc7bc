// The integration methods over the daemon socket: the records and errors of each method, the
// audit and hub events of a change, the targets switched off in the vault, concurrent changes
// from separate connections and a planted symbolic link.
#include "broker/integration_methods.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "daemonclient/client.hpp"
#include "scratch_broker.hpp"
#include "support/broker_server_fixture.hpp"
#include "store/config.hpp"
#include "store/envelope.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::broker {
namespace {

namespace fs = std::filesystem;
using integrations::ProfileMutationRequest;
using integrations::ProfileMutationResponse;
using testsupport::EnvGuard;
using testsupport::ScratchBroker;
using testsupport::ServerFixture;

// Used twice: to create the vault in a test, and as the environment variable that lets the daemon
// open it.
constexpr char kPassword[] = "integration methods password";

// Runs a server on a real socket in a scratch directory. The call helpers dial a connection each,
// so what one call changes reaches the next only through the daemon.
class IntegrationMethodsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Outside a checkout and without a password, whatever the machine has.
    env_.Set("VELK_PROFILES_DIR", std::nullopt);
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
    // The path is changed after the base fixture has made the server and before it serves, so no
    // request sees the earlier one.
    server_->paths.StatePath = (dir_ / "vault.json").string();
    startServing();
  }

  // Gives null after a failed dial, with the failure already recorded, so callers test the pointer
  // before they use it.
  daemonclient::ClientPtr dial() {
    auto client = daemonclient::Client::Dial(base::Background(), paths_.SocketPath);
    // The text after << is evaluated only when the check fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }
  // The reply of one call on a fresh connection, or its error text.
  base::Result<base::Json> call(std::string_view method, const base::OrderedJson& params) {
    daemonclient::ClientPtr client = dial();
    if (!client) return base::Fail(base::Error::New("no connection"));
    auto reply = client->call(base::Background(), method, params);
    // Close returns an error or nothing; EXPECT_FALSE also checks that the connection ended
    // without one.
    EXPECT_FALSE(client->Close());
    return reply;
  }
  // For calls that must fail. An unexpected success is printed as JSON and gives "", which then
  // fails the caller's comparison too.
  std::string callError(std::string_view method, const base::OrderedJson& params) {
    auto reply = call(method, params);
    EXPECT_FALSE(reply) << base::Encode(*reply);
    return reply ? "" : reply.error().message();
  }
  // For changes that must succeed. After a failure the caller gets a default response, so its
  // later checks fail on empty fields and the test runs on.
  ProfileMutationResponse mutate(std::string_view method,
                                 const daemonclient::IntegrationProfileMutationRPCRequest& request) {
    auto reply = call(method, ToJson(request));
    EXPECT_TRUE(reply) << reply.error().message();
    ProfileMutationResponse out;
    if (reply) {
      EXPECT_FALSE(integrations::FromJson(*reply, out));
    }
    return out;
  }
  // Fills the body only, which is what a create reads. Update and delete find their profile by the
  // outer TargetID and ProfileID, so those tests pass two empty texts here and set the outer
  // fields themselves.
  daemonclient::IntegrationProfileMutationRPCRequest createRequest(std::string target, std::string id) {
    daemonclient::IntegrationProfileMutationRPCRequest r;
    r.Body = ProfileMutationRequest{std::move(target),  std::move(id), "Team agent",
                                    "team-agent --mcp", "agent",       std::nullopt};
    return r;
  }
  // The events published after `since`, as "name data".
  std::vector<std::string> eventsSince(const std::string& since) {
    std::vector<std::string> out;
    for (const brokerstate::runtimeEvent& e : server_->events->replaySince(since)) {
      out.push_back(e.Name + " " + e.Data);
    }
    return out;
  }
  // Taken before a change and handed to eventsSince after it, so that earlier events stay out of
  // the comparison. An empty hub gives "0", from which everything is replayed.
  std::string lastEventID() {
    auto all = server_->events->replaySince("0");
    return all.empty() ? "0" : all.back().ID;
  }
  std::string profileFile() const { return (dir_ / "integrations.profiles.json").string(); }

  // The server runs in this process and sees the same environment, so a test can hand it the
  // password while it is serving.
  EnvGuard env_;
};

TEST_F(IntegrationMethodsTest, CreateUpdateDeleteAndDoctorOverTheSocket) {
  // Create: the outer target is ignored, the body's is used.
  daemonclient::IntegrationProfileMutationRPCRequest create = createRequest(" shell-hook", "team-agent");
  create.TargetID = "mcp";
  std::string mark = lastEventID();
  ProfileMutationResponse made = mutate("VELK.CreateIntegrationProfile", create);
  // The version cannot be known beforehand and is spliced in from the reply; the rest, key order
  // included, is fixed text.
  EXPECT_EQ(
      base::Encode(integrations::ToJson(made)),
      R"({"_schema":1,"profile":{"id":"team-agent","target_id":"shell-hook","name":"Team agent",)"
      R"("target_pattern":"team-agent --mcp","scope":"agent","enabled":true,)"
      R"("version":")" +
          made.Profile.Version + R"(","managed":true}})");
  // The whole list is compared, so a missing, extra or reordered event fails: audit first, then
  // the profile, its target and the dashboard.
  EXPECT_EQ(
      eventsSince(mark),
      (std::vector<std::string>{
          R"(audit.changed {"type":"approve"})",
          R"(integrations.profiles.changed {"target_id":"shell-hook","profile_id":"team-agent","action":"create"})",
          R"(integrations.changed {"id":"shell-hook","status":"ok"})",
          R"(dashboard.changed {"source":"integration.profile"})"}));

  // Reads: the list, the target's profiles and the whole catalog.
  daemonclient::ClientPtr client = dial();
  ASSERT_TRUE(client);
  auto list = daemonclient::CallIntegrations(*client, base::Background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Integrations.size(), 3u);
  // Eight built-in profiles of the shell hook and the one just created.
  EXPECT_EQ(list->Integrations[2].Profiles.size(), 9u);
  EXPECT_EQ(list->Integrations[0].Status, "degraded");  // no checkout: no agent is first class
  auto shell = daemonclient::CallIntegrationProfiles(*client, base::Background(), {"shell-hook"});
  ASSERT_TRUE(shell);
  // A created profile is listed after the built-in ones.
  EXPECT_EQ(shell->Profiles.back().ID, "team-agent");
  auto catalog = call("VELK.IntegrationProfileCatalog", base::OrderedJson::object());
  ASSERT_TRUE(catalog);
  // 24 built-in profiles and the created one.
  EXPECT_EQ((*catalog)["profiles"].size(), 25u);
  EXPECT_EQ(callError("VELK.IntegrationProfiles", {{"target_id", "nosuch"}}),
            "integration target not found: nosuch");

  // Doctor: a report and two events, no audit event.
  const std::size_t auditBefore = auditEvents().size();
  mark = lastEventID();
  // The target is trimmed before the lookup: the message and the event below name it without the
  // spaces.
  auto report = daemonclient::CallDoctorIntegration(*client, base::Background(), {" shell-hook ", "team-agent"});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Checks[1].Message, "profile team-agent is available for shell-hook");
  EXPECT_EQ(eventsSince(mark),
            (std::vector<std::string>{
                R"(integrations.changed {"id":"shell-hook","status":"metadata_only"})",
                R"(dashboard.changed {"source":"integration.doctor"})"}));
  EXPECT_EQ(callError("VELK.DoctorIntegration", {{"target_id", "mcp"}, {"profile_id", "missing"}}),
            "integration profile not found: missing");
  EXPECT_EQ(auditEvents().size(), auditBefore);
  EXPECT_FALSE(client->Close());

  // Update: refused without a current version, with no audit event and no hub event.
  daemonclient::IntegrationProfileMutationRPCRequest update = createRequest("", "");
  // An update names its profile out here; the body's own target and ID stay empty.
  update.TargetID = "shell-hook";
  update.ProfileID = "team-agent";
  update.Body.Name = "Renamed";
  // Moves the mark past the doctor's events, so the emptiness check below covers just the two
  // refused updates.
  mark = lastEventID();
  // A missing version and a wrong one are told apart: the first is a precondition not given, the
  // second a mismatch.
  EXPECT_EQ(callError("VELK.UpdateIntegrationProfile", ToJson(update)),
            "integration profile precondition required");
  update.IfMatch = "0123456789abcdef";
  EXPECT_EQ(callError("VELK.UpdateIntegrationProfile", ToJson(update)),
            "integration profile version mismatch");
  EXPECT_TRUE(eventsSince(mark).empty());
  EXPECT_EQ(auditEvents().size(), auditBefore);
  // The version returned by the create is still current, as the refused updates changed nothing.
  update.IfMatch = made.Profile.Version;
  ProfileMutationResponse updated = mutate("VELK.UpdateIntegrationProfile", update);
  EXPECT_EQ(updated.Profile.Name, "Renamed");

  // Delete gives the removed profile with its last version.
  daemonclient::IntegrationProfileMutationRPCRequest remove;
  // The outer names and the version are enough for a delete; the body stays at its defaults.
  remove.TargetID = "shell-hook";
  remove.ProfileID = "team-agent";
  // The update gave the profile a new version, so the delete has to name that one and not the
  // version from the create.
  remove.IfMatch = updated.Profile.Version;
  mark = lastEventID();
  ProfileMutationResponse removed = mutate("VELK.DeleteIntegrationProfile", remove);
  EXPECT_EQ(removed.Profile.Version, updated.Profile.Version);
  // Entry 0 is the audit event, so the profile's own event is entry 1.
  EXPECT_EQ(
      eventsSince(mark)[1],
      R"(integrations.profiles.changed {"target_id":"shell-hook","profile_id":"team-agent","action":"delete"})");

  std::vector<std::string> audited;
  for (const audit::Event& e : auditEvents()) {
    // Keeps the events whose action begins with "integration."; rfind with position 0 matches only
    // at the start, and value gives "" where the key is absent.
    if (e.Details.value("action", "").rfind("integration.", 0) != 0) continue;
    EXPECT_EQ(e.Actor, "daemon");
    EXPECT_EQ(e.Details.at("target_id"), "shell-hook");
    EXPECT_EQ(e.Details.at("profile_id"), "team-agent");
    audited.push_back(e.Type + " " + e.Details.at("action").get<std::string>());
  }
  // A create is audited as an approval, an update and a delete as overrides. The refused updates
  // and the doctor runs do not appear.
  EXPECT_EQ(audited, (std::vector<std::string>{"approve integration.profile.create",
                                               "override integration.profile.update",
                                               "override integration.profile.delete"}));
}

TEST_F(IntegrationMethodsTest, SixteenConcurrentUpdatesFromSeparateConnectionsAreAllKept) {
  constexpr int kN = 16;
  // Each update later succeeds with the version from its own create, although the other fifteen
  // change the same catalog meanwhile: a version belongs to one profile, not to the whole file.
  std::vector<std::string> versions;
  for (int i = 0; i < kN; ++i) {
    versions.push_back(
        mutate("VELK.CreateIntegrationProfile", createRequest("mcp", "p" + std::to_string(i)))
            .Profile.Version);
  }
  // Dialed before the threads start, so that the threads contend over the updates and not over
  // connecting.
  std::vector<daemonclient::ClientPtr> clients;
  for (int i = 0; i < kN; ++i) clients.push_back(dial());
  {
    // The threads join when this vector leaves the inner block, so the clients are closed and the
    // list is read only after the last update has returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kN; ++i) {
      // The index is captured by value because the loop goes on changing it. A thread reads only
      // its own entry of clients and versions, and the vectors no longer change, so they need no
      // lock.
      threads.emplace_back([&, i] {
        daemonclient::IntegrationProfileMutationRPCRequest update = createRequest("", "");
        update.TargetID = "mcp";
        update.ProfileID = "p" + std::to_string(i);
        update.IfMatch = versions[i];
        update.Body.Name = "updated " + std::to_string(i);
        auto reply =
            clients[i]->call(base::Background(), "VELK.UpdateIntegrationProfile", ToJson(update));
        EXPECT_TRUE(reply) << reply.error().message();
      });
    }
  }
  for (const daemonclient::ClientPtr& c : clients) EXPECT_FALSE(c->Close());
  auto mcp = call("VELK.IntegrationProfiles", {{"target_id", "mcp"}});
  ASSERT_TRUE(mcp);
  int updated = 0;
  for (const auto& p : (*mcp)["profiles"]) {
    const std::string id = p["id"];
    // Picks p0 to p15 by their form, since the built-in profiles of the target are in the list as
    // well.
    if (id.size() > 1 && id[0] == 'p' && std::isdigit(static_cast<unsigned char>(id[1]))) {
      EXPECT_EQ(p["name"], "updated " + id.substr(1));
      ++updated;
    }
  }
  // An overwritten update would show the old name in the loop, and a lost profile would leave this
  // count below 16.
  EXPECT_EQ(updated, kN);
}

TEST_F(IntegrationMethodsTest, ASymlinkPlantedAtTheProfileFileIsRefused) {
  const std::string target = (dir_ / "elsewhere.json").string();
  // The link leads to a well-formed empty catalog, so the refusal comes from the link and not from
  // the content.
  std::ofstream(target) << "{\"profiles\":[]}\n";
  fs::create_symlink(target, profileFile());
  const std::string mark = lastEventID();
  const std::string err =
      callError("VELK.CreateIntegrationProfile", ToJson(createRequest("mcp", "team-agent")));
  EXPECT_NE(err.find("symlink"), std::string::npos) << err;
  // The daemon neither wrote through the link nor put a file of its own in its place, and it
  // announced nothing.
  EXPECT_EQ(testsupport::ReadAll(target), "{\"profiles\":[]}\n");
  EXPECT_TRUE(fs::is_symlink(profileFile()));
  EXPECT_TRUE(eventsSince(mark).empty());
}

TEST_F(IntegrationMethodsTest, TargetsSwitchedOffInTheVaultAreHiddenAndRefused) {
  {
    // The test's own handle on the vault goes away at the end of this block, before the daemon is
    // asked anything.
    const store::Store vault = store::Store::NewForPaths(server_->paths, server_->env());
    ASSERT_FALSE(vault.Init(base::Background(), kPassword));
    auto handle = vault.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(handle) << handle.error().message();
    auto set = handle->SetConfigValue(store::kConfigIntegrationsDisabledTargets,
                                      base::Json::array({"mcp"}));
    ASSERT_TRUE(set) << set.error().message();
  }
  // Without the password the daemon cannot open the vault: nothing is switched off.
  auto all = call("VELK.Integrations", base::OrderedJson::object());
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["integrations"].size(), 3u);

  // The serving daemon finds the password at its next request; no restart is needed.
  env_.Set("VELK_MASTER_PASSWORD", kPassword);
  auto list = call("VELK.Integrations", base::OrderedJson::object());
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["integrations"].size(), 2u);
  EXPECT_EQ((*list)["integrations"][0]["id"], "env-injection");
  EXPECT_EQ((*list)["integrations"][1]["id"], "shell-hook");
  auto catalog = call("VELK.IntegrationProfileCatalog", base::OrderedJson::object());
  ASSERT_TRUE(catalog);
  // The 24 built-in profiles less the eight of the switched-off target.
  EXPECT_EQ((*catalog)["profiles"].size(), 16u);
  for (const auto& p : (*catalog)["profiles"]) EXPECT_NE(p["target_id"], "mcp");

  daemonclient::IntegrationProfileMutationRPCRequest change = createRequest("", "");
  // The spaces do not get the target past the switch, but the error quotes it as sent: two spaces
  // after the colon and one at the end.
  change.TargetID = " mcp ";
  // Neither this profile nor the version below exists, yet the error is about the target, which is
  // checked first.
  change.ProfileID = "x";
  change.IfMatch = "v";
  const std::string refused = "integration target not found:  mcp ";
  EXPECT_EQ(callError("VELK.IntegrationProfiles", {{"target_id", " mcp "}}), refused);
  EXPECT_EQ(callError("VELK.DoctorIntegration", {{"target_id", " mcp "}}), refused);
  EXPECT_EQ(callError("VELK.UpdateIntegrationProfile", ToJson(change)), refused);
  EXPECT_EQ(callError("VELK.DeleteIntegrationProfile", ToJson(change)), refused);
  EXPECT_EQ(callError("VELK.CreateIntegrationProfile", ToJson(createRequest("mcp", "x"))),
            "integration target not found: mcp");
  // The create looks at the body's target, not the outer one.
  daemonclient::IntegrationProfileMutationRPCRequest create = createRequest("shell-hook", "x");
  create.TargetID = "mcp";
  EXPECT_EQ(mutate("VELK.CreateIntegrationProfile", create).Profile.TargetID, "shell-hook");
}

TEST(IntegrationMethods, WithoutAHomeDirectoryReadsWorkAndChangesFail) {
  testsupport::SessionHooks hooks;
  ScratchBroker scratch(std::make_shared<brokerstate::SessionStore>(hooks.env), "vim");
  EnvGuard env({{"VELK_PROFILES_DIR", std::nullopt}, {"VELK_MASTER_PASSWORD", std::nullopt}});
  // With no home directory there is no place for the catalog file, and the empty path says so.
  EXPECT_EQ(integrationProfileCatalogPath(scratch.broker.paths), "");
  integrations::ProfilesResponse catalog;
  EXPECT_FALSE(integrationProfileCatalogMethod(scratch.broker, {}, catalog));
  // With no file to read, the built-in profiles are still answered.
  EXPECT_EQ(catalog.Profiles.size(), 24u);
  daemonclient::IntegrationProfileMutationRPCRequest create;
  // The body is complete, so the only thing left to refuse is the missing path.
  create.Body = ProfileMutationRequest{"mcp", "team-agent", "n", "p", "s", std::nullopt};
  ProfileMutationResponse reply;
  EXPECT_EQ(createIntegrationProfileMethod(scratch.broker, create, reply).message(),
            "profile catalog path is required");
  // A create that fails leaves no audit event.
  EXPECT_TRUE(scratch.auditEvents().empty());
}

TEST(IntegrationMethods, ConfigValuesAsTexts) {
  using base::Json;
  // A list of plain texts comes back as it is, with the leading space kept.
  EXPECT_EQ(configStringSlice(Json::array({"mcp", " shell-hook"})),
            (std::vector<std::string>{"mcp", " shell-hook"}));
  // This list, with a number and blanks in it, is cleaned: texts are trimmed, and the 3 and the
  // blank entries are dropped.
  EXPECT_EQ(configStringSlice(Json::array({" mcp ", 3, "", "  ", "shell-hook"})),
            (std::vector<std::string>{"mcp", "shell-hook"}));
  // A bare text is not taken as a list of one; it gives an empty list, as null does.
  EXPECT_TRUE(configStringSlice(Json("mcp")).empty());
  EXPECT_TRUE(configStringSlice(Json()).empty());
}

}  // namespace
}  // namespace velk::broker
