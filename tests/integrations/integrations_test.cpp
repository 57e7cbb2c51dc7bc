// The integration targets, the user profile file and its changes.
#include "integrations/integrations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "integrations/internal.hpp"
#include "support/support.hpp"

namespace velk::integrations {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::TempDir;

// Statuses of the real catalog, all first class or all generic as asked.
std::function<base::Result<std::vector<profiles::SupportStatus>>()> statuses(bool firstClass) {
  // The catalog is loaded when the returned function is called, not when it is made, and a load
  // error is passed on instead of an empty list. The flag is captured by value because the
  // function is called after statuses() has returned.
  return [firstClass]() -> base::Result<std::vector<profiles::SupportStatus>> {
    auto catalog = profiles::LoadCatalog();
    if (!catalog) return base::Fail(catalog.error());
    std::vector<profiles::SupportStatus> out;
    for (const auto& p : *catalog) {
      profiles::SupportStatus s;
      s.Profile = p;
      s.FirstClass = firstClass;
      out.push_back(s);
    }
    return out;
  };
}

// Gives a test a temporary directory, a fixed clock and options that point at a profile file in
// that directory. The constructor writes nothing, so a test that plants a file by hand must first
// create the "home" directory.
class IntegrationsTest : public ::testing::Test {
 protected:
  IntegrationsTest() {
    // This instant is 2027-01-15T08:00:00.5Z. The JSON strings expected below contain it, and the
    // half second shows that fractions reach the output.
    env_.clock.Now = [] { return base::Time::FromUnix(1'800'000'000, 500'000'000); };
    options_.LoadSupportStatuses = statuses(true);
    options_.CatalogPath = dir_.file("home/integrations.profiles.json");
  }

  // The nullopt leaves "enabled" unset, which create and update both take as true. With target
  // "mcp" and id "team-agent" the values equal the record in the ProfileVersion test, so such a
  // profile gets the digest given there.
  ProfileMutationRequest body(std::string target, std::string id) {
    return ProfileMutationRequest{std::move(target),  std::move(id), "Team agent",
                                  "team-agent --mcp", "agent",       std::nullopt};
  }
  // A failed create is recorded as a test failure, and the empty Profile lets the test go on
  // without reading a result that is not there.
  Profile create(std::string target, std::string id) {
    auto made = CreateProfile(options_, body(std::move(target), std::move(id)));
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->Profile : Profile{};
  }
  std::string file() { return ReadAll(options_.CatalogPath); }

  TempDir dir_{"velk-integ"};
  // Must stay declared before options_: members are initialized in declaration order, and options_
  // is built from this one. The constructor body sets the clock after both exist.
  base::Environment env_ = base::Environment::System();
  IntegrationOptions options_{env_};
};

TEST(ProfileVersion, IsTheDigestOfTheCompactRecord) {
  Profile p{"team-agent", "mcp", "Team agent", "team-agent --mcp", "agent", true, "", false};
  EXPECT_EQ(profileVersion(p), "e24f6a4d35f87961");
  p.Version = "x";
  p.Managed = true;
  EXPECT_EQ(profileVersion(p), "e24f6a4d35f87961");  // version and managed are not part of it
  p.Name = "a<b";
  EXPECT_NE(profileVersion(p), "e24f6a4d35f87961");
}

TEST(Identifiers, AreLowerCaseLettersDigitsHyphensAndUnderscores) {
  // Spaces around an identifier are trimmed before the check, so " team-agent_2 " passes, while an
  // inner space as in "a b" does not. A text of spaces alone is empty after trimming and fails.
  for (const char* good : {"mcp", " team-agent_2 ", "a"})
    EXPECT_TRUE(validIdentifier(good)) << good;
  for (const char* bad : {"", "  ", "MCP", "caf\u00e9", "a b", "a.b"}) {
    EXPECT_FALSE(validIdentifier(bad)) << bad;
  }
}

TEST_F(IntegrationsTest, ListHasTheThreeTargetsWithEveryShippedView) {
  auto list = List(options_);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Schema, 1);
  ASSERT_EQ(list->Integrations.size(), 3u);
  // A row holds id, name and scope, in the order the list must have. Kind has no column because it
  // equals the id.
  const std::vector<std::vector<std::string>> want = {
      {"env-injection", "Environment Injection", "process"},
      {"mcp", "MCP", "agent"},
      {"shell-hook", "Shell Hook", "shell"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Integration& t = list->Integrations[i];
    EXPECT_EQ(t.ID, want[i][0]);
    EXPECT_EQ(t.Name, want[i][1]);
    EXPECT_EQ(t.Kind, want[i][0]);
    EXPECT_EQ(t.Status, "ok");
    // Eight shipped views under each of three targets make 24, the number that the counts in the
    // later tests start from.
    ASSERT_EQ(t.Profiles.size(), 8u);
    for (const Profile& p : t.Profiles) {
      EXPECT_EQ(p.Scope, want[i][2]);
      EXPECT_TRUE(p.Enabled);
      EXPECT_FALSE(p.Managed);
      EXPECT_EQ(p.Version, profileVersion(p));
    }
  }
  // Index 1 is the mcp target in the order checked above.
  EXPECT_EQ(list->Integrations[1].Profiles[1].TargetPattern, "velk agent mcp claude-code");
  const std::string json = base::Encode(ToJson(*list));
  // The cut at 122 characters ends inside a key, so this pins the order of the leading fields
  // without fixing the rest of the record.
  EXPECT_EQ(
      json.substr(0, 122),
      R"({"_schema":1,"integrations":[{"id":"env-injection","name":"Environment Injection","kind":"env-injection","status":"ok","la)");
  EXPECT_NE(json.find(R"("last_checked_at":"2027-01-15T08:00:00.5Z")"), std::string::npos);
}

TEST_F(IntegrationsTest, AnAgentThatIsNotFirstClassDegradesEveryTarget) {
  options_.LoadSupportStatuses = statuses(false);
  auto list = List(options_);
  ASSERT_TRUE(list);
  for (const Integration& t : list->Integrations) EXPECT_EQ(t.Status, "degraded");
}

// Two targets apply to a plain command line agent. The mcp target is added at the end when the
// command has the argument "mcp" or when the transport merely contains "mcp", as "x-mcp-y" does;
// either one is enough.
TEST(ProfileViews, TargetsOfAnAgentFollowItsTransportAndCommand) {
  profiles::Profile agent;
  agent.Transport = "cli";
  agent.Command = {"velk", "run"};
  EXPECT_EQ(targetIDsForProfile(agent), (std::vector<std::string>{"env-injection", "shell-hook"}));
  agent.Command = {"tool", "mcp"};
  EXPECT_EQ(targetIDsForProfile(agent).back(), "mcp");
  agent.Command = {"tool"};
  agent.Transport = "x-mcp-y";
  EXPECT_EQ(targetIDsForProfile(agent).back(), "mcp");
  agent.ProjectBindingRecipe = "bind it";
  // "elsewhere" is none of the three targets, so the view falls back to the agent's binding recipe
  // as its pattern and to "project" as its scope.
  Profile other = profileView("elsewhere", agent);
  EXPECT_EQ(other.TargetPattern, "bind it");
  EXPECT_EQ(other.Scope, "project");
}

// The padded target and id must come back trimmed, and the whole file is compared so that key
// order, indentation and the final newline are fixed too. The version is the digest from the
// ProfileVersion test, because the stored values are the same.
TEST_F(IntegrationsTest, CreateStoresTheProfileAndWritesTheWholeRecord) {
  Profile made = create(" mcp ", " team-agent ");
  EXPECT_EQ(made.TargetID, "mcp");
  EXPECT_EQ(made.ID, "team-agent");
  EXPECT_TRUE(made.Enabled);
  EXPECT_TRUE(made.Managed);
  EXPECT_EQ(made.Version, "e24f6a4d35f87961");
  EXPECT_EQ(file(),
            "{\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"team-agent\",\n"
            "      \"target_id\": \"mcp\",\n"
            "      \"name\": \"Team agent\",\n"
            "      \"target_pattern\": \"team-agent --mcp\",\n"
            "      \"scope\": \"agent\",\n"
            "      \"enabled\": true,\n"
            "      \"version\": \"e24f6a4d35f87961\",\n"
            "      \"managed\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(options_.CatalogPath.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The file and the directory are
  // both open to the owner alone; the directory is made by the create call, since the fixture does
  // not make it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.file("home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same id under another target is a profile of its own; listed under its target.
  create("shell-hook", "team-agent");
  auto mcp = Profiles("mcp", options_);
  ASSERT_TRUE(mcp);
  // Eight shipped views and one created profile; the one under shell-hook is not counted here.
  EXPECT_EQ(mcp->Profiles.size(), 9u);
  EXPECT_EQ(mcp->Profiles.back().ID, "team-agent");
}

TEST_F(IntegrationsTest, CreateRefusals) {
  create("mcp", "team-agent");
  struct Case {
    ProfileMutationRequest request;
    std::string want;
    base::Error value;
  };
  // Form is checked before existence: "MCP" is refused as an invalid target_id, while "nosuch" is
  // well formed and fails only in the target lookup. Shipped ids are taken as well, so
  // "claude-code" collides although the file holds no such entry.
  const std::vector<Case> cases = {
      {body("MCP", "x"), "integration profile is invalid: target_id", ErrProfileInvalid},
      {body("mcp", "X"), "integration profile is invalid: id", ErrProfileInvalid},
      {{"mcp", "x", " ", "p", "s", {}}, "integration profile is invalid: name", ErrProfileInvalid},
      {{"mcp", "x", "n", "", "s", {}},
       "integration profile is invalid: target_pattern",
       ErrProfileInvalid},
      {{"mcp", "x", "n", "p", "\t", {}},
       "integration profile is invalid: scope",
       ErrProfileInvalid},
      {body("nosuch", "x"), "integration target not found: nosuch", ErrTargetNotFound},
      {body("env-injection", "claude-code"), "integration profile already exists: claude-code",
       ErrProfileExists},
      {body("mcp", "team-agent"), "integration profile already exists: team-agent",
       ErrProfileExists},
  };
  // The bytes are kept to show that no refused request rewrites the file, not even with the same
  // profiles.
  const std::string before = file();
  for (const Case& c : cases) {
    auto made = CreateProfile(options_, c.request);
    ASSERT_FALSE(made) << c.want;
    EXPECT_EQ(made.error().message(), c.want);
    EXPECT_TRUE(base::Is(made.error(), c.value)) << c.want;
  }
  EXPECT_EQ(file(), before);
}

TEST_F(IntegrationsTest, WithoutAFileReadsListTheShippedViewsAndChangesFail) {
  // A path of spaces counts as no path. Reading then gives just the 24 shipped views, but a change
  // has nowhere to be stored and must fail.
  options_.CatalogPath = "  ";
  auto catalog = ProfileCatalog(options_);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Profiles.size(), 24u);
  auto made = CreateProfile(options_, body("mcp", "team-agent"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "profile catalog path is required");
}

TEST_F(IntegrationsTest, UpdateChecksThePreconditionAndKeepsTheProfileInPlace) {
  Profile first = create("mcp", "alpha");
  Profile second = create("mcp", "beta");
  // The target and id in this request differ on purpose. The profile is found by the arguments of
  // UpdateProfile, and the result must still be mcp and beta, so an update cannot move or rename
  // the id of a profile.
  ProfileMutationRequest change{"shell-hook", "moved", " Beta 2 ", "beta --serve", "agent", false};

  struct Case {
    std::string target, id, ifMatch;
    std::string want;
  };
  // The rows also fix the order of the checks. A blank version is refused before the unknown
  // target "nosuch" is noticed, and a shipped profile is reported as immutable before its version
  // "v" is compared. The last row has the right version but the wrong target, so it finds nothing.
  const std::vector<Case> refusals = {
      {"nosuch", "x", " ", "integration profile precondition required"},
      {"mcp", "beta", "0000000000000000", "integration profile version mismatch"},
      {"MCP", "beta", "v", "integration target not found: MCP"},
      {"mcp", "Beta", "v", "integration profile not found: Beta"},
      {"mcp", "missing", "v", "integration profile not found: missing"},
      {"mcp", "codex-cli", "v", "integration profile is immutable: codex-cli"},
      {"env-injection", "beta", second.Version, "integration profile not found: beta"},
  };
  for (const Case& c : refusals) {
    auto updated = UpdateProfile(c.target, c.id, c.ifMatch, change, options_);
    ASSERT_FALSE(updated) << c.want;
    EXPECT_EQ(updated.error().message(), c.want);
  }
  // The version matches here, so the refusal comes from the fields. The empty target and id in the
  // request are not what is reported; the empty name is.
  auto invalid = UpdateProfile("mcp", "beta", second.Version,
                               ProfileMutationRequest{"", "", "", "p", "s", {}}, options_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "integration profile is invalid: name");

  // Target, id and version are trimmed before use, and so is the new name: " Beta 2 " is stored as
  // "Beta 2".
  auto updated = UpdateProfile(" mcp", "beta ", "  " + second.Version + " ", change, options_);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Profile.TargetID, "mcp");
  EXPECT_EQ(updated->Profile.ID, "beta");
  EXPECT_EQ(updated->Profile.Name, "Beta 2");
  EXPECT_FALSE(updated->Profile.Enabled);
  EXPECT_NE(updated->Profile.Version, second.Version);
  // An update without "enabled" sets it back to true; the file keeps its order.
  change.Enabled.reset();
  // The first update gave the profile a new version, so this one must send that version;
  // second.Version would now be a mismatch.
  auto again = UpdateProfile("mcp", "beta", updated->Profile.Version, change, options_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Profile.Enabled);
  // Reading the stored list directly leaves out the shipped views. Alpha must still be first with
  // its old version and beta second with the newest.
  auto stored = loadMutableCatalog(options_.CatalogPath, env_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].Version, first.Version);
  EXPECT_EQ((*stored)[1].Version, again->Profile.Version);
}

TEST_F(IntegrationsTest, DeleteGivesTheRemovedProfileAndLeavesAnEmptyList) {
  Profile made = create("mcp", "team-agent");
  auto refused = DeleteProfile("mcp", "team-agent", "", options_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrPreconditionRequired));
  refused = DeleteProfile("mcp", "team-agent", "stale", options_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "integration profile version mismatch");
  // An id that could not be valid is reported as not found, unlike in create, where a malformed id
  // is an invalid profile.
  refused = DeleteProfile("mcp", "Nope!", "v", options_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "integration profile not found: Nope!");

