// Launchers and the PATH block: their text, what shells make of it, and the files they touch.
#include "app/appops/launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "support/real_machine.hpp"
#include "support/support.hpp"

namespace velk::app::appops {
namespace {

using testsupport::RealMachine;

using testsupport::EnvGuard;
using testsupport::TempDir;

// The block for /v/bin in POSIX shells. The directory comes first, so its launchers win over
// commands of the same name later in PATH, and it is single-quoted so the shell expands nothing in
// it.
const std::string kBlockFor =
    "# >>> velk path >>>\nexport PATH='/v/bin':\"$PATH\"\n# <<< velk path <<<\n";

TEST(PathBlock, InsertedOnceAndReplacedInPlace) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // A new block goes at the end after exactly one blank line, whatever blank lines or missing line
  // break the file ended with, and CR LF becomes LF. A file of nothing but blanks becomes the
  // block alone. An existing block is replaced where it stands, so the lines around it keep their
  // order.
  const std::vector<Case> cases = {
      {"empty file", "", kBlockFor},
      {"blank file", " \n\n", kBlockFor},
      {"one line without a line break", "alias ll='ls -l'", "alias ll='ls -l'\n\n" + kBlockFor},
      {"lines with CR LF", "a\r\nb\r\n\n\n", "a\nb\n\n" + kBlockFor},
      {"current block at the end", "a\n\n" + kBlockFor, "a\n\n" + kBlockFor},
      {"old block between lines",
       "a\n# >>> velk path >>>\nexport PATH=/old:$PATH\n# <<< velk path <<<\nb\n",
       "a\n" + kBlockFor + "b\n"},
      {"end marker alone", "a\n# <<< velk path <<<\n", "a\n# <<< velk path <<<\n\n" + kBlockFor},
      {"markers in the wrong order", "# <<< velk path <<<\n# >>> velk path >>>\n",
       "# <<< velk path <<<\n# >>> velk path >>>\n\n" + kBlockFor},
  };
  for (const Case& c : cases) {
    const std::string once = upsertPathBlock(c.before, "/v/bin", "/bin/bash");
    EXPECT_EQ(once, c.after) << c.name;
    // Installing again must change nothing, or each connect would make the start-up file grow.
    EXPECT_EQ(upsertPathBlock(once, "/v/bin", "/bin/bash"), once) << c.name << " (again)";
  }
}

// How often each line (line breaks and blanks aside) occurs in the text.
std::map<std::string, int> lineCounts(std::string_view text) {
  // Counts rather than a set of lines, so losing one of two equal lines is noticed. Trimming also
  // drops the CR, which lets lines with CR LF match their LF form after the rewrite.
  std::map<std::string, int> counts;
  for (const std::string& line : base::Split(text, "\n")) {
    const std::string trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) ++counts[trimmed];
  }
  return counts;
}

