// The secret-writing tools: value checks, conflicts, kept kind and metadata, and the grants that
// replacements, deletion and hiding need.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "audit/log.hpp"
#include "brokerops/authorization_error.hpp"
#include "store/errors.hpp"
#include "tools_fixture.hpp"

namespace velk::mcp {
namespace {

class WriteToolsTest : public ToolsTest {
 protected:
  WriteToolsTest() : ToolsTest("velk-mcp-write") {}
  void SeedVault(store::Handle& h) override {
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", std::string("sk-old-value-1"), {}));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), project_, "API_KEY"));
    store::ItemMetadata meta;
    meta.Notes = "service account";
    meta.Tags = {"gcp"};
    ASSERT_TRUE(h.UpsertItem("CERT", "file", std::string("-----BEGIN-----"), meta));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), project_, "CERT"));
    // An item of another project only: this project never sees it.
    ASSERT_TRUE(h.UpsertItem("OTHER_PROD", "kv", std::string("other-prod-value"), {}));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), dir_ + "/other", "OTHER_PROD"));
  }

  // Opens this connection's session for the project and gives it a session lease and the
  // operator's one-time mutation grant for `item` and `action`.
  void GrantMutation(const std::string& item, const std::string& action) {
    auto vault = openHandle(base::Background(), machine_, &conn_);
    ASSERT_TRUE(vault) << vault.error().message();
    CallContext call{base::Background(), machine_, &conn_, &*vault};
    auto session = ensureMCPSession(call, base::Json::object(), project_);
    ASSERT_TRUE(session) << session.error().message();
    store::Handle h = Vault();
    ASSERT_TRUE(
        h.GrantProjectLease(bindingID_, session->Token.view(), "session", kProjectLeaseLength));
    auto grant = h.GrantSecretMutation(bindingID_, session->Token.view(), item, action, "user",
                                       "once", std::chrono::seconds(60));
    ASSERT_TRUE(grant) << grant.error().message();
  }
};

TEST_F(WriteToolsTest, ValueTools_RefuseAnEmptyOrAbsentValue) {
  for (ToolHandler tool : {velkCapture, velkSecretAdd, velkSecretUpdate}) {
    for (const base::Json& args :
         {base::Json{{"name", "NEW_KEY"}}, base::Json{{"name", "NEW_KEY"}, {"value", ""}},
          base::Json{{"name", "NEW_KEY"}, {"value", 7}}}) {
      base::Json a = args;
      a["project_root"] = project_;
      ToolResult r = Call(tool, a);
      ASSERT_TRUE(r.error) << a.dump();
      EXPECT_EQ(r.error.message(), "value is required") << a.dump();
    }
  }
  EXPECT_FALSE(Vault().GetItem("NEW_KEY"));
}

TEST_F(WriteToolsTest, Add_VaultOnlyCreatesAndHandlesConflicts) {
  ToolResult created = Call(velkSecretAdd, {{"name", "NEW_KEY"}, {"value", "v-123456"}});
  ASSERT_FALSE(created.error) << created.error.message();
  EXPECT_EQ(*created.result, (base::Json{{"item_name", "NEW_KEY"},
                                         {"item_kind", "kv"},
                                         {"named_reference", "@NEW_KEY"},
                                         {"outcome", "created"}}));
  EXPECT_EQ(Vault().GetItem("NEW_KEY")->Value, "v-123456");

  ToolResult exists = Call(velkSecretAdd, {{"name", "NEW_KEY"}, {"value", "other"}});
  ASSERT_TRUE(exists.error);
  EXPECT_EQ(exists.error.message(), "secret \"NEW_KEY\" already exists");

  ToolResult skipped =
      Call(velkSecretAdd, {{"name", "NEW_KEY"}, {"value", "other"}, {"on_conflict", "skip"}});
  ASSERT_FALSE(skipped.error) << skipped.error.message();
  EXPECT_EQ((*skipped.result)["outcome"], "skipped");
  EXPECT_EQ(Vault().GetItem("NEW_KEY")->Value, "v-123456");

  ToolResult missing = Call(velkSecretUpdate, {{"name", "NOPE"}, {"value", "x"}});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error.message(), "item not found");
}

