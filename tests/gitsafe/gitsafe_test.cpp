/*
 * Tests the git wrapper by looking at what git really receives and by running it against
 * repositories with hostile settings. Most tests use a fixture that puts a logging shim first in
 * PATH; the shim records each call's arguments and environment and then becomes the real git, so
 * answers are genuine and calls can be counted. Fixtures are prepared through the real git
 * directly and leave no trace in that log. Other tests only build a command and compare its
 * argument list, or replace a function in the Environment object to control time limits and file
 * errors.
 */
#include "gitsafe/gitsafe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "support/support.hpp"

namespace velk::gitsafe {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Puts the working directory back when the scope ends, also after a failed ASSERT. The directory
// belongs to the whole process, so a test that left it changed would alter relative paths in the
// tests after it.
class CwdGuard {
 public:
  CwdGuard() : saved_(*base::Abs(".")) {}
  // The negation uses the result of chdir, since a cast to void alone does not silence the
  // unused-result warning in GCC.
  ~CwdGuard() { (void)!::chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

// An ASSERT in this helper returns from the helper only; the calling test records the failure and
// goes on.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_FALSE(base::WriteFileInPlace(path, data, mode)) << path;
  // The umask can remove bits from the mode given at creation, so the mode is set again
  // explicitly. The shim and the hook scripts depend on their execute bit.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string realGit() {
  // The lookup happens once and must come before PATH points at the shim; SetUp ensures this by
  // calling gitSetup first. A later lookup would find the shim, which would then exec itself
  // without end. Calls made after PATH has changed reuse the stored path.
  static const std::string git = *base::LookPath("git");
  return git;
}

// Runs real git with a clean environment for setting up fixtures.
void gitSetup(const std::string& dir, const std::vector<std::string>& args) {
  base::SpawnOptions opts;
  // Starting the real binary by its path bypasses the shim, so set-up commands do not appear in
  // calls() and do not disturb the counts.
  opts.path = realGit();
  opts.argv = {"git", "-C", dir};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // This is the complete environment. Nothing is inherited, so the developer's own git
  // configuration and any GIT_ variables cannot influence the fixtures.
  opts.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null",
              "HOME=/nonexistent"};
  auto res = base::RunCapture(Context::Background(), opts);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(res->status.Success()) << base::Join(args, " ") << ": " << res->err;
}

// One git call as the logging shim saw it.
struct Call {
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::string> env;   // in the order git received it
};

// A temporary directory holding a git repository, a logging `git` shim that execs the real git,
// and the shim's log. PATH is pointed at the shim for the test's lifetime.
class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // git prints resolved paths. If the temporary directory is reached through a symlink, the
    // string comparisons with repo_ would fail without this step.
    tmp_ = *base::EvalSymlinks(dir_.path());
    repo_ = tmp_ + "/repo";
    shimDir_ = tmp_ + "/shim";
    log_ = tmp_ + "/calls.log";
    ASSERT_FALSE(base::MkdirAll(repo_));
    ASSERT_FALSE(base::MkdirAll(shimDir_));
    gitSetup(repo_, {"init", "-q"});
    gitSetup(repo_, {"config", "user.name", "Test"});
    gitSetup(repo_, {"config", "user.email", "test@example.com"});
    // The shim appends one CALL line with tab-separated arguments, then one ENV line per variable.
    // It reads /proc/$$/environ, the block the kernel stored at exec, so the order and content are
    // those the caller passed and not what the shell made of them. tr and sed are written in by
    // full path, so they work whatever PATH the shim gets. The final exec hands over arguments,
    // output and exit status unchanged.
    writeFile(shimDir_ + "/git",
              "#!/bin/sh\n"
              "{\n"
              "  printf 'CALL'\n"
              "  for a in \"$@\"; do printf '\\t%s' \"$a\"; done\n"
              "  printf '\\n'\n"
              "  " +
                  *base::LookPath("tr") + " '\\000' '\\n' < /proc/$$/environ | " +
                  *base::LookPath("sed") +
                  " 's/^/ENV\\t/'\n"
                  "} >> '" +
                  log_ +
                  "'\n"
                  "exec '" +
                  realGit() + "' \"$@\"\n",
              0755);
    // Last step of the set-up, because the repository commands and the lookups of tr and sed above
    // should see the normal PATH.
    vars_.Set("PATH", shimDir_ + ":/usr/bin:/bin");
  }

  // Reads the log from the start each time, so the counts are totals since the test began. A
  // missing log means that the shim has not run yet and gives an empty list. An argument with a
  // tab or newline would not be read back whole.
  std::vector<Call> calls() {
    std::vector<Call> out;
    auto text = base::ReadFile(log_);
    if (!text) return out;
    for (const std::string& line : base::Split(*text, "\n")) {
      if (base::HasPrefix(line, "CALL")) {
        out.emplace_back();
        auto parts = base::Split(line, "\t");
        // The first part is the word CALL itself and is skipped.
        out.back().args.assign(parts.begin() + 1, parts.end());
      } else if (base::HasPrefix(line, "ENV\t") && !out.empty()) {
        // Four characters are cut, the length of ENV and its tab.
        out.back().env.push_back(line.substr(4));
      }
    }
    return out;
  }

  testsupport::TempDir dir_{"velk-gitsafe"};
  std::string tmp_, repo_, shimDir_, log_;
  testsupport::EnvGuard vars_;
  // Built before a test sets its variables, yet the tests expect those later values to count, so
  // lookups through it must read the process environment at the time of the call.
  base::Environment env_ = base::Environment::System();
};

