/*
 * Sends whole command lines through the application with string streams in place of the terminal,
 * then compares the returned error, the output and the error text. The fixture fixes the version
 * and records each command reported as succeeded, which shows what would be counted. Most tests go
 * through dispatch, which calls runWithStarter with a null starter. The last one calls app::Run,
 * which also builds the starter and clears the audit key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/app.hpp"
#include "app/cli/command_helpers.hpp"
#include "app/cli/errors.hpp"
#include "app/help.hpp"
#include "app/ui/settings.hpp"
#include "base/environment.hpp"
#include "daemonclient/version.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

// The returned error and the text written to the error stream are kept apart, because a failure
// comes back as err and need not have been printed.
struct Outcome {
  base::Error err;
  std::string out;
  std::string err_text;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.processes.VersionOverride = [] { return std::optional<std::string>("1.2.3"); };
    // Replaces the step that follows a successful command. Comparing addresses, not contents,
    // makes the check fail if the run hands over a copy of the settings.
    steps_.OnRootCommandSucceeded = [this](const base::Context&, const std::string& name,
                                           const base::Environment&, const ui::Settings& settings) {
      succeeded_.push_back(name);
      EXPECT_EQ(&settings, &settings_) << "the count and ping use the run's settings";
    };
  }
  // Each call gets fresh streams, but the environment, settings and succeeded_ carry over between
  // calls in one test.
  Outcome dispatch(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    Outcome o;
    o.err = runWithStarter(base::Context::Background(), env_, settings_, args, in, out, err,
                           nullptr, steps_);
    o.out = out.str();
    o.err_text = err.str();
    return o;
  }

  std::vector<std::string> succeeded_;
  runSteps steps_;
  base::Environment env_ = base::Environment::System();
  ui::Settings settings_;
};

TEST_F(DispatchTest, RootHelpForNoCommand) {
  const std::string root = renderRootHelpText();
  // A global flag without a command, such as --json alone, still ends in the root help as plain
  // text.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"help"},
                                               {"-h"},
                                               {"--help"},
                                               {"--json"},
                                               {"--json", "-h"},
                                               {"-q", "help", "help"}}) {
    Outcome o = dispatch(args);
    EXPECT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(o.out, root);
    EXPECT_EQ(o.err_text, "");
  }
  EXPECT_TRUE(succeeded_.empty());
}

TEST_F(DispatchTest, UnknownWords) {
  // get is one edit from set, yet no suggestion appears: its message is the one
  // commandConfusionRepair builds, with the advice in the hint. Before a command -help is an
  // unknown global flag, although requestedHelpPath accepts it after one.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"RUN"}, "unknown command \"RUN\"; did you mean: run?"},
      {{"stat"}, "unknown command \"stat\"; did you mean: set?"},
      {{"lst"}, "unknown command \"lst\""},
      {{"get"}, "unknown command \"get\""},
      {{"-help"},
       "unknown global flag \"-help\" (place subcommand-specific flags after the command name)"},
      {{"help", "nope-topic"}, "unknown help topic \"nope-topic\""},
      {{"help", "secrt"}, "unknown help topic \"secrt\"; did you mean: secret?"},
  };
  for (const auto& [args, message] : cases) {
    Outcome o = dispatch(args);
    EXPECT_EQ(o.err.message(), message);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(succeeded_.empty());
}

TEST_F(DispatchTest, VersionSwitchAndCommand) {
  // The switch answers at once, so the unknown flag after it is never reported, and it does not
  // count as a command.
  Outcome o = dispatch({"--version", "upgrade", "--nonsense"});
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, "1.2.3\n");
  EXPECT_TRUE(succeeded_.empty());

  o = dispatch({"version"});
  EXPECT_EQ(o.out, "1.2.3\n");
  EXPECT_EQ(succeeded_, std::vector<std::string>{"version"});

  o = dispatch({"version", "extra"});
  EXPECT_EQ(o.err.message(), "usage: velk version [--json]");
  EXPECT_EQ(cli::appErrorExitCode(o.err), 2);

  // The message shows two dashes though one was typed. The list below still has a single entry,
  // since failed runs are not recorded.
  o = dispatch({"version", "-deep"});
  EXPECT_EQ(o.err.message(), "flag provided but not defined: --deep");
  EXPECT_EQ(succeeded_, std::vector<std::string>{"version"});
}

// The command runs with the settings the run was given, not the executable's built-in ones.
TEST_F(DispatchTest, TheCommandSeesTheRunsSettings) {
  for (bool keys : {false, true}) {
    // The field must change with the fixture's settings, so a command reading fixed built-in ones
    // would fail one of the two rounds.
    settings_.release.PublicKeys = keys ? std::string(64, 'a') : "";
    Outcome o = dispatch({"version", "--json"});
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(nlohmann::json::parse(o.out)["upgrade_trust_roots"], keys) << o.out;
  }
}

// Help is answered before the command runs, wherever the help word stands before "--", and
// changes nothing: not even the command count of telemetry.
TEST_F(DispatchTest, HelpWordAfterACommandWithHelpWords) {
  Outcome o = dispatch({"setup", "--help", "whatever"});
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, helpTopicText("setup"));

  o = dispatch({"setup", "x", "--help"});
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.out, helpTopicText("setup")) << "a help word after another word still asks for help";
  EXPECT_TRUE(succeeded_.empty());
}

TEST_F(DispatchTest, DebugSwitchLogsOnceAndOnlyForItsRun) {
  Outcome o = dispatch({"--debug", "version"});
  EXPECT_EQ(o.err_text, "velk [debug] debug logging enabled\n");
  EXPECT_EQ(o.out, "1.2.3\n");
  // Repeats the command on the same fixture to show that the debug switch does not outlive its
  // run.
  o = dispatch({"version"});
  EXPECT_EQ(o.err_text, "") << "the next run without --debug logs nothing";
  EXPECT_EQ(o.out, "1.2.3\n");
}

TEST_F(DispatchTest, RunClearsTheAuditKeyAndStopsWhenNoStarter) {
  // No audit log in this test: no home to find one in.
  testsupport::EnvGuard noHome("VELK_HOME", std::nullopt);
  base::Environment env = env_;
  env.processes.UserConfigDir = [] {
    return base::Result<std::string>(base::Fail(base::Error::New("no log in this test")));
  };
  env.auditKey->Set("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(env.auditKey->Get().size(), 32u);

  // Holds the address of the environment given to the starter's builder, to be compared with env
  // after the run.
  const base::Environment* builtIn = nullptr;
  steps_.NewStarter = [&builtIn](const base::Environment& e) -> base::Result<cli::starterPtr> {
    builtIn = &e;
    return cli::starterPtr{};
  };
  std::istringstream in;
  std::ostringstream out, err;
  // The builder returns an empty starter without an error, and that is enough for --version to
  // succeed.
  EXPECT_FALSE(
      app::Run(base::Context::Background(), env, settings_, {"--version"}, in, out, err, steps_));
  EXPECT_EQ(out.str(), "1.2.3\n");
  EXPECT_EQ(builtIn, &env) << "the starter is built in the run's environment";
  EXPECT_EQ(env.auditKey->Get().size(), 0u);

  // A builder that fails ends the run before any command is answered: even help prints nothing,
  // and the error is returned unchanged, not written to the error stream.
  steps_.NewStarter = [](const base::Environment&) -> base::Result<cli::starterPtr> {
    return base::Fail(base::Error::New("load cli config: broken"));
  };
  std::ostringstream out2;
  base::Error e =
      app::Run(base::Context::Background(), env, settings_, {"help"}, in, out2, err, steps_);
  EXPECT_EQ(e.message(), "load cli config: broken");
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace velk::app