  auto removed = DeleteProfile(" mcp ", " team-agent ", made.Version, options_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->Profile.Version, made.Version);
  // Removing the last profile keeps the file and its "profiles" key with an empty array.
  EXPECT_EQ(file(), "{\n  \"profiles\": []\n}\n");
}

TEST_F(IntegrationsTest, HandWrittenEntriesReadAsManagedWithTheirComputedVersion) {
  fs::create_directories(dir_.file("home"));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Profiles reads the file.
  std::ofstream(options_.CatalogPath)
      << R"({"profiles":[{"id":"hand","target_id":"mcp","name":"Hand","target_pattern":"h",)"
      << R"("scope":"agent","managed":false,"other":1},{"id":"lost","target_id":"gone",)"
      << R"("name":"L","target_pattern":"l","scope":"s"}]})";
  auto mcp = Profiles("mcp ", options_);
  ASSERT_TRUE(mcp) << mcp.error().message();
  auto hand = std::find_if(mcp->Profiles.begin(), mcp->Profiles.end(),
                           [](const Profile& p) { return p.ID == "hand"; });
  ASSERT_NE(hand, mcp->Profiles.end());
  // A missing "enabled" in the file reads as false, whereas a request without it means true. The
  // stored "managed": false is overridden, and the unknown key "other" does no harm.
  EXPECT_FALSE(hand->Enabled);
  EXPECT_TRUE(hand->Managed);
  EXPECT_EQ(hand->Version, profileVersion(*hand));
  // The entry of an unknown target shows nowhere but stays in the file through a change.
  auto catalog = ProfileCatalog(options_);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Profiles.size(), 25u);
  // The file has no version for this entry, so the computed one serves as the precondition.
  ASSERT_TRUE(DeleteProfile("mcp", "hand", hand->Version, options_));
  EXPECT_NE(file().find("\"lost\""), std::string::npos);
}