// Start-up files whose markers do not pair up the way velk writes them (hand edits, a block cut
// in half, a marker quoted in a command): a block is a start marker line and the first end
// marker line after it with no other start marker in between, and no line of the user's is
// ever lost, however the markers stand. The lines of an old block hold "/old".
TEST(PathBlock, HostileFilesNeverLoseAUserLine) {
  const std::string start = "# >>> velk path >>>\n";
  const std::string end = "# <<< velk path <<<\n";
  // The directory differs from the one being installed, so a block that was left alone can be told
  // from one that was replaced.
  const std::string oldBlock = start + "export PATH='/old/bin':\"$PATH\"\n" + end;
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // Pairing goes by the nearest markers. In "start marker without an end before a block" the first
  // start meets another start before any end, so it is left as a plain line with IMPORTANT below
  // it, and the block begins at the second start. With two complete blocks the first is replaced
  // and the second stays. A marker counts only as a line of its own, not inside an echo.
  const std::vector<Case> cases = {
      {"start marker without an end",
       "# top\n" + start + "export IMPORTANT=1\nalias g=git\nsource ~/work.sh\n",
       "# top\n" + start + "export IMPORTANT=1\nalias g=git\nsource ~/work.sh\n\n" + kBlockFor},
      {"end marker without a start", "# top\n" + end + "export KEEP=1\n",
       "# top\n" + end + "export KEEP=1\n\n" + kBlockFor},
      {"end marker before a start marker", end + "export A=1\n" + start + "export B=1\n",
       end + "export A=1\n" + start + "export B=1\n\n" + kBlockFor},
      {"two blocks", "a\n" + oldBlock + "b\n" + oldBlock + "c\n",
       "a\n" + kBlockFor + "b\n" + oldBlock + "c\n"},
      {"block with lines of the user's around it", "a\nb\n" + oldBlock + "c\nd\n",
       "a\nb\n" + kBlockFor + "c\nd\n"},
      {"start marker without an end before a block",
       start + "export IMPORTANT=1\n" + oldBlock + "tail\n",
       start + "export IMPORTANT=1\n" + kBlockFor + "tail\n"},
      {"end marker without a start after a block", "a\n" + oldBlock + "b\n" + end + "c\n",
       "a\n" + kBlockFor + "b\n" + end + "c\n"},
      {"markers inside other lines",
       "echo '# >>> velk path >>>'\nexport X=1\necho '# <<< velk path <<<'\n",
       "echo '# >>> velk path >>>'\nexport X=1\necho '# <<< velk path <<<'\n\n" + kBlockFor},
      {"block with CR LF", "a\r\n" + start + "export PATH=/old:$PATH\r\n" + end + "b\r\n",
       "a\n" + kBlockFor + "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = upsertPathBlock(c.before, "/v/bin", "/bin/bash");
    EXPECT_EQ(once, c.after);
    EXPECT_EQ(upsertPathBlock(once, "/v/bin", "/bin/bash"), once) << "a second install";
    const std::map<std::string, int> had = lineCounts(c.before);
    const std::map<std::string, int> has = lineCounts(once);
    for (const auto& [line, count] : had) {
      // Only the PATH line of an old block may disappear. Marker lines are still counted, since a
      // replaced block brings its own pair back.
      if (line.find("/old") != std::string::npos) continue;
      // At least as many, not equally many: an appended block adds marker lines to those already
      // there, so a file with a lone start marker ends up with two.
      EXPECT_GE(has.count(line) != 0 ? has.at(line) : 0, count) << "lost: " << line;
    }
  }
}

// In fish PATH is a list, so the old value follows as separate words without a colon, and -gx
// makes the variable global and exported.
TEST(PathBlock, FishGetsItsOwnSyntax) {
  EXPECT_EQ(renderPathBlock("/v/bin", "/usr/local/bin/fish"),
            "# >>> velk path >>>\nset -gx PATH '/v/bin' $PATH\n# <<< velk path <<<\n");
}

// A directory whose name would run a command or end the quoting if written unquoted.
const std::string kHostileDir = "/tmp/we'ird $(touch pwned) `touch pwned2` \"q\" \\b/bin";

TEST(PathBlock, EveryShellReadsTheDirectoryLiterally) {
  TempDir dir("velk-pathblock");
  struct Case {
    std::string shell;
    // The POSIX form cuts everything from the first colon on, which works because the test
    // directory contains no colon. Fish counts list elements from 1.
    std::string print;  // prints the first PATH element
  };
  const std::vector<Case> cases = {
      {"/bin/sh", "printf '%s' \"${PATH%%:*}\""},
      {"/bin/bash", "printf '%s' \"${PATH%%:*}\""},
      {"/usr/bin/zsh", "printf '%s' \"${PATH%%:*}\""},
      {"/usr/bin/fish", "printf '%s' $PATH[1]"},
  };
  for (const Case& c : cases) {
    // A missing shell fails the test instead of being skipped, so the quoting is never left
    // unchecked for one of them; the loop still goes on to the others.
    if (!RealMachine().files.Lstat(c.shell).has_value()) {
      ADD_FAILURE() << c.shell << " is missing: run scripts/install-deps.sh";
      continue;
    }
    // The shell runs the block itself and then prints what it made of it, so the check covers real
    // parsing and not just the expected text.
    const std::string script = renderPathBlock(kHostileDir, c.shell) + c.print + "\n";
    base::SpawnOptions opts;
    opts.path = c.shell;
    opts.argv = {c.shell, "-c", script};
    // /usr/bin:/bin lets touch be found, so a substitution that did run would leave its file. The
    // working directory is the temporary one, where the relative names pwned and pwned2 would
    // land, and HOME keeps the user's own shell files out.
    opts.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path()};
    opts.dir = dir.path();
    auto res = base::RunCapture(base::Context::Background(), opts, "");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->out, kHostileDir) << c.shell << ": " << res->err;
    EXPECT_FALSE(RealMachine().files.Lstat(dir.file("pwned")).has_value()) << c.shell;
    EXPECT_FALSE(RealMachine().files.Lstat(dir.file("pwned2")).has_value()) << c.shell;
  }
}