// Settings given with -c outrank the repository's own configuration. The first turns hooks off,
// the second lets git work in a repository owned by another user, and the third keeps a configured
// monitor program from starting. The order matters here, since whole argument lists are compared.
const std::vector<std::string> kSafePrefix = {
    "-c", "core.hooksPath=/dev/null", "-c", "safe.directory=*", "-c", "core.fsmonitor=false"};

// The first list is taken by value, so shared constants such as kSafePrefix stay unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(GitFixture, Queries_CarryExactArgumentsAndEnvironment) {
  // These paths do not exist. If GIT_DIR or GIT_WORK_TREE reached git, the queries below would
  // fail instead of finding repo_.
  vars_.Set("GIT_DIR", "/nonexistent/.git");
  vars_.Set("GIT_WORK_TREE", "/nonexistent");
  vars_.Set("GIT_INDEX_FILE", tmp_ + "/index");
  vars_.Set("GIT_CEILING_DIRECTORIES", "/nonexistent-ceiling");
  vars_.Set("HOME", tmp_);
  // Set but empty, and the expected environment of the configuration query has no entry for it.
  vars_.Set("XDG_CONFIG_HOME", "");
  vars_.Set("SECRET_TOKEN", "must-not-reach-git");
  const std::string path = shimDir_ + ":/usr/bin:/bin";

  auto top = TopLevel(Context::Background(), repo_, env_);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, repo_);
  auto common = CommonDir(Context::Background(), repo_, env_);
  ASSERT_TRUE(common) << common.error().message();
  EXPECT_EQ(*common, repo_ + "/.git");
  auto hooks = CoreHooksPath(Context::Background(), repo_, env_);
  ASSERT_TRUE(hooks) << hooks.error().message();
  // An unset core.hooksPath is a successful answer without a value, not an error.
  EXPECT_EQ(*hooks, std::nullopt);

  // The lists are complete and ordered, so an additional variable fails the test just as a missing
  // one does. SECRET_TOKEN and the GIT_DIR family are absent from both.
  const std::vector<std::string> safeEnv = {"PATH=" + path,
                                            "GIT_CEILING_DIRECTORIES=/nonexistent-ceiling",
                                            "GIT_TERMINAL_PROMPT=0",
                                            "GIT_PAGER=cat",
                                            "GIT_OPTIONAL_LOCKS=0",
                                            "GIT_CONFIG_GLOBAL=/dev/null",
                                            "GIT_CONFIG_SYSTEM=/dev/null",
                                            "LC_ALL=C"};
  // Differs from safeEnv in two points: HOME is passed and GIT_CONFIG_GLOBAL is not set. The query
  // can therefore see a hooks path from the user's global configuration, which the safe commands
  // ignore.
  const std::vector<std::string> configEnv = {"PATH=" + path,
                                              "HOME=" + tmp_,
                                              "GIT_CEILING_DIRECTORIES=/nonexistent-ceiling",
                                              "GIT_TERMINAL_PROMPT=0",
                                              "GIT_PAGER=cat",
                                              "GIT_OPTIONAL_LOCKS=0",
                                              "GIT_CONFIG_SYSTEM=/dev/null",
                                              "LC_ALL=C"};

  auto got = calls();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].args, concat(kSafePrefix, {"-C", repo_, "rev-parse", "--show-toplevel"}));
  EXPECT_EQ(got[0].env, safeEnv);
  EXPECT_EQ(got[1].args, concat(kSafePrefix, {"-C", repo_, "rev-parse", "--path-format=absolute",
                                              "--git-common-dir"}));
  EXPECT_EQ(got[1].env, safeEnv);
  // The core.hooksPath=/dev/null setting must be left out here. With it on the command line, git
  // would answer the query with /dev/null instead of the configured value.
  EXPECT_EQ(got[2].args,
            (std::vector<std::string>{"-c", "safe.directory=*", "-c", "core.fsmonitor=false", "-C",
                                      repo_, "config", "--path", "--get", "core.hooksPath"}));
  EXPECT_EQ(got[2].env, configEnv);

  // Building runs nothing; the test inspects the prepared spawn options. An empty directory
  // produces no -C argument.
  auto index = BuildIndexCommand(Context::Background(), "", {"ls-files"}, env_);
  ASSERT_TRUE(index);
  std::vector<std::string> indexEnv;
  for (const base::SecretString& kv : index->spawn.env) indexEnv.push_back(kv.str());
  // The index variable is added after the fixed entries, and only for index commands: safeEnv
  // above has none although GIT_INDEX_FILE was already set.
  EXPECT_EQ(indexEnv, concat(safeEnv, {"GIT_INDEX_FILE=" + tmp_ + "/index"}));
  EXPECT_EQ(index->spawn.argv, concat(concat({"git"}, kSafePrefix), {"ls-files"}));
  EXPECT_EQ(index->spawn.path, shimDir_ + "/git");
}