TEST_F(IntegrationsTest, AnUndecodableFileFailsReadsAndChanges) {
  fs::create_directories(dir_.file("home"));
  // Opening the stream creates the file with no bytes in it. An empty file is a decoding error,
  // not an empty catalog; only an absent file lets the first create start from nothing.
  std::ofstream(options_.CatalogPath) << "";
  EXPECT_EQ(List(options_).error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(CreateProfile(options_, body("mcp", "x")));
  EXPECT_EQ(file(), "");
}

TEST_F(IntegrationsTest, ProfilesAndDoctorOfATarget) {
  auto missing = Profiles("nosuch", options_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "integration target not found: nosuch");

  // An empty profile id asks about the whole target: the report then has no profile id in its
  // JSON, and the scope check counts the profiles. The fixed clock makes the full text comparable,
  // including checked_at.
  auto report = Doctor(" mcp ", "", options_);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(
      base::Encode(ToJson(*report)),
      R"({"_schema":1,"target_id":"mcp","ok":true,"runtime_probe":false,"checks":[)"
      R"({"name":"target_catalog","ok":true,"message":"mcp integration target is available"},)"
      R"({"name":"profile_scope","ok":true,"message":"8 profiles available for this target"},)"
      R"({"name":"command_execution","ok":true,"message":"doctor is diagnostic-only and did not execute profile commands"},)"
      R"({"name":"secret_exposure","ok":true,"message":"doctor returned metadata only; no secret values are included"}],)"
      R"("duration_ms":0,"checked_at":"2027-01-15T08:00:00.5Z"})");

  create("mcp", "team-agent");
  auto one = Doctor("mcp", " team-agent ", options_);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ProfileID, "team-agent");
  // With a profile id the second check, profile_scope, names that profile instead of giving a
  // count.
  EXPECT_EQ(one->Checks[1].Message, "profile team-agent is available for mcp");
  auto none = Doctor("mcp", "missing", options_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "integration profile not found: missing");
  EXPECT_TRUE(base::Is(none.error(), ErrProfileNotFound));
}