TEST(Launcher, RunsVelkWithTheHomeAndTheArgumentsAsGiven) {
  TempDir dir("velk-launcher");
  // The home holds a quote, a blank and a command substitution, and the program path below holds a
  // blank, so either one left unquoted in the launcher would break the run or create pwned.
  const std::string home = dir.file("h'o $(touch pwned)");
  const std::string fake = dir.file("fake velk");
  // printf repeats its format for each argument, so the fake prints the home and then every
  // argument it got, each closed by a bar. An argument split in two or dropped would change the
  // number of bars.
  testsupport::WriteAll(fake, "#!/bin/sh\nprintf '%s|' \"$VELK_HOME\" \"$@\"\n");
  ::chmod(fake.c_str(), 0700);
  const std::string launcher = dir.file("web");
  testsupport::WriteAll(launcher, appLauncherContent(home, fake, "web"));
  ::chmod(launcher.c_str(), 0700);
  base::SpawnOptions opts;
  opts.path = launcher;
  // --help must reach the app and not be taken as an option of velk, "a b" must stay one word, and
  // "$HOME" must stay text. HOME is not in the environment given below.
  opts.argv = {launcher, "--help", "a b", "$HOME"};
  opts.env = {"PATH=/usr/bin:/bin"};
  opts.dir = dir.path();
  auto res = base::RunCapture(base::Context::Background(), opts, "");
  ASSERT_TRUE(res) << res.error().message();
  // The launcher adds app run web -- in front of the user's arguments, and the double dash is what
  // ends velk's own options. The whole line comes to the home, those four words, then the three
  // arguments unchanged.
  EXPECT_EQ(res->out, home + "|app|run|web|--|--help|a b|$HOME|") << res->err;
  EXPECT_FALSE(RealMachine().files.Lstat(dir.file("pwned")).has_value());
  // The marker has to be a line of its own in what is written. The file "mine" in the next test
  // has none and is refused.
  EXPECT_NE(appLauncherContent(home, fake, "web").find("\n# velk-managed launcher\n"),
            std::string::npos);
}

TEST(Launcher, NeverReplacesAFileItDidNotWrite) {
  TempDir dir("velk-launcher");
  EnvGuard home("VELK_HOME", dir.path());
  const base::Environment machine = base::Environment::System();
  auto first = installAppLauncher("web", machine);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, dir.file("bin/web"));
  auto info = RealMachine().files.Stat(*first);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0700u);
  EXPECT_TRUE(installAppLauncher("web", machine)) << "a launcher of an earlier install is replaced";
  // A launcher left empty or cut short by a crash is velk's own and is replaced whole.
  const std::string whole = testsupport::ReadAll(*first);
  // An empty file has no marker line, so recognising a leftover cannot rest on the marker alone.
  // The cut lengths 0, 25 and 60 cover nothing written at all and two unfinished beginnings.
  for (const std::string& torn : {std::string(), whole.substr(0, 25), whole.substr(0, 60)}) {
    testsupport::WriteAll(*first, torn);
    ASSERT_TRUE(installAppLauncher("web", machine)) << torn;
    EXPECT_EQ(testsupport::ReadAll(*first), whole) << torn;
  }

  testsupport::WriteAll(dir.file("bin/mine"), "#!/bin/sh\necho mine\n");
  // Planning alone already gives the refusal, so a caller can stop before it has changed anything.
  auto refused = planAppLauncher("mine", machine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "launcher path \"" + dir.file("bin/mine") +
                                           "\" already exists and is not managed by velk");
  EXPECT_EQ(testsupport::ReadAll(dir.file("bin/mine")), "#!/bin/sh\necho mine\n");
  // A slash in the name would lead to a path below or outside the launcher directory, so the name
  // is refused as such and not as a file problem.
  EXPECT_EQ(planAppLauncher("a/b", machine).error().message(), "invalid app name \"a/b\"");
}