TEST_F(WriteToolsTest, VaultOnly_ReplacementNeedsTheMutationGrant) {
  struct Case {
    const char* name;
    ToolHandler tool;
    base::Json args;
  };
  const std::vector<Case> cases = {
      {"update with expose false",
       velkSecretUpdate,
       {{"name", "CERT"}, {"value", "new"}, {"project_root", project_}, {"expose", false}}},
      {"add replace",
       velkSecretAdd,
       {{"name", "CERT"},
        {"value", "new"},
        {"on_conflict", " replace "},
        {"expose", false},
        {"project_root", project_}}},
  };
  for (const Case& c : cases) {
    ToolResult r = Call(c.tool, c.args);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_NE(r.error.message().find("replacing secret \"CERT\" without exposing it needs the "
                                     "operator's mutation grant"),
              std::string::npos)
        << c.name << ": " << r.error.message();
  }
  EXPECT_EQ(Vault().GetItem("CERT")->Value, "-----BEGIN-----");

  GrantMutation("CERT", "delete");
  ToolResult r =
      Call(velkSecretUpdate,
           {{"name", "CERT"}, {"value", "new"}, {"project_root", project_}, {"expose", false}});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ((*r.result)["outcome"], "updated");
  store::Item cert = *Vault().GetItem("CERT");
  EXPECT_EQ(cert.Value, "new");
  EXPECT_EQ(cert.Kind, "file");
  EXPECT_EQ(cert.Metadata.Notes, "service account");
  EXPECT_EQ(cert.Metadata.Tags, std::vector<std::string>{"gcp"});

  // The grant was spent by that one replacement.
  ToolResult again =
      Call(velkSecretUpdate,
           {{"name", "CERT"}, {"value", "newer"}, {"project_root", project_}, {"expose", false}});
  ASSERT_TRUE(again.error);
  EXPECT_EQ(Vault().GetItem("CERT")->Value, "new");
}

TEST_F(WriteToolsTest, Update_ProjectPathKeepsKindAndMetadataUnlessKindIsGiven) {
  ToolResult r = Call(velkSecretUpdate, {{"name", "CERT"},
                                         {"value", "rotated-cert"},
                                         {"project_root", project_},
                                         {"grant_project", "once"},
                                         {"grant_secret", "once"}});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ((*r.result)["outcome"], "updated");
  EXPECT_EQ((*r.result)["item_kind"], "file");
  EXPECT_EQ((*r.result)["project_root"], project_);
  EXPECT_EQ((*r.result)["named_reference"], "@CERT");
  store::Item cert = *Vault().GetItem("CERT");
  EXPECT_EQ(cert.Value, "rotated-cert");
  EXPECT_EQ(cert.Kind, "file");
  EXPECT_EQ(cert.Metadata.Notes, "service account");
  EXPECT_EQ((*r.result)["reference"], Vault().ItemExposures("CERT").at(0).Reference);
}

