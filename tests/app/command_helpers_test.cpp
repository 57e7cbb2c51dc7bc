/*
 * Pins down small command-line helpers by their exact text: shell quoting, grant scope words,
 * deprecation warnings and the note about the project root. The warning and note helpers write to
 * a stream passed by pointer, so each test hands in a string stream and an empty result means
 * silence. Flags such as --json reach these helpers inside a context made by
 * contextWithGlobalFlags, not as arguments.
 */
#include "app/cli/command_helpers.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/cli/deprecation_notice.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/shell_words.hpp"
#include "base/environment.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

TEST(ShellQuoteArg, QuotesOnlyWhatNeedsIt) {
  // A single quote cannot stand inside single quotes, so it's is closed after it, followed by the
  // quote in double quotes, then reopened for s. The empty word must become '' or it would vanish
  // from a joined line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"plain-word_1.2:/x", "plain-word_1.2:/x"},
      {"two words", "'two words'"},
      {"it's", R"('it'"'"'s')"},
      {"$HOME", "'$HOME'"},
      {"naïve", "'naïve'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cli::shellQuoteArg(in), want) << in;
  EXPECT_EQ(cli::shellJoinArgs({"npm", "run", "a b", ""}), "npm run 'a b' ''");
  EXPECT_EQ(cli::shellJoinArgs({}), "");
}

TEST(ParseGrantScope, KnownWordsOnly) {
  EXPECT_EQ(cli::parseGrantScope(" once "), "once");
  EXPECT_EQ(cli::parseGrantScope("session"), "session");
  EXPECT_EQ(cli::parseGrantScope("window\n"), "window");
  // Outer white space is trimmed but case counts, and an unknown word gives the same empty string
  // as empty input.
  EXPECT_EQ(cli::parseGrantScope("Once"), "");
  EXPECT_EQ(cli::parseGrantScope(""), "");
}

// Starts each test without VELK_NO_DEPRECATION and puts the old value back.
class DeprecationTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("VELK_NO_DEPRECATION", std::nullopt); }
  testsupport::EnvGuard env_;
  // Made before a test body changes the variable, so the opt-out cases pass only if the value is
  // looked up when the warning is issued.
  const base::Environment machine_ = base::Environment::System();
};

TEST_F(DeprecationTest, BareReferencesAreNamedSorted) {
  std::ostringstream out;
  // A reference is bare when its trimmed value lacks the @: " a_ref" is named and " @ok" is not.
  cli::warnBareEnvRefs(base::Context::Background(), &out,
                       {{"B", "b_ref"}, {"A", " a_ref"}, {"C", " @ok"}}, "velk run", "--env",
                       machine_);
  EXPECT_EQ(out.str(),
            "[velk] velk run --env NAME=REF without an '@' prefix is deprecated; use NAME=@REF "
            "(affected: A, B)\n");
  std::ostringstream none;
  cli::warnBareEnvRefs(base::Context::Background(), &none, {{"C", "@ok"}}, "velk run", "--env",
                       machine_);
  EXPECT_EQ(none.str(), "");
}

TEST_F(DeprecationTest, SilencedByJsonQuietAndOptOut) {
  cli::globalFlags quiet;
  quiet.quiet = true;
  cli::globalFlags json;
  json.json = true;
  for (const cli::globalFlags& flags : {quiet, json}) {
    std::ostringstream out;
    cli::emitDeprecationWarning(cli::contextWithGlobalFlags(base::Context::Background(), flags),
                                &out, machine_, "[velk] old {}\n", "thing");
    EXPECT_EQ(out.str(), "");
  }
  for (const char* value : {"Yes", " TRUE ", "1", "on"}) {
    env_.Set("VELK_NO_DEPRECATION", value);
    std::ostringstream out;
    cli::emitDeprecationWarning(base::Context::Background(), &out, machine_, "[velk] old\n");
    EXPECT_EQ(out.str(), "") << value;
  }
  // Being set is not enough to silence the warning: 2 is not one of the accepted words.
  env_.Set("VELK_NO_DEPRECATION", "2");
  std::ostringstream out;
  cli::emitDeprecationWarning(base::Context::Background(), &out, machine_, "[velk] old {}\n", 1);
  EXPECT_EQ(out.str(), "[velk] old 1\n");
  cli::emitDeprecationWarning(base::Context::Background(), nullptr, machine_, "[velk] old\n");
}

TEST(NoteResolvedProjectRoot, OnlyWhenImplicit) {
  const base::Context bg = base::Context::Background();
  cli::globalFlags json;
  json.json = true;
  const base::Context jsonCtx = cli::contextWithGlobalFlags(bg, json);
  base::FlagSet fs("secret add");
  fs.String("project-root", "", "");
  // Parsing no arguments leaves project-root ungiven, which makes the root implicit.
  ASSERT_FALSE(fs.Parse({}));
  std::ostringstream out;
  cli::noteResolvedProjectRootIfImplicit(bg, &fs, false, "/repo", &out);
  EXPECT_EQ(out.str(), "[velk] project-root resolved to /repo\n");

  std::ostringstream suppressed;
  cli::noteResolvedProjectRootIfImplicit(bg, &fs, true, "/repo", &suppressed);
  EXPECT_EQ(suppressed.str(), "");
  // The global --json switch never reaches the command's own flags: it silences the note too.
  std::ostringstream underJSON;
  cli::noteResolvedProjectRootIfImplicit(jsonCtx, &fs, false, "/repo", &underJSON);
  cli::noteResolvedProjectRootIfImplicit(jsonCtx, nullptr, false, "/repo", &underJSON);
  EXPECT_EQ(underJSON.str(), "");

  // The path equals the resolved one, yet the note stays away because the flag was given.
  ASSERT_FALSE(fs.Parse({"--project-root", "/repo"}));
  std::ostringstream given;
  cli::noteResolvedProjectRootIfImplicit(bg, &fs, false, "/repo", &given);
  EXPECT_EQ(given.str(), "");
  // With no flag set and no stream, the check is simply that the call returns.
  cli::noteResolvedProjectRootIfImplicit(bg, nullptr, false, "/repo", nullptr);
}

}  // namespace
}  // namespace velk::app