// The two options go directly behind the subcommand, and are not repeated where the caller gave
// them. Finding the subcommand means stepping over global options and their values: in -c x.y=z
// show HEAD it is the third word. The check-ignore case has diff as an operand, which must not be
// mistaken for the subcommand.
TEST(Gitsafe, BuildCommand_DiffCommandsGetNoExternalDiffOrTextconv) {
  struct Case {
    std::vector<std::string> args, want;
  };
  const std::vector<Case> cases = {
      {{"diff", "--cached", "-z"}, {"diff", "--no-ext-diff", "--no-textconv", "--cached", "-z"}},
      {{"--no-replace-objects", "log", "-p"},
       {"--no-replace-objects", "log", "--no-ext-diff", "--no-textconv", "-p"}},
      {{"-c", "x.y=z", "show", "HEAD"},
       {"-c", "x.y=z", "show", "--no-ext-diff", "--no-textconv", "HEAD"}},
      {{"diff", "--cached", "--no-ext-diff", "--no-textconv", "-z"},
       {"diff", "--cached", "--no-ext-diff", "--no-textconv", "-z"}},
      {{"diff-tree", "-r", "HEAD"}, {"diff-tree", "--no-ext-diff", "--no-textconv", "-r", "HEAD"}},
      {{"ls-files", "-z"}, {"ls-files", "-z"}},
      {{"cat-file", "--batch-command"}, {"cat-file", "--batch-command"}},
      {{"check-ignore", "-q", "--", "diff"}, {"check-ignore", "-q", "--", "diff"}},
  };
  const base::Environment env = base::Environment::System();
  for (const auto& c : cases) {
    // The directory /r need not exist, because the command is built and never started.
    auto cmd = BuildCommand(Context::Background(), "/r", c.args, env);
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(cmd->spawn.argv, concat(concat({"git"}, kSafePrefix), concat({"-C", "/r"}, c.want)))
        << base::Join(c.args, " ");
  }
}

