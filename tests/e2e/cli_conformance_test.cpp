// The command line's outer contract, run through the built executable: the exact messages and
// exit statuses of unknown words, misplaced switches and misuse, which words switch errors to
// the JSON envelope, where help words lead, the version command's record and PATH advice, the
// exit status of classified errors, and the styling of human output on a real terminal.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../app_output/pty.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "output_e2e_support.hpp"
#include "support/support.hpp"

namespace velk {
namespace cli_conformance_e2e {

namespace fs = std::filesystem;

using CliConformance = testing::VelkSandbox;

// Marks a case whose standard output is the root help (whatever its golden text).
const std::string kRootHelpOut = "<root help>";

// One row of a command table: args follow the executable name, and status, out and err must match
// exactly. Rows are brace-initialised by position, so reordering these fields would silently swap
// the two string expectations.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Reads the expected help from the source tree instead of repeating it here, so editing a help
// text needs no change in the tables. Spaces become underscores: "secret add" reads
// assets/help/secret_add.txt.
std::string helpAsset(const std::string& key) {
  std::string name = key;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return CliConformance::slurp(fs::path(VELK_SOURCE_DIR) / "assets" / "help" / (name + ".txt"));
}

// The argument must already carry its double quotes, as in R"("-Y")", because it is pasted in
// unchanged. The result is the plain-text form with its newline; rows that expect JSON spell out
// their envelope themselves.
std::string unknownGlobal(const std::string& quoted) {
  return "unknown global flag " + quoted +
         " (place subcommand-specific flags after the command name)\n";
}

// Uses ordered_json because the default json type sorts object keys, which would hide the order
// the command really wrote. Text that is not valid JSON throws and so fails the calling test.
std::vector<std::string> orderedKeys(const std::string& line) {
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  return keys;
}

class CliConformanceTable : public CliConformance {
 protected:
  // Runs bare velk once to learn the root help, then each row in turn. The ASSERT leaves only this
  // function, so statements after a Check call in a test still run when it fails.
  void Check(const std::vector<Case>& cases) {
    const std::string rootHelp = velk({}).out;
    // Without this guard an empty or failing bare run would become the expected text of every
    // kRootHelpOut row, and those rows could pass while showing no help.
    ASSERT_TRUE(base::HasPrefix(rootHelp, "velk keeps secrets")) << rootHelp;
    for (const Case& c : cases) {
      // Adds the row's arguments to any failure message, since all rows share the same expectation
      // lines.
      SCOPED_TRACE(::testing::PrintToString(c.args));
      testing::VelkRun r = velk(c.args);
      EXPECT_EQ(r.status, c.status);
      // The marker is swapped for the captured text on standard output only; err is compared
      // literally even in rows that print the root help.
      EXPECT_EQ(r.out, c.out == kRootHelpOut ? rootHelp : c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
};

TEST_F(CliConformanceTable, GlobalSwitchesWhereverTheyStand) {
  // Exit statuses tell the mistakes apart: an unknown switch before the command word exits 1,
  // while a bad switch value or an unknown command exits 2. A value starts after the first equals
  // sign, so -json=true=1 is rejected for "true=1". With --debug and --json together, standard
  // error holds the envelope alone, without the debug line that --debug prints by itself.
  Check({
      {{"--version=false"}, 0, kRootHelpOut, ""},
      {{"-q", "--help", "status"}, 0, kRootHelpOut, ""},
      {{"--debug"}, 0, kRootHelpOut, "velk [debug] debug logging enabled\n"},
      {{"--debug", "--json", "-x"},
       1,
       "",
       R"j({"error":{"code":"E_INTERNAL","message":"unknown global flag \"-x\" (place subcommand-specific flags after the command name)"}})j"
       "\n"},
      {{"--json", "-help"},
       1,
       "",
       R"j({"error":{"code":"E_INTERNAL","message":"unknown global flag \"-help\" (place subcommand-specific flags after the command name)"}})j"
       "\n"},
      {{"-Y"}, 1, "", unknownGlobal(R"("-Y")")},
      {{"--VERSION"}, 1, "", unknownGlobal(R"("--VERSION")")},
      {{"--q", "status"}, 1, "", unknownGlobal(R"("--q")")},
      {{"-=x"}, 1, "", unknownGlobal(R"("-=x")")},
      {{"-"}, 1, "", unknownGlobal(R"("-")")},
      {{"--project-root", ".", "status"}, 1, "", unknownGlobal(R"("--project-root")")},
      {{"-V=maybe"}, 2, "", "invalid value for -V: \"maybe\"\n"},
      {{"-y=maybe", "version"}, 2, "", "invalid value for -y: \"maybe\"\n"},
      {{"version", "-json=maybe"}, 2, "", "invalid value for -json: \"maybe\"\n"},
      {{"-json=true=1"}, 2, "", "invalid value for -json: \"true=1\"\n"},
      // A help spelling with a value is not a help word: it becomes the command word.
      {{"-h=1"}, 2, "", "unknown command \"-h=1\"\n"},
      {{"--", "status"}, 2, "", "unknown command \"--\"\n"},
      // The empty word is a command word, so the switch after it is the command's.
      {{"", "-x"}, 2, "", "unknown command \"\"\n"},
      {{" "}, 2, "", "unknown command \" \"\n"},
  });
}