TEST_F(IntegrationsTest, ProfileCatalogIsOrderedByTargetThenID) {
  create("shell-hook", "aaa");
  create("env-injection", "zzz");
  auto catalog = ProfileCatalog(options_);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->Profiles.size(), 26u);
  // The env-injection views fill 0 to 7, and "zzz" sorts after them at 8. The eight mcp views take
  // 9 to 16, so shell-hook starts at 17, where "aaa" sorts before its shipped ids.
  EXPECT_EQ(catalog->Profiles[8].TargetID, "env-injection");
  EXPECT_EQ(catalog->Profiles[8].ID, "zzz");
  EXPECT_EQ(catalog->Profiles[17].TargetID, "shell-hook");
  EXPECT_EQ(catalog->Profiles[17].ID, "aaa");
}

TEST_F(IntegrationsTest, ASymlinkAtTheFilePathIsRefusedAndItsTargetUntouched) {
  const std::string target = dir_.file("elsewhere.json");
  std::ofstream(target) << "{\"profiles\":[]}";
  fs::create_directories(dir_.file("home"));
  fs::create_symlink(target, options_.CatalogPath);
  // The link points to a valid, empty catalog, so the refusal is due to the link itself.
  // Afterwards the link must still be a link: replacing it with a new file would also be wrong.
  auto made = CreateProfile(options_, body("mcp", "team-agent"));
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("symlink"), std::string::npos) << made.error().message();
  EXPECT_EQ(ReadAll(target), "{\"profiles\":[]}");
  EXPECT_TRUE(fs::is_symlink(options_.CatalogPath));
}

