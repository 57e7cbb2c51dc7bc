// The first-run actions of an interactive setup against a vault in a temporary home: adding
// secrets by hand (name clashes, exposing them to the project, their audit events) and
// connecting one app (the launcher and PATH questions, the required answers).
#include "app/setupops/first_run.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/appops/launcher.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "store/vault_fixture.hpp"
#include "support/real_machine.hpp"

namespace velk::app::setupops {
namespace {

using testsupport::RealMachine;

using testsupport::EnvGuard;

// Each test starts with an open vault in handle_, a project directory in root_ and a separate user
// home. Answers are scripted as one string with a line per question. run() feeds it to a prompter,
// passes the step the open handle and keeps the printed questions, so a test can check the result,
// asked() and the vault together.
class FirstRunTest : public store::testing::VaultTest {
 protected:
  void SetUp() override {
    handle_.emplace(InitAndOpen());
    root_ = base::JoinPath(dir_.path(), "project");
    ASSERT_FALSE(RealMachine().files.MkdirAll(root_, 0700));
    userHome_ = base::JoinPath(dir_.path(), "user");
    ASSERT_FALSE(RealMachine().files.MkdirAll(userHome_, 0700));
    // The expected launcher directory is derived from this same home, as its "bin" subdirectory.
    // PATH deliberately lacks that directory, which is what makes the PATH question appear in
    // AppTiedToTheProjectWithPathUpdated. HOME and SHELL are fixed so the outcome does not depend
    // on the account running the tests.
    env_.Set("VELK_HOME", paths_.HomeDir);
    env_.Set("HOME", userHome_);
    env_.Set("SHELL", "/bin/bash");
    env_.Set("PATH", "/usr/bin:/bin");
  }

  // Runs `step` over a prompter reading `input`; the questions land in `asked_`.
  template <typename F>
  auto run(const std::string& input, F step) {
    // The prompter gets pointers to in_ and out_ and is itself kept as a member, so the streams
    // must be members too. Each run gets a new input and an emptied out_, so asked() covers the
    // latest run alone.
    in_.emplace(input);
    out_.str("");
    prompter_ = cli::newSetupPrompter(&*in_, &out_, machine_);
    return step(prompter_, *handle_);
  }
  base::Result<std::vector<secretops::MutationView>> addSecrets(const std::string& input,
                                                                std::string_view root = "") {
    return run(input, [&](cli::setupPrompter& p, store::Handle& h) {
      return setupMaybeAddSecretsNow(base::Background(), p, h, root);
    });
  }
  base::Result<std::vector<setupAppOutcome>> connectApp(const std::string& input,
                                                        std::string_view root = "") {
    return run(input, [&](cli::setupPrompter& p, store::Handle& h) {
      return setupMaybeConnectAppNow(base::Background(), p, h, root);
    });
  }

  // Opens the vault a second time by password, so the answer comes from what was stored and not
  // from the state of handle_. Failures come back as text in angle brackets, which makes a failed
  // comparison show the reason.
  std::string storedValue(std::string_view name) {
    auto h = store_.OpenWithPassword(base::Background(), store::testing::kPassword);
    if (!h) return "<" + h.error().message() + ">";
    auto item = h->GetItem(name);
    if (!item) return "<" + item.error().message() + ">";
    return item->Value ? item->Value->str() : "<null>";
  }
  // Keeps the log's order, because the exposure test pairs the event at index i with the row at
  // index i.
  std::vector<audit::Event> captures() {
    std::vector<audit::Event> out;
    for (audit::Event& e : AuditEvents()) {
      if (e.Type == "capture") out.push_back(std::move(e));
    }
    return out;
  }
  std::string asked() const { return out_.str(); }