TEST_F(CliConformanceTable, VersionCommandMisuse) {
  // The same spelling changes meaning with its place: an undefined switch after the command word
  // is the command's own misuse and exits 2, where an unknown one before it exits 1 with the
  // global flag message.
  Check({
      // After the command word the version switch belongs to the command.
      {{"version", "-V"}, 2, "", "flag provided but not defined: -V\n"},
      {{"version", "--version"}, 2, "", "flag provided but not defined: --version\n"},
      // Help words are answered before the command runs, whatever its option parser would say.
      {{"version", "help"}, 0, helpAsset("version"), ""},
      {{"version", "--help"}, 0, helpAsset("version"), ""},
      {{"version", "--json", "-h"}, 0, helpAsset("version"), ""},
      // A --json after "--" is no switch of velk's: the error stays plain text.
      {{"version", "--", "--json"}, 2, "", "usage: velk version [--json]\n"},
  });
}

// The buckets of `velk help exit-codes`: a vault that cannot be unlocked exits 3, a daemon that
// cannot be reached or started exits 4, whatever the wording of the error.
TEST_F(CliConformanceTable, LockedVaultAndUnreachableDaemonExitInTheirBuckets) {
  const std::string kLockedHint =
      "export VELK_MASTER_PASSWORD=\u2026 for this shell, without echo or history: read -rs "
      "VELK_MASTER_PASSWORD && export VELK_MASTER_PASSWORD (or run velk setup)";
  const std::string kLockedHintJSON =
      "export VELK_MASTER_PASSWORD=\u2026 for this shell, without echo or history: read -rs "
      "VELK_MASTER_PASSWORD \\u0026\\u0026 export VELK_MASTER_PASSWORD (or run velk setup)";
  // The test never creates no-such-dir, so nothing can be listening at this path.
  const std::string socket = (dir_ / "no-such-dir" / "velk.sock").string();
  // Neither row is given a master password, so both stop at the locked vault. The plain form puts
  // the hint on a second line, while the envelope carries it in its own member.
  Check({
      {{"redact"},
       3,
       "",
       "VELK_MASTER_PASSWORD is required for this command\n" + kLockedHint + "\n"},
      {{"--json", "set", "--name", "NAME", "--value", "unused"},
       3,
       "",
       R"({"error":{"code":"E_VAULT_LOCKED","message":"VELK_MASTER_PASSWORD is required for this command","hint":")" +
           kLockedHintJSON + "\"}}\n"},
  });
  // Set after the table so that the locked-vault rows above run without this override.
  env_["VELK_SOCKET"] = socket;
  testing::VelkRun r = velk({"lease", "list"});
  EXPECT_EQ(r.status, 4) << r.err;
  // Only the status and the presence of the socket path are fixed here; the rest of the wording
  // may change without breaking the test.
  EXPECT_NE(r.err.find(socket), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(CliConformanceTable, UnknownWordsAreRepairedOrGetATypoHint) {
  // Follows the closing backtick for velk_ words that have a repair. A bare "velk_" has none, so
  // it gets neither the advice nor this ending.
  const std::string mcp = "; names beginning with velk_ are MCP tools";
  // Three outcomes share exit status 2: a known wrong word gets a second line with the command to
  // use, a near miss gets a hint on the same line, and other words get the bare message. Two
  // substitutions turn "pnig" into "init" and still earn a hint, while "cheque-repo" is three
  // edits from "check-repo" and gets none. The single byte 0xff is printed as the four characters
  // \xff.
  Check({
      {{"read"}, 2, "", "unknown command \"read\"\nuse `velk help secret show`\n"},
      {{"show"}, 2, "", "unknown command \"show\"\nuse `velk help secret show`\n"},
      {{"retrieve"}, 2, "", "unknown command \"retrieve\"\nuse `velk help secret show`\n"},
      {{"list"}, 2, "", "unknown command \"list\"\nuse `velk secret list`\n"},
      {{"targets"}, 2, "", "unknown command \"targets\"\nuse `velk project targets`\n"},
      {{"velk_list"},
       2,
       "",
       "unknown command \"velk_list\"\nuse `velk project status`" + mcp + "\n"},
      {{"velk_check"}, 2, "", "unknown command \"velk_check\"\nuse `velk check-repo`" + mcp + "\n"},
      {{"velk_inject"},
       2,
       "",
       "unknown command \"velk_inject\"\nuse `velk help inject`" + mcp + "\n"},
      {{"velk_targets"},
       2,
       "",
       "unknown command \"velk_targets\"\nuse `velk project targets`" + mcp + "\n"},
      // The repair table is case-sensitive and knows only its own words.
      {{"Velk_run"}, 2, "", "unknown command \"Velk_run\"\n"},
      {{"velk_"}, 2, "", "unknown command \"velk_\"\n"},
      {{"statsu"}, 2, "", "unknown command \"statsu\"; did you mean: status?\n"},
      {{"pnig"}, 2, "", "unknown command \"pnig\"; did you mean: init?\n"},
      {{"runn"}, 2, "", "unknown command \"runn\"; did you mean: run?\n"},
      {{"check_repo"}, 2, "", "unknown command \"check_repo\"; did you mean: check-repo?\n"},
      {{"cheque-repo"}, 2, "", "unknown command \"cheque-repo\"\n"},
      {{"\xff"}, 2, "", "unknown command \"\\xff\"\n"},
  });
}

TEST_F(CliConformanceTable, OnlyExactJsonSpellingsSwitchTheErrorFormat) {
  const std::string human = "unknown command \"rn\"; did you mean: run?\n";
  const std::string envelope =
      R"({"error":{"code":"E_USER_INPUT","message":"unknown command \"rn\"; did you mean: run?"}})"
      "\n";
  // Bare --json and the value "true" select the envelope, with one dash or two; "1", "True" and
  // anything after "--" do not. The format never changes the status: "rn" exits 2 either way.
  // Escaping happens in two layers: a newline in the word is first quoted as \n in the message,
  // then JSON doubles the backslash to \\n. Angle brackets and ampersands are escaped only inside
  // the envelope.
  Check({
      {{"rn", "--json=1"}, 2, "", human},
      {{"rn", "--json=True"}, 2, "", human},
      {{"--json=false", "rn"}, 2, "", human},
      {{"rn", "-json=true"}, 2, "", envelope},
      {{"rn", "--json=true"}, 2, "", envelope},
      {{"rn", "--", "--json"}, 2, "", human},
      {{"rn", "--json", "--"}, 2, "", envelope},
      {{"--json", "<a&b>"},
       2,
       "",
       R"({"error":{"code":"E_USER_INPUT","message":"unknown command \"\u003ca\u0026b\u003e\""}})"
       "\n"},
      {{"<a&b>"}, 2, "", "unknown command \"<a&b>\"\n"},
      {{"a\nb", "--json"},
       2,
       "",
       R"({"error":{"code":"E_USER_INPUT","message":"unknown command \"a\\nb\""}})"
       "\n"},
      {{"--json", "help", "secrt"},
       1,
       "",
       R"({"error":{"code":"E_INTERNAL","message":"unknown help topic \"secrt\"; did you mean: secret?"}})"
       "\n"},
  });
}