// The value tools change only items that the calling project sees; an item of another project
// answers exactly as a missing one until a missing one would be created, and is never written.
TEST_F(WriteToolsTest, ValueTools_TreatAnotherProjectsItemAsMissing) {
  struct Case {
    const char* name;
    ToolHandler tool;
    std::string item;
    bool grantWrite;
    std::string wantError;   // empty: the write succeeds
    std::string onConflict;  // the add's "on_conflict", when given
  };
  const std::string writeGrant = "MISSING";  // the answer of a missing name, filled in below
  const std::vector<Case> cases = {
      {"update visible", velkSecretUpdate, "API_KEY", false, ""},
      {"update hidden", velkSecretUpdate, "OTHER_PROD", false, "item not found"},
      {"update missing", velkSecretUpdate, "NOPE", false, "item not found"},
      {"capture visible", velkCapture, "API_KEY", false, ""},
      {"capture hidden", velkCapture, "OTHER_PROD", false, writeGrant},
      {"capture missing", velkCapture, "NOPE", false, writeGrant},
      {"capture hidden, write granted", velkCapture, "OTHER_PROD", true,
       "secret \"OTHER_PROD\" already exists"},
      {"update without a project", velkSecretUpdate, "API_KEY", false, "item not found"},
      // A name is unique in the vault: an add meets the hidden item's name as a taken one and
      // never replaces it, whatever it was granted.
      {"add replacing hidden", velkSecretAdd, "OTHER_PROD", false,
       "secret \"OTHER_PROD\" already exists", "replace"},
      {"add replacing hidden, write granted", velkSecretAdd, "OTHER_PROD", true,
       "secret \"OTHER_PROD\" already exists", "replace"},
      // The vault stores names trimmed: blanks around the name reach the same hidden item.
      {"add replacing hidden, blanks around", velkSecretAdd, " OTHER_PROD ", true,
       "secret \" OTHER_PROD \" already exists", "replace"},
  };
  std::string missingCapture;
  for (const Case& c : cases) {
    base::Json args = {{"name", c.item},
                       {"value", "agent-written-value"},
                       {"grant_project", "session"},
                       {"grant_secret", "session"},
                       {"grant_write", c.grantWrite}};
    if (std::string(c.name) != "update without a project") args["project_root"] = project_;
    if (!c.onConflict.empty()) args["on_conflict"] = c.onConflict;
    ToolResult r = Call(c.tool, args);
    if (c.wantError.empty()) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error.message();
      continue;
    }
    ASSERT_TRUE(r.error) << c.name;
    if (c.wantError == writeGrant) {
      EXPECT_NE(base::As<brokerops::AuthorizationError>(r.error), nullptr) << c.name;
      if (missingCapture.empty()) missingCapture = r.error.message();
      EXPECT_EQ(r.error.message(), missingCapture) << c.name;
    } else {
      EXPECT_EQ(r.error.message(), c.wantError) << c.name;
    }
    EXPECT_EQ(base::Is(r.error, store::ErrItemNotFound), c.wantError == "item not found") << c.name;
  }
  EXPECT_EQ(Vault().GetItem("OTHER_PROD")->Value, "other-prod-value");
  EXPECT_EQ(Vault().GetItem("API_KEY")->Value, "agent-written-value");
  EXPECT_FALSE(Vault().GetItem("NOPE"));

  // The grants those calls minted are the agent's, not the user's.
  audit::Log log(paths_.AuditPath, machine_);
  auto events = log.Events();
  ASSERT_TRUE(events);
  int grants = 0;
  for (const audit::Event& e : *events) {
    if (e.Type != "grant.project" && e.Type != "grant.secret") continue;
    ++grants;
    EXPECT_EQ(e.Actor, "agent") << e.Type;
  }
  EXPECT_GT(grants, 0);
}

TEST_F(WriteToolsTest, DeleteAndHide_NeedTheSessionsMutationGrant) {
  ToolResult denied = Call(velkSecretDelete, {{"name", "API_KEY"}, {"project_root", project_}});
  ASSERT_TRUE(denied.error);
  EXPECT_EQ(denied.error.message(), "secret mutation grant required for delete");
  EXPECT_TRUE(Vault().GetItem("API_KEY"));

  GrantMutation("API_KEY", "hide");
  ToolResult hidden = Call(velkSecretHide, {{"name", "API_KEY"}, {"project_root", project_}});
  ASSERT_FALSE(hidden.error) << hidden.error.message();
  EXPECT_EQ((*hidden.result)["outcome"], "hidden");
  EXPECT_EQ((*hidden.result)["references"].size(), 1u);
  EXPECT_TRUE(Vault().ItemExposures("API_KEY").empty());

  GrantMutation("API_KEY", "hide");
  ToolResult already = Call(velkSecretHide, {{"name", "API_KEY"}, {"project_root", project_}});
  ASSERT_FALSE(already.error) << already.error.message();
  EXPECT_EQ((*already.result)["outcome"], "already_hidden");
  EXPECT_TRUE((*already.result)["references"].is_null());

  GrantMutation("CERT", "delete");
  ToolResult deleted = Call(velkSecretDelete, {{"name", "CERT"}, {"project_root", project_}});
  ASSERT_FALSE(deleted.error) << deleted.error.message();
  EXPECT_EQ((*deleted.result)["outcome"], "deleted");
  EXPECT_EQ((*deleted.result)["invalidated_exposures"], 1);
  EXPECT_FALSE(Vault().GetItem("CERT"));
}

TEST_F(WriteToolsTest, MutationTools_RefuseMissingArguments) {
  struct Case {
    ToolHandler tool;
    base::Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {velkSecretDelete, {{"project_root", "x"}}, "name is required"},
      {velkSecretDelete, {{"name", "A"}}, "project_root and name are required"},
      {velkSecretExpose, {{"project_root", "x"}}, "project_root and name are required"},
      {velkSecretHide,
       {{"name", "A"}, {"project_root", "  "}},
       "project_root and name are required"},
  };
  for (const Case& c : cases) {
    ToolResult r = Call(c.tool, c.args);
    ASSERT_TRUE(r.error) << c.args.dump();
    EXPECT_EQ(r.error.message(), c.want) << c.args.dump();
  }
}