// Planning refuses what the write would refuse, before anything is written: a FIFO (never
// opened, so planning does not wait on it), a link at the launcher path, a launcher directory
// that cannot be made.
TEST(Launcher, PlanningRefusesWhatTheWriteWould) {
  TempDir dir("velk-launcher");
  EnvGuard home("VELK_HOME", dir.path());
  const base::Environment machine = base::Environment::System();
  std::filesystem::create_directories(dir.file("bin"));
  ASSERT_EQ(::mkfifo(dir.file("bin/fifo").c_str(), 0600), 0);
  // The link's target holds real launcher text, so the refusal can only come from the link itself.
  // Following it would find a managed launcher and write to a file elsewhere.
  testsupport::WriteAll(dir.file("managed"), appLauncherContent(dir.path(), "velk", "link"));
  std::filesystem::create_symlink(dir.file("managed"), dir.file("bin/link"));
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fifo",
       "launcher path \"" + dir.file("bin/fifo") + "\" already exists and is not managed by velk"},
      {"link", "refusing to overwrite symlink " + dir.file("bin/link")},
  };
  for (const Case& c : cases) {
    auto plan = planAppLauncher(c.name, machine);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message(), c.message);
  }
  EXPECT_TRUE(RealMachine().files.Lstat(dir.file("bin/link"))->isSymlink);

  // A regular file stands where a parent directory of the new home would have to be, so the
  // launcher directory cannot be created below it.
  testsupport::WriteAll(dir.file("other"), "");
  // The environment object made earlier is used again, so this depends on VELK_HOME being looked
  // up at each call. The guards nest: this one goes first at the end of the test, then the outer
  // one.
  EnvGuard otherHome("VELK_HOME", dir.file("other/home"));
  auto plan = planAppLauncher("web", machine);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("not a directory"), std::string::npos)
      << plan.error().message();
}

// A start-up file whose directory this user may not write to is refused when the block is
// planned, before the launcher or the record is written. Root writes anywhere, so under root the
// planning runs in a child that has become an unprivileged user.
TEST(PathBlock, ADirectoryThatCannotTakeTheFileIsRefusedWhenPlanned) {
  TempDir dir("velk-launcher");
  const std::string user = dir.file("user");
  std::filesystem::create_directories(user);
  // The unprivileged child has to be able to pass through the temporary directory to reach the
  // home inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(user.c_str(), 0755), 0);
  struct Case {
    std::string shell;
    std::string message;
  };
  // Without a known shell the file is .profile, directly in the home. For fish the directory
  // .config would have to be made first, so the error names that step and not the config file.
  const std::vector<Case> cases = {
      {"", "write " + user + "/.profile: permission denied"},
      {"/usr/bin/fish", "mkdir " + user + "/.config: permission denied"},
  };
  for (const Case& c : cases) {
    base::Environment env = base::Environment::System();
    env.processes.UserHomeDir = [&]() -> base::Result<std::string> { return user; };
    // Everything but SHELL reads as unset, so an XDG_CONFIG_HOME on the machine running the test
    // cannot move the fish file.
    env.processes.Getenv = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "SHELL") return c.shell;
      return std::nullopt;
    };
    // Returns plain text so the outcome can pass through a pipe from the child. An accepted plan
    // gives "planned", which matches no expected message.
    auto refusal = [&]() -> std::string {
      auto plan = planLauncherDirOnPath("/v/bin", env);
      return plan ? std::string("planned") : plan.error().message();
    };
    std::string got;
    if (::geteuid() != 0) {
      got = refusal();
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child must leave through _exit: returning would run the rest of the tests a second
      // time, and the destructor of the temporary directory with them.
      if (pid == 0) {
        ::close(fds[0]);
        // The groups go first, because a process that has given up root may no longer change them.
        // Setting the real, effective and saved ids together leaves no way back to root. Exit
        // status 2 marks a failure here and 1 a failed write to the pipe.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
          ::_exit(2);
        }
        const std::string text = refusal();
        const bool written =
            ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
      }
      ::close(fds[1]);
      char buf[512];
      // The read ends when the last write end is closed, so the parent has to close its own copy
      // before this loop or it would wait forever. Reading comes before waitpid so the child
      // cannot get stuck on a full pipe.
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
      ::close(fds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(got, c.message) << c.shell;
  }
  // Planning may test for access but must leave nothing behind, not even an empty .config
  // directory.
  EXPECT_TRUE(std::filesystem::is_empty(user));
}