TEST_F(CliConformanceTable, HelpWordsAndTopicWords) {
  // Topic words are trimmed and joined with one space, so " secret " and "  add" look up "secret
  // add", and the error for an unknown topic shows the joined form "run extra". An unknown topic
  // exits 1, unlike an unknown command, which exits 2.
  Check({
      {{"help", ""}, 0, kRootHelpOut, ""},
      {{"help", "HELP"}, 0, kRootHelpOut, ""},
      {{"help", " secret ", "  add"}, 0, helpAsset("secret add"), ""},
      {{"help", "run", "extra"}, 1, "", "unknown help topic \"run extra\"\n"},
      // After "help" every word is a topic word, global switches included.
      {{"help", "--json"},
       1,
       "",
       R"({"error":{"code":"E_INTERNAL","message":"unknown help topic \"--json\""}})"
       "\n"},
      // A help word right after a command with help words prints its topic, whatever follows.
      {{"run", "-H"}, 0, helpAsset("run"), ""},
      {{"run", "help", "extra"}, 0, helpAsset("run"), ""},
      {{"mcp", "--help"}, 0, helpAsset("mcp"), ""},
      {{"tui", " help "}, 0, helpAsset("tui"), ""},
  });
}

TEST_F(CliConformance, ClassifiedErrorsExitWithTheirBucket) {
  env_["VELK_MASTER_PASSWORD"] = "first password 123";
  // A password is set but init has not run, so this reaches the "not initialized" error and not
  // the missing password one.
  testing::VelkRun locked = velk({"redact", "--json"});
  EXPECT_EQ(locked.status, 3);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(
      locked.err,
      R"({"error":{"code":"E_VAULT_LOCKED","message":"vault not initialized","hint":"run velk setup or set VELK_MASTER_PASSWORD"}})"
      "\n");

  // The vault must exist before the password changes. Without it the next call would still exit 3,
  // but for the earlier reason, and only the message would show the difference.
  ASSERT_EQ(velk({"init"}).status, 0);
  env_["VELK_MASTER_PASSWORD"] = "another password";
  // The vault was created with the first password, so this one fails to unlock it. The exact
  // comparison below also proves that this error carries no hint line.
  testing::VelkRun wrong = velk({"redact"});
  EXPECT_EQ(wrong.status, 3);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "invalid master password\n");
}

