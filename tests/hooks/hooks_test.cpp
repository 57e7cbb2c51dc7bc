/*
 * Runs the hook installer and its inspector against real git repositories in a scratch directory
 * and checks the resulting scripts, modes, backups, states and messages. A typical test creates a
 * repository, shapes its hooks directory or configuration by hand, calls Install, then reads the
 * files back and asks Inspect for its verdict. Scripts are compared with text built here around
 * the quoted backup path, so a change to the installed text has to be repeated in those builders.
 * Failures a real disk does not give on demand come from a copy of env_ with one function
 * replaced. Shell quoting, path containment and JSON output are tested without a repository.
 */
#include "hooks/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "git_fixture.hpp"

namespace velk::hooks {
namespace {

// The scripts as they must stand byte for byte, written out independently of the installer.
std::string wantPreCommit(const std::string& quotedBackup) {
  // The quoted backup path goes in twice, for the -x test and for the call, so the same script
  // serves with or without a saved hook. Under set -e a failing saved hook ends the script before
  // check-repo; otherwise the status of check-repo, the last command, becomes the status of the
  // hook.
  return "#!/usr/bin/env bash\n"
         "set -euo pipefail\n"
         "# VELK-MANAGED-HOOK\n"
         "# VELK-HOOK-REVISION: 2\n"
         "project_root=\"$(git -c core.hooksPath=/dev/null -c safe.directory='*' rev-parse "
         "--show-toplevel 2>/dev/null || pwd)\"\n"
         "if [[ -x " +
         quotedBackup +
         " ]]; then\n"
         "  " +
         quotedBackup +
         " \"$@\"\n"
         "fi\n"
         "velk check-repo --project-root \"$project_root\" --staged\n";
}

// Git sends the ref updates once, on standard input, but two programs need them. The script
// therefore copies the input to a temporary file and feeds that file first to the saved hook and
// then to check-repo.
std::string wantPrePush(const std::string& quotedBackup) {
  // The EXIT trap deletes the temporary file, and the signal trap turns a signal into a plain exit
  // so that the EXIT trap runs then too. "${1:-}" keeps set -u from aborting when the hook is
  // started without a remote name.
  return "#!/usr/bin/env bash\n"
         "set -euo pipefail\n"
         "# VELK-MANAGED-HOOK\n"
         "# VELK-HOOK-REVISION: 2\n"
         "project_root=\"$(git -c core.hooksPath=/dev/null -c safe.directory='*' rev-parse "
         "--show-toplevel 2>/dev/null || pwd)\"\n"
         "updates_file=\"$(umask 077; mktemp \"${TMPDIR:-/tmp}/velk-pre-push.XXXXXX\")\"\n"
         "trap 'rm -f \"$updates_file\"' EXIT\n"
         "trap 'exit 1' HUP INT TERM\n"
         "cat > \"$updates_file\"\n"
         "if [[ -x " +
         quotedBackup +
         " ]]; then\n"
         "  " +
         quotedBackup +
         " \"$@\" < \"$updates_file\"\n"
         "fi\n"
         "velk check-repo --project-root \"$project_root\" --pre-push --fail-on-skipped "
         "--remote \"${1:-}\" < \"$updates_file\"\n";
}

// Marker and revision line without any of the real commands. Inspect still calls this "ready" at
// mode 0755, so the state tests can vary mode and text without a full install.
constexpr char kManagedCurrent[] = "#!/bin/sh\n# VELK-MANAGED-HOOK\n# VELK-HOOK-REVISION: 2\n";

class HooksTest : public testsupport::GitScratchTest {
 protected:
  // Holds for a main repository. In a linked worktree .git is a file, so the worktree test passes
  // the main repository here.
  std::string HooksDir(const std::string& repo) { return repo + "/.git/hooks"; }
  // Returns bare file names, not paths. The prefix also matches numbered backups such as
  // pre-commit.pre-velk.1, but not the hook itself.
  std::vector<std::string> Backups(const std::string& dir, const std::string& hook) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (base::HasPrefix(name, hook + ".pre-velk")) out.push_back(name);
    }
    // Directory iteration has no fixed order, and callers compare the whole vector.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(HooksTest, Install_FreshRepositoryWritesBothScriptsAndReportsReady) {
  std::string repo = NewRepo("fresh");
  // The trailing slash must not leak into stored paths: the scripts expected below contain dir
  // without a doubled slash.
  ASSERT_FALSE(Install(repo + "/", env_));