TEST_F(GitFixture, SafeCommands_RunNothingTheRepositoryConfigures) {
  // Every hook and tool configured below appends to this one file, so its absence at the end
  // proves that none of them ran.
  const std::string marker = tmp_ + "/ran";
  const std::string script = tmp_ + "/tool.sh";
  writeFile(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\ncat \"$2\" 2>/dev/null\n",
            0755);
  ASSERT_FALSE(base::MkdirAll(repo_ + "/hooks"));
  for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "reference-transaction"}) {
    writeFile(repo_ + "/hooks/" + hook, "#!/bin/sh\necho hook >> '" + marker + "'\n", 0755);
  }
  gitSetup(repo_, {"config", "core.hooksPath", repo_ + "/hooks"});
  gitSetup(repo_, {"config", "core.fsmonitor", script});
  gitSetup(repo_, {"config", "diff.external", script});
  gitSetup(repo_, {"config", "diff.conv.textconv", script});
  // Ties the text files to the conv driver; without this line git would have no reason to call the
  // configured textconv program.
  writeFile(repo_ + "/.gitattributes", "*.txt diff=conv\n");
  writeFile(repo_ + "/a.txt", "one\n");

  // Uses BuildCommand and really runs the result. The success check matters: a git that failed
  // early would also leave no marker and the test would prove nothing.
  auto run = [&](const std::vector<std::string>& args) {
    auto cmd = BuildCommand(Context::Background(), repo_, args, env_);
    ASSERT_TRUE(cmd) << cmd.error().message();
    auto res = cmd->Run();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->status.Success()) << base::Join(args, " ") << ": " << res->err;
  };
  run({"add", "-A"});
  run({"commit", "-q", "-m", "first"});
  // Changes the file after the commit, so that the plain diff below has something to show and
  // would reach the configured diff tools.
  writeFile(repo_ + "/a.txt", "two\n");
  run({"status", "--porcelain"});
  run({"diff"});
  run({"log", "-p"});
  run({"show", "HEAD"});
  // The streamed text is evaluated only when the check fails, that is, when the marker exists and
  // can be read.
  EXPECT_FALSE(base::Exists(marker)) << *base::ReadFile(marker);

  // The configuration query reads the repository's setting.
  auto hooks = CoreHooksPath(Context::Background(), repo_, env_);
  ASSERT_TRUE(hooks) << hooks.error().message();
  EXPECT_EQ(*hooks, repo_ + "/hooks");
}