// A leak found in a file whose name starts with a dash keeps its code (and exit status 5): only
// the option parser's own messages have their flag names rewritten.
TEST_F(CliConformance, LeakInADashNamedFileExitsFive) {
  env_["VELK_MASTER_PASSWORD"] = "leak test password";
  ASSERT_EQ(velk({"init"}).status, 0);
  // Spawned directly instead of through velk() because the secret's value has to arrive on
  // standard input, which the third argument of RunCapture supplies.
  base::SpawnOptions add;
  add.path = VELK_BINARY;
  add.argv = {"velk", "secret", "add", "--from-stdin", "--vault-only", "DEPLOY_TOKEN"};
  add.env = envList();
  add.dir = dir_.string();
  auto added = base::RunCapture(base::Context::Background(), add, "tok-3f9a7c2e5b1d");
  ASSERT_TRUE(added && added->status.Success()) << (added ? added->err : added.error().message());

  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  base::SpawnOptions git;
  git.path = "/usr/bin/git";
  git.argv = {"git", "init", "-q", repo.string()};
  git.env = envList();
  auto inited = base::RunCapture(base::Context::Background(), git);
  ASSERT_TRUE(inited && inited->status.Success());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before check-repo reads it. The value must equal the one stored above, or there is no
  // managed secret to find.
  std::ofstream(repo / "-prod.env") << "DEPLOY_TOKEN=tok-3f9a7c2e5b1d\n";

  base::SpawnOptions check;
  check.path = VELK_BINARY;
  check.argv = {"velk", "check-repo", "--json"};
  check.env = envList();
  // The command is given no path, so the working directory is what points it at the repository.
  check.dir = repo.string();
  auto r = base::RunCapture(base::Context::Background(), check);
  // Asserts only that the process could be run; a failing exit status is the expected result here.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 5);
  // The finding goes to standard output while the error goes to standard error. The path must keep
  // its single leading dash, since a rewritten flag name would alter it.
  EXPECT_NE(r->out.find(R"("path":"-prod.env")"), std::string::npos) << r->out;
  // Only the ending is compared, which leaves room for other lines on standard error before the
  // envelope.
  EXPECT_TRUE(base::HasSuffix(
      r->err,
      R"({"error":{"code":"E_REPO_LEAK","message":"managed secrets detected in repository content","hint":"re-run with --allow-managed-secrets if the override is intentional"}})"
      "\n"))
      << r->err;
}

// The test executable: it reports the version named by VELK_TESTHOOK_VERSION and is a development
// build otherwise.
class HookedVersion : public testing::VelkSandbox {
 protected:
  HookedVersion() : VelkSandbox(VELK_HOOKED_BINARY) {}
};