TEST(Launcher, DisconnectRemovesOnlyAManagedLauncherInTheBinDirectory) {
  TempDir dir("velk-launcher");
  EnvGuard home("VELK_HOME", dir.path());
  const base::Environment machine = base::Environment::System();
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::create_directories(dir.file("elsewhere"));
  const std::string managed = appLauncherContent(dir.path(), "velk", "x");
  testsupport::WriteAll(dir.file("bin/managed"), managed);
  testsupport::WriteAll(dir.file("bin/users"), "#!/bin/sh\necho mine\n");
  // Same text as the managed launcher, so its place outside the bin directory is the one reason to
  // keep it.
  testsupport::WriteAll(dir.file("elsewhere/outside"), managed);
  // Points at a launcher that could be removed, which shows that the link itself is judged and not
  // what it leads to.
  std::filesystem::create_symlink(dir.file("bin/managed"), dir.file("bin/link"));
  struct Case {
    std::string path;
    bool removed;
    std::string kept;
  };
  // A launcher that is already gone counts as removed, so disconnecting twice works. One that is
  // kept is no error either: the call succeeds and Kept gives the reason. bin/managed comes last,
  // so the link still has its target when it is checked.
  const std::vector<Case> cases = {
      {dir.file("bin/gone"), true, ""},
      {dir.file("bin/users"), false, "it is not a velk-managed launcher"},
      {dir.file("bin/link"), false, "it is not a regular file"},
      {dir.file("elsewhere/outside"), false, "it is outside the velk launcher directory"},
      {dir.file("bin/managed"), true, ""},
  };
  std::vector<std::string> removedPaths;
  // The removal is passed in, so the test sees each path that is really deleted and not just what
  // the result claims.
  auto remove = [&](const std::string& p) {
    removedPaths.push_back(p);
    return RealMachine().files.Remove(p);
  };
  for (const Case& c : cases) {
    auto got = removeAppLauncher(c.path, remove, machine);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(got->Removed, c.removed) << c.path;
    EXPECT_EQ(got->Kept, c.kept) << c.path;
  }
  // One path, although two cases report Removed: for bin/gone the function was not called at all.
  EXPECT_EQ(removedPaths, std::vector<std::string>{dir.file("bin/managed")});
  EXPECT_TRUE(RealMachine().files.Lstat(dir.file("bin/users")).has_value());
  EXPECT_TRUE(RealMachine().files.Lstat(dir.file("elsewhere/outside")).has_value());
}

TEST(PathBlock, StartupFileFollowsTheShell) {
  base::Environment home = base::Environment::System();
  home.processes.UserHomeDir = []() -> base::Result<std::string> { return std::string("/u"); };
  // A copy taken before Getenv is replaced. A lambda that called home.processes.Getenv instead
  // would call itself without end.
  const auto realGetenv = home.processes.Getenv;
  struct Case {
    std::string shell;
    std::optional<std::string> xdg;
    std::string want;
  };
  // The last part of the shell's path decides, so fish in /usr/local/bin is still fish. Unknown
  // shells and an empty SHELL fall back to .profile. XDG_CONFIG_HOME matters for fish, and a
  // relative value is ignored: "relative" gives /u/.config/fish/config.fish as if it were unset.
  const std::vector<Case> cases = {
      {"/bin/zsh", std::nullopt, "/u/.zshrc"},
      {"/usr/bin/bash", std::nullopt, "/u/.bashrc"},
      {"/usr/local/bin/fish", std::nullopt, "/u/.config/fish/config.fish"},
      {"/usr/local/bin/fish", "/x/cfg", "/x/cfg/fish/config.fish"},
      {"/usr/local/bin/fish", "relative", "/u/.config/fish/config.fish"},
      {"/bin/dash", std::nullopt, "/u/.profile"},
      {"", std::nullopt, "/u/.profile"},
  };
  for (const Case& c : cases) {
    EnvGuard env("XDG_CONFIG_HOME", c.xdg);
    // Only SHELL is made up; XDG_CONFIG_HOME still comes from the process environment that the
    // guard above has set. The lambda refers to c, so it is replaced on each pass.
    home.processes.Getenv = [&](std::string_view name) -> std::optional<std::string> {
      return name == "SHELL" ? std::optional<std::string>(c.shell) : realGetenv(name);
    };
    auto got = launcherShellConfigPath(home);
    ASSERT_TRUE(got) << c.shell;
    EXPECT_EQ(*got, c.want) << c.shell;
  }
}

// The machine's environment for a bash user whose home is `dir`.
base::Environment bashUserIn(const TempDir& dir) {
  base::Environment home = base::Environment::System();
  // The path is copied into the lambda, so the returned environment does not depend on the TempDir
  // object staying where it is.
  home.processes.UserHomeDir = [path = dir.path()]() -> base::Result<std::string> { return path; };
  const auto realGetenv = home.processes.Getenv;
  home.processes.Getenv = [realGetenv](std::string_view name) -> std::optional<std::string> {
    return name == "SHELL" ? std::optional<std::string>("/bin/bash") : realGetenv(name);
  };
  return home;
}

