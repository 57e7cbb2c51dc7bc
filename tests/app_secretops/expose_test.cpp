// `velk secret expose` and `velk secret hide` over a git working tree: aliases in the project's
// binding, outcomes, the audit events and the checks before the vault is opened.
#include "app/cli/errors.hpp"
#include "base/environment.hpp"
#include "base/proc.hpp"
#include "family_fixture.hpp"
#include "support/real_machine.hpp"

namespace velk::app::secretops {
namespace {

using testsupport::RealMachine;

using testing::CommandRun;

// Every test starts inside a real git working tree at root_, with TOKEN and OTHER stored and
// neither exposed. ensured_ collects the roots the command asked to have bound and audits_ its
// events, so a test can tell a refused run from one that changed something.
class ExposeTest : public testing::SecretFamilyTest {
 protected:
  void SetUp() override {
    SecretFamilyTest::SetUp();
    // These tests need git on the search path; without it SetUp fails and the test body does not
    // run.
    auto git = RealMachine().processes.LookPath("git");
    ASSERT_TRUE(git.has_value());
    // path is the program to start, while argv begins with the program's own name, as is usual
    // when starting a process.
    base::SpawnOptions opts{.path = *git, .argv = {"git", "init", "-q", root_}};
    auto made = base::RunCapture(base::Context::Background(), opts);
    // made is tested first because it must hold a result before its status can be read.
    ASSERT_TRUE(made && made->status.Success());
    // Resolved after git init, which creates the directory if need be. The tests compare root_ as
    // text with the paths in output, exposures and events, so it must be the spelling without
    // symbolic links.
    root_ = *RealMachine().files.EvalSymlinks(root_);
    inRepo_ = true;
    put("TOKEN");
    put("OTHER");
  }
  // The value contains the name, so each secret has a value of its own.
  void put(const std::string& name) {
    store::Handle h = open();
    ASSERT_TRUE(h.UpsertItem(name, "kv", "value-of-" + name, {}).has_value());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On bad JSON it
  // marks the test failed and returns a null value.
  base::Json parsed(const CommandRun& r) {
    auto j = base::Parse(r.out);
    EXPECT_TRUE(j.has_value()) << r.out;
    return j ? *j : base::Json();
  }
};

TEST_F(ExposeTest, ExposingTwiceKeepsTheAlias) {
  CommandRun first = run({"expose", "TOKEN", "--json"});
  ASSERT_FALSE(first.err) << first.err.message();
  base::Json row = parsed(first)["exposed"][0];
  EXPECT_EQ(row["name"], "TOKEN");
  EXPECT_EQ(row["named_reference"], "@TOKEN");
  EXPECT_EQ(row["outcome"], "exposed");
  EXPECT_EQ(row["project_root"], root_);
  // The alias is chosen by the command, so it is read from the output and then looked for in the
  // vault, the second run's output and both events.
  std::string alias = row["reference"];
  EXPECT_FALSE(alias.empty());
  EXPECT_EQ(first.err_, "");  // --json suppresses the resolved-root note
  EXPECT_EQ(ensured_, std::vector<std::string>{root_});

  std::vector<store::ItemExposure> exposures = open().ItemExposures("TOKEN");
  ASSERT_EQ(exposures.size(), 1u);
  EXPECT_EQ(exposures[0], (store::ItemExposure{root_, alias}));

  // Without --json the second run shows the table, and the resolved root is noted on the error
  // stream.
  CommandRun second = run({"expose", "TOKEN"});
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.err_, "[velk] project-root resolved to " + root_ + "\n");
  EXPECT_NE(second.out.find("Secret expose"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Processed 1 secret."), std::string::npos) << second.out;
  EXPECT_NE(second.out.find(alias), std::string::npos) << second.out;
  // The second run reuses the binding: a new alias would make this 2.
  EXPECT_EQ(open().ItemExposures("TOKEN").size(), 1u);

  // Both runs are audited, and only the outcome tells them apart.
  ASSERT_EQ(audits_.size(), 2u);
  EXPECT_EQ(audits_[0].type, "binding.alias_bind");
  // The whole object is compared, so an added or missing detail fails the test as well.
  EXPECT_EQ(audits_[0].details, (base::Json{{"action", "secret.expose"},
                                            {"surface", "cli"},
                                            {"actor_label", "tester"},
                                            {"item_name", "TOKEN"},
                                            {"project_root", root_},
                                            {"reference", alias},
                                            {"outcome", "exposed"}}));
  EXPECT_EQ(audits_[1].details["outcome"], "already_exposed");
  EXPECT_EQ(audits_[1].details["reference"], alias);
}

TEST_F(ExposeTest, RealProjectContextWithProjectRoot) {
  // Replaces the fixture's project lookup, which follows inRepo_, with the default one, so the
  // directory itself decides.
  deps_.SecretProjectContext = defaultSecretDeps(env_).SecretProjectContext;
  CommandRun r = run({"expose", "--project-root", root_, "TOKEN", "OTHER"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.err_, "");  // an explicit root is not noted
  EXPECT_NE(r.out.find("Processed 2 secrets."), std::string::npos) << r.out;
  EXPECT_EQ(open().ItemExposures("OTHER").size(), 1u);

  deps_.SecretProjectContext = defaultSecretDeps(env_).SecretProjectContext;
  // An ordinary directory with no repository: naming it with --project-root does not get round the
  // need for one.
  std::string plain = base::JoinPath(dir_.path(), "plain");
  ASSERT_FALSE(RealMachine().files.MkdirAll(plain, 0700));
  EXPECT_EQ(run({"hide", "--project-root", plain, "TOKEN"}).err.message(),
            "secret hide requires a git repo context or --project-root");
}

TEST_F(ExposeTest, AnUnknownNameIsNamedAndNothingIsExposed) {
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  // The place of the known name makes no difference. Unknown names are listed in the order given
  // and each once, so the repeated NOPE shows up a single time.
  const Case cases[] = {
      {{"TOKEN", "NOPE"}, "item not found: \"NOPE\""},
      {{"NOPE", "TOKEN"}, "item not found: \"NOPE\""},
      {{"NOPE", "TOKEN", "GONE", "NOPE"}, "item not found: \"NOPE\", \"GONE\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"expose"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    args.push_back("--json");
    CommandRun r = run(args);
    EXPECT_EQ(r.err.message(), c.message);
    // The message is the command's own, but the error still matches the store's not-found error,
    // from which callers can tell the kind of failure.
    EXPECT_TRUE(base::Is(r.err, store::ErrItemNotFound)) << r.err.message();
    EXPECT_EQ(cli::appErrorExitCode(r.err), 6);
    EXPECT_EQ(r.out, "");
  }
  // Checked before anything is written: the project is not bound, no name is exposed.
  EXPECT_TRUE(ensured_.empty());
  // TOKEN came first in one of the cases and is still not exposed: the command takes all the names
  // or none.
  EXPECT_TRUE(open().ItemExposures("TOKEN").empty());
  EXPECT_TRUE(audits_.empty());
}

TEST_F(ExposeTest, OutsideARepoNothingChanges) {
  inRepo_ = false;
  // Both commands share the check, and the message names the one that was run.
  for (std::string word : {"expose", "hide"}) {
    CommandRun r = run({word, "TOKEN"});
    EXPECT_EQ(r.err.message(), "secret " + word + " requires a git repo context or --project-root");
  }
  EXPECT_TRUE(ensured_.empty());
  EXPECT_TRUE(audits_.empty());
  EXPECT_TRUE(open().ItemExposures("TOKEN").empty());
}

TEST_F(ExposeTest, NamesAreTakenBeforeTheRepositoryCheck) {
  inRepo_ = false;
  // With no name given, the command prompts on the error stream and reads a line from standard
  // input. The prompt appears before the repository failure, which fixes the order of the two
  // steps.
  CommandRun r = run({"expose"}, "TOKEN\n");
  EXPECT_EQ(r.err_, "Key name: ");
  EXPECT_EQ(r.err.message(), "secret expose requires a git repo context or --project-root");

  inRepo_ = true;
  // The typed name is trimmed, and the prompt works together with --json because it stays out of
  // standard output.
  CommandRun prompted = run({"expose", "--json"}, "  OTHER \n");
  ASSERT_FALSE(prompted.err) << prompted.err.message();
  EXPECT_EQ(parsed(prompted)["exposed"][0]["name"], "OTHER");
  EXPECT_EQ(run({"hide"}, "\n").err.message(), "secret name is required");
  // One blank name among the arguments fails the whole command, just like an empty answer to the
  // prompt.
  EXPECT_EQ(run({"expose", "A", " "}).err.message(), "secret name is required");
}

TEST_F(ExposeTest, FlagProblemsFailBeforeTheVaultIsOpened) {
  // The root is checked while the flags are handled, so the message comes without the vault or the
  // repository being looked at.
  EXPECT_EQ(run({"expose", "--project-root", "~other/x", "A"}).err.message(),
            "--project-root: ~user expansion not supported (got \"~other/x\"); use an absolute "
            "path or $HOME instead");
  // The message shows the flag with one dash although it was typed with two.
  EXPECT_EQ(run({"hide", "--bogus", "A"}).err.message(), "flag provided but not defined: -bogus");
  EXPECT_EQ(opens_, 0);
}

TEST_F(ExposeTest, HideRemovesEveryAliasInSortedOrder) {
  store::Handle h = open();
  // TOKEN gets two aliases in the same project and OTHER one, so the test can show that hiding
  // takes all of one item's aliases and leaves the other's.
  ASSERT_TRUE(h.UpsertBinding(base::Context::Background(), root_,
                              {{"ZETA_REF", "TOKEN"}, {"ALPHA_REF", "TOKEN"}, {"KEEP", "OTHER"}},
                              "", false)
                  .has_value());
  CommandRun r = run({"hide", "TOKEN", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  // Two aliases still make one row, with the references joined by a comma; the audit event below
  // keeps them as a list.
  EXPECT_EQ(r.out,
            "{\"_schema\":1,\"hidden\":[{\"name\":\"TOKEN\",\"named_reference\":\"@TOKEN\","
            "\"outcome\":\"hidden\",\"project_root\":\"" +
                root_ + "\",\"reference\":\"ALPHA_REF,ZETA_REF\"}]}\n");
  EXPECT_TRUE(open().ItemExposures("TOKEN").empty());
  // KEEP points to OTHER and survives.
  EXPECT_EQ(open().ItemExposures("OTHER").size(), 1u);
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].type, "binding.alias_hide");
  EXPECT_EQ(audits_[0].details, (base::Json{{"action", "secret.hide"},
                                            {"surface", "cli"},
                                            {"actor_label", "tester"},
                                            {"item_name", "TOKEN"},
                                            {"project_root", root_},
                                            {"references", {"ALPHA_REF", "ZETA_REF"}},
                                            {"outcome", "hidden"}}));
  EXPECT_TRUE(ensured_.empty());  // hide never binds
}

TEST_F(ExposeTest, HidingWhatIsNotExposedIsAlreadyHidden) {
  // OTHER has no alias here. Hiding it succeeds and is audited like a real change, with a
  // different outcome.
  CommandRun r = run({"hide", "OTHER"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("Secret hide"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Processed 1 secret."), std::string::npos) << r.out;
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].details["outcome"], "already_hidden");
  // The key is present with an empty list, so its shape does not depend on the outcome.
  EXPECT_EQ(audits_[0].details["references"], base::Json::array());
}

TEST_F(ExposeTest, HidingAnUnknownNameIsNotFoundAfterTheKnownOnes) {
  store::Handle h = open();
  ASSERT_TRUE(h.UpsertBinding(base::Context::Background(), root_, {{"T_REF", "TOKEN"}}, "", false)
                  .has_value());
  // The unknown name comes first and does not stop the other two, unlike expose, which changes
  // nothing when a name is unknown. The rows cover the known names in the order given, and the
  // error follows once they are done.
  CommandRun r = run({"hide", "NOSUCH", "TOKEN", "OTHER", "--json"});
  EXPECT_EQ(r.err.message(), "secret \"NOSUCH\" not found in vault");
  EXPECT_EQ(cli::appErrorExitCode(r.err), 6);
  EXPECT_EQ(cli::classifyAppError(r.err)->Hint,
            "run `velk secret list` to see managed secret names");
  base::Json rows = parsed(r)["hidden"];
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0]["name"], "TOKEN");
  EXPECT_EQ(rows[0]["outcome"], "hidden");
  EXPECT_EQ(rows[1]["name"], "OTHER");
  EXPECT_EQ(rows[1]["outcome"], "already_hidden");
  EXPECT_TRUE(open().ItemExposures("TOKEN").empty());
  ASSERT_EQ(audits_.size(), 2u);  // none for the unknown name

  // Only unknown names: nothing to show, the same not-found failure.
  audits_.clear();
  r = run({"hide", "NOSUCH", "NOPE"});
  // Several unknown names share one message, in the plural and in the order given.
  EXPECT_EQ(r.err.message(), "secrets \"NOSUCH\", \"NOPE\" not found in vault");
  EXPECT_EQ(cli::appErrorExitCode(r.err), 6);
  // With no known name there is no row, so not even an empty table or JSON object is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(audits_.empty());
}

}  // namespace
}  // namespace velk::app::secretops
