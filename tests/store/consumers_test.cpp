// App and agent consumers: required fields, trimmed names, created_at kept across upserts,
// the null-until-first map, deletion and the bytes each record leaves in the vault state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/environment.hpp"
#include "base/time.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

// Records are built with designated initializers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::VaultTest;

// EXPECT_TRUE is used because ASSERT_TRUE returns void and will not compile in a function with a
// result. Text that does not parse therefore marks the test failed and gives the zero time, rather
// than reading an empty optional.
base::Time At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::Time{});
}

// Makes `env`'s clock read the given instant.
void FixClock(base::Environment& env, std::string_view at) {
  // The instant is parsed once and copied into the lambda, since the local is gone when the store
  // later asks for the time. The clock then stands still until FixClock is called again, which is
  // why a first upsert gives equal created and updated times.
  const base::Time t = At(at);
  env.clock.Now = [t] { return t; };
}

// The base fixture is constructed before h_, so InitAndOpen can already use its store and paths.
// GoogleTest builds a new fixture object for each test, so every case here starts from its own
// call to InitAndOpen.
class ConsumersTest : public VaultTest {
 public:
  ConsumersTest() : h_(InitAndOpen()) {}

  // Opens the vault a second time with the password, so the result is what the file holds and not
  // what h_ keeps in memory. If the open fails the test is marked failed and an empty State comes
  // back, which lets the caller go on without touching a missing value.
  State Reopened() {
    auto h = store_.OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? h->state() : State{};
  }
  // Encodes the reopened state and parses it again with member order kept, then gives the JSON
  // text of one top-level member. This tells an absent map ("null") from an emptied one ("{}"),
  // which the list methods cannot show. "<invalid>" is not JSON, so it cannot match an expected
  // member by chance.
  std::string EncodedMember(std::string_view key) {
    auto parsed = base::ParseOrdered(EncodeState(Reopened()));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? base::Encode((*parsed)[std::string(key)]) : "<invalid>";
  }

  Handle h_;
};

// Sets just the two fields an app upsert insists on, so a test that adds to the record shows
// exactly which optional member it is about.
AppConsumer App(std::string name) {
  return AppConsumer{.Name = std::move(name), .Command = {"npm", "start"}};
}
// Name, agent id and config path are the three required agent fields; the project root stays
// empty, and the stored JSON then leaves it out.
AgentConsumer Agent(std::string name) {
  return AgentConsumer{.Name = std::move(name), .AgentID = "codex", .ConfigPath = "/c.toml"};
}

TEST_F(ConsumersTest, NewVaultHasNullMapsAndListsNothing) {
  EXPECT_TRUE(h_.ListAppConsumers().empty());
  EXPECT_TRUE(h_.ListAgentConsumers().empty());
  // An absent map must answer a lookup with the ordinary not-found error, the same one callers get
  // when the map exists but lacks the name.
  EXPECT_TRUE(base::Is(h_.GetAppConsumer("x").error(), ErrConsumerNotFound));
  EXPECT_TRUE(base::Is(h_.GetAgentConsumer("x").error(), ErrConsumerNotFound));
  EXPECT_EQ(EncodedMember("app_consumers"), "null");
  EXPECT_EQ(EncodedMember("agent_consumers"), "null");
}

TEST_F(ConsumersTest, AppConsumerIsStoredUnderItsTrimmedNameWithMembersInOrder) {
  FixClock(env_, "2026-12-13T10:00:00.5Z");
  // The input is deliberately untidy: the name has spaces and a tab around it but also one inside,
  // and Z is given before A. The stored key is "web app", so only the ends are trimmed, and the
  // environment comes out sorted with A first.
  AppConsumer in{.Name = "  web app\t",
                 .Command = {"./run", "--port=8080"},
                 .LiteralEnv = {{"Z", "1"}, {"A", "<&>"}},
                 .Bindings = std::vector<AppBinding>{{"DB", "temp_dotenv", "DATABASE_URL"}},
                 .DotenvEnv = "ENV_FILE",
                 .LauncherPath = "/bin/web"};
  auto stored = h_.UpsertAppConsumer(in);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->Name, "web app");
  EXPECT_EQ(stored->CreatedAt, At("2026-12-13T10:00:00.5Z"));
  EXPECT_EQ(stored->UpdatedAt, stored->CreatedAt);
  EXPECT_EQ(EncodedMember("app_consumers"),
            R"({"web app":{"name":"web app","project_root":"","command":["./run","--port=8080"],)"
            R"("literal_env":{"A":"\u003c\u0026\u003e","Z":"1"},)"
            R"("bindings":[{"secret_name":"DB","delivery":"temp_dotenv","target":"DATABASE_URL"}],)"
            R"("dotenv_env":"ENV_FILE","launcher_path":"/bin/web",)"
            R"("created_at":"2026-12-13T10:00:00.5Z","updated_at":"2026-12-13T10:00:00.5Z"}})");
  EXPECT_EQ(EncodedMember("agent_consumers"), "null");  // the other kind stays absent

  auto ev = AuditEvents().back();
  EXPECT_EQ(ev.Type, "consumer.app.upsert");
  EXPECT_EQ(ev.Actor, "user");
  // The event's details are exactly the name and project root. The command, the literal
  // environment and the bindings are not copied into the audit log, and an added detail would
  // break this comparison.
  EXPECT_EQ(base::Encode(ev.Details), R"({"name":"web app","project_root":""})");
}

