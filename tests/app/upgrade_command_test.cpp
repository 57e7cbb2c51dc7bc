/*
 * Tests the upgrade command with its outside effects replaced: finding the executable, asking
 * whether stderr is a terminal and the upgrade itself are callbacks in deps_. The fake upgrade
 * records each request in calls_, which shows whether an upgrade started and with what options,
 * while out_ and err_ hold what the user would see. The printed streams are reset by each run, but
 * calls_ keeps growing until a test clears it.
 */
#include "app/upgrade_command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/ui/settings.hpp"
#include "base/quote.hpp"
#include "daemonclient/version.hpp"
#include "release/artifacts.hpp"
#include "support/invocation.hpp"

namespace velk::app {
namespace {

// The defaults describe a setup in which an upgrade can go ahead: a known version, one signing
// key, a base address and a terminal. Tests then take these away to reach a refusal.
class UpgradeCommandTest : public ::testing::Test {
 protected:
  UpgradeCommandTest() {
    env_.processes.VersionOverride = [] { return std::optional<std::string>("1.2.0"); };
    settings_.release.PublicKeys = std::string(64, 'a');
    settings_.release.BaseURL = "https://r.example/dl";
    deps_.Executable = [] { return base::Result<std::string>("/opt/velk/bin/velk"); };
    // Reads terminal_ when called, so a test can change it after construction.
    deps_.StderrIsTerminal = [this] { return terminal_; };
    deps_.Upgrade = [this](const base::Context&,
                           release::UpgradeOptions o) -> base::Result<release::UpgradeResult> {
      calls_.push_back(o);
      // Echoes the request, so printed versions and paths can be traced back to the options passed
      // in.
      return release::UpgradeResult{o.CurrentVersion, o.TargetVersion, std::string(64, 'e'),
                                    o.TargetPath + ".upgrade-0", o.TargetPath};
    };
  }

  base::Error run(const std::vector<std::string>& args, const std::string& input,
                  cli::globalFlags flags = {}) {
    std::istringstream in(input);
    // Cleared before the run rather than after it, so the output of the latest run stays available
    // to the test.
    out_.str("");
    err_.str("");
    return testsupport::Invoke(
        [this](const ui::Invocation& call) { return upgradeCommandWithDeps(call, deps_); }, env_,
        settings_, cli::contextWithGlobalFlags(base::Background(), flags), args, in, out_, err_);
  }

