// Runs the built velk executable as a user would and checks what it prints and how it exits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace cli_e2e {

namespace fs = std::filesystem;

using Result = velk::testing::VelkRun;
using velk::testing::slurp;

// A private home for each test: VELK_HOME, HOME and XDG_CONFIG_HOME under a temporary
// directory that is also the working directory of the command.
class CliTest : public ::testing::Test {
 protected:
  // The order matters: the scratch directory must exist before anything is created in it, and env_
  // is built from its path. Only "home" is created here; "velk-home" is merely named, so a test
  // can tell whether a command created it.
  void SetUp() override {
    dir_ = velk::testing::makeScratchDir("velk-e2e");
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so no command
    // runs with an empty dir_.
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "home");
    env_ = velk::testing::privateHomeEnv(dir_, dir_ / "velk-home", "/usr/bin:/bin");
  }
  // Runs even when the test body stopped at a fatal assertion. It removes whatever the test put
  // under dir_, including the captured output and any VERSION files.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs program_ once with the current env_ and cwd_, waits for it and returns its exit status
  // and both streams. Tests change those members between calls, and a change holds for every later
  // call in the same test.
  Result velk(const std::vector<std::string>& args) {
    // The first entry is argv[0], so callers pass only the words after the program name.
    std::vector<std::string> argv = {"velk"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both files sit in dir_ even when cwd_ points elsewhere. Each call uses the same two names,
    // so runs must follow one another and never overlap.
    const fs::path outPath = dir_ / "stdout";
    const fs::path errPath = dir_ / "stderr";
    const pid_t pid = velk::testing::spawnToFiles(program_, argv, velk::testing::envList(env_),
                                                  cwd_.empty() ? dir_ : cwd_, outPath, errPath);
    return velk::testing::waitForFiles(pid, outPath, errPath);
  }

  // The executable run: the built one, or the test executable, which reports the version named
  // by VELK_TESTHOOK_VERSION and is a development build otherwise.
  std::string program_ = VELK_BINARY;
  fs::path dir_;
  fs::path cwd_;  // the command's working directory (dir_ when empty)
  // The variables handed to the command. Tests add or replace entries, such as PATH, before
  // calling velk().
  std::map<std::string, std::string> env_;
};

// RootHelpOnStdout compares this with the whole of stdout, so any change to the wording, spacing
// or line order of the root help must be made here too.
const char* const kRootHelp =
    "velk keeps secrets in one local vault and hands them to your apps, agents, and repo-scoped "
    "commands without leaving raw values in source control.\n"
    "\n"
    "Core concepts\n"
    "  vault    encrypted local store of named secrets under VELK_HOME\n"
    "  repo     a project root you bind so commands run inside it can pull secrets\n"
    "  target   a repo-declared delivery subset; never an authority by itself\n"
    "  agent    a connected app or coding agent that gets brokered access\n"
    "  grant    short-lived, scoped permission to deliver a secret to one run\n"
    "\n"
    "Start here\n"
    "  velk setup\n"
    "  velk secret add\n"
    "  velk agent connect <profile> --project-root .\n"
    "  velk proof --secret <name-or-alias>\n"
    "\n"
    "For lower-level vocabulary (operator/integrator surface) see: velk help internals\n"
    "Daily commands\n"
    "  setup             guided machine, repo, and agent setup\n"
    "  doctor            diagnose daemon, vault, binding, hooks, and audit state\n"
    "  secret            add, update, show/reveal/copy, expose, and hide vault items\n"
    "  app               connect an app profile and run it with managed secrets\n"
    "  agent             connect an agent once and let it pull through VELK\n"
    "  template          alias for value-free project manifest targets\n"
    "  run               run a repo-scoped command through the broker\n"
    "  inject            run a command with env or file refs resolved by VELK\n"
    "  proof             run the brokered first-proof check (replaces the long quickstart "
    "one-liner)\n"
    "\n"
    "Help topics\n"
    "  velk help setup\n"
    "  velk help secret\n"
    "  velk help secret add\n"
    "  velk help app\n"
    "  velk help app connect\n"
    "  velk help agent\n"
    "  velk help agent connect\n"
    "  velk help run\n"
    "  velk help inject\n"
    "  velk help doctor\n"
    "\n"
    "Advanced and automation\n"
    "  velk help internals\n"
    "  velk help check-repo\n"
    "  velk help write-env\n"
    "  velk help completion\n"
    "  velk help docs\n"
    "  velk help upgrade\n"
    "  velk help telemetry\n"
    "\n"
    "Output\n"
    "  --json    machine-readable output on stdout for status, list, and mutation commands.\n"
    "            errors are emitted as a single JSON envelope on stderr with stable\n"
    "            error codes (E_USER_INPUT, E_PERMISSION, E_DAEMON_UNREACHABLE, ...).\n"
    "            commands that have no JSON form ignore the flag rather than erroring.\n"
    "            See: velk help exit-codes for the bucket table.\n";

