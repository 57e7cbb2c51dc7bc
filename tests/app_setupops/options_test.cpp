// The flags of `velk setup` and the checks made right after parsing them.
#include <gtest/gtest.h>

#include "app/setupops/setup.hpp"
#include "base/environment.hpp"
#include "support/support.hpp"

namespace velk::app::setupops {
namespace {

// Feeds argument lists to parseSetupOptions and compares the returned options, or the exact error
// text, with fixed expectations. The fixture replaces only the home directory lookup with a
// temporary directory, so the expansion of a leading tilde gives paths the tests can predict.
// Table tests parse each row from scratch, so no row depends on the one before it. An error text
// is compared in full, which means that rewording a message or adding a flag to the usage line has
// to be matched here.
class SetupOptions : public ::testing::Test {
 protected:
  // "~" expands against this environment's home directory, whatever HOME says.
  base::Environment machine() const {
    base::Environment env = base::Environment::System();
    // The path is copied into the lambda, so the returned environment does not point back into the
    // fixture. The rest of the environment is the real system one.
    env.processes.UserHomeDir = [home = dir_.path()]() -> base::Result<std::string> {
      return home;
    };
    return env;
  }
  base::Result<parsedSetupOptions> parse(const std::vector<std::string>& args) const {
    return parseSetupOptions(args, machine());
  }
  testsupport::TempDir dir_{"velk-setup-options"};
};

TEST_F(SetupOptions, ThreeStateWords) {
  struct Case {
    std::vector<std::string> args;
    // Holds whether a choice was made, the choice, and the normalised word. "ask" leaves the first
    // two false just as an absent flag does, and only the word tells them apart.
    setupOptionalBool want;
  };
  // Words are trimmed and matched without regard to case, then stored as one of three spellings: "
  // YES " becomes "always" and "n" becomes "never". A repeated flag replaces the whole earlier
  // value, so always followed by ask ends as {false, false, "ask"} with no leftover true.
  const std::vector<Case> cases = {
      {{"--telemetry=on"}, {true, true, "always"}},
      {{"--telemetry", " YES "}, {true, true, "always"}},
      {{"--telemetry=1"}, {true, true, "always"}},
      {{"--telemetry=Never"}, {true, false, "never"}},
      {{"--telemetry=off"}, {true, false, "never"}},
      {{"--telemetry=n"}, {true, false, "never"}},
      {{"--telemetry=ASK"}, {false, false, "ask"}},
      {{"--telemetry=always", "--telemetry=ask"}, {false, false, "ask"}},
      {{}, {false, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    // ASSERT ends the test here because the next line reads through the result, which holds no
    // options after a failure.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Options.Telemetry, c.want);
  }

  // Runs the same bad and good word through all five switches, so a switch wired to a different
  // parser would show up. The message names the flag with one dash although two were given, and
  // quotes the value twice.
  for (const std::string name : {"auto-protect-repos", "install-hooks", "enable-convenience-unlock",
                                 "overwrite-existing-config", "telemetry"}) {
    SCOPED_TRACE(name);
    auto parsed = parse({"--" + name + "=maybe"});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "invalid value \"maybe\" for flag -" + name +
                                            ": expected always|never|ask (got \"maybe\")");
    EXPECT_TRUE(parse({"--" + name + "=never"})) << "each switch takes the three-state words";
  }
}

TEST_F(SetupOptions, AgentsAreSplitTrimmedAndKeptInOrder) {
  // Each use of the flag adds to the list. The first value splits into three pieces and loses the
  // blank middle one, " cursor " is trimmed, and the lone comma yields two empty pieces that are
  // dropped, which leaves three names in command line order.
  auto parsed = parse({"--agent", "codex-cli, ,claude-code", "--agent", " cursor ", "--agent=,"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Options.Agents,
            (std::vector<std::string>{"codex-cli", "claude-code", "cursor"}));
}

TEST_F(SetupOptions, FieldsAreTrimmedAndPathsExpanded) {
  // Every value here carries blanks that must not survive. The alias is cut at the equals sign and
  // both halves are trimmed, so "db = DB_URL" maps db to DB_URL.
  auto parsed =
      parse({"--velk-home", " ~/vh ", "--project-root", " ~/p ", "--import", " ~/secrets.env ",
             "--import-format", " env ", "--default-policy", " access ", "--master-password-env",
             " PW ", "--bind-item", " API_KEY ", "--bind-item", "OTHER", "--alias", "db = DB_URL"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  const setupOptions& o = parsed->Options;
  EXPECT_EQ(o.Home, "~/vh") << "the home is expanded later, during resolution";
  EXPECT_EQ(o.ProjectRoot, dir_.path() + "/p");
  EXPECT_EQ(o.ImportPath, dir_.path() + "/secrets.env");
  EXPECT_EQ(o.ImportFormat, "env");
  EXPECT_EQ(o.DefaultPolicy, "access");
  EXPECT_EQ(o.MasterPasswordEnv, "PW");
  EXPECT_EQ(o.BindItems, (std::vector<std::string>{"API_KEY", "OTHER"}));
  EXPECT_EQ(o.Aliases, (std::map<std::string, std::string>{{"db", "DB_URL"}}));
  EXPECT_FALSE(parsed->RootFromRepo);

  // A lone dash is kept as it is and not treated as a path to expand. The policy falls back to
  // "session" because no flag sets it.
  auto defaults = parse({"--import", "-", "--import-format", "yaml"});
  ASSERT_TRUE(defaults) << "an unknown import format is checked only when the import is prepared";
  EXPECT_EQ(defaults->Options.ImportPath, "-");
  EXPECT_EQ(defaults->Options.DefaultPolicy, "session");
  EXPECT_FALSE(defaults->Options.NonInteractive);
}

TEST_F(SetupOptions, ProjectRootAndTheDeprecatedRepoFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string root;
    // True only when --repo alone supplied the root. When both flags agree, the root counts as
    // coming from --project-root.
    bool fromRepo;
    std::string error;
  };
  const std::string home = dir_.path();
  // The two flags are compared after trimming, so " /a " and "/a" agree while "/a" and "/b" are
  // refused. A tilde followed by a user name is refused for each path flag tested, and the message
  // starts with the flag that was actually typed.
  const std::vector<Case> cases = {
      {{"--repo", "/a", "--project-root", "/a"}, "/a", false, ""},
      {{"--repo", " /a ", "--project-root", "/a"}, "/a", false, ""},
      {{"--repo", "~/p"}, home + "/p", true, ""},
      {{"--project-root", "~/p"}, home + "/p", false, ""},
      {{"--repo", "/a", "--project-root", "/b"},
       "",
       false,
       "--repo and --project-root are aliases; supply only one (--project-root preferred)"},
      {{"--repo", "~other/p"},
       "",
       false,
       "--repo: ~user expansion not supported (got \"~other/p\"); use an absolute path or $HOME "
       "instead"},
      {{"--project-root", "~other/p"},
       "",
       false,
       "--project-root: ~user expansion not supported (got \"~other/p\"); use an absolute path or "
       "$HOME instead"},
      {{"--import", "~other/x.env"},
       "",
       false,
       "--import: ~user expansion not supported (got \"~other/x.env\"); use an absolute path or "
       "$HOME instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    // An empty error text marks a row that must succeed. The continue keeps failed rows away from
    // the checks below, which read the parsed options.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Options.ProjectRoot, c.root);
    EXPECT_EQ(parsed->RootFromRepo, c.fromRepo);
  }
}

TEST_F(SetupOptions, RefusalsBeforeAnythingIsAsked) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string usage =
      "usage: velk setup [--agent <value>] [--alias <value>] [--auto-protect-repos <value>] "
      "[--bind-imports] [--bind-item <value>] [--default-policy <value>] "
      "[--enable-convenience-unlock <value>] [--import <value>] [--import-format <value>] "
      "[--install-hooks <value>] [--json] [--master-password-env <value>] "
      "[--master-password-stdin] [--non-interactive] [--overwrite-existing-config <value>] "
      "[--project-root <value>] [--repo <value>] [--skip-password-policy] [--telemetry <value>] "
      "[--velk-home <value>]";
  // The double dash ends flag parsing, so the word after it is a stray argument and gives the
  // usage text. Flag errors quote the value as typed, blanks included. " - " is trimmed to a dash
  // before the stdin check, so it still collides with a password read from stdin.
  const std::vector<Case> cases = {
      {{"extra"}, usage},
      {{"--json", "--", "extra"}, usage},
      {{"--bind-item", "  "}, "invalid value \"  \" for flag -bind-item: item name is required"},
      {{"--alias", "noequals"},
       "invalid value \"noequals\" for flag -alias: aliases must be in alias=item form"},
      {{"--master-password-env", "PW", "--master-password-stdin"},
       "setup accepts only one password source"},
      {{"--import", " - ", "--master-password-stdin"},
       "setup cannot use stdin for both password and import"},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  EXPECT_TRUE(parse({"--master-password-env", "  ", "--master-password-stdin"}))
      << "a blank variable name is no password source";
}

}  // namespace
}  // namespace velk::app::setupops