TEST_F(ConsumersTest, MinimalAppConsumerWritesNullBindingsAndLeavesOutEmptyMembers) {
  FixClock(env_, "2026-12-13T10:00:00Z");
  ASSERT_TRUE(h_.UpsertAppConsumer(App("web")).has_value());
  // Empty members follow different rules: bindings without a value are written as null and an
  // empty project root as "", while the literal environment, dotenv name and launcher path
  // disappear from the record.
  EXPECT_EQ(EncodedMember("app_consumers"),
            R"({"web":{"name":"web","project_root":"","command":["npm","start"],)"
            R"("bindings":null,"created_at":"2026-12-13T10:00:00Z",)"
            R"("updated_at":"2026-12-13T10:00:00Z"}})");
}

TEST_F(ConsumersTest, AgentConsumerIsStoredWithMembersInOrder) {
  FixClock(env_, "2026-12-13T10:00:00Z");
  AgentConsumer in{.Name = " claude ",
                   .AgentID = " claude-code ",
                   .ProjectRoot = "/work/p",
                   .ConfigPath = " /home/u/.claude.json"};
  auto stored = h_.UpsertAgentConsumer(in);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // Only the name is trimmed; the agent id and path are stored as given.
  EXPECT_EQ(EncodedMember("agent_consumers"),
            R"({"claude":{"name":"claude","agent_id":" claude-code ","project_root":"/work/p",)"
            R"("config_path":" /home/u/.claude.json","created_at":"2026-12-13T10:00:00Z",)"
            R"("updated_at":"2026-12-13T10:00:00Z"}})");
  auto ev = AuditEvents().back();
  EXPECT_EQ(ev.Type, "consumer.agent.upsert");
  EXPECT_EQ(ev.Actor, "user");
  EXPECT_EQ(base::Encode(ev.Details), R"({"agent_id":" claude-code ","name":"claude"})");

  ASSERT_TRUE(h_.UpsertAgentConsumer(Agent("bare")).has_value());
  // The search text has agent_id directly followed by config_path, so it can match only when no
  // project_root member stands between them. App records differ here, as they write an empty
  // project root.
  EXPECT_NE(EncodedMember("agent_consumers").find(R"("agent_id":"codex","config_path")"),
            std::string::npos);  // an empty project root is left out
}