  EnvGuard env_;
  std::optional<store::Handle> handle_;
  std::string root_, userHome_;
  std::optional<std::istringstream> in_;
  std::ostringstream out_;
  // Declared after in_ and out_, so it is destroyed before the streams it points to.
  cli::setupPrompter prompter_;
  const base::Environment machine_ = base::Environment::System();
};

TEST_F(FirstRunTest, EnterTwiceDoesNothing) {
  auto result = run("\n\n", [&](cli::setupPrompter& p, store::Handle& h) {
    return setupOptionalFirstRunActions(base::Background(), &p, h, root_);
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->AddedSecrets.empty());
  EXPECT_TRUE(result->Apps.empty());
  EXPECT_EQ(asked(), "Add a secret to your vault now [y/N]: \nConnect an app now [y/N]: \n");
  EXPECT_TRUE(handle_->ListItems().empty());
  EXPECT_TRUE(handle_->ListAppConsumers().empty());

  // A null prompter means nobody can be asked: the step succeeds with empty lists and does not
  // report an error.
  auto none = setupOptionalFirstRunActions(base::Background(), nullptr, *handle_, root_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->AddedSecrets.empty() && none->Apps.empty());
}

TEST_F(FirstRunTest, NameClashesSettleToUpdatedSkippedOrRenamed) {
  ASSERT_TRUE(handle_->UpsertItem("EXISTING", "kv", "old", {}));
  struct Case {
    std::string name;
    std::string choice;  // the collision menu's answer for EXISTING
    std::vector<std::pair<std::string, std::string>> rows;  // name, outcome
    std::string existingValue;
    // Capture events this run adds. Created and updated items add one each and a skipped one adds
    // none, so "skip" leaves just the event for FRESH.
    size_t captures;
  };
  const std::vector<Case> cases = {
      {"replace", "1\n", {{"EXISTING", "updated"}, {"FRESH", "created"}}, "new-value", 2},
      {"skip", "3\n", {{"EXISTING", "skipped"}, {"FRESH", "created"}}, "old", 1},
      {"rename", "2\nRENAMED\n", {{"RENAMED", "created"}, {"FRESH", "created"}}, "old", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one vault, so EXISTING goes back to "old" and the items a previous case made
    // are removed. The delete result is ignored because on the first pass neither item exists.
    ASSERT_TRUE(handle_->UpsertItem("EXISTING", "kv", "old", {}));
    for (const char* gone : {"FRESH", "RENAMED"}) (void)handle_->DeleteItem(gone);
    // Events pile up over the cases, so the count is taken as a difference from here.
    const size_t before = captures().size();

    // The clash menu comes after all names and values are collected, so its answer goes last: add
    // EXISTING, add FRESH, "n" to stop, then the choice. A rename reads two lines, "2" and the new
    // name.
    auto rows = addSecrets("y\nEXISTING\nnew-value\ny\nFRESH\nfresh-value\nn\n" + c.choice);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ((*rows)[i].Name, c.rows[i].first);
      EXPECT_EQ((*rows)[i].Outcome, c.rows[i].second);
      // A skipped row carries no kind, since nothing was written for it.
      EXPECT_EQ((*rows)[i].Kind, c.rows[i].second == "skipped" ? "" : "kv");
      EXPECT_EQ((*rows)[i].Reference, "");
    }
    EXPECT_EQ(storedValue("EXISTING"), c.existingValue);
    EXPECT_EQ(storedValue("FRESH"), "fresh-value");
    EXPECT_EQ(captures().size() - before, c.captures);
    // Without a project there is nothing to expose to.
    EXPECT_EQ(asked().find("Expose added secrets"), std::string::npos);
  }
}

TEST_F(FirstRunTest, FailuresEndTheStep) {
  ASSERT_TRUE(handle_->UpsertItem("EXISTING", "kv", "old", {}));
  struct Case {
    std::string input;
    std::string err;
  };
  // An empty key name is an error and is not asked again. In the second case "n" ends the
  // collecting, the menu opens for EXISTING, and "4" cancels the whole step.
  const std::vector<Case> cases = {
      {"y\n\n", "key name is required"},
      {"y\nEXISTING\nv\nn\n4\n", "secret add cancelled"},
  };
  for (const Case& c : cases) {
    auto rows = addSecrets(c.input);
    ASSERT_FALSE(rows.has_value()) << c.input;
    EXPECT_EQ(rows.error().message(), c.err);
  }
  // The clash is settled before anything is written, so cancelling leaves the old value and no
  // event.
  EXPECT_EQ(storedValue("EXISTING"), "old");
  EXPECT_TRUE(captures().empty());
}

TEST_F(FirstRunTest, ExposedSecretsGetTheProjectsAliasAndOneCaptureEventEach) {
  // Two secrets are entered, "n" stops the collecting, and the last "y" answers the exposure
  // question, which is asked once for both.
  auto rows = addSecrets("y\nAPI_KEY\nk-1\ny\nDB_URL\npostgres://x\nn\ny\n", root_);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_NE(asked().find("Expose added secrets to the protected repo now [y/N]: "),
            std::string::npos);

  const auto events = captures();
  ASSERT_EQ(events.size(), 2u);
  for (size_t i = 0; i < rows->size(); ++i) {
    const secretops::MutationView& row = (*rows)[i];
    EXPECT_EQ(row.Outcome, "created");
    EXPECT_EQ(row.ProjectRoot, root_);
    ASSERT_FALSE(row.Reference.empty()) << row.Name;
    // The reference is the project's alias of that item.
    auto again = handle_->BindItemAlias(base::Background(), root_, row.Name);
    // Binding an item that already has an alias returns the same alias, so this repeated call
    // works as a lookup.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, row.Reference);

    const base::Json& d = events[i].Details;
    EXPECT_EQ(events[i].Actor, "user");
    EXPECT_EQ(d.value("action", ""), "secret.add");
    EXPECT_EQ(d.value("surface", ""), "cli");
    EXPECT_EQ(d.value("item_name", ""), row.Name);
    EXPECT_EQ(d.value("item_kind", ""), "kv");
    EXPECT_EQ(d.value("project_root", ""), root_);
    EXPECT_EQ(d.value("reference", ""), row.Reference);
    EXPECT_EQ(d.value("outcome", ""), "created");
    EXPECT_FALSE(d.value("actor_label", "").empty());
    // No value ever reaches the audit log.
    EXPECT_EQ(d.dump().find("k-1"), std::string::npos);
  }
  EXPECT_NE((*rows)[0].Reference, (*rows)[1].Reference);
}

TEST_F(FirstRunTest, LauncherAndPathQuestions) {
  const std::string binDir = base::JoinPath(paths_.HomeDir, "bin");
  const std::string pathQuestion = "Add " + binDir + " to your shell PATH [y/N]: ";
  struct Case {
    std::string name;
    std::string path;     // the PATH variable
    std::string install;  // the answer to the launcher question
    bool pathAsked;
    std::string pathAnswer;
  };
  // The PATH question needs an installed launcher whose directory is not on PATH. In the third
  // case the outer blanks are trimmed and the entry ending in "/.//" cleans to the plain bin
  // directory, so it matches and nothing is asked.
  const std::vector<Case> cases = {
      {"no launcher, no PATH question", "/usr/bin", "n\n", false, ""},
      {"launcher with its directory missing from PATH", "/usr/bin", "y\n", true, "n\n"},
      {"launcher with its directory on PATH after cleaning", "  /usr/bin:" + binDir + "/.//  ",
       "y\n", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard path("PATH", c.path);
    // The vault is shared by the cases, so each connects its own app (app1, app2, app3) and no
    // name clash arises.
    const std::string app = "app" + std::to_string(++n);
    auto apps = connectApp("y\n" + app + "\nnode server.js\nn\n" + c.install + c.pathAnswer);
    ASSERT_TRUE(apps.has_value()) << apps.error().message();
    ASSERT_EQ(apps->size(), 1u);
    const setupAppOutcome& got = (*apps)[0];
    EXPECT_EQ(got.Name, app);
    EXPECT_EQ(got.ProjectRoot, "");
    EXPECT_FALSE(got.PathUpdate.Changed);
    EXPECT_NE(asked().find("Install launcher command \"" + app + "\" [y/N]: "), std::string::npos);
    EXPECT_EQ(asked().find(pathQuestion) != std::string::npos, c.pathAsked) << asked();
    // Without a project root there is nothing to tie the app to, so that question is left out.
    EXPECT_EQ(asked().find("Tie this app"), std::string::npos);
    if (c.install == "y\n") {
      EXPECT_EQ(got.LauncherPath, base::JoinPath(binDir, app));
      EXPECT_TRUE(RealMachine().files.Lstat(got.LauncherPath).has_value());
    } else {
      EXPECT_EQ(got.LauncherPath, "");
    }
  }
}

TEST_F(FirstRunTest, AppTiedToTheProjectWithPathUpdated) {
  // The answers in order: connect, tie to the project, name "web", command "./run.sh", no secret
  // mapping, install the launcher, update PATH.
  auto apps = connectApp("y\ny\nweb\n./run.sh\nn\ny\ny\n", root_);
  ASSERT_TRUE(apps.has_value()) << apps.error().message();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].ProjectRoot, root_);
  EXPECT_TRUE((*apps)[0].PathUpdate.Changed);
  EXPECT_FALSE((*apps)[0].PathUpdate.ConfigPath.empty());
  auto saved = handle_->GetAppConsumer("web");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->ProjectRoot, root_);
}

TEST_F(FirstRunTest, AppAnswersThatFailBeforeAnythingIsSaved) {
  struct Case {
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"y\n\nnode app.js\nn\n", "app name is required"},
      {"y\nweb\n\nn\n", "app command is required"},
      {"y\nbad/name\nnode app.js\nn\n", "invalid app name \"bad/name\""},
  };
  // All three inputs carry answers up to the mapping question, yet the launcher question must not
  // appear. The empty consumer list after the loop covers every case at once.
  for (const Case& c : cases) {
    auto apps = connectApp(c.input);
    ASSERT_FALSE(apps.has_value()) << c.input;
    EXPECT_EQ(apps.error().message(), c.err);
    EXPECT_EQ(asked().find("Install launcher"), std::string::npos);
  }
  EXPECT_TRUE(handle_->ListAppConsumers().empty());
}