  std::string dir = HooksDir(repo);
  // The script names pre-commit.pre-velk although no such file exists, as the empty Backups lists
  // below confirm. Its -x test skips the call.
  EXPECT_EQ(Read(dir + "/pre-commit"), wantPreCommit("'" + dir + "/pre-commit.pre-velk'"));
  EXPECT_EQ(Read(dir + "/pre-push"), wantPrePush("'" + dir + "/pre-push.pre-velk'"));
  EXPECT_EQ(Mode(dir + "/pre-commit"), 0755u);
  EXPECT_EQ(Mode(dir + "/pre-push"), 0755u);
  EXPECT_TRUE(Backups(dir, "pre-commit").empty());
  EXPECT_TRUE(Backups(dir, "pre-push").empty());

  Diagnostics d = Inspect(repo, env_);
  EXPECT_EQ(d.State, "ready");
  EXPECT_EQ(d.HooksDir, dir);
  EXPECT_TRUE(d.Installed);
  EXPECT_TRUE(d.Ready);
  EXPECT_EQ(d.ScanState, "not_run");
  EXPECT_EQ(d.Repair, "");
  // The four flags are present, managed, executable and current, in that order; the last string is
  // the detail, empty for a ready hook.
  EXPECT_EQ(d.PreCommit, (HookStatus{dir + "/pre-commit", "ready", true, true, true, true, ""}));
  EXPECT_EQ(d.PrePush, (HookStatus{dir + "/pre-push", "ready", true, true, true, true, ""}));
}

TEST_F(HooksTest, Install_CreatesMissingHooksDirWithParents) {
  std::string repo = NewRepo("nohooks");
  // With the directory gone, writing a hook would fail for want of a parent, so Install has to
  // create it first.
  std::filesystem::remove_all(HooksDir(repo));
  ASSERT_FALSE(Install(repo, env_));
  EXPECT_EQ(Inspect(repo, env_).State, "ready");
}

TEST_F(HooksTest, Install_KeepsUserHookAsBackupAndStaysIdempotent) {
  std::string repo = NewRepo("user");
  std::string dir = HooksDir(repo);
  // Mode 0750 differs from the 0755 that installed hooks get, so the mode check on the backup
  // proves that the user's own mode was carried over.
  WriteFile(dir + "/pre-commit", "#!/bin/sh\necho mine\n", 0750);
  // The missing pre-push does not hide the custom pre-commit: the custom state wins for the
  // repository as a whole.
  ASSERT_EQ(Inspect(repo, env_).State, "custom_unverified");

  ASSERT_FALSE(Install(repo, env_));
  EXPECT_EQ(Read(dir + "/pre-commit.pre-velk"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(Mode(dir + "/pre-commit.pre-velk"), 0750u);
  EXPECT_EQ(Read(dir + "/pre-commit"), wantPreCommit("'" + dir + "/pre-commit.pre-velk'"));
  EXPECT_TRUE(Backups(dir, "pre-push").empty());

  // Later runs find a managed hook. Were it saved like a user's hook, a pre-commit.pre-velk.1
  // would appear and the script would chain to an older copy of itself. The single backup and the
  // unchanged script rule that out.
  const std::string script = Read(dir + "/pre-commit");
  ASSERT_FALSE(Install(repo, env_));
  ASSERT_FALSE(Install(repo, env_));
  EXPECT_EQ(Read(dir + "/pre-commit"), script);
  EXPECT_EQ(Read(dir + "/pre-commit.pre-velk"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(Backups(dir, "pre-commit"), std::vector<std::string>{"pre-commit.pre-velk"});
  EXPECT_EQ(Inspect(repo, env_).State, "ready");
}

TEST_F(HooksTest, Install_NeverOverwritesAnEarlierBackup) {
  std::string repo = NewRepo("twice");
  std::string dir = HooksDir(repo);
  WriteFile(dir + "/pre-commit", "#!/bin/sh\necho first\n", 0755);
  ASSERT_FALSE(Install(repo, env_));
  // The user puts another hook of their own in place of the managed one.
  WriteFile(dir + "/pre-commit", "#!/bin/sh\necho second\n", 0500);
  // The default backup name is taken by different content, so the second hook goes to the same
  // name with .1 added and keeps its mode 0500.
  ASSERT_FALSE(Install(repo, env_));

  EXPECT_EQ(Read(dir + "/pre-commit.pre-velk"), "#!/bin/sh\necho first\n");
  EXPECT_EQ(Read(dir + "/pre-commit.pre-velk.1"), "#!/bin/sh\necho second\n");
  EXPECT_EQ(Mode(dir + "/pre-commit.pre-velk.1"), 0500u);
  // The managed hook runs the hook it replaced.
  EXPECT_EQ(Read(dir + "/pre-commit"), wantPreCommit("'" + dir + "/pre-commit.pre-velk.1'"));

  // A reinstall must keep the link to .1. Falling back to the default name would bring the first
  // hook back to life and silently drop the second.
  const std::string script = Read(dir + "/pre-commit");
  ASSERT_FALSE(Install(repo, env_));
  EXPECT_EQ(Read(dir + "/pre-commit"), script);
  EXPECT_EQ(Backups(dir, "pre-commit"),
            (std::vector<std::string>{"pre-commit.pre-velk", "pre-commit.pre-velk.1"}));
}

TEST_F(HooksTest, Install_ReinstallOfForeignChainKeepsDefaultBackup) {
  std::string repo = NewRepo("foreign");
  std::string dir = HooksDir(repo);
  // A managed hook that chains something other than one of its own backups.
  WriteFile(dir + "/pre-commit",
            std::string(kManagedCurrent) + "if [[ -x '/usr/bin/evil' ]]; then\n", 0755);
  ASSERT_FALSE(Install(repo, env_));
  // The marker makes the old script count as managed, so it is replaced without a backup. The path
  // it chained is dropped, and the default backup name is written even though no such file exists.
  EXPECT_EQ(Read(dir + "/pre-commit"), wantPreCommit("'" + dir + "/pre-commit.pre-velk'"));
  EXPECT_TRUE(Backups(dir, "pre-commit").empty());
}

// The installed scripts run under git: the saved hook first with git's arguments and input,
// then `velk check-repo`, whose status decides. A quote in the path must survive the quoting.
TEST_F(HooksTest, InstalledHooksChainTheSavedHookAndRunCheckRepo) {
  std::string repo = NewRepo("it's repo");
  std::string remote = base::JoinPath(tmp_, "remote.git");
  ASSERT_FALSE(base::MkdirAll(remote));
  Git(remote, {"init", "-q", "--bare"});
  Git(repo, {"remote", "add", "origin", remote});

  std::string dir = HooksDir(repo);
  // The saved hooks and the velk script below all append to this one file, so its text records who
  // ran, with what input, and in which order.
  std::string log = base::JoinPath(tmp_, "calls.log");
  WriteFile(dir + "/pre-commit", "#!/bin/sh\necho \"user pre-commit $#\" >> '" + log + "'\n", 0755);
  WriteFile(dir + "/pre-push",
            "#!/bin/sh\necho \"user pre-push $1 $2\" >> '" + log +
                "'\n"
                "while read -r line; do echo \"user stdin $line\" >> '" +
                log + "'; done\n",
            0755);
  std::string bin = base::JoinPath(tmp_, "bin");
  // Reads standard input just for --pre-push, where the hook redirects the saved updates into it.
  // FAKE_VELK_EXIT lets a single git call choose the status of the check; unset, it is 0.
  WriteFile(
      bin + "/velk",
      "#!/bin/sh\necho \"velk $*\" >> '" + log +
          "'\n"
          "case \"$*\" in *--pre-push*) while read -r line; do echo \"velk stdin $line\" >> '" +
          log +
          "'; done;; esac\n"
          "exit \"${FAKE_VELK_EXIT:-0}\"\n",
      0755);
  ASSERT_FALSE(Install(repo, env_));
  // The quote in "it's repo" must appear as '\'' in the script: close the string, add an escaped
  // quote, open it again.
  EXPECT_NE(
      Read(dir + "/pre-commit").find("'" + tmp_ + "/it'\\''s repo/.git/hooks/pre-commit.pre-velk'"),
      std::string::npos);
  // Puts bin first so that the hooks find the velk written above. Passed as an extra entry, it
  // replaces the PATH that RunGit sets by default.
  const std::string path = "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin";

  WriteFile(repo + "/a.txt", "a\n");
  Git(repo, {"add", "a.txt"});
  // The saved hook succeeds and velk then exits with 5, so it is the check that stops the commit.
  // a.txt stays staged, which is why the next commit needs no new add.
  base::RunResult blocked =
      RunGit(repo, {"commit", "-q", "-m", "blocked"}, {path, "FAKE_VELK_EXIT=5"});
  EXPECT_FALSE(blocked.status.Success());
  base::RunResult committed = RunGit(repo, {"commit", "-q", "-m", "second"}, {path});
  ASSERT_TRUE(committed.status.Success()) << committed.err;
  base::RunResult pushed = RunGit(repo, {"push", "-q", "origin", "main"}, {path});
  ASSERT_TRUE(pushed.status.Success()) << pushed.err;

  auto head = RunGit(repo, {"rev-parse", "HEAD"});
  std::string sha = base::TrimSpace(head.out);
  // One line of git's pre-push input: local ref, local object, remote ref, remote object. The last
  // is forty zeros because the bare remote does not have main yet.
  std::string update = "refs/heads/main " + sha + " refs/heads/main " + std::string(40, '0');
  std::string check = "velk check-repo --project-root " + repo;
  // The pre-commit pair appears twice because the blocked commit ran both programs too. In the
  // push part the same update line shows up under "user stdin" and "velk stdin", which proves that
  // the saved hook did not use up the input.
  EXPECT_EQ(Read(log), "user pre-commit 0\n" + check + " --staged\n" + "user pre-commit 0\n" +
                           check + " --staged\n" + "user pre-push origin " + remote + "\n" +
                           "user stdin " + update + "\n" + check +
                           " --pre-push --fail-on-skipped --remote origin\n" + "velk stdin " +
                           update + "\n");
  // The pre-push copy of git's input is removed again.
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
    // RunGit sets TMPDIR to tmp_, so a file left behind by the script's mktemp would be found
    // right here.
    EXPECT_FALSE(base::HasPrefix(e.path().filename().string(), "velk-pre-push.")) << e.path();
  }
}

TEST_F(HooksTest, Install_LinkedWorktreeUsesTheCommonHooksDir) {
  std::string repo = NewRepo("main");
  std::string wt = base::JoinPath(tmp_, "wt");
  Git(repo, {"worktree", "add", "-q", wt});

  // The plan keeps two places apart: the project root stays the worktree, while the hooks
  // directory is the one in the main repository, which git shares between worktrees.
  auto plan = ResolveInstallPlan(wt, env_);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->ProjectRoot, wt);
  EXPECT_EQ(plan->HooksDir, HooksDir(repo));

  ASSERT_FALSE(Install(wt + "/", env_));
  EXPECT_EQ(Read(HooksDir(repo) + "/pre-push"),
            wantPrePush("'" + HooksDir(repo) + "/pre-push.pre-velk'"));
  Diagnostics d = Inspect(wt, env_);
  EXPECT_EQ(d.State, "ready");
  EXPECT_EQ(d.HooksDir, HooksDir(repo));
  // Since the directory is shared, the one install made through the worktree also makes the main
  // repository ready.
  EXPECT_EQ(Inspect(repo, env_).State, "ready");
}

TEST_F(HooksTest, CoreHooksPathDecidesWhereHooksGo) {
  std::string outside = base::JoinPath(tmp_, "elsewhere");
  ASSERT_FALSE(base::MkdirAll(outside));
  struct Case {
    std::string name;
    std::string value;    // "<top>" stands for the repository's top level
    bool symlinkOut;      // make "link" inside the repo point outside
    std::string wantDir;  // relative to the top level; empty when refused
    std::string wantState;
    std::string wantErrorPrefix;
  };
  // Besides plain refusals, the rows fix some edges. "/dev//null/" must be cleaned before it is
  // compared; a directory that does not exist yet is accepted and created; one inside .git is
  // allowed; the top level itself is refused, because hooks must lie strictly below it.
  const std::vector<Case> cases = {
      {"devnull", "/dev/null", false, "", "disabled",
       "git hooks are disabled: core.hooksPath is /dev/null"},
      {"devnull-unclean", "/dev//null/", false, "", "disabled",
       "git hooks are disabled: core.hooksPath is /dev/null"},
      {"empty", "", false, "", "disabled", "git hooks are disabled: core.hooksPath is empty"},
      {"relative", "hooks", false, "/hooks", "ready", ""},
      {"not-yet-existing", "tools/git/hooks", false, "/tools/git/hooks", "ready", ""},
      {"in-git-dir", ".git/custom", false, "/.git/custom", "ready", ""},
      {"outside", outside, false, "", "unsafe_path",
       "git hooks path is outside the project boundary: " + outside},
      {"top-level-itself", "<top>", false, "", "unsafe_path",
       "git hooks path is outside the project boundary: "},
      {"symlink-out", "link", true, "", "unsafe_path",
       "git hooks path is outside the project boundary: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each row, since core.hooksPath stays in the repository's configuration
    // and would carry over to the next one.
    std::string repo = NewRepo("hp-" + c.name);
    if (c.symlinkOut) {
      // By its text "link" lies inside the repository, so the row is refused only if symbolic
      // links are resolved before the boundary check.
      ASSERT_EQ(::symlink(outside.c_str(), (repo + "/link").c_str()), 0);
    }
    Git(repo, {"config", "core.hooksPath", c.value == "<top>" ? repo : c.value});

    base::Error err = Install(repo, env_);
    Diagnostics d = Inspect(repo, env_);
    EXPECT_EQ(d.State, c.wantState);
    if (c.wantDir.empty()) {
      ASSERT_TRUE(err);
      // Just the start is compared, because the rows for the top level and the link have messages
      // that go on with a path chosen at run time.
      EXPECT_TRUE(base::HasPrefix(err.message(), c.wantErrorPrefix)) << err.message();
      EXPECT_EQ(d.HooksDir, "");
      // With no usable hooks directory there is nothing to inspect per hook, so both statuses
      // carry an empty path, the overall state and the same message that Install returned.
      EXPECT_EQ(d.PreCommit,
                (HookStatus{"", c.wantState, false, false, false, false, err.message()}));
      EXPECT_EQ(d.PrePush, d.PreCommit);
      EXPECT_EQ(d.Repair,
                "review Git's core.hooksPath and directory access; VELK did not change the "
                "configuration");
      // Install writes pre-commit before pre-push, so its absence shows that the refusal came
      // before the first write into the outside directory.
      EXPECT_FALSE(base::Exists(outside + "/pre-commit"));
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(d.HooksDir, repo + c.wantDir);
      EXPECT_TRUE(base::Exists(repo + c.wantDir + "/pre-push"));
      // The configured directory replaces .git/hooks; it is not an additional place for the hooks.
      EXPECT_FALSE(base::Exists(HooksDir(repo) + "/pre-push"));
    }
  }
}

TEST_F(HooksTest, CoreHooksPathFromUserConfigurationCounts) {
  std::string outside = base::JoinPath(tmp_, "global-hooks");
  ASSERT_FALSE(base::MkdirAll(outside));
  // SetUp points HOME at home_, so this file acts as the user's git configuration. The repository
  // itself sets no hooksPath, and the refusal below can come from nowhere else.
  WriteFile(home_ + "/.gitconfig", "[core]\n\thooksPath = " + outside + "\n");
  std::string repo = NewRepo("global");

  base::Error err = Install(repo, env_);
  ASSERT_TRUE(err);
  // Tests the identity of the error, so callers can tell this case apart without reading the
  // message.
  EXPECT_TRUE(base::Is(err, errHooksPathOutside)) << err.message();
  EXPECT_EQ(Inspect(repo, env_).State, "unsafe_path");
}

TEST_F(HooksTest, OutsideAnyRepository) {
  std::string plain = base::JoinPath(tmp_, "plain");
  ASSERT_FALSE(base::MkdirAll(plain));
  base::Error err = Install(plain, env_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errNotGitWorkTree));
  EXPECT_TRUE(base::HasPrefix(err.message(), "not a git working tree: resolve git top-level: "))
      << err.message();

  Diagnostics d = Inspect(plain, env_);
  EXPECT_EQ(d.State, "not_git");
  // Unlike a disabled or unsafe hooks path, a directory outside git gets no repair text.
  EXPECT_EQ(d.Repair, "");
  EXPECT_EQ(d.PreCommit.State, "not_git");
  EXPECT_EQ(d.PreCommit.Detail, err.message());
}

TEST_F(HooksTest, Inspect_ReportsEachState) {
  const std::string outdated = "#!/bin/sh\n# VELK-MANAGED-HOOK\n# VELK-HOOK-REVISION: 1\n";
  // The marker still makes this a managed hook, but a revision line counts only at the start of
  // its line. The result is "outdated", not "custom_unverified".
  const std::string indentedRevision =
      "#!/bin/sh\n# VELK-MANAGED-HOOK\n  # VELK-HOOK-REVISION: 2\n";
  struct File {
    std::string text;
    mode_t mode;  // 0: no file; 1: a symbolic link
  };
  struct Case {
    std::string name;
    File preCommit, prePush;
    std::string wantPreCommit, wantPrePush, wantState;
    bool wantInstalled;
  };
  const File none{"", 0};
  const File managed{kManagedCurrent, 0755};
  // Shows how two hook states combine. One ready hook beside a missing, non-executable or linked
  // one gives "partial"; an outdated hook beside a ready one gives "outdated"; a custom hook
  // outranks a missing one. Installed is true in the rows where both hooks are managed and
  // executable, even at an old revision.
  const std::vector<Case> cases = {
      {"missing", none, none, "missing", "missing", "missing", false},
      {"half", managed, none, "ready", "missing", "partial", false},
      {"custom",
       none,
       {"#!/bin/sh\n", 0755},
       "missing",
       "custom_unverified",
       "custom_unverified",
       false},
      {"not-executable",
       managed,
       {kManagedCurrent, 0644},
       "ready",
       "not_executable",
       "partial",
       false},
      {"outdated", {outdated, 0755}, managed, "outdated", "ready", "outdated", true},
      {"indented-revision",
       {indentedRevision, 0755},
       {indentedRevision, 0755},
       "outdated",
       "outdated",
       "outdated",
       true},
      {"symlink", managed, {"", 1}, "ready", "custom_unverified", "partial", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = NewRepo("st-" + c.name);
    std::string dir = HooksDir(repo);
    for (const auto& [name, file] :
         {std::pair{"pre-commit", c.preCommit}, std::pair{"pre-push", c.prePush}}) {
      std::string path = dir + "/" + name;
      if (file.mode == 1) {
        // The link leads to the managed pre-commit next to it, whose text would pass every check.
        // It must still come out as "custom_unverified", because the link is judged and not its
        // target.
        ASSERT_EQ(::symlink((dir + "/pre-commit").c_str(), path.c_str()), 0);
      } else if (file.mode != 0) {
        WriteFile(path, file.text, file.mode);
      }
    }
    Diagnostics d = Inspect(repo, env_);
    EXPECT_EQ(d.PreCommit.State, c.wantPreCommit);
    EXPECT_EQ(d.PrePush.State, c.wantPrePush);
    EXPECT_EQ(d.State, c.wantState);
    EXPECT_EQ(d.Installed, c.wantInstalled);
    // Ready needs more than Installed: the outdated rows are installed and still not ready.
    EXPECT_FALSE(d.Ready);
    EXPECT_EQ(d.Repair, "velk project hooks --project-root '" + repo + "' --install");
  }
}

TEST_F(HooksTest, Inspect_HookDetailsAndFlags) {
  std::string repo = NewRepo("details");
  std::string dir = HooksDir(repo);
  WriteFile(dir + "/pre-commit", "#!/bin/sh\n", 0644);
  ASSERT_EQ(::symlink("/bin/true", (dir + "/pre-push").c_str()), 0);
  // The file is not executable either, yet the state is "custom_unverified": whether a hook is
  // managed is decided before its mode matters.
  EXPECT_EQ(inspectHook(dir + "/pre-commit", env_),
            (HookStatus{dir + "/pre-commit", "custom_unverified", true, false, false, false,
                        "custom hook was not executed or verified"}));
  // /bin/true can be executed, but the executable flag stays false because nothing about the
  // target is reported.
  EXPECT_EQ(inspectHook(dir + "/pre-push", env_),
            (HookStatus{dir + "/pre-push", "custom_unverified", true, false, false, false,
                        "hook is not a regular file; its target and behavior were not checked"}));
  WriteFile(dir + "/pre-commit", kManagedCurrent, 0644);
  // Current and executable are independent: the revision is right here, and only the mode keeps
  // git from running the hook.
  EXPECT_EQ(inspectHook(dir + "/pre-commit", env_),
            (HookStatus{dir + "/pre-commit", "not_executable", true, true, false, true,
                        "Git will not run this hook for the current user"}));
  // A marker without a revision line counts as an old managed hook. The fixture's WriteFile ends
  // with chmod, so the file that was 0644 a moment ago really becomes 0755.
  WriteFile(dir + "/pre-commit", "# VELK-MANAGED-HOOK\n", 0755);
  EXPECT_EQ(inspectHook(dir + "/pre-commit", env_),
            (HookStatus{dir + "/pre-commit", "outdated", true, true, true, false,
                        "reinstall to check the final index and outgoing objects"}));
}

TEST_F(HooksTest, Inspect_UnreadableAndUnavailable) {
  std::string repo = NewRepo("unreadable");
  ASSERT_FALSE(Install(repo, env_));
  {
    base::Environment env = env_;
    // Fails for pre-push alone and passes other paths to the real call. One unreadable hook is
    // enough to make the whole repository "unavailable", although pre-commit is fine.
    env.files.Lstat = [](std::string_view p) -> base::Result<base::FileInfo> {
      if (base::HasSuffix(p, "/pre-push")) return base::Fail(base::PathError("lstat", p, EACCES));
      return base::Lstat(p);
    };
    Diagnostics d = Inspect(repo, env);
    EXPECT_EQ(d.PrePush.State, "unreadable");
    EXPECT_EQ(d.PrePush.Detail, "lstat " + HooksDir(repo) + "/pre-push: permission denied");
    EXPECT_EQ(d.State, "unavailable");
  }
  {
    // git runs through the same environment.
    base::Environment env = env_;
    // The real function is captured by value because the member that holds it is being replaced;
    // other git calls still go through it.
    env.processes.Run = [real = env_.processes.Run](
                            const base::Context& ctx, base::SpawnOptions opts,
                            std::string_view in) -> base::Result<base::RunResult> {
      for (const std::string& arg : opts.argv) {
        if (arg == "--git-common-dir") return base::Fail(base::NewError("boom"));
      }
      return real(ctx, std::move(opts), in);
    };
    Diagnostics d = Inspect(repo, env);
    // The directory is a working tree and just one later question to git failed, so the state is
    // "unavailable" and not "not_git".
    EXPECT_EQ(d.State, "unavailable");
    EXPECT_EQ(d.PreCommit.Detail, "git rev-parse --git-common-dir: boom");
    EXPECT_NE(d.Repair, "");
  }
}

TEST_F(HooksTest, Install_RefusesSymlinksAndReportsWriteFailures) {
  std::string repo = NewRepo("refuse");
  std::string dir = HooksDir(repo);
  std::string target = base::JoinPath(tmp_, "target");
  WriteFile(target, "#!/bin/sh\n", 0755);

  ASSERT_EQ(::symlink(target.c_str(), (dir + "/pre-push").c_str()), 0);
  base::Error err = Install(repo, env_);
  EXPECT_EQ(err.message(), "refusing to overwrite symlink hook: " + dir + "/pre-push");
  // Writing through the link would have changed this file, which lies outside the repository.
  EXPECT_EQ(Read(target), "#!/bin/sh\n");
  // pre-commit went in before pre-push failed.
  EXPECT_EQ(inspectHook(dir + "/pre-commit", env_).State, "ready");
  ASSERT_FALSE(base::Remove(dir + "/pre-push"));

  WriteFile(dir + "/pre-push", "#!/bin/sh\n", 0755);
  // Now the hook is a regular file, but the place for its backup is a link. Install stops there
  // instead of moving on to the .1 name, and the hook stays as it was.
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/pre-push.pre-velk").c_str()), 0);
  err = Install(repo, env_);
  EXPECT_EQ(err.message(),
            "refusing to overwrite symlink hook backup: " + dir + "/pre-push.pre-velk");
  EXPECT_EQ(Read(dir + "/pre-push"), "#!/bin/sh\n");
  ASSERT_FALSE(base::Remove(dir + "/pre-push.pre-velk"));

  {
    // From here on pre-commit is managed, and pre-push is the user's hook with no backup yet. The
    // blocks below run in order on this repository and rely on what the earlier ones left behind.
    base::Environment env = env_;
    // The directory already exists, but Install calls MkdirAll all the same and stops at its
    // error.
    env.files.MkdirAll = [](std::string_view p, mode_t) {
      return base::PathError("mkdir", p, EROFS);
    };
    EXPECT_EQ(Install(repo, env).message(),
              "create hooks dir: mkdir " + dir + ": read-only file system");
  }
  {
    base::Environment env = env_;
    env.files.Chmod = [](std::string_view p, mode_t) -> base::Error {
      // An empty Error means success, so pre-commit passes and the install gets as far as saving
      // the user's pre-push.
      if (!base::HasSuffix(p, ".pre-velk")) return {};
      return base::PathError("chmod", p, EPERM);
    };
    EXPECT_EQ(Install(repo, env).message(), "preserve saved hook permissions: chmod " + dir +
                                                "/pre-push.pre-velk: operation not permitted");
    // The user's hook is still in place, and its copy stays.
    EXPECT_EQ(Read(dir + "/pre-push"), "#!/bin/sh\n");
    EXPECT_EQ(Read(dir + "/pre-push.pre-velk"), "#!/bin/sh\n");
  }
  {
    base::Environment env = env_;
    // Here all chmod calls fail, and the install stops at pre-commit, which comes first. The
    // message also shows that a hook already managed has its mode set again.
    env.files.Chmod = [](std::string_view p, mode_t) { return base::PathError("chmod", p, EPERM); };
    EXPECT_EQ(Install(repo, env).message(),
              "make hook executable: chmod " + dir + "/pre-commit: operation not permitted");
  }
  {
    // A hook that cannot be written leaves the user's hook where it was, its copy beside it;
    // the copy that the stopped install above left is the same, so it is used again.
    base::Environment env = env_;
    env.files.WriteFile = [real = env_.files.WriteFile](std::string_view p, std::string_view d,
                                                        mode_t m) -> base::Error {
      // The suffix does not match pre-push.pre-velk, so writing a backup would still work and just
      // the hook itself fails.
      if (base::HasSuffix(p, "/pre-push")) return base::PathError("open", p, ENOSPC);
      return real(p, d, m);
    };
    EXPECT_EQ(Install(repo, env).message(),
              "write hook: open " + dir + "/pre-push: no space left on device");
    EXPECT_EQ(Read(dir + "/pre-push"), "#!/bin/sh\n");
    EXPECT_EQ(Read(dir + "/pre-push.pre-velk"), "#!/bin/sh\n");
    // An existing backup with the same content is no conflict. A second copy here would mean that
    // each failed attempt adds another file.
    EXPECT_FALSE(base::Exists(dir + "/pre-push.pre-velk.1"));
  }
}

TEST(HooksPieces, ShellSingleQuote) {
  EXPECT_EQ(shellSingleQuote(""), "''");
  // Inside single quotes the shell leaves spaces and $x alone, so neither needs an escape.
  EXPECT_EQ(shellSingleQuote("/a b/$x"), "'/a b/$x'");
  // The quote in the middle ends the string, follows as \' and starts a new string: 'it' then \'
  // then 's', which the shell joins to it's.
  EXPECT_EQ(shellSingleQuote("it's"), "'it'\\''s'");
}

TEST(HooksPieces, IsChildPath) {
  // A path is not its own child. "/r/../x" cleans to "/x" and so lies outside "/r"; "/rx" shows
  // that whole components are compared, not a text prefix; "/a" under "/" needs care because the
  // parent already ends in a slash.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/r/hooks", "/r", true}, {"/r", "/r", false},      {"/r/../x", "/r", false},
      {"/rx", "/r", false},     {"/", "/", false},        {"/a", "/", true},
      {"rel", "/r", false},     {"/r/a/b", "/r/a", true},
  };
  for (const auto& [child, parent, want] : cases) {
    EXPECT_EQ(isChildPath(child, parent), want) << child << " in " << parent;
  }
}

TEST_F(HooksTest, CanonicalBoundaryPathResolvesTheExistingPrefix) {
  std::string real = base::JoinPath(tmp_, "real");
  ASSERT_FALSE(base::MkdirAll(real));
  ASSERT_EQ(::symlink(real.c_str(), (tmp_ + "/alias").c_str()), 0);
  // The part that exists is resolved, so alias becomes real; the rest, not/yet, is added unchanged
  // and the final slash is dropped. This is what lets a hooks directory be checked before it is
  // created.
  auto got = canonicalBoundaryPath(tmp_ + "/alias/not/yet/", env_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, real + "/not/yet");
  EXPECT_EQ(*canonicalBoundaryPath(tmp_ + "/alias", env_), real);

  WriteFile(tmp_ + "/file", "x");
  // A regular file in the middle of the path is an error. It must not be taken for a part that
  // simply does not exist yet.
  EXPECT_FALSE(canonicalBoundaryPath(tmp_ + "/file/below", env_));
}

TEST(HooksJson, FieldsInOrderWithEmptyOnesLeftOut) {
  Diagnostics d;
  d.State = "not_git";
  d.ScanState = "not_run";
  d.PreCommit = HookStatus{"", "not_git", false, false, false, false, "not a git working tree: x"};
  d.PrePush = HookStatus{"/h/pre-push", "ready", true, true, true, true, ""};
  // hooks_dir, repair and detail disappear when empty, while path stays even as an empty string
  // and false flags are written out. Readers of the output can therefore rely on path and the
  // flags being there.
  EXPECT_EQ(base::Encode(ToJson(d)),
            R"({"state":"not_git","installed":false,"ready":false,"scan_state":"not_run",)"
            R"("pre_commit":{"path":"","state":"not_git","present":false,"managed":false,)"
            R"("executable":false,"current":false,"detail":"not a git working tree: x"},)"
            R"("pre_push":{"path":"/h/pre-push","state":"ready","present":true,"managed":true,)"
            R"("executable":true,"current":true}})");
  d.HooksDir = "/h";
  d.Repair = "fix";
  std::string s = base::Encode(ToJson(d));
  // Once set, hooks_dir comes right after state and repair comes last; the fields keep a fixed
  // order.
  EXPECT_TRUE(base::HasPrefix(s, R"({"state":"not_git","hooks_dir":"/h","installed")")) << s;
  EXPECT_TRUE(base::HasSuffix(s, R"(,"repair":"fix"})")) << s;
}

}  // namespace
}  // namespace velk::hooks