TEST_F(HookedVersion, VersionRecordKeysAndWhitespaceOnlyOverride) {
  // An override made only of whitespace counts as none, so the development version is reported.
  env_["VELK_TESTHOOK_VERSION"] = " \t ";
  EXPECT_EQ(velk({"version"}).out, "0.0.0-dev\n");

  env_["VELK_TESTHOOK_VERSION"] = "2.4.6";
  // Keeps the PATH record out of the verbose output, whose exact key list would otherwise gain
  // path_diagnostics.
  env_["VELK_SKIP_PATH_DIAGNOSTICS"] = "1";
  testing::VelkRun plain = velk({"version", "--json"});
  ASSERT_EQ(plain.status, 0);
  // Compares names and order together: the nine keys are sorted, with _schema first because an
  // underscore sorts before lower-case letters.
  EXPECT_EQ(orderedKeys(plain.out),
            (std::vector<std::string>{"_schema", "arch", "build_date", "commit", "format_version",
                                      "os", "toolchain", "upgrade_trust_roots", "version"}));
  // The verbose switch adds the five default_kdf keys in their sorted places and removes nothing.
  // It works before the command word, here in its short form.
  EXPECT_EQ(orderedKeys(velk({"-v", "--json", "version"}).out),
            (std::vector<std::string>{
                "_schema", "arch", "build_date", "commit", "default_kdf", "default_kdf_iterations",
                "default_kdf_memory_kib", "default_kdf_parallelism", "default_kdf_time",
                "format_version", "os", "toolchain", "upgrade_trust_roots", "version"}));
  // Values are looked up by name, so the sorting json type is enough. A missing key would read as
  // null and fail the comparison.
  auto verbose = nlohmann::json::parse(velk({"--verbose", "version", "--json"}).out);
  EXPECT_EQ(verbose["default_kdf"], "argon2id");
  EXPECT_EQ(verbose["default_kdf_iterations"], 600000);
  EXPECT_EQ(verbose["default_kdf_memory_kib"], 65536);
}

// The built executable reports the version it was built as: no environment variable changes
// what the telemetry ping and the upgrade compare. Built from a git checkout, it names the commit.
TEST_F(CliConformance, TheVersionIsTheBuildsOwn) {
  env_["VELK_SKIP_PATH_DIAGNOSTICS"] = "1";
  // Captured before the overrides below are set, so it serves as the reference for the whole
  // record, not just the version.
  const auto built = nlohmann::json::parse(velk({"version", "--json"}).out);
  env_["VELK_VERSION"] = "9.9.9";
  env_["VELK_TESTHOOK_VERSION"] = "9.9.9";
  EXPECT_EQ(velk({"--version"}).out, built["version"].get<std::string>() + "\n");
  EXPECT_EQ(nlohmann::json::parse(velk({"version", "--json"}).out), built);

  const std::vector<std::string> git = {"git", "-C", VELK_SOURCE_DIR};
  // Takes its arguments by value because it inserts the common prefix in front of them:
  // {"rev-parse", ...} becomes {"git", "-C", source directory, "rev-parse", ...}, with the program
  // name as the first element.
  auto gitRun = [&](std::vector<std::string> args) {
    args.insert(args.begin(), git.begin(), git.end());
    return run("/usr/bin/git", args);
  };
  // Placed after the override checks so that those run for every build; only the commit and date
  // checks need a repository.
  if (gitRun({"rev-parse", "--verify", "-q", "HEAD"}).status != 0) {
    GTEST_SKIP() << "not built from a git checkout";
  }
  const std::string commit = built["commit"];
  EXPECT_EQ(commit.size(), 40u) << commit;
  // The ^{commit} suffix makes git resolve the name to a commit, so the command succeeds only if
  // that object exists and is one. It is not compared with HEAD, which may have moved since the
  // build.
  EXPECT_EQ(gitRun({"cat-file", "-e", commit + "^{commit}"}).status, 0) << commit;
  EXPECT_TRUE(base::ParseRFC3339(built["build_date"].get<std::string>())) << built["build_date"];
}