// Delete, expose and hide answer an item that the calling project does not see (another
// project's, or one that is only in the vault) exactly as a missing name, until the operator
// granted that very change: then expose and hide do it, as for any item.
TEST_F(WriteToolsTest, MutationTools_AnswerAnItemTheProjectDoesNotSeeAsAMissingOne) {
  ASSERT_TRUE(Vault().UpsertItem("VAULT_ONLY", "kv", std::string("vault-only-value"), {}));
  struct Case {
    const char* tool;
    ToolHandler handler;
    const char* action;
  };
  const std::vector<Case> cases = {
      {"delete", velkSecretDelete, "delete"},
      {"expose", velkSecretExpose, "expose"},
      {"hide", velkSecretHide, "hide"},
  };
  auto reply = [&](ToolHandler handler, const std::string& name) {
    ToolResult r = Call(handler, {{"name", name}, {"project_root", project_}});
    if (!r.error) return "ok: " + r.result->dump();
    const bool denial = base::As<brokerops::AuthorizationError>(r.error) != nullptr;
    return std::string(denial ? "denial: " : "error: ") + r.error.message() +
           (base::Is(r.error, store::ErrItemNotFound) ? " (not found)" : "");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string missing = reply(c.handler, "NOPE");
    EXPECT_EQ(missing, "error: item not found (not found)");
    for (const char* unseen : {"OTHER_PROD", "VAULT_ONLY"}) {
      EXPECT_EQ(reply(c.handler, unseen), missing) << unseen;
    }
    // An item the project sees is refused for the grant it lacks.
    EXPECT_EQ(reply(c.handler, "API_KEY"),
              std::string("error: secret mutation grant required for ") + c.action);
  }
  EXPECT_EQ(Vault().GetItem("OTHER_PROD")->Value, "other-prod-value");
  EXPECT_TRUE(Vault().GetItem("VAULT_ONLY"));
  EXPECT_EQ(Vault().ItemExposures("OTHER_PROD").size(), 1u);
  EXPECT_TRUE(Vault().ItemExposures("VAULT_ONLY").empty());
  EXPECT_EQ(Vault().ItemExposures("API_KEY").size(), 1u);

  // With the operator's grant the project may take a vault-only item in.
  GrantMutation("VAULT_ONLY", "expose");
  ToolResult exposed = Call(velkSecretExpose, {{"name", "VAULT_ONLY"}, {"project_root", project_}});
  ASSERT_FALSE(exposed.error) << exposed.error.message();
  EXPECT_EQ((*exposed.result)["outcome"], "exposed");
  ASSERT_EQ(Vault().ItemExposures("VAULT_ONLY").size(), 1u);
  EXPECT_EQ(Vault().ItemExposures("VAULT_ONLY")[0].ProjectRoot, project_);
}

// Writers that all looked the name up before any of them wrote, each over its own connection and
// vault handle as separate agent servers would: every decision is taken again under the vault's
// lock, so the answers are those of the calls made one after another.
class RacingWritesTest : public WriteToolsTest {
 protected:
  static constexpr int kWriters = 8;

  struct writer {
    explicit writer(const base::Environment& env) : conn(env) {}
    Connection conn;
    std::optional<store::Handle> vault;
  };

  // Opens every writer's vault first (each holds the vault as it is now), then runs `tool` with
  // `args` on all of them at once. Gives each writer's answer, sorted: its outcome ("written" for
  // a reply without one), or its error text.
  std::vector<std::string> Race(ToolHandler tool, const base::Json& args) {
    std::vector<std::unique_ptr<writer>> writers;
    for (int i = 0; i < kWriters; ++i) {
      auto w = std::make_unique<writer>(machine_);
      w->conn.daemon = std::make_shared<DaemonLink>(
          machine_, std::make_shared<socketStarter>(paths_.SocketPath));
      w->conn.ensureSession = [link = w->conn.daemon](const base::Context& ctx,
                                                      std::string_view root, std::string_view token,
                                                      std::string_view label,
                                                      std::string_view consumer) {
        return link->EnsureSession(ctx, root, token, label, consumer);
      };
      auto vault = openHandle(base::Background(), machine_, &w->conn);
      EXPECT_TRUE(vault) << vault.error().message();
      if (!vault) return {};
      w->vault.emplace(std::move(*vault));
      writers.push_back(std::move(w));
    }
    std::vector<std::string> answers(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        CallContext call{base::Background(), machine_, &writers[i]->conn, &*writers[i]->vault};
        ToolResult r = tool(call, args);
        answers[i] = r.error ? r.error.message() : r.result->value("outcome", "written");
      });
    }
    for (std::thread& t : threads) t.join();
    std::sort(answers.begin(), answers.end());
    return answers;
  }

  // How many answers of each kind.
  static std::map<std::string, int> Tally(const std::vector<std::string>& answers) {
    std::map<std::string, int> out;
    for (const std::string& a : answers) ++out[a];
    return out;
  }
};