TEST(PathBlock, WritesKeepTheFileAndItsModeAndFollowALinkedFile) {
  TempDir dir("velk-pathblock");
  base::Environment home = bashUserIn(dir);
  std::filesystem::create_directories(dir.file("dotfiles"));
  // The file behind the link has a mode of its own, 0640, so both a new file with a default mode
  // and a replaced link would be noticed.
  testsupport::WriteAll(dir.file("dotfiles/bashrc"), "export EDITOR=vi\n");
  ::chmod(dir.file("dotfiles/bashrc").c_str(), 0640);
  std::filesystem::create_symlink(dir.file("dotfiles/bashrc"), dir.file(".bashrc"));

  auto first = ensureLauncherDirOnPath("/v/bin", home);
  ASSERT_TRUE(first) << first.error().message();
  // The update names the path the shell reads, the link, and not the file that was really written.
  // The second part says whether anything changed.
  EXPECT_EQ(*first, (AppPathUpdate{dir.file(".bashrc"), true}));
  EXPECT_EQ(testsupport::ReadAll(dir.file("dotfiles/bashrc")), "export EDITOR=vi\n\n" + kBlockFor);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".bashrc")));
  EXPECT_EQ(RealMachine().files.Stat(dir.file("dotfiles/bashrc"))->mode, 0640u);

  auto again = ensureLauncherDirOnPath("/v/bin", home);
  ASSERT_TRUE(again);
  // The block is already there, so the call succeeds and reports no change, which lets a caller
  // tell an update from a repeat.
  EXPECT_EQ(*again, (AppPathUpdate{dir.file(".bashrc"), false}));
}

// A start-up file that is a link to a file not there yet (a fresh dotfiles checkout) reads as
// empty: the block goes into the file the link names, created with mode 0600, and the link stays.
TEST(PathBlock, ALinkToAMissingFileCreatesItsTarget) {
  struct Link {
    std::string at;    // below the home directory
    std::string text;  // "@/" stands for the home directory
  };
  struct Case {
    std::string label;
    std::vector<std::string> dirs;  // made first, below the home directory
    std::vector<Link> links;
    std::string created;  // below the home directory
  };
  // Each link is read from the directory it stands in: in the chain, "shell/bashrc" inside
  // dotfiles means dotfiles/shell/bashrc. In the last case sub leads to real/sub, so
  // "sub/../bashrc" is real/bashrc, as the system resolves it. Shortening the text first would
  // give bashrc in the home and create the wrong file.
  const std::vector<Case> cases = {
      {"relative link", {"dotfiles"}, {{".bashrc", "dotfiles/bashrc"}}, "dotfiles/bashrc"},
      {"absolute link", {"dotfiles"}, {{".bashrc", "@/dotfiles/bashrc"}}, "dotfiles/bashrc"},
      {"chain of links",
       {"dotfiles/shell"},
       {{".bashrc", "dotfiles/bashrc"}, {"dotfiles/bashrc", "shell/bashrc"}},
       "dotfiles/shell/bashrc"},
      {"directory not there yet", {}, {{".bashrc", "dotfiles/new/bashrc"}}, "dotfiles/new/bashrc"},
      {"dot-dot through a linked directory",
       {"real/sub"},
       {{"sub", "real/sub"}, {".bashrc", "sub/../bashrc"}},
       "real/bashrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("velk-pathblock");
    base::Environment home = bashUserIn(dir);
    for (const std::string& d : c.dirs) std::filesystem::create_directories(dir.file(d));
    for (const Link& l : c.links) {
      // The home directory is a new temporary one for each case, so absolute links can be
      // completed only here.
      const std::string text = l.text.starts_with("@/") ? dir.file(l.text.substr(2)) : l.text;
      std::filesystem::create_symlink(text, dir.file(l.at));
    }

    auto update = ensureLauncherDirOnPath("/v/bin", home);
    ASSERT_TRUE(update) << update.error().message();
    EXPECT_EQ(*update, (AppPathUpdate{dir.file(".bashrc"), true}));
    EXPECT_EQ(testsupport::ReadAll(dir.file(c.created)), kBlockFor);
    // Lstat does not follow links, so this shows that the last name in the chain became a real
    // file and was not turned into another link.
    auto info = RealMachine().files.Lstat(dir.file(c.created));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->isSymlink);
    EXPECT_EQ(info->mode, 0600u);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".bashrc")));
    EXPECT_EQ(testsupport::ReadAll(dir.file(".bashrc")), kBlockFor) << "read through the link";
    auto again = ensureLauncherDirOnPath("/v/bin", home);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (AppPathUpdate{dir.file(".bashrc"), false}));
  }
}