  base::Environment env_ = base::Environment::System();
  ui::Settings settings_;
  upgradeDeps deps_;
  bool terminal_ = true;
  std::vector<release::UpgradeOptions> calls_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(UpgradeCommandTest, ConfirmationAnswers) {
  struct Case {
    const char* input;
    bool proceeds;
  };
  // Answers are trimmed and compared without regard to case. An unclear answer makes the command
  // read the next line, so "yep" followed by "yes" proceeds and "yep" followed by "n" aborts. An
  // empty line or no input at all means no.
  for (const Case& c : std::vector<Case>{{"Y\n", true},
                                         {"  yes \n", true},
                                         {"YES", true},
                                         {"n\n", false},
                                         {"\n", false},
                                         {"yep\nn\n", false},
                                         {"yep\nyes\n", true},
                                         {"", false}}) {
    calls_.clear();
    base::Error err = run({"--version", " v1.3.0 "}, c.input);
    EXPECT_EQ(calls_.size(), c.proceeds ? 1u : 0u) << base::Quote(c.input);
    EXPECT_EQ(err.message(), c.proceeds ? "" : "velk upgrade: aborted by user") << c.input;
  }
  // err_ now holds only the last case, the empty input, so the plan is followed by exactly one
  // question. The version is shown trimmed but keeps its v, which also goes into the source
  // address.
  EXPECT_TRUE(err_.str().starts_with(
      "velk upgrade plan:\n  from:    1.2.0\n  to:      v1.3.0\n  binary:  /opt/velk/bin/velk\n"
      "  source:  https://r.example/dl/v1.3.0/\n\nThe new tarball is fetched over HTTPS"))
      << err_.str();
  EXPECT_TRUE(err_.str().ends_with("\n\nProceed? [y/N] ")) << err_.str();

  // An answer that is neither never proceeds, nor aborts quietly: it is a usage error.
  calls_.clear();
  // Input ends after the unclear answer: the question is put a second time, nothing more can be
  // read, and the word is reported instead of an abort.
  base::Error err = run({"--version", "v1.3.0"}, "yep\n");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(err.message(), "\"yep\" is not a yes or no answer");
  EXPECT_EQ(cli::appErrorExitCode(err), 2);
  EXPECT_TRUE(err_.str().ends_with("\n\nProceed? [y/N] Please answer y or n.\nProceed? [y/N] "))
      << "asked again with the question alone: " << err_.str();
}

TEST_F(UpgradeCommandTest, PassesTheCheckedRequestOnAndPrintsTheResult) {
  ASSERT_FALSE(run({"--version", " v1.3.0 ", "--yes"}, ""));
  ASSERT_EQ(calls_.size(), 1u);
  const release::UpgradeOptions& o = calls_[0];
  EXPECT_EQ(o.CurrentVersion, "1.2.0");
  EXPECT_EQ(o.TargetVersion, "v1.3.0");
  EXPECT_EQ(o.TargetPath, "/opt/velk/bin/velk");
  ASSERT_TRUE(o.PublicKeys);
  EXPECT_EQ(o.PublicKeys->size(), 1u);
  // Progress goes to the error stream, which leaves standard output with the result alone.
  EXPECT_EQ(o.Progress, &err_);
  EXPECT_TRUE(o.BaseURL.empty());
  // The release is fetched from the address, host and routing the command was started with.
  EXPECT_EQ(o.Build.BaseURL, "https://r.example/dl");
  EXPECT_EQ(o.Build.PublicKeys, std::string(64, 'a'));
  // The text form shows the first 16 of the key's 64 characters; the JSON form below prints it
  // whole.
  EXPECT_EQ(out_.str(), "Upgraded 1.2.0 \u2192 v1.3.0 (signed by eeeeeeeeeeeeeeee\u2026)\n");

  cli::globalFlags global;
  global.json = true;
  global.yes = true;
  // The global flags work like the command's own --json and --yes: no question is asked, and
  // progress is switched off so that the error stream stays empty.
  ASSERT_FALSE(run({"--version", "1.3.0"}, "", global));
  EXPECT_EQ(calls_.back().Progress, nullptr);
  EXPECT_EQ(out_.str(),
            "{\"_schema\":1,\"from_version\":\"1.2.0\",\"to_version\":\"1.3.0\",\"signer_key\":\"" +
                std::string(64, 'e') + "\",\"installed_at\":\"/opt/velk/bin/velk\"}\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(UpgradeCommandTest, RefusalsComeBeforeAnyUpgrade) {
  // Without a version the message names the release page of the settings, when they have one.
  EXPECT_EQ(run({}, "").message(),
            "velk upgrade: --version is required (find releases at the project's release page)");
  settings_.release.ReleasePage = " https://r.example/releases ";
  EXPECT_EQ(run({}, "").message(),
            "velk upgrade: --version is required (find releases at https://r.example/releases)");
  // A "y" is waiting on the input, yet without a terminal it is not accepted as consent. The field
  // stays false for the rest of the test, so the later runs pass --yes.
  terminal_ = false;
  EXPECT_EQ(run({"--version", "1.3.0"}, "y\n").message(),
            "velk upgrade: refusing to upgrade non-interactively without --yes; pass --yes to "
            "skip confirmation, or run from a terminal");
  // Asking for the version already installed is refused with the same message as a downgrade.
  EXPECT_EQ(run({"--version", "1.2.0", "--yes"}, "").message(),
            "refusing to downgrade: already at 1.2.0");
  deps_.Executable = [] { return base::Result<std::string>(base::Fail(base::Error::New("gone"))); };
  EXPECT_EQ(run({"--version", "1.3.0", "--yes"}, "").message(), "locate running binary: gone");
  // The executable lookup still fails here, so getting the message about keys shows that the keys
  // are checked before the binary is located.
  settings_.release.PublicKeys = "";
  EXPECT_EQ(run({"--version", "1.3.0", "--yes"}, "").message(),
            "velk upgrade: this build has no embedded release-signing keys; rebuild from a "
            "signed release to enable self-upgrade");
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace velk::app