TEST_F(RacingWritesTest, AddsOfOneNameAnswerAsIfOneCameAfterAnother) {
  const std::string exists = "secret \"SAME\" already exists";
  struct Case {
    const char* name;
    base::Json args;
    std::map<std::string, int> want;
  };
  const base::Json grants = {
      {"grant_project", "session"}, {"grant_secret", "session"}, {"grant_write", true}};
  auto with = [](base::Json a, const base::Json& more) {
    a.update(more);
    return a;
  };
  const std::vector<Case> cases = {
      {"vault only", {}, {{"created", 1}, {exists, kWriters - 1}}},
      {"vault only, skip", {{"on_conflict", "skip"}}, {{"created", 1}, {"skipped", kWriters - 1}}},
      // The item a vault-only add made is one this project does not see: never replaced.
      {"vault only, replace",
       {{"on_conflict", "replace"}, {"project_root", "PROJECT"}, {"expose", false}},
       {{"created", 1}, {exists, kWriters - 1}}},
      {"exposed",
       with({{"project_root", "PROJECT"}}, grants),
       {{"created", 1}, {exists, kWriters - 1}}},
      {"exposed, skip",
       with({{"project_root", "PROJECT"}, {"on_conflict", "skip"}}, grants),
       {{"created", 1}, {"skipped", kWriters - 1}}},
      // Replacing the item that the first add exposed is an update, authorized as one.
      {"exposed, replace",
       with({{"project_root", "PROJECT"}, {"on_conflict", "replace"}}, grants),
       {{"created", 1}, {"updated", kWriters - 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json args = c.args;
    if (args.contains("project_root")) args["project_root"] = project_;
    args["name"] = "SAME";
    args["value"] = "value-of-the-race";
    EXPECT_EQ(Tally(Race(velkSecretAdd, args)), c.want);
    auto stored = Vault().GetItem("SAME");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->Value, "value-of-the-race");
    // One item of the name, and the race leaves it for the next case.
    store::Handle h = Vault();
    ASSERT_FALSE(h.DeleteItem("SAME"));
  }
}

// An item of another project that appears after the call looked the name up is still one the
// call never writes over.
TEST_F(RacingWritesTest, AHiddenItemMadeAfterTheLookUpIsNeverReplaced) {
  struct Case {
    const char* name;
    ToolHandler tool;
    base::Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"add replacing",
       velkSecretAdd,
       {{"on_conflict", "replace"}, {"grant_write", true}},
       "secret \"LATE\" already exists"},
      {"add replacing, vault only",
       velkSecretAdd,
       {{"on_conflict", "replace"}, {"expose", false}},
       "secret \"LATE\" already exists"},
      {"capture", velkCapture, {{"grant_write", true}}, "secret \"LATE\" already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vault = openHandle(base::Background(), machine_, &conn_);
    ASSERT_TRUE(vault) << vault.error().message();
    // Another writer stores the name for another project only.
    {
      store::Handle other = Vault();
      ASSERT_TRUE(other.UpsertItem("LATE", "kv", std::string("late-other-value"), {}));
      ASSERT_TRUE(other.BindItemAlias(base::Background(), dir_ + "/other", "LATE"));
    }
    base::Json args = c.args;
    args.update({{"name", "LATE"},
                 {"value", "agent-value"},
                 {"project_root", project_},
                 {"grant_project", "session"},
                 {"grant_secret", "session"}});
    CallContext call{base::Background(), machine_, &conn_, &*vault};
    ToolResult r = c.tool(call, args);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.message(), c.want);
    EXPECT_EQ(Vault().GetItem("LATE")->Value, "late-other-value");
    store::Handle h = Vault();
    ASSERT_FALSE(h.DeleteItem("LATE"));
  }
}

}  // namespace
}  // namespace velk::mcp