TEST_F(ConsumersTest, UpsertRefusesMissingRequiredFieldsAndWritesNothing) {
  struct AppCase {
    AppConsumer rec;
    std::string message;
  };
  // The second name is made of a space, a tab and a no-break space, so trimming has to cover
  // Unicode white space as well as ASCII. The third record fills every optional field to show that
  // none of them makes up for a missing command.
  const std::vector<AppCase> apps = {
      {AppConsumer{.Name = "", .Command = {"x"}}, "app consumer name is required"},
      {AppConsumer{.Name = " \t\u00a0", .Command = {"x"}}, "app consumer name is required"},
      {AppConsumer{.Name = "web",
                   .ProjectRoot = "/p",
                   .LiteralEnv = {{"A", "1"}},
                   .Bindings = std::vector<AppBinding>{{"S", "env", "S"}},
                   .DotenvEnv = "E",
                   .LauncherPath = "/l"},
       "app consumer command is required"},
  };
  struct AgentCase {
    AgentConsumer rec;
    std::string message;
  };
  // The checks run in a fixed order of name, agent id, config path. The third record lacks both
  // the id and the path and must report the id, so reordering the checks would change the message.
  const std::vector<AgentCase> agents = {
      {AgentConsumer{.Name = " ", .AgentID = "a", .ConfigPath = "/c"},
       "agent consumer name is required"},
      {AgentConsumer{.Name = "n", .AgentID = "   ", .ConfigPath = "/c"}, "agent id is required"},
      {AgentConsumer{.Name = "n", .AgentID = "", .ConfigPath = ""}, "agent id is required"},
      {AgentConsumer{.Name = "n", .AgentID = "a", .ConfigPath = "\t"},
       "agent consumer config path is required"},
  };
  // The raw file is kept for comparison after all the refusals. Comparing bytes also covers the
  // header times and the sealed data, so a rewrite of an unchanged state would be noticed too.
  std::string before = ReadVault();
  for (const AppCase& c : apps) {
    auto got = h_.UpsertAppConsumer(c.rec);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  for (const AgentCase& c : agents) {
    auto got = h_.UpsertAgentConsumer(c.rec);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_EQ(ReadVault(), before);
  EXPECT_EQ(AuditEvents().size(), 1u);  // only "init"
}

TEST_F(ConsumersTest, SecondUpsertKeepsCreatedAtAndReplacesTheRest) {
  FixClock(env_, "2026-12-13T10:00:00Z");
  AppConsumer first = App("web");
  first.LiteralEnv = {{"A", "1"}};
  first.Bindings = std::vector<AppBinding>{{"S", "env", "S"}};
  first.LauncherPath = "/bin/web";
  ASSERT_TRUE(h_.UpsertAppConsumer(first).has_value());

  FixClock(env_, "2026-12-13T11:00:00Z");
  // The padded name must trim to the same key, "web"; otherwise this upsert would add a second
  // record instead of replacing the first.
  AppConsumer second = App(" web ");
  second.CreatedAt = At("2020-01-01T00:00:00Z");  // an existing record's time wins
  auto stored = h_.UpsertAppConsumer(second);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->CreatedAt, At("2026-12-13T10:00:00Z"));
  EXPECT_EQ(stored->UpdatedAt, At("2026-12-13T11:00:00Z"));
  // Compares the record in the file with the one the upsert returned, so the caller's copy and the
  // stored copy cannot drift apart.
  auto got = Reopened().app_consumers->at("web");
  EXPECT_EQ(got, *stored);
  // An upsert replaces the record and does not merge into it. The second record gave no
  // environment, bindings or launcher path, so the values from the first must be gone.
  EXPECT_TRUE(got.LiteralEnv.empty());
  EXPECT_FALSE(got.Bindings.has_value());
  EXPECT_EQ(got.LauncherPath, "");
}

TEST_F(ConsumersTest, AGivenCreatedAtIsKeptForANewRecord) {
  FixClock(env_, "2026-12-13T10:00:00Z");
  AgentConsumer rec = Agent("a");
  // With no earlier record under the name, a created time supplied by the caller is kept, while
  // the updated time still comes from the clock. For an existing record the stored time wins
  // instead.
  rec.CreatedAt = At("2025-01-02T03:04:05Z");
  auto stored = h_.UpsertAgentConsumer(rec);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->CreatedAt, At("2025-01-02T03:04:05Z"));
  EXPECT_EQ(stored->UpdatedAt, At("2026-12-13T10:00:00Z"));
}

TEST_F(ConsumersTest, LookupTrimsThenMatchesExactly) {
  ASSERT_TRUE(h_.UpsertAgentConsumer(Agent("Claude")).has_value());
  ASSERT_TRUE(h_.UpsertAppConsumer(App("Web")).has_value());
  struct Case {
    std::string name;
    bool found;
  };
  // Spaces and tabs around the name are dropped before the lookup, but case counts, so "claude"
  // does not find "Claude". An empty name is simply not found and has no error of its own.
  const std::vector<Case> cases = {
      {"Claude", true}, {"  Claude\t", true}, {"claude", false}, {"CLAUDE", false}, {"", false}};
  for (const Case& c : cases) {
    auto got = h_.GetAgentConsumer(c.name);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    // The error is read only in the cases that expect no record, because a result that holds a
    // value has no error to inspect.
    if (!c.found) {
      EXPECT_TRUE(base::Is(got.error(), ErrConsumerNotFound)) << c.name;
    }
  }
  EXPECT_TRUE(h_.GetAppConsumer(" Web ").has_value());
  EXPECT_FALSE(h_.GetAppConsumer("web").has_value());
  EXPECT_FALSE(h_.GetAppConsumer("Claude").has_value());  // kinds are separate
}

