// A saved app's run as the command line does it, with the runner and the daemon session replaced:
// what the child gets, what the user sees, and what the audit log keeps.
#include <gtest/gtest.h>

#include <sstream>

#include "../store/vault_fixture.hpp"
#include "app/app_consumers.hpp"
#include "app/cli/errors.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "brokerops/session.hpp"
#include "store/errors.hpp"
#include "support/real_machine.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

using testsupport::RealMachine;

using testsupport::EnvGuard;

// An app of a bound project whose items API_KEY, DB_URL and MULTI are exposed to it; REGION and
// HIDDEN are in the vault but not exposed.
class AppRunTest : public store::testing::VaultTest {
 protected:
  // VELK_HOME has to point at the fixture's vault before the body opens it. The base fixture is
  // built first, so paths_ is ready here, and env_ is set up before the body runs.
  AppRunTest() : env_({{"VELK_HOME", paths_.HomeDir}}) {
    handle_.emplace(InitAndOpen());
    // The two result kinds read in opposite ways: a base::Error is true when something failed,
    // while a base::Result is true when it holds a value. Hence EXPECT_FALSE for the directory and
    // EXPECT_TRUE for the binding.
    EXPECT_FALSE(RealMachine().files.MkdirAll(project_, 0700));
    EXPECT_TRUE(handle_->UpsertBinding(base::Background(), project_, {}, "auto", false));
    put("API_KEY", "sk-app-run-0123456789");
    put("DB_URL", "postgres://u:pw@db/x");
    put("MULTI", "line one\nline two");
    put("REGION", "eu-west-1", false);
    put("HIDDEN", "hidden-value-0123456789", false);
    // The qualified name is needed because the EnvGuard env_ of this class hides the base
    // fixture's env_, which is what the deps are built from.
    deps_ = execops::defaultExecDeps(store::testing::VaultTest::env_);
    // Stands in for the daemon session and notes "root host" for each call, such as "<project>
    // app:web", so a test can tell both that a session was asked for and for whom. It captures
    // this, so deps_ must not be used after the fixture is gone.
    deps_.EnsureSession = [this](const base::Context&, brokerops::Connector&, std::string_view root,
                                 std::string_view, std::string_view host) {
      sessions_.push_back(std::string(root) + " " + std::string(host));
      return base::Result<brokerops::BrokerSession>(brokerops::BrokerSession{"tok", {}});
    };
    deps_.RealRunner = false;
    // Keeps a copy of the whole input, so tests can inspect deliveries after the run. The secret
    // is echoed through in.Stdout rather than returned in the Result, because it is the path
    // through the stream that has to redact it.
    deps_.RunnerExecute = [this](const base::Context&, const runner::Input& in) {
      seen_ = in;
      // Runs that deliver API_KEY under another name, such as K, write nothing to standard output.
      if (in.Stdout && in.Env.count("API_KEY")) {
        (void)in.Stdout->Write("key=" + in.Env.at("API_KEY").str() + "\n");
      }
      if (in.Stderr) (void)in.Stderr->Write("region=eu-west-1\n");
      return std::pair<runner::Result, base::Error>{{exitCode_, "", ""}, runnerErr_};
    };
  }

  // A failed ASSERT leaves only this helper, not the constructor or test that called it, so later
  // steps still run.
  void put(const std::string& name, const std::string& value, bool exposed = true) {
    ASSERT_TRUE(handle_->UpsertItem(name, "kv", value, {}).has_value());
    if (exposed) {
      ASSERT_TRUE(handle_->BindItemAlias(base::Background(), project_, name));
    }
  }

  // DotenvEnv is set for each app here, with or without a temp_dotenv binding, since dotenv
  // delivery needs it. Command is the stored command; run() passes its own words, and those are
  // what the runner is expected to get.
  store::AppConsumer app(std::vector<store::AppBinding> bindings) {
    store::AppConsumer a;
    a.Name = "web";
    a.ProjectRoot = project_;
    a.Command = {"serve"};
    a.LiteralEnv = {{"MODE", "dev"}};
    a.Bindings = std::move(bindings);
    a.DotenvEnv = "DOTENV_PATH";
    return a;
  }