class VersionPathAdvice : public HookedVersion {
 protected:
  // The base setup comes first because it prepares the sandbox this one adds to. Version 1.0.0 is
  // chosen to lie between the 0.5.0 and 2.0.0 copies.
  void SetUp() override {
    HookedVersion::SetUp();
    env_["VELK_TESTHOOK_VERSION"] = "1.0.0";
    // The advice names the running executable by its real path, so symbolic links are resolved
    // here before comparing.
    exe_ = fs::canonical(VELK_HOOKED_BINARY).string();
  }
  // A stand-in copy of velk installed under .../velk/<version>/bin.
  fs::path versionedCopy(const std::string& version) {
    fs::path dir = dir_ / "velk" / version / "bin";
    fs::create_directories(dir);
    // The script prints nothing, so the directory name is the only place its version can be read
    // from.
    std::ofstream(dir / "velk") << "#!/bin/sh\n";
    // The execute permission is what makes the file a candidate for a PATH search.
    fs::permissions(dir / "velk", fs::perms::owner_all);
    // Returns the directory, ready to be joined into PATH, not the file itself.
    return dir;
  }
  std::string exe_;
};

TEST_F(VersionPathAdvice, NewerAndOlderCopiesOnPath) {
  const fs::path newer = versionedCopy("2.0.0");
  const fs::path older = versionedCopy("0.5.0");
  const std::string bin = (dir_ / "bin").string();

  // The sandbox's own velk stands first and only an older copy follows, so the advice is the
  // general one about several executables.
  env_["PATH"] = bin + ":" + older.string() + ":/usr/bin:/bin";
  EXPECT_EQ(velk({"-v", "version"}).out,
            "1.0.0\nwarning: multiple velk executables are on PATH; this shell runs " + bin +
                "/velk, later candidates: " + older.string() + "/velk\n");

  // The newer copy stands last, behind the older one, yet its warning replaces the general one:
  // the whole PATH is searched, not just the next candidate.
  env_["PATH"] = bin + ":" + older.string() + ":" + newer.string() + ":/usr/bin:/bin";
  EXPECT_EQ(velk({"version", "--verbose"}).out,
            "1.0.0\nwarning: newer velk 2.0.0 is on PATH at " + newer.string() +
                "/velk, but this shell is running 1.0.0 from " + exe_ +
                "; move the newer directory earlier in PATH, remove the stale binary, then run "
                "hash -r\n");
  testing::VelkRun json = velk({"-v", "version", "--json"});
  auto doc = nlohmann::ordered_json::parse(json.out);
  // Collected from an ordered document because these members are not in alphabetical order, unlike
  // the keys of the outer record.
  std::vector<std::string> members;
  for (const auto& [key, value] : doc["path_diagnostics"].items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"executable", "first", "candidates", "shadowed",
                                               "has_newer", "warning"}));
  EXPECT_EQ(doc["path_diagnostics"]["has_newer"], true);
  // Candidates keep their PATH order: the sandbox's copy is first with the running version, and
  // the older copy comes second although a newer one follows it.
  EXPECT_EQ(doc["path_diagnostics"]["candidates"][0],
            nlohmann::ordered_json({{"path", bin + "/velk"}, {"version", "1.0.0"}}));
  EXPECT_EQ(doc["path_diagnostics"]["candidates"][1]["version"], "0.5.0");
  // Without the verbose switch there is no advice at all.
  EXPECT_EQ(velk({"version"}).out, "1.0.0\n");
  EXPECT_FALSE(nlohmann::json::parse(velk({"version", "--json"}).out).contains("path_diagnostics"));
}