TEST_F(CliTest, RootHelpOnStdout) {
  // Eight spellings of the same request. A bare --json counts as one of them and still gives the
  // plain text, as does a help word after help.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"help"},
                                               {"-h"},
                                               {"--help"},
                                               {"--json"},
                                               {"--json", "-h"},
                                               {"help", "-h"},
                                               {"-q", "help", "help"}}) {
    Result r = velk(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
  // Checked after all eight runs, so a single one that created the directory is enough to fail.
  EXPECT_FALSE(fs::exists(dir_ / "velk-home")) << "help must not create the home";
}

TEST_F(CliTest, VersionTextAndJson) {
  program_ = VELK_HOOKED_BINARY;
  // The spaces around the number are deliberate: the expected output is "9.8.7" alone, so the
  // value has to be trimmed.
  env_["VELK_TESTHOOK_VERSION"] = " 9.8.7 ";
  // After the --version flag a further word such as "upgrade" is ignored, whereas the version
  // command rejects an extra word with a usage error, as ErrorsGoToStderrWithTheirExitStatus
  // shows.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-V"}, {"version"}, {"--version", "upgrade"}}) {
    Result r = velk(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "9.8.7\n");
    EXPECT_EQ(r.err, "");
  }
  Result json = velk({"version", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  // The flag may stand before or after the command, and after it may have a single dash and an
  // explicit value. All forms must give identical bytes.
  EXPECT_EQ(velk({"--json", "version"}).out, json.out);
  EXPECT_EQ(velk({"version", "-json=true"}).out, json.out);
  // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
  // first three keys and their order but leaves the build date open; "amd64" ties the test to
  // builds for that architecture.
  EXPECT_EQ(json.out.rfind("{\"_schema\":1,\"arch\":\"amd64\",\"build_date\":", 0), 0u) << json.out;
  // Calling back() on an empty string is undefined, so the test must stop here if nothing was
  // printed.
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.back(), '\n');
  // The first newline is also the last character, so the document occupies exactly one line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
  auto doc = nlohmann::json::parse(json.out);
  // Indexing a missing key of this non-const document yields null, which differs from the expected
  // value, so an absent field fails the check instead of throwing.
  EXPECT_EQ(doc["version"], "9.8.7");
  EXPECT_EQ(doc["format_version"], 1);
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_TRUE(doc["upgrade_trust_roots"].is_boolean());
  EXPECT_FALSE(doc.contains("default_kdf"));

  auto verbose = nlohmann::json::parse(velk({"-v", "version", "--json"}).out);
  EXPECT_EQ(verbose["default_kdf_time"], 3);
  EXPECT_EQ(verbose["default_kdf_parallelism"], 1);
}

TEST_F(CliTest, DevelopmentVersionFromAVersionFileAbove) {
  program_ = VELK_HOOKED_BINARY;
  // No version is set through the environment and dir_ holds no VERSION file yet, so the fallback
  // is printed.
  Result r = velk({"--version"});
  EXPECT_EQ(r.out, "0.0.0-dev\n");
  std::ofstream(dir_ / "VERSION") << "  4.5.6\n";
  fs::create_directories(dir_ / "a" / "b");
  // A blank VERSION file must not end the search. Starting in a/b, which has none, the lookup
  // passes over this one in a and reaches dir_, giving 4.5.6.
  std::ofstream(dir_ / "a" / "VERSION") << " \n";
  cwd_ = dir_ / "a" / "b";
  EXPECT_EQ(velk({"--version"}).out, "4.5.6\n");
}

TEST_F(CliTest, VerboseVersionExplainsShadowingCopies) {
  program_ = VELK_HOOKED_BINARY;
  env_["VELK_TESTHOOK_VERSION"] = "9.8.7";
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "velk") << "#!/bin/sh\n";
  // The execute permission makes the file count as a command in a PATH lookup. It only has to be
  // found: velk() still starts program_.
  fs::permissions(dir_ / "other" / "velk", fs::perms::owner_all);
  env_["PATH"] = (dir_ / "other").string() + ":/usr/bin:/bin";
  // The warning names the real directory of the executable, so symbolic links are resolved before
  // the texts are compared.
  const std::string exeDir = fs::canonical(program_).parent_path().string();
  Result r = velk({"version", "-v"});
  EXPECT_EQ(r.status, 0);
  // The warning follows the version on stdout and leaves the exit status at 0.
  EXPECT_EQ(r.out, "9.8.7\nwarning: this velk executable is shadowed by " +
                       (dir_ / "other" / "velk").string() + "; move " + exeDir +
                       " earlier in PATH or remove the earlier binary, then run hash -r\n");
  // With JSON the same finding appears as fields inside the document, so the output still parses.
  auto doc = nlohmann::json::parse(velk({"--verbose", "--json", "version"}).out);
  EXPECT_EQ(doc["path_diagnostics"]["first"], (dir_ / "other" / "velk").string());
  EXPECT_EQ(doc["path_diagnostics"]["shadowed"], true);

  // The other copy is still first in PATH, but this variable silences the warning. It stays set
  // for both runs below.
  env_["VELK_SKIP_PATH_DIAGNOSTICS"] = "1";
  EXPECT_EQ(velk({"version", "-v"}).out, "9.8.7\n");
  EXPECT_EQ(velk({"version"}).out, "9.8.7\n");
}