  // Clears both streams, so output checks see the latest run alone. seen_ and sessions_ carry over
  // from run to run; a test that calls this in a loop must reset them itself.
  base::Result<runner::Result> run(const store::AppConsumer& a) {
    out_.str("");
    err_.str("");
    return executeAppConsumer(base::Background(), *handle_, a, {"serve", "--port", "1"}, out_, err_,
                              nullptr, "run", deps_);
  }

  std::vector<base::Json> runEvents() {
    std::vector<base::Json> out;
    for (const audit::Event& e : AuditEvents()) {
      if (e.Type == "run") out.push_back(e.Details);
    }
    return out;
  }

  std::string project_ = base::JoinPath(dir_.path(), "project");
  EnvGuard env_;
  std::vector<std::string> sessions_;
  // Optional because it is opened in the constructor body. Declared after env_, it is also
  // destroyed before it, so the guard on VELK_HOME is still in place when the handle goes.
  std::optional<store::Handle> handle_;
  execops::execDeps deps_;
  runner::Input seen_;
  std::ostringstream out_, err_;
  int exitCode_ = 0;
  base::Error runnerErr_;
};

TEST_F(AppRunTest, DeliversEveryKindAndRedactsTheBoundValues) {
  // A child that exits non-zero is still a successful run: the code comes back in the result and
  // is audited as "exit_3", unlike a runner error.
  exitCode_ = 3;
  // One item goes out three ways, and two temp_dotenv bindings share a single file. The audit
  // event below therefore lists @API_KEY three times, once for each binding, and not once for each
  // item.
  auto result = run(app({{"API_KEY", "env", "API_KEY"},
                         {"API_KEY", "temp_file", "KEY_FILE"},
                         {"DB_URL", "temp_dotenv", "DATABASE_URL"},
                         {"API_KEY", "temp_dotenv", "OPENAI"}}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->ExitCode, 3);
  EXPECT_EQ(sessions_, std::vector<std::string>{project_ + " app:web"});
  ASSERT_EQ(handle_->ListProjectLeases().size(), 1u);
  EXPECT_EQ(handle_->ListProjectLeases()[0].Scope, "window");
  EXPECT_EQ(seen_.Command, (std::vector<std::string>{"serve", "--port", "1"}));
  EXPECT_EQ(seen_.Env.at("MODE"), "dev");
  EXPECT_EQ(seen_.Env.at("API_KEY"), "sk-app-run-0123456789");
  // Files maps the variable that will hold the path to the contents of the file. The dotenv file
  // sits under DOTENV_PATH, and its keys are the binding destinations, not the item names.
  EXPECT_EQ(seen_.Files.at("KEY_FILE"), "sk-app-run-0123456789");
  EXPECT_EQ(seen_.Files.at("DOTENV_PATH"),
            "DATABASE_URL=postgres://u:pw@db/x\nOPENAI=sk-app-run-0123456789\n");
  EXPECT_EQ(seen_.Stdin, -1) << "the child reads an empty input";
  EXPECT_FALSE(seen_.TTY);
  // Only the app's own items are redacted: REGION is in the vault but not bound.
  EXPECT_EQ(out_.str(), "key=[REDACTED]\n");
  EXPECT_EQ(err_.str(), "region=eu-west-1\n");

  std::vector<base::Json> events = runEvents();
  ASSERT_EQ(events.size(), 1u);
  const base::Json& d = events[0];
  EXPECT_EQ(d["action"], "consumer.app.run");
  EXPECT_EQ(d["outcome"], "exit_3");
  EXPECT_EQ(d["env_names"], (base::Json{"API_KEY", "MODE"}));
  // DATABASE_URL and OPENAI are absent from both name lists, since they are keys inside the dotenv
  // file and not variables of the child.
  EXPECT_EQ(d["file_env_names"], (base::Json{"DOTENV_PATH", "KEY_FILE"}));
  EXPECT_EQ(d["secret_refs"], (base::Json{"@API_KEY", "@API_KEY", "@API_KEY", "@DB_URL"}));
  // Searches the whole encoded event, so a secret value in any field would be found, not just in
  // the ones checked above.
  EXPECT_EQ(base::Encode(d).find("sk-app-run"), std::string::npos);
}

TEST_F(AppRunTest, RefusalsComeBeforeAnythingRuns) {
  store::AppConsumer noProject = app({{"API_KEY", "env", "K"}});
  noProject.ProjectRoot = "";
  const std::string notExposed =
      "reference not found: not exposed to project: reference \"@HIDDEN\"";
  struct Case {
    std::string name;
    store::AppConsumer app;
    std::string err;
    // Refused before a session is opened or a grant minted (the exposure check needs both).
    bool beforeSession;
  };
  // In the cases with two bindings the first is valid and the second brings the refusal, so a run
  // that delivered bindings one by one would have K ready before it failed. The line break message
  // names the destination M, not the item MULTI.
  const std::vector<Case> cases = {
      {"dotenv value with a line break",
       app({{"API_KEY", "env", "K"}, {"MULTI", "temp_dotenv", "M"}}),
       "secret \"M\" contains a newline and cannot be delivered via a line-based env/xcconfig "
       "file; use file delivery instead",
       true},
      {"unknown delivery", app({{"API_KEY", "env", "K"}, {"API_KEY", "pipe", "P"}}),
       "unsupported app delivery \"pipe\"", true},
      {"deleted item", app({{"API_KEY", "env", "K"}, {"GONE", "env", "G"}}), "item not found",
       true},
      // Only what `velk run` in the app's project would deliver.
      {"item not exposed to the project", app({{"API_KEY", "env", "K"}, {"HIDDEN", "env", "H"}}),
       notExposed, false},
      {"item of an app without a project", noProject,
       "reference not found: not exposed to project: reference \"@API_KEY\"", true},
      {"inconsistent record", app({{"API_KEY", "env", "K"}, {"DB_URL", "env", "K"}}),
       "duplicate app destination \"K\"", true},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that an empty Command afterwards proves the runner was not called;
    // run() always passes "serve".
    seen_ = {};
    sessions_.clear();
    // Counted anew for each case, because a case that gets as far as the exposure check may add a
    // lease that later cases would otherwise be blamed for.
    const size_t leases = handle_->ListProjectLeases().size();
    auto result = run(c.app);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message().find(c.err), std::string::npos)
        << c.name << ": " << result.error().message();
    EXPECT_TRUE(seen_.Command.empty()) << c.name;
    if (c.beforeSession) {
      EXPECT_TRUE(sessions_.empty()) << c.name;
      EXPECT_EQ(handle_->ListProjectLeases().size(), leases) << c.name;
    }
    // The kind of error decides the exit code of the process: 2 for an item not exposed to the
    // project, 6 for an item that does not exist.
    if (base::Is(result.error(), store::ErrReferenceNotExposed)) {
      EXPECT_EQ(cli::appErrorExitCode(result.error()), 2) << c.name;
    }
    if (base::Is(result.error(), store::ErrItemNotFound)) {
      EXPECT_EQ(cli::appErrorExitCode(result.error()), 6) << c.name;
    }
  }
  EXPECT_TRUE(runEvents().empty());

  // An app without a project still runs with its literal values alone.
  noProject.Bindings.reset();
  auto literal = run(noProject);
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(seen_.Env.at("MODE"), "dev");
}

// The command never started, so there is no outcome to record. The runner's error reaches the
// caller unchanged, and the exit code 0 beside it must not be taken for success.
TEST_F(AppRunTest, ARunnerFailureIsReportedWithoutAnAuditEvent) {
  runnerErr_ = base::Error::New("exec serve: no such file or directory");
  auto result = run(app({{"API_KEY", "env", "API_KEY"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exec serve: no such file or directory");
  EXPECT_TRUE(runEvents().empty());
}

}  // namespace
}  // namespace velk::app