// git names a separate git directory to the hooks it runs in GIT_DIR and GIT_WORK_TREE,
// relative to the hook's working directory; only a context that carries the resolved
// repository passes it on, and only to the safe commands.
TEST_F(GitFixture, HookRepository_ResolvesWhatGitNamesAndOnlyScansUseIt) {
  CwdGuard cwd;
  const std::string gitDir = tmp_ + "/dot.git";
  const std::string home = tmp_ + "/home";
  ASSERT_FALSE(base::MkdirAll(gitDir));
  ASSERT_FALSE(base::MkdirAll(home));
  ASSERT_EQ(::symlink(gitDir.c_str(), (tmp_ + "/link.git").c_str()), 0);
  // Relative names below start here: ../dot.git becomes tmp_/dot.git, and a dot becomes tmp_/home.
  ASSERT_EQ(::chdir(home.c_str()), 0);

  vars_.Set("GIT_DIR", std::nullopt);
  vars_.Set("GIT_WORK_TREE", std::nullopt);
  // With both variables unset there is no repository to name, which is reported as an empty value
  // and not as an error.
  auto none = HookRepository(env_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  struct Case {
    // The first two names are the raw variable values, and an empty workTree means that
    // GIT_WORK_TREE is set to an empty string. The others are the resolved results, or the start
    // of the error when wantError is not empty.
    std::string name, gitDir, workTree;
    std::string wantGitDir, wantWorkTree, wantError;
  };
  const std::vector<Case> cases = {
      {"relative", "../dot.git", ".", gitDir, home, ""},
      {"absolute link, no work tree", tmp_ + "/link.git", "", gitDir, "", ""},
      {"missing git dir", "../none.git", ".", "", "", "GIT_DIR: "},
      {"work tree is a file", "../dot.git", tmp_ + "/calls.log", "", "", "GIT_WORK_TREE: "},
  };
  // An ordinary file, so the last case names a work tree that exists but is not a directory.
  writeFile(tmp_ + "/calls.log", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vars_.Set("GIT_DIR", c.gitDir);
    vars_.Set("GIT_WORK_TREE", c.workTree);
    auto repo = HookRepository(env_);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(repo);
      // Only the start is compared: it names the variable at fault, while the rest depends on the
      // underlying error.
      EXPECT_TRUE(base::HasPrefix(repo.error().message(), c.wantError)) << repo.error().message();
      continue;
    }
    ASSERT_TRUE(repo) << repo.error().message();
    ASSERT_TRUE(*repo);
    EXPECT_EQ((*repo)->gitDir, c.wantGitDir);
    EXPECT_EQ((*repo)->workTree, c.wantWorkTree);
  }

  // The repository travels in the context. Commands built with this context name it, and the same
  // call with the background context further down does not.
  const Context scan = WithRepository(Context::Background(), {gitDir, home});
  auto named = BuildCommand(scan, repo_, {"status"}, env_);
  ASSERT_TRUE(named);
  // The repository is passed as absolute options ahead of -C, so the change of directory cannot
  // alter their meaning.
  EXPECT_EQ(named->spawn.argv,
            concat(concat({"git"}, kSafePrefix),
                   {"--git-dir=" + gitDir, "--work-tree=" + home, "-C", repo_, "status"}));
  // Both variables are still set from the last case of the loop, so this shows that they are
  // dropped and not merely absent.
  for (const base::SecretString& entry : named->spawn.env) {
    const std::string_view kv = entry.view();
    EXPECT_FALSE(base::HasPrefix(kv, "GIT_DIR=") || base::HasPrefix(kv, "GIT_WORK_TREE=")) << kv;
  }
  auto plain = BuildCommand(Context::Background(), repo_, {"status"}, env_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->spawn.argv, concat(concat({"git"}, kSafePrefix), {"-C", repo_, "status"}));

  // A relative index is the hook's, named against its working directory.
  vars_.Set("GIT_INDEX_FILE", "../dot.git/index");
  auto index = BuildIndexCommand(scan, repo_, {"diff", "--cached"}, env_);
  ASSERT_TRUE(index);
  // From tmp_/home the relative name resolves to the index inside gitDir. That file does not exist
  // in this test, so making the path absolute must not depend on it.
  EXPECT_EQ(index->spawn.env.back(), "GIT_INDEX_FILE=" + gitDir + "/index");
}

TEST(Gitsafe, Failure_CarriesGitsOwnMessage) {
  struct Case {
    std::string name;
    int code;
    std::string err, want;
  };
  // A fatal or error line is preferred even when warnings or hints stand before it. Failing that,
  // the first line is used, and output of nothing but white space leaves the exit status alone.
  const std::vector<Case> cases = {
      {"fatal line", 128, "fatal: not a git repository\n",
       "exit status 128: fatal: not a git repository"},
      {"fatal after warnings", 128, "warning: one\n\nfatal: two\n", "exit status 128: fatal: two"},
      {"error line", 1, "hint: x\nerror: pathspec did not match\n",
       "exit status 1: error: pathspec did not match"},
      {"first line otherwise", 129, "usage: git diff --no-index\n   or: more\n",
       "exit status 129: usage: git diff --no-index"},
      {"nothing written", 3, " \n", "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is filled in by hand, so the choice of line is tested without running git.
    base::RunResult res;
    res.status.exited = true;
    res.status.code = c.code;
    res.err = c.err;
    EXPECT_EQ(Failure(res).message(), c.want);
  }
}

TEST_F(GitFixture, Queries_ReportFailures) {
  const std::string plain = tmp_ + "/plain";
  ASSERT_FALSE(base::MkdirAll(plain));
  // Keeps git from searching above the temporary directory, where a repository around it could
  // turn the expected failure into an answer.
  vars_.Set("GIT_CEILING_DIRECTORIES", tmp_);

  auto top = TopLevel(Context::Background(), plain, env_);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(),
            "git rev-parse --show-toplevel: exit status 128: fatal: not a git repository (or any "
            "of the parent directories): .git");
  auto common = CommonDir(Context::Background(), plain, env_);
  ASSERT_FALSE(common);
  // The label in the message is shorter than the real call, which also carries
  // --path-format=absolute.
  EXPECT_EQ(common.error().message(),
            "git rev-parse --git-common-dir: exit status 128: fatal: not a git repository (or any "
            "of the parent directories): .git");
  // A directory that cannot be entered is a real failure with status 128 and must not be taken for
  // an unset hooks path.
  auto hooks = CoreHooksPath(Context::Background(), tmp_ + "/missing", env_);
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error().message(),
            "git config --get core.hooksPath: exit status 128: fatal: "
            "cannot change to '" +
                tmp_ +
                "/missing': No such file or "
                "directory");

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled before the query begins, so the message gives the context's reason and no exit
  // status.
  cancel();
  auto canceled = TopLevel(ctx, repo_, env_);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "git rev-parse --show-toplevel: context canceled");

  vars_.Set("PATH", "/nonexistent-dir");
  auto missing = TopLevel(Context::Background(), repo_, env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "git rev-parse --show-toplevel: exec: \"git\": executable file not found in $PATH");
}