TEST_F(CliTest, ErrorsGoToStderrWithTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // The complete stderr text including its final newline, unlike the err field in the JSON test.
    std::string err;
  };
  // Unknown commands and bad command flags exit with 2, unknown global flags and help topics with
  // 1. Suggestions are selective: "rn" leads to run, "lst" to nothing, and "redac" does not
  // disclose redact. Exact "get" has its own hint, while "GET" gets a spelling suggestion. A long
  // flag typed with one dash is reported with two, so -bogus becomes --bogus, but an unknown
  // global flag is quoted as typed.
  const std::vector<Case> cases = {
      {{"rn"}, 2, "unknown command \"rn\"; did you mean: run?\n"},
      {{"RUN"}, 2, "unknown command \"RUN\"; did you mean: run?\n"},
      {{"stat"}, 2, "unknown command \"stat\"; did you mean: set?\n"},
      {{"lst"}, 2, "unknown command \"lst\"\n"},
      {{"redac"}, 2, "unknown command \"redac\"\n"},
      {{"get"}, 2, "unknown command \"get\"\nuse `velk help secret show`\n"},
      {{"velk_run"},
       2,
       "unknown command \"velk_run\"\nuse `velk help run`; names beginning with velk_ are MCP "
       "tools\n"},
      {{"GET"}, 2, "unknown command \"GET\"; did you mean: set?\n"},
      {{"-x", "status"},
       1,
       "unknown global flag \"-x\" (place subcommand-specific flags after the command name)\n"},
      {{"--y", "status"},
       1,
       "unknown global flag \"--y\" (place subcommand-specific flags after the command name)\n"},
      {{"-help"},
       1,
       "unknown global flag \"-help\" (place subcommand-specific flags after the command name)\n"},
      {{"--json=maybe", "status"}, 2, "invalid value for --json: \"maybe\"\n"},
      {{"version", "extra"}, 2, "usage: velk version [--json]\n"},
      {{"version", "-bogus"}, 2, "flag provided but not defined: --bogus\n"},
      {{"version", "-b"}, 2, "flag provided but not defined: -b\n"},
      {{"help", "secrt"}, 1, "unknown help topic \"secrt\"; did you mean: secret?\n"},
      {{"help", "redact"}, 1, "unknown help topic \"redact\"\n"},
      {{"status", "-x"}, 2, "flag provided but not defined: -x\n"},
  };
  for (const Case& c : cases) {
    // Adds the argument list to each failure message, since all cases share the same expectations.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result r = velk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, JsonRequestedAnywhereGivesTheEnvelope) {
  struct Case {
    std::vector<std::string> args;
    // In these cases 2 goes with E_USER_INPUT and 1 with E_INTERNAL.
    int status;
    // Written without the final newline, which the loop appends.
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"get", "--json"},
       2,
       R"({"error":{"code":"E_USER_INPUT","message":"unknown command \"get\"","hint":"use `velk help secret show`"}})"},
      {{"--json", "rn"},
       2,
       R"({"error":{"code":"E_USER_INPUT","message":"unknown command \"rn\"; did you mean: run?"}})"},
      {{"status", "--json", "-x"},
       2,
       R"({"error":{"code":"E_USER_INPUT","message":"flag provided but not defined: -x"}})"},
      {{"setup", "--json", "--", "tool"},
       2,
       R"({"error":{"code":"E_USER_INPUT","message":"usage: velk setup [--agent \u003cvalue\u003e] [--alias \u003cvalue\u003e] [--auto-protect-repos \u003cvalue\u003e] [--bind-imports] [--bind-item \u003cvalue\u003e] [--default-policy \u003cvalue\u003e] [--enable-convenience-unlock \u003cvalue\u003e] [--import \u003cvalue\u003e] [--import-format \u003cvalue\u003e] [--install-hooks \u003cvalue\u003e] [--json] [--master-password-env \u003cvalue\u003e] [--master-password-stdin] [--non-interactive] [--overwrite-existing-config \u003cvalue\u003e] [--project-root \u003cvalue\u003e] [--repo \u003cvalue\u003e] [--skip-password-policy] [--telemetry \u003cvalue\u003e] [--velk-home \u003cvalue\u003e]"}})"},
      {{"setup", "--", "tool", "--json"},
       2,
       "usage: velk setup [--agent <value>] [--alias <value>] [--auto-protect-repos <value>] "
       "[--bind-imports] [--bind-item <value>] [--default-policy <value>] "
       "[--enable-convenience-unlock <value>] [--import <value>] [--import-format <value>] "
       "[--install-hooks <value>] [--json] [--master-password-env <value>] "
       "[--master-password-stdin] [--non-interactive] [--overwrite-existing-config <value>] "
       "[--project-root <value>] [--repo <value>] [--skip-password-policy] [--telemetry <value>] "
       "[--velk-home <value>]"},
      {{"--json", "-x"},
       1,
       R"j({"error":{"code":"E_INTERNAL","message":"unknown global flag \"-x\" (place subcommand-specific flags after the command name)"}})j"},
      {{"--json", "version", "--bogus"},
       2,
       R"({"error":{"code":"E_USER_INPUT","message":"flag provided but not defined: --bogus"}})"},
      {{"secret", "get", "--json", "--reveal", "--copy"},
       1,
       R"({"error":{"code":"E_INTERNAL","message":"choose either --reveal or --copy"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result r = velk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err + "\n");
    // Errors leave stdout empty even when JSON was requested, so a reader of stdout never receives
    // an envelope there.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, HelpWordsAfterACommand) {
  Result r = velk({"run", "--help"});
  EXPECT_EQ(r.status, 0);
  // Only the heading and the blank line after it are fixed, so the rest of the help for run can
  // change without touching this test.
  EXPECT_EQ(r.out.rfind("velk run\n\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, DebugSwitchWritesOneLineToStderr) {
  program_ = VELK_HOOKED_BINARY;
  env_["VELK_TESTHOOK_VERSION"] = "1.0.0";
  Result r = velk({"--debug", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.0.0\n");
  // The debug line goes to stderr alone, so stdout keeps exactly the output it has without the
  // switch.
  EXPECT_EQ(r.err, "velk [debug] debug logging enabled\n");
}

}  // namespace cli_e2e