TEST_F(ConsumersTest, ListsAreSortedByName) {
  // The names go in out of order and with mixed case. The order expected below is by byte value:
  // 'Z' is 90 and 'a' is 97, so "Zed" comes before "alpha".
  for (std::string n : {"beta", "Zed", "alpha"}) {
    ASSERT_TRUE(h_.UpsertAppConsumer(App(n)).has_value());
    ASSERT_TRUE(h_.UpsertAgentConsumer(Agent(n + "-agent")).has_value());
  }
  std::vector<std::string> apps, agents;
  for (const auto& c : h_.ListAppConsumers()) apps.push_back(c.Name);
  for (const auto& c : h_.ListAgentConsumers()) agents.push_back(c.Name);
  EXPECT_EQ(apps, (std::vector<std::string>{"Zed", "alpha", "beta"}));
  EXPECT_EQ(agents, (std::vector<std::string>{"Zed-agent", "alpha-agent", "beta-agent"}));
}

TEST_F(ConsumersTest, DeleteLeavesAnEmptyMapAndAudits) {
  ASSERT_TRUE(h_.UpsertAppConsumer(App("web")).has_value());
  ASSERT_TRUE(h_.UpsertAgentConsumer(Agent("cli")).has_value());
  // The delete methods return an error that tests false when nothing went wrong, so ASSERT_FALSE
  // here means success. The name is trimmed as it is for lookups.
  ASSERT_FALSE(h_.DeleteAppConsumer("  web "));
  ASSERT_FALSE(h_.DeleteAgentConsumer("cli"));
  // Removing the last record leaves an empty map behind. The member does not go back to the null
  // it had before the first upsert.
  EXPECT_EQ(EncodedMember("app_consumers"), "{}");
  EXPECT_EQ(EncodedMember("agent_consumers"), "{}");
  EXPECT_TRUE(h_.ListAppConsumers().empty());

  auto events = AuditEvents();
  // The size is unsigned, so size() - 2 would wrap around with fewer than two events; this check
  // stops the test before that index is used.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].Type, "consumer.app.delete");
  EXPECT_EQ(base::Encode(events[events.size() - 2].Details), R"({"name":"web"})");
  EXPECT_EQ(events.back().Type, "consumer.agent.delete");
  EXPECT_EQ(events.back().Actor, "user");
  EXPECT_EQ(base::Encode(events.back().Details), R"({"name":"cli"})");
}

TEST_F(ConsumersTest, DeleteOfAMissingNameWritesNothing) {
  // Before any consumer (absent map) and after one exists under another name.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string before = ReadVault();
    size_t events = AuditEvents().size();
    // "WEB" matters in the second round, when a record called "web" exists: deletion must be as
    // strict about case as lookup is.
    for (std::string name : {"nope", "", "WEB"}) {
      EXPECT_TRUE(base::Is(h_.DeleteAppConsumer(name), ErrConsumerNotFound)) << name;
      EXPECT_TRUE(base::Is(h_.DeleteAgentConsumer(name), ErrConsumerNotFound)) << name;
    }
    EXPECT_EQ(h_.DeleteAppConsumer("nope").message(), "consumer not found");
    EXPECT_EQ(ReadVault(), before);
    EXPECT_EQ(AuditEvents().size(), events);
    // After the first round the map must still be null, which shows that a failed delete does not
    // create an empty one. The two records are then added so that the second round meets maps that
    // exist.
    if (round == 0) {
      EXPECT_EQ(EncodedMember("app_consumers"), "null");
      ASSERT_TRUE(h_.UpsertAppConsumer(App("web")).has_value());
      ASSERT_TRUE(h_.UpsertAgentConsumer(Agent("web")).has_value());
    }
  }
}

TEST_F(ConsumersTest, ChangesApplyToTheFileAsItIsNow) {
  // This second handle is opened before either change, so its view of the vault holds no consumers
  // when h_ writes "one".
  auto other = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(h_.UpsertAppConsumer(App("one")).has_value());
  ASSERT_TRUE(other->UpsertAppConsumer(App("two")).has_value());
  // h_ has not been told about "two", which the other handle wrote. The delete succeeds because a
  // change is applied to the state read from the file at that moment, and not to the handle's
  // older copy.
  ASSERT_FALSE(h_.DeleteAppConsumer("two"));
  std::vector<std::string> names;
  for (const auto& c : h_.ListAppConsumers()) names.push_back(c.Name);
  EXPECT_EQ(names, std::vector<std::string>{"one"});
  // After its own write the handle has taken over the full state of the file, including what the
  // other handle did in between.
  EXPECT_EQ(Reopened(), h_.state());
}

}  // namespace
}  // namespace velk::store