TEST_F(GitFixture, LookPath_NeverRunsAGitFromTheWorkingDirectory) {
  const std::string planted = tmp_ + "/planted";
  ASSERT_FALSE(base::MkdirAll(planted + "/rel"));
  // If one of these copies ran, it would leave a log and succeed with no output, so both the path
  // check and the log check would notice.
  const std::string script = "#!/bin/sh\necho planted >> '" + tmp_ + "/planted.log'\nexit 0\n";
  writeFile(planted + "/git", script, 0755);
  writeFile(planted + "/rel/git", script, 0755);
  CwdGuard cwd;
  ASSERT_EQ(::chdir(planted.c_str()), 0);
  // The first four entries all depend on the working directory, the empty one included, since an
  // empty PATH entry means the current directory. Each leads to a planted git, so the lookup must
  // pass over all four to reach the shim.
  vars_.Set("PATH", ":.:rel:./rel:" + shimDir_ + ":/usr/bin");

  auto top = TopLevel(Context::Background(), repo_, env_);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, repo_);
  EXPECT_FALSE(base::Exists(tmp_ + "/planted.log"));
  EXPECT_EQ(calls().size(), 1u);  // the shim, an absolute entry, ran instead
}

TEST_F(GitFixture, Timeout_FallsBackToFiveSecondsOnly) {
  std::optional<base::Time> seen;
  // Replaces the process runner: no git starts, the deadline of the context is recorded and a
  // fixed successful answer comes back.
  env_.processes.Run = [&](const Context& ctx, base::SpawnOptions,
                           std::string_view) -> base::Result<base::RunResult> {
    seen = ctx.Deadline();
    return base::RunResult{base::ExitStatus{true, 0, false, 0}, "/x\n", ""};
  };
  auto before = base::Time::Now();
  ASSERT_TRUE(TopLevel(Context::Background(), repo_, env_));
  ASSERT_TRUE(seen);
  // The moment of the call is unknown, so the deadline is bracketed: at least five seconds after
  // the time taken before it, and at most five seconds after the time taken now.
  EXPECT_GE(*seen, before.Add(5s));
  EXPECT_LE(*seen, base::Time::Now().Add(5s));

  auto [minute, cancel] = base::WithTimeout(Context::Background(), 1min);
  ASSERT_TRUE(CoreHooksPath(minute, repo_, env_));
  // A deadline set by the caller is passed on unchanged, even though one minute is longer than the
  // five-second fallback.
  EXPECT_EQ(seen, minute.Deadline());
  cancel();
}