TEST_F(FirstRunTest, QuestionsComeInOrder) {
  // Eleven answers for the eleven questions listed below: secret TOKEN with value "t", no more
  // secrets, expose it, connect an app, tie it, name "cli", command "mytool", no mapping, no
  // launcher.
  auto result = run("y\nTOKEN\nt\nn\ny\ny\ny\ncli\nmytool\nn\nn\n",
                    [&](cli::setupPrompter& p, store::Handle& h) {
                      return setupOptionalFirstRunActions(base::Background(), &p, h, root_);
                    });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->AddedSecrets.size(), 1u);
  EXPECT_FALSE(result->AddedSecrets[0].Reference.empty());
  ASSERT_EQ(result->Apps.size(), 1u);
  EXPECT_EQ(result->Apps[0].ProjectRoot, root_);
  const std::vector<std::string> order = {
      "Add a secret to your vault now",
      "Key name",
      "Value",
      "Add another",
      "Expose added secrets to the protected repo now",
      "Connect an app now",
      "Tie this app to the protected repo now",
      "App name",
      "Command used to start this app",
      "Add a secret mapping now",
      "Install launcher command \"cli\"",
  };
  // Each search starts where the previous match ended, so a question that is printed too early is
  // not found and the test fails. Searching from the start each time would prove presence but not
  // order.
  size_t at = 0;
  for (const std::string& q : order) {
    size_t found = asked().find(q, at);
    ASSERT_NE(found, std::string::npos) << q << " after " << at << " in\n" << asked();
    at = found + q.size();
  }
}

}  // namespace
}  // namespace velk::app::setupops