TEST_F(IntegrationsTest, ConcurrentChangesAreAllKept) {
  constexpr int kN = 16;
  {
    // The block ends the life of the vector, and each jthread joins in its destructor, so all
    // creates are done before the file is read. A change that overwrote another one would leave
    // fewer than 16 profiles.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kN; ++i) {
      threads.emplace_back([this, i] {
        auto made = CreateProfile(options_, body("mcp", "p" + std::to_string(i)));
        EXPECT_TRUE(made) << made.error().message();
      });
    }
  }
  auto stored = loadMutableCatalog(options_.CatalogPath, env_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), static_cast<std::size_t>(kN));

  // Two updates from the same version: exactly one wins.
  const std::string version = (*stored)[0].Version;
  const std::string id = (*stored)[0].ID;
  std::atomic<int> won{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kN; ++i) {
      // The index is copied because the loop variable changes while threads run. The variables
      // taken by reference are declared outside the block and outlive the threads.
      threads.emplace_back([&, i] {
        ProfileMutationRequest change = body("", "");
        // A different name for each thread means that the first update to succeed changes the
        // version. The other 15 still hold the old one and must get a mismatch.
        change.Name = "winner " + std::to_string(i);
        auto updated = UpdateProfile("mcp", id, version, change, options_);
        if (updated) {
          ++won;
        } else {
          EXPECT_TRUE(base::Is(updated.error(), ErrVersionMismatch)) << updated.error().message();
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
}

}  // namespace
}  // namespace velk::integrations