TEST_F(GitFixture, Cache_AnswersRepeatsAndNoticesChanges) {
  // Counts how often git itself was asked, by the last argument of each logged call. A cached
  // answer leaves the number as it was.
  auto revParses = [&] {
    size_t n = 0;
    for (const Call& c : calls()) n += (c.args.back() == "--show-toplevel");
    return n;
  };
  Cache cache;
  const std::string sub = repo_ + "/sub";
  ASSERT_FALSE(base::MkdirAll(sub));

  ASSERT_EQ(cache.TopLevel(Context::Background(), sub, env_).value_or(""), repo_);
  ASSERT_EQ(cache.TopLevel(Context::Background(), sub + "/", env_).value_or(""), repo_);
  {
    CwdGuard cwd;
    ASSERT_EQ(::chdir(repo_.c_str()), 0);
    ASSERT_EQ(cache.TopLevel(Context::Background(), "sub", env_).value_or(""), repo_);
  }
  // Three spellings of one directory, with a trailing slash and relative to the working directory
  // among them, led to a single question to git.
  EXPECT_EQ(revParses(), 1u);

  // A changed configuration file drops the entry.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Only the timestamps change, while content and size stay the same, so a new modification time
  // must be enough to make the cache ask again.
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ + "/.git/config").c_str(), times, 0), 0);
  ASSERT_EQ(cache.TopLevel(Context::Background(), sub, env_).value_or(""), repo_);
  EXPECT_EQ(revParses(), 2u);
  ASSERT_EQ(cache.TopLevel(Context::Background(), sub, env_).value_or(""), repo_);
  // The new answer is stored in turn, so the drop costs one extra call and not one for each later
  // lookup.
  EXPECT_EQ(revParses(), 2u);

  // A directory replaced by another one (made while the first still exists, so the inode
  // differs) is another file.
  ASSERT_FALSE(base::MkdirAll(sub + ".new"));
  ASSERT_FALSE(base::Remove(sub));
  ASSERT_EQ(::rename((sub + ".new").c_str(), sub.c_str()), 0);
  ASSERT_EQ(cache.TopLevel(Context::Background(), sub, env_).value_or(""), repo_);
  // The path is the same but the directory behind it is not, so the path alone must not be enough
  // for a hit.
  EXPECT_EQ(revParses(), 3u);

  // Failures are not cached.
  const std::string plain = tmp_ + "/plain";
  ASSERT_FALSE(base::MkdirAll(plain));
  vars_.Set("GIT_CEILING_DIRECTORIES", tmp_);
  EXPECT_FALSE(cache.TopLevel(Context::Background(), plain, env_));
  EXPECT_FALSE(cache.TopLevel(Context::Background(), plain, env_));
  // Three calls from above plus one for each of the two failures; a stored failure would leave the
  // count at four.
  EXPECT_EQ(revParses(), 5u);
}

TEST_F(GitFixture, Cache_StoresNothingWhenConfigCannotBeSeen) {
  // Adding a worktree from the current branch needs a commit to check out, and an empty one is
  // enough.
  gitSetup(repo_, {"commit", "-q", "--allow-empty", "-m", "first"});
  const std::string tree = tmp_ + "/linked";
  gitSetup(repo_, {"worktree", "add", "-q", tree});
  Cache cache;
  ASSERT_EQ(cache.TopLevel(Context::Background(), tree, env_).value_or(""), tree);
  ASSERT_EQ(cache.TopLevel(Context::Background(), tree, env_).value_or(""), tree);
  EXPECT_EQ(calls().size(), 2u);  // .git is a file there: every call asks git

  // Every Stat through this environment now fails with a permission error. The repository has an
  // ordinary .git directory, so the failed Stat is what prevents storing.
  env_.files.Stat = [](std::string_view) -> base::Result<base::FileInfo> {
    return base::Fail(base::PathError("stat", "x", EACCES));
  };
  ASSERT_EQ(cache.TopLevel(Context::Background(), repo_, env_).value_or(""), repo_);
  ASSERT_EQ(cache.TopLevel(Context::Background(), repo_, env_).value_or(""), repo_);
  // Two more calls for two more lookups: the answers are still correct, but none is kept when its
  // files cannot be checked for changes.
  EXPECT_EQ(calls().size(), 4u);
}

}  // namespace
}  // namespace velk::gitsafe
