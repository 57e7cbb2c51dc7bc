/*
 * Checks how a command line is split into velk's own switches and the words left for the command.
 * parseGlobalFlags lifts switches out even after the command word, but stops at "--" and at the
 * name in `app run` or `app shell`; velkWordCount has to draw that last boundary at the same
 * place. Words it can't place are refused with an exact message. Parsed flags then travel in a
 * context, from which derived contexts can read them.
 */
#include "app/cli/global_flags.hpp"

#include <gtest/gtest.h>

namespace velk::app {
namespace {

using Words = std::vector<std::string>;

// The command word changes the rules. Before it, an unknown dashed word is an error; after it, the
// word is left for the command. The version switch is taken only before it, so "upgrade --version
// 1.2.3" passes through whole.
TEST(ParseGlobalFlags_Words, TakesSwitchesWhereverAllowed) {
  struct Case {
    std::string label;
    Words args;
    cli::globalFlags flags;
    Words rest;
  };
  cli::globalFlags json;
  json.json = true;
  cli::globalFlags yes;
  yes.yes = true;
  cli::globalFlags version;
  version.version = true;
  cli::globalFlags all;
  // version stays false, since the row that uses this value doesn't pass that switch.
  all.json = all.yes = all.quiet = all.verbose = all.debug = all.noColor = true;
  // In "--json status -json=0" the first word sets the flag and the last clears it; both are
  // removed, which leaves {"status"} and default flags. A help word counts as the command word, so
  // the -x after -h is kept instead of refused, and an empty word does the same.
  const std::vector<Case> cases = {
      {"json after the command word", {"secret", "list", "--json"}, json, {"secret", "list"}},
      {"json after double dash stays",
       {"run", "--", "tool", "--json"},
       {},
       {"run", "--", "tool", "--json"}},
      {"version after the command word stays",
       {"upgrade", "--version", "1.2.3"},
       {},
       {"upgrade", "--version", "1.2.3"}},
      {"version before the command word", {"--version", "upgrade"}, version, {"upgrade"}},
      {"short version", {"-V"}, version, {}},
      {"json=false", {"--json=false", "status"}, {}, {"status"}},
      {"later occurrence wins", {"--json", "status", "-json=0"}, {}, {"status"}},
      {"one-letter forms", {"-y", "status"}, yes, {"status"}},
      {"every switch",
       {"-json", "--yes", "-q", "-verbose", "--debug", "-no-color", "x"},
       all,
       {"x"}},
      {"unknown word after the command",
       {"status", "-x", "--deep=1"},
       {},
       {"status", "-x", "--deep=1"}},
      {"help word is kept and acts as the command", {"--json", "-h", "-x"}, json, {"-h", "-x"}},
      {"empty word is a command word", {"", "-x"}, {}, {"", "-x"}},
      {"lone dash after the command", {"import", "-"}, {}, {"import", "-"}},
      {"only switches", {"--json"}, json, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = cli::parseGlobalFlags(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->flags, c.flags);
    EXPECT_EQ(parsed->rest, c.rest);
  }
}

// A launcher runs `velk app run <name> "$@"`: every word the user gave the app must reach it,
// including words that look like velk's own switches, while switches placed before the name
// still belong to velk.
TEST(ParseGlobalFlags_Words, LeavesTheWordsOfAnAppToTheApp) {
  struct Case {
    std::string label;
    Words args;
    cli::globalFlags flags;
    Words rest;
  };
  cli::globalFlags json;
  json.json = true;
  cli::globalFlags verbose;
  verbose.verbose = true;
  // Nearly all of these are switches velk would take for itself elsewhere, so a single one lost or
  // reordered shows up in the comparison of rest.
  const Words appWords = {"x",          "-y", "--json", "--debug",
                          "--no-color", "-q", "-v",     "--verbose=true"};
  // Takes head by value, so each row gets its own list and appWords stays unchanged for the next.
  auto with = [](Words head, const Words& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Once the name is reached, words aren't even validated: --json=maybe passes, though velk
  // refuses it among its own words. In "app --json run tool -v" the switch is lifted out, the pair
  // app and run is still recognised across the gap, and -v stays with the tool.
  const std::vector<Case> cases = {
      {"app run",
       with({"app", "run", "tool"}, appWords),
       {},
       with({"app", "run", "tool"}, appWords)},
      {"app shell",
       with({"app", "shell", "tool"}, appWords),
       {},
       with({"app", "shell", "tool"}, appWords)},
      {"a value velk would refuse",
       {"app", "run", "tool", "--json=maybe", "-V"},
       {},
       {"app", "run", "tool", "--json=maybe", "-V"}},
      {"double dash after the name is the app's",
       {"app", "run", "tool", "--", "-v"},
       {},
       {"app", "run", "tool", "--", "-v"}},
      {"switch before app",
       {"--json", "app", "run", "tool", "-v"},
       json,
       {"app", "run", "tool", "-v"}},
      {"switch between app and run",
       {"app", "--json", "run", "tool", "-v"},
       json,
       {"app", "run", "tool", "-v"}},
      {"switch between run and the name",
       {"app", "run", "--json", "tool", "-v"},
       json,
       {"app", "run", "tool", "-v"}},
      {"other app subcommands keep the switches",
       {"app", "install", "tool", "--json"},
       json,
       {"app", "install", "tool"}},
      {"agent launch is unchanged",
       {"agent", "launch", "claude", "-v"},
       verbose,
       {"agent", "launch", "claude"}},
      {"a run subcommand elsewhere is unchanged",
       {"secret", "run", "x", "--json"},
       json,
       {"secret", "run", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = cli::parseGlobalFlags(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->flags, c.flags);
    EXPECT_EQ(parsed->rest, c.rest);
    // The words counted as velk's end where the app's begin.
    const size_t own = cli::velkWordCount(c.args);
    // Where nothing belongs to an app, this has to be 0. For "app install tool --json" the input
    // ends in --json but rest ends in "tool", so no longer tail could match.
    const size_t apps = c.args.size() - own;
    // Keeps the subtraction below from stepping before the start of rest, which would be undefined
    // behaviour.
    ASSERT_LE(apps, parsed->rest.size());
    // Compares the tail of rest with the tail of the input: the app's words must arrive unaltered
    // and in order, whatever was lifted out before them.
    EXPECT_EQ(Words(parsed->rest.end() - static_cast<std::ptrdiff_t>(apps), parsed->rest.end()),
              Words(c.args.begin() + static_cast<std::ptrdiff_t>(own), c.args.end()));
  }
}

TEST(ParseGlobalFlags_Words, RefusesWhatItCannotPlace) {
  // Spelling is exact: --y, -help and --JSON are unknown although -y, -h and --json are known, and
  // a lone dash is refused here but kept after "import". A bad value is refused even after the
  // command word, as in "status -q=\x01". The message repeats the switch as typed and shows the
  // control byte as a printable escape.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"-x", "status"},
       R"(unknown global flag "-x" (place subcommand-specific flags after the command name))"},
      {{"--y", "status"},
       R"(unknown global flag "--y" (place subcommand-specific flags after the command name))"},
      {{"-help"},
       R"(unknown global flag "-help" (place subcommand-specific flags after the command name))"},
      {{"-", "status"},
       R"(unknown global flag "-" (place subcommand-specific flags after the command name))"},
      {{"--JSON"},
       R"(unknown global flag "--JSON" (place subcommand-specific flags after the command name))"},
      {{"--json=maybe", "status"}, R"(invalid value for --json: "maybe")"},
      {{"status", "-q=\x01"}, R"(invalid value for -q: "\x01")"},
      {{"--version=yes"}, R"(invalid value for --version: "yes")"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = cli::parseGlobalFlags(args);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

TEST(GlobalFlagsContext, RoundTripsAndDefaultsToAllFalse) {
  // A context that never received flags reads as all false, so callers need no separate check for
  // absence.
  EXPECT_EQ(cli::globalFlagsFromContext(base::Context::Background()), cli::globalFlags{});
  cli::globalFlags flags;
  flags.quiet = true;
  flags.noColor = true;
  base::Context ctx = cli::contextWithGlobalFlags(base::Context::Background(), flags);
  // Reads through a derived context, because the flags must stay reachable after a caller adds
  // cancellation.
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(cli::globalFlagsFromContext(child), flags);
  cancel();
}

}  // namespace
}  // namespace velk::app