TEST_F(VersionPathAdvice, SameFileTwiceAndOtherNamesGiveNoAdvice) {
  fs::create_directories(dir_ / "bin2");
  // Both PATH entries lead to the same file, so they count as one executable and no warning about
  // several copies appears.
  fs::create_symlink(VELK_HOOKED_BINARY, dir_ / "bin2" / "velk");
  env_["PATH"] = (dir_ / "bin").string() + ":" + (dir_ / "bin2").string() + ":/usr/bin:/bin";
  EXPECT_EQ(velk({"-v", "version"}).out, "1.0.0\n");

  // A copy run under another file name gets no PATH check, even with a newer copy first.
  const fs::path renamed = dir_ / "velk-1.0";
  fs::copy_file(VELK_HOOKED_BINARY, renamed);
  env_["PATH"] = versionedCopy("2.0.0").string() + ":/usr/bin:/bin";
  // Both the path and the first argument carry the new name, and the verbose switch is on, so the
  // missing advice is due to the name alone.
  testing::VelkRun r = run(renamed.string(), {"velk-1.0", "-v", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.0.0\n");
}

// Human output on a real terminal: colour and glyphs follow NO_COLOR, TERM, the locale and the
// kind of writer; the --no-color switch is not part of that choice.
TEST_F(CliConformance, StylingOnATerminalFollowsTheEnvironment) {
  struct Styling {
    std::string name;
    // These are laid over the common environment. An entry without a value is set to the empty
    // string, not removed.
    testsupport::EnvGuard::Vars env;
    std::vector<std::string> extraArgs;
    bool onTerminal;
    bool colour;
    bool unicode;
  };
  // NO_COLOR, a dumb TERM and a pipe each remove both colour and the Unicode mark. LC_ALL=C takes
  // precedence over a UTF-8 LANG but costs only the mark, so colour and glyphs must be tested
  // separately.
  const std::vector<Styling> cases = {
      {"utf8_terminal", {{"LANG", "en_US.UTF-8"}}, {}, true, true, true},
      {"no_color_switch_keeps_styling",
       {{"LANG", "en_US.UTF-8"}},
       {"--no-color"},
       true,
       true,
       true},
      {"NO_COLOR", {{"LANG", "en_US.UTF-8"}, {"NO_COLOR", "1"}}, {}, true, false, false},
      {"term_dumb_any_case", {{"LANG", "en_US.UTF-8"}, {"TERM", "Dumb"}}, {}, true, false, false},
      {"lc_all_c_decides", {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "C"}}, {}, true, true, false},
      {"lang_utf8_lower_case", {{"LANG", "en_US.utf8"}}, {}, true, true, true},
      {"pipe", {{"LANG", "en_US.UTF-8"}}, {}, false, false, false},
  };
  // Restored at the start of each row, so that a NO_COLOR or LC_ALL set by one row cannot decide
  // the outcome of the next.
  const auto baseEnv = env_;
  for (const Styling& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = baseEnv;
    env_["TERM"] = "xterm";
    // A home of its own lets every row run init on a fresh vault.
    env_["VELK_HOME"] = (dir_ / ("home-" + c.name)).string();
    env_["VELK_MASTER_PASSWORD"] = "styling password";
    // Applied last so that a row can replace the defaults above, as the "Dumb" TERM replaces
    // xterm.
    for (const auto& [k, v] : c.env) env_[k] = v.value_or("");
    std::vector<std::string> argv = {"velk"};
    argv.insert(argv.end(), c.extraArgs.begin(), c.extraArgs.end());
    argv.push_back("init");

    std::string out;
    if (c.onTerminal) {
      testing::Pty pty;
      ASSERT_TRUE(pty.ok());
      base::SpawnOptions opts;
      opts.path = VELK_BINARY;
      opts.argv = argv;
      opts.env = envList();
      opts.dir = dir_.string();
      // Only standard output is attached to the terminal, since that is the stream whose styling
      // is checked.
      opts.stdoutFd = pty.secondary;
      auto pid = base::Spawn(opts);
      ASSERT_TRUE(pid);
      // Waiting first means that everything the command printed has been written before drain
      // collects it.
      auto status = base::Wait(*pid);
      ASSERT_TRUE(status && status->Success());
      out = pty.drain();
    } else {
      testing::VelkRun r = run(VELK_BINARY, argv);
      ASSERT_EQ(r.status, 0) << r.err;
      out = r.out;
    }
    std::vector<std::string> lines = base::Split(out, "\n");
    // Stops here on short output, because the checks below index the first three lines directly.
    ASSERT_GE(lines.size(), 3u) << out;
    const std::string header = lines[0];
    // The mark depends on the Unicode expectation alone; colour only decides whether escape
    // sequences surround it.
    const std::string mark = c.unicode ? "✓" : "[ok]";
    if (c.colour) {
      // The sequences are bold cyan around the whole header and bold green around the mark alone,
      // each closed by a reset so that the style does not spill into the following text.
      EXPECT_TRUE(base::HasPrefix(header, "\x1b[1;36m== ") && base::HasSuffix(header, " ==\x1b[0m"))
          << header;
      EXPECT_TRUE(base::HasPrefix(lines[1], "\x1b[1;32m" + mark + "\x1b[0m ")) << lines[1];
    } else {
      EXPECT_TRUE(base::HasPrefix(header, "== ") && base::HasSuffix(header, " ==")) << header;
      EXPECT_TRUE(base::HasPrefix(lines[1], mark + " ")) << lines[1];
      // Searches the whole output, so an escape sequence on a later line fails the row too.
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
    EXPECT_EQ(lines[2], "");
  }
}

}  // namespace cli_conformance_e2e
}  // namespace velk