// A start-up file that is a FIFO (directly or through a link) or larger than the bound fails
// the write with a clear error instead of blocking or being read whole, and nothing is written.
// A FIFO read that blocks is released after a generous wait, so a fault fails the test instead
// of hanging it.
TEST(PathBlock, AStartupFileThatIsNoRegularFileOrTooLargeFails) {
  struct Case {
    std::string label;
    std::string fifo;     // made below the home directory when not empty
    std::string link;     // .bashrc links here (below the home directory) when not empty
    std::string sparse;   // made below the home directory, one byte over the bound
    std::string message;  // the end of the error
  };
  const std::vector<Case> cases = {
      {"a FIFO", ".bashrc", "", "", ": not a regular file"},
      {"a link to a FIFO", "dotfiles/bashrc", "dotfiles/bashrc", "", ": not a regular file"},
      {"a file over the bound", "", "", ".bashrc", ": larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("velk-pathblock");
    base::Environment home = bashUserIn(dir);
    std::filesystem::create_directories(dir.file("dotfiles"));
    if (!c.fifo.empty()) {
      ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0600), 0);
    }
    if (!c.link.empty()) std::filesystem::create_symlink(dir.file(c.link), dir.file(".bashrc"));
    if (!c.sparse.empty()) {
      testsupport::WriteAll(dir.file(c.sparse), "");
      // Growing the file this way sets its size without writing the data, so the test stays quick.
      // One byte over the limit also pins down where the limit lies.
      std::filesystem::resize_file(dir.file(c.sparse), kMaxShellConfigBytes + 1);
    }

    // Lists the whole tree, so a temporary file left in any directory below the home shows up too.
    // Sorting is needed because directory order is not fixed between two walks.
    const auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        names.push_back(e.path().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = entries();

    // Runs on its own thread so that the test can notice a blocked read. The lambda refers to
    // home, which is why the result has to be collected before this pass ends.
    auto pending =
        std::async(std::launch::async, [&] { return ensureLauncherDirOnPath("/v/bin", home); });
    if (pending.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on the FIFO";
      // A writer that comes and goes lets the blocked open and read end.
      const int writer = ::open(dir.file(c.fifo).c_str(), O_RDWR | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    // Waits for the thread to finish, so this has to come after the release above or a blocked
    // read would hang the test here.
    auto update = pending.get();
    ASSERT_FALSE(update);
    // Compares just the end, since the message starts with a path that differs from run to run.
    EXPECT_TRUE(base::HasSuffix(update.error().message(), c.message)) << update.error().message();
    if (!c.fifo.empty()) {
      EXPECT_TRUE(std::filesystem::is_fifo(dir.file(c.fifo)));
    }
    if (!c.sparse.empty()) {
      EXPECT_EQ(std::filesystem::file_size(dir.file(c.sparse)), kMaxShellConfigBytes + 1);
    }
    EXPECT_EQ(entries(), before) << "nothing written next to the start-up file";
  }
}

// A relative velk home (VELK_HOME=vh) is written absolute, against the working directory, into
// the PATH block and the launcher: a relative PATH entry would let whatever directory a shell is
// in shadow system commands.
TEST(PathBlock, ARelativeHomeIsWrittenAbsolute) {
  TempDir dir("velk-pathblock");
  EnvGuard velkHome("VELK_HOME", "vh");
  base::Environment home = base::Environment::System();
  home.processes.UserHomeDir = [&]() -> base::Result<std::string> { return dir.path(); };
  const auto realGetenv = home.processes.Getenv;
  home.processes.Getenv = [realGetenv](std::string_view name) -> std::optional<std::string> {
    // A fixed PATH keeps the machine's own out of the test: a directory already listed there would
    // be left alone and no block written.
    if (name == "PATH") return std::string("/usr/bin:/bin");
    return name == "SHELL" ? std::optional<std::string>("/bin/bash") : realGetenv(name);
  };
  // Resolves against a made-up working directory, so the test need not change the directory of the
  // whole process. vh becomes <dir>/wd/vh and vh/bin becomes <dir>/wd/vh/bin.
  home.files.Abs = [&](std::string_view p) -> base::Result<std::string> {
    return base::JoinPath(dir.file("wd"), p);
  };

  auto plan = planAppLauncher("web", home);
  ASSERT_TRUE(plan) << plan.error().message();
  // Looks for the complete line with its quotes and line breaks, so neither the relative home nor
  // a longer path would pass.
  EXPECT_NE(plan->Content.find("\nexport VELK_HOME='" + dir.file("wd/vh") + "'\n"),
            std::string::npos)
      << plan->Content;

  std::ostringstream err;
  // The answer {true, true} is given in advance, so no question is asked and the input may be
  // null.
  auto update = ensureLauncherDirOnPathChoice({true, true}, nullptr, err, false, "vh/bin", home);
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(*update, (AppPathUpdate{dir.file(".bashrc"), true}));
  EXPECT_EQ(testsupport::ReadAll(dir.file(".bashrc")), "# >>> velk path >>>\nexport PATH='" +
                                                           dir.file("wd/vh/bin") +
                                                           "':\"$PATH\"\n# <<< velk path <<<\n");
}

TEST(PathBlock, ALinkLoopStillFails) {
  TempDir dir("velk-pathblock");
  base::Environment home = bashUserIn(dir);
  // The two links point at each other, so there is no final file to create. This must not be
  // mistaken for the link to a missing file, which is allowed.
  std::filesystem::create_symlink("loop", dir.file(".bashrc"));
  std::filesystem::create_symlink(".bashrc", dir.file("loop"));
  EXPECT_FALSE(ensureLauncherDirOnPath("/v/bin", home));
  // is_symlink looks at the link itself, so it works on a loop, and it shows that neither link was
  // replaced by a file in the attempt.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".bashrc")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("loop")));
}

TEST(PathBlock, ChoicesWithoutATerminalAnswerNo) {
  TempDir dir("velk-pathblock");
  base::Environment home = base::Environment::System();
  home.processes.UserHomeDir = [&]() -> base::Result<std::string> { return dir.path(); };
  // The answers come through a pipe, which is a terminal only when the environment says so.
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  // Two answers of yes are waiting, so a "no" below cannot come from an empty input. With the
  // write end closed, a read past them would end instead of blocking.
  ASSERT_EQ(::write(answers[1], "yes\nyes\n", 8), 8);
  ::close(answers[1]);
  ttyutil::FdIStream in(answers[0]);
  // Ties the stream to home, through which it is decided whether the descriptor is a terminal.
  // IsTerminal is changed further down and the same stream must see that, so home has to outlive
  // this binding.
  const ttyutil::BindEnvironment bound(in, home);
  std::ostringstream err;
  // With no choice given and no terminal the answer is no, nothing is read and no prompt is
  // printed. A choice made by flag counts even without a terminal, as the next line shows.
  EXPECT_EQ(resolveAppLauncherInstallChoice("web", {}, &in, err, false), false);
  EXPECT_EQ(resolveAppLauncherInstallChoice("web", {true, true}, &in, err, false), true);
  auto update = ensureLauncherDirOnPathChoice({}, &in, err, false, "/v/bin", home);
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, AppPathUpdate{});
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(RealMachine().files.Lstat(dir.file(".profile")).has_value());

  // Asked on a terminal: the default is no, "y" or "yes" says yes.
  home.processes.IsTerminal = [&](int fd) { return fd == answers[0]; };
  // Reads the first yes, which is still there because the calls above left the pipe alone.
  EXPECT_EQ(resolveAppLauncherInstallChoice("web", {}, &in, err, false), true);
  EXPECT_EQ(err.str(), "Install launcher command \"web\"? [y/N]: ");
  // With the last argument true the question is not asked and takes its default, no. The second
  // yes is still waiting, so the answer does not come from the input running out.
  EXPECT_EQ(resolveAppLauncherInstallChoice("web", {}, &in, err, true), false) << "--yes";
  ::close(answers[0]);
}

TEST(PathBlock, ADirectoryAlreadyOnPathIsLeftAlone) {
  struct Case {
    std::string path;
    bool found;
  };
  // Entries are compared as whole paths after trimming and tidying: "/v/bin/", " /v/bin " and
  // "/v//bin/." all match. Case counts, and "/v/bin2" or the parent "/v" is no match, which a
  // search for the plain text could get wrong. An empty PATH contains nothing.
  const std::vector<Case> cases = {
      {"/usr/bin:/v/bin", true}, {"/v/bin/", true}, {" /v/bin :/x", true}, {"/v//bin/.", true},
      {"/V/bin", false},         {"", false},       {"/v/bin2:/v", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathContainsDir(c.path, "/v/bin"), c.found) << c.path;
  }
  EnvGuard env("PATH", "/usr/bin:/v/bin/");
  std::ostringstream err;
  // Uses the machine's real environment, so the check of PATH has to come before any write: even
  // with the answer {true, true}, a directory already listed leaves the start-up file alone and
  // gives an empty update.
  auto update = ensureLauncherDirOnPathChoice({true, true}, nullptr, err, false, "/v/bin",
                                              base::Environment::System());
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, AppPathUpdate{});
}

}  // namespace
}  // namespace velk::app::appops
