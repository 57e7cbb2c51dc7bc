// `velk app` from outside: saved apps run through their launchers from bash, zsh and fish, with
// the mapped secret delivered and the output redacted; the PATH block in each shell's start-up
// file; disconnect next to a file of the user's; the refusal in an agent-protected context; an
// app of a project run under a daemon session; and the interactive shell on a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "e2e_support.hpp"
#include "pty_support.hpp"

namespace velk {
namespace app_e2e {

namespace fs = std::filesystem;

constexpr char kValue[] = "app-e2e-s3cr3t-8812";
constexpr char kPassword[] = "an app e2e master password";

using Outcome = testing::VelkRun;
using testing::slurp;

// A git project with the stored secret OPENAI_KEY (exposed to it) and the app "demo" that
// prints it; the daemon a run starts is stopped afterwards.
class AppE2E : public testing::ProjectSandbox {
 protected:
  AppE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Outcome add = velk({"secret", "add", "OPENAI_KEY", "--from-stdin", "--expose=always"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
    Outcome connect =
        velk({"app", "connect", "demo", "--cmd", "printenv OPENAI", "--env", "OPENAI=@OPENAI_KEY"});
    ASSERT_EQ(connect.status, 0) << connect.err;
    EXPECT_NE(connect.out.find("App connected"), std::string::npos) << connect.out;
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path launcher() const { return dir_ / "velk-home" / "bin" / "demo"; }
};

TEST_F(AppE2E, LauncherOnPathInEveryShellDeliversTheSecretRedacted) {
  struct Shell {
    std::string program;
    fs::path startup;
    std::vector<std::string> argv;  // runs "demo" the way a user would
  };
  const std::vector<Shell> shells = {
      {"/usr/bin/bash", home() / ".bashrc", {"bash", "-ic", "demo"}},
      {"/usr/bin/zsh", home() / ".zshrc", {"zsh", "-ic", "demo"}},
      {"/usr/bin/fish", dir_ / "config" / "fish" / "config.fish", {"fish", "-c", "demo"}},
  };
  for (const Shell& sh : shells) {
    SCOPED_TRACE(sh.program);
    ASSERT_TRUE(fs::exists(sh.program)) << "run scripts/install-deps.sh";
    fs::create_directories(sh.startup.parent_path());
    { std::ofstream(sh.startup) << "# my own settings\nexport EDITOR=vi"; }
    env_["SHELL"] = sh.program;
    Outcome first = velk({"app", "install", "demo", "--add-to-path", "--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("\"path_update\":{\"config_path\":\"" + sh.startup.string() +
                             "\",\"changed\":true}"),
              std::string::npos)
        << first.out;
    Outcome again = velk({"app", "install", "demo", "--add-to-path=always", "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("\"changed\":false"), std::string::npos) << again.out;

    const std::string text = slurp(sh.startup);
    EXPECT_TRUE(base::HasPrefix(text, "# my own settings\nexport EDITOR=vi\n\n# >>> velk path"))
        << text;
    EXPECT_EQ(text.find("# >>> velk path >>>"), text.rfind("# >>> velk path >>>")) << text;

    Outcome ran = run(sh.program, sh.argv);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "[REDACTED]\n") << ran.err;
    EXPECT_EQ(ran.err.find(kValue), std::string::npos) << ran.err;
  }
  env_.erase("SHELL");
}

// A fresh dotfiles checkout: the start-up file is a link to a file not written yet.
TEST_F(AppE2E, APathBlockForALinkToAMissingFileCreatesTheFile) {
  env_.erase("SHELL");
  fs::create_directories(home() / "dotfiles");
  fs::create_symlink("dotfiles/profile", home() / ".profile");
  Outcome install = velk({"app", "install", "demo", "--add-to-path=always", "--json"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_NE(install.out.find("\"changed\":true"), std::string::npos) << install.out;
  EXPECT_TRUE(fs::is_symlink(home() / ".profile"));
  EXPECT_TRUE(base::HasPrefix(slurp(home() / "dotfiles" / "profile"), "# >>> velk path >>>\n"));
  EXPECT_EQ(fs::status(home() / "dotfiles" / "profile").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A start marker left without its end by a hand edit: the block goes after the user's lines
// and later installs keep them.
TEST_F(AppE2E, AStartMarkerWithoutItsEndKeepsTheLinesAfterIt) {
  env_["SHELL"] = "/bin/bash";
  const std::string mine =
      "# top\n# >>> velk path >>>\nexport IMPORTANT=1\nalias g=git\nsource ~/work.sh\n";
  { std::ofstream(home() / ".bashrc") << mine; }
  Outcome first = velk({"app", "install", "demo", "--add-to-path=always", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("\"changed\":true"), std::string::npos) << first.out;
  Outcome second = velk({"app", "install", "demo", "--add-to-path=always", "--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("\"changed\":false"), std::string::npos) << second.out;
  env_.erase("SHELL");
  const std::string text = slurp(home() / ".bashrc");
  EXPECT_TRUE(base::HasPrefix(text, mine + "\n# >>> velk path >>>\n")) << text;
}

// With a relative VELK_HOME the PATH block and the launcher name the home absolutely: a
// relative PATH entry would follow whatever directory a shell is in.
TEST_F(AppE2E, ARelativeHomeIsWrittenAbsolute) {
  const fs::path velkHome = dir_ / "velk-home";
  env_["VELK_HOME"] = fs::relative(velkHome, cwd_).string();
  ASSERT_FALSE(fs::path(env_["VELK_HOME"]).is_absolute());
  env_["SHELL"] = "/bin/bash";
  Outcome install = velk({"app", "install", "demo", "--add-to-path=always", "--json"});
  env_.erase("SHELL");
  env_["VELK_HOME"] = velkHome.string();
  ASSERT_EQ(install.status, 0) << install.err;
  const std::string text = slurp(home() / ".bashrc");
  const std::string lead = "export PATH='";
  const size_t at = text.find(lead);
  ASSERT_NE(at, std::string::npos) << text;
  const fs::path entry =
      text.substr(at + lead.size(), text.find('\'', at + lead.size()) - at - lead.size());
  EXPECT_TRUE(entry.is_absolute()) << text;
  EXPECT_TRUE(fs::equivalent(entry, velkHome / "bin")) << text;
  const std::string launcherText = slurp(launcher());
  const std::string homeLead = "export VELK_HOME='";
  const size_t h = launcherText.find(homeLead);
  ASSERT_NE(h, std::string::npos) << launcherText;
  const fs::path named = launcherText.substr(
      h + homeLead.size(), launcherText.find('\'', h + homeLead.size()) - h - homeLead.size());
  EXPECT_TRUE(named.is_absolute()) << launcherText;
  EXPECT_TRUE(fs::equivalent(named, velkHome)) << launcherText;
}

// Every entry under the sandbox but the daemon's runtime files and git's own: its kind, its
// mode and a regular file's content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (name == "velk-home/runtime" || it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status st = fs::symlink_status(it->path());
    std::string entry = std::to_string(static_cast<int>(st.type())) + " " +
                        std::to_string(static_cast<int>(st.permissions()));
    if (st.type() == fs::file_type::regular) entry += " " + slurp(it->path());
    out[name] = entry;
  }
  return out;
}

// The entries added, changed or removed between two snapshots, one line each.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, entry] : after) {
    auto it = before.find(name);
    if (it == before.end()) out += "added " + name + "\n";
    if (it != before.end() && it->second != entry) out += "changed " + name + "\n";
  }
  for (const auto& [name, entry] : before) {
    if (!after.count(name)) out += "removed " + name + "\n";
  }
  return out;
}

// An install or connect refused at its launcher or PATH step is refused before anything is
// written: no launcher, no record change, no audit event, the start-up file as it was.
TEST_F(AppE2E, ARefusedInstallOrConnectWritesNothing) {
  const fs::path bashrc = home() / ".bashrc";
  const fs::path fishDir = dir_ / "config" / "fish";
  const fs::path bin = dir_ / "velk-home" / "bin";
  struct Case {
    std::string name;
    std::string shell;
    std::function<void()> make;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<std::string> install = {"app", "install", "demo", "--add-to-path=always"};
  const std::vector<std::string> connect = {
      "app", "connect", "other", "--cmd", "echo hi", "--install", "--add-to-path=always"};
  const std::vector<Case> cases = {
      {"start-up file is a directory, install", "/bin/bash",
       [&] { fs::create_directories(bashrc); }, install, 1,
       "read " + bashrc.string() + ": not a regular file"},
      {"start-up file is a directory, connect", "/bin/bash",
       [&] { fs::create_directories(bashrc); }, connect, 1,
       "read " + bashrc.string() + ": not a regular file"},
      {"start-up directory is a file, install", "/usr/bin/fish",
       [&] {
         fs::create_directories(fishDir.parent_path());
         std::ofstream(fishDir) << "mine\n";
       },
       install, 1, "not a directory"},
      {"a link at the launcher path, install",
       "/bin/bash",
       [&] {
         fs::create_directories(bin);
         fs::copy_file(dir_ / "demo-launcher", dir_ / "elsewhere");
         fs::create_symlink(dir_ / "elsewhere", launcher());
       },
       {"app", "install", "demo", "--add-to-path=never"},
       2,
       "refusing to overwrite symlink " + launcher().string()},
  };
  // A launcher of velk's own to link to.
  ASSERT_EQ(velk({"app", "install", "demo", "--add-to-path=never"}).status, 0);
  fs::copy_file(launcher(), dir_ / "demo-launcher");
  fs::remove_all(bin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    env_["SHELL"] = c.shell;
    const auto before = snapshot(dir_);
    Outcome refused = velk(c.args);
    env_.erase("SHELL");
    EXPECT_EQ(refused.status, c.status) << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_EQ(changes(before, snapshot(dir_)), "");
    for (const fs::path& made : {bashrc, fishDir, bin, dir_ / "elsewhere"}) fs::remove_all(made);
  }
}

TEST_F(AppE2E, DisconnectLeavesAFileOfTheUsersAtTheLauncherPath) {
  ASSERT_EQ(velk({"app", "install", "demo", "--add-to-path=never"}).status, 0);
  ASSERT_TRUE(fs::exists(launcher()));
  { std::ofstream(launcher()) << "#!/bin/sh\necho my own script\n"; }
  Outcome gone = velk({"app", "disconnect", "demo"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.err.find("left " + launcher().string() + " in place"), std::string::npos)
      << gone.err;
  EXPECT_EQ(slurp(launcher()), "#!/bin/sh\necho my own script\n");
  EXPECT_EQ(velk({"app", "run", "demo"}).status, 1) << "the app itself is gone";
}

TEST_F(AppE2E, AnAgentProtectedContextCannotConnectOrRun) {
  env_["VELK_AGENT_SAFE_MODE"] = "1";
  Outcome connect =
      velk({"app", "connect", "mine", "--cmd", "printenv K", "--env", "K=@OPENAI_KEY"});
  EXPECT_EQ(connect.status, 3) << connect.err;
  EXPECT_NE(connect.err.find("agent-protected"), std::string::npos) << connect.err;
  Outcome ran = velk({"app", "run", "demo"});
  EXPECT_EQ(ran.status, 3) << ran.err;
  EXPECT_EQ(ran.out, "");
  env_.erase("VELK_AGENT_SAFE_MODE");
  Outcome list = velk({"app", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find("\"mine\""), std::string::npos) << list.out;
}

TEST_F(AppE2E, AProjectAppRunsUnderASessionAndReportsTheExitCode) {
  Outcome connect =
      velk({"app", "connect", "proj", "--project-root", ".", "--cmd",
            "sh -c 'printenv KEY; echo \"$1\" >&2; exit 3' sh", "--env", "KEY=@OPENAI_KEY"});
  ASSERT_EQ(connect.status, 0) << connect.err;
  // A help word before "--" asks velk for help and runs nothing; after it, it is the app's.
  Outcome help = velk({"app", "run", "proj", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("velk app run\n")) << help.out;
  EXPECT_EQ(slurp(dir_ / "velk-home" / "audit.jsonl").find("exit_3"), std::string::npos);
  Outcome ran = velk({"app", "run", "proj", "--", "--help"});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.out, "[REDACTED]\n");
  EXPECT_NE(ran.err.find("--help\n"), std::string::npos) << "forwarded to the app";
  EXPECT_NE(ran.err.find("command exited with code 3"), std::string::npos) << ran.err;
  const std::string audit = slurp(dir_ / "velk-home" / "audit.jsonl");
  EXPECT_NE(audit.find("\"outcome\":\"exit_3\""), std::string::npos);
  EXPECT_NE(audit.find("app:proj"), std::string::npos) << "the session is labelled after the app";
  EXPECT_EQ(audit.find(kValue), std::string::npos);
}

// An app is given only what `velk run` in its project would deliver: a vault-only item is refused
// with the same message and status, with or without a project named.
TEST_F(AppE2E, AnItemNotExposedToTheProjectIsRefusedAsVelkRunRefusesIt) {
  ASSERT_EQ(velk({"secret", "add", "HIDDEN", "--from-stdin", "--vault-only"}, "hidden-value-0099")
                .status,
            0);
  Outcome run = velk({"run", "--env", "X=@HIDDEN", "--grant-project", "once", "--", "true"});
  ASSERT_EQ(run.status, 2) << run.err;
  const std::string refusal = "not exposed to project: reference \"@HIDDEN\"";
  ASSERT_NE(run.err.find(refusal), std::string::npos) << run.err;
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{}, std::vector<std::string>{"--project-root", "."}}) {
    std::vector<std::string> args = {"app", "connect", "leak", "--cmd", "sh /tmp/x.sh", "--env",
                                     "X=@HIDDEN"};
    args.insert(args.end(), where.begin(), where.end());
    Outcome connect = velk(args);
    EXPECT_EQ(connect.status, run.status) << connect.err;
    EXPECT_NE(connect.err.find(refusal), std::string::npos) << connect.err;
  }
  Outcome leak = velk({"app", "run", "leak"});
  EXPECT_NE(leak.status, 0);
  EXPECT_EQ(leak.out, "");
}

// The words after the app's name are the app's, even those that look like velk's own switches;
// a switch before the name is still velk's.
TEST_F(AppE2E, EveryWordAfterTheNameReachesTheApp) {
  const fs::path script = dir_ / "argv.sh";
  { std::ofstream(script) << "#!/bin/sh\nprintf '[%s]' \"$@\"; echo\n"; }
  fs::permissions(script, fs::perms::owner_all);
  Outcome connect = velk({"app", "connect", "argv", "--cmd", script.string(), "--install=always",
                          "--add-to-path=never"});
  ASSERT_EQ(connect.status, 0) << connect.err;
  const fs::path argvLauncher = dir_ / "velk-home" / "bin" / "argv";
  ASSERT_TRUE(fs::exists(argvLauncher));

  const std::vector<std::string> lookAlikes = {"x",          "-y", "--json", "--debug",
                                               "--no-color", "-q", "-v",     "--verbose=true"};
  struct Case {
    std::string label;
    bool throughLauncher;  // else the words follow "velk"
    std::vector<std::string> words;
    std::string out;
    bool debugLog;  // velk's own debug log was switched on
  };
  std::vector<std::string> viaRun = {"app", "run", "argv"};
  viaRun.insert(viaRun.end(), lookAlikes.begin(), lookAlikes.end());
  const std::string allWords = "[x][-y][--json][--debug][--no-color][-q][-v][--verbose=true]\n";
  const std::vector<Case> cases = {
      {"launcher", true, lookAlikes, allWords, false},
      {"app run", false, viaRun, allWords, false},
      {"a value velk would refuse", true, {"x", "--json=maybe"}, "[x][--json=maybe]\n", false},
      {"words after a plain word",
       false,
       {"app", "run", "argv", "a", "-v", "b"},
       "[a][-v][b]\n",
       false},
      {"a double dash right after the name is dropped",
       false,
       {"app", "run", "argv", "--", "-v"},
       "[-v]\n",
       false},
      {"a second double dash is the app's",
       false,
       {"app", "run", "argv", "--", "--", "-v"},
       "[--][-v]\n",
       false},
      {"a help word through the launcher", true, {"--help"}, "[--help]\n", false},
      {"a short help word through the launcher", true, {"-h"}, "[-h]\n", false},
      {"a help word after a word through the launcher", true, {"x", "-h"}, "[x][-h]\n", false},
      {"a double dash through the launcher", true, {"--", "x"}, "[--][x]\n", false},
      {"a switch before app is velk's",
       false,
       {"--debug", "app", "run", "argv", "-v"},
       "[-v]\n",
       true},
      {"a switch before the name is velk's",
       false,
       {"app", "run", "--debug", "argv", "-q"},
       "[-q]\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv = {argvLauncher.string()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Outcome ran = c.throughLauncher ? run(argvLauncher.string(), argv) : velk(c.words);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, c.out) << ran.err;
    EXPECT_EQ(ran.err.find("debug logging enabled") != std::string::npos, c.debugLog) << ran.err;
  }

  // A help word typed after `velk app run <name>` is still velk's.
  Outcome help = velk({"app", "run", "argv", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(base::HasPrefix(help.out, "velk app run\n")) << help.out;

  // A launcher written before the "--" was added still runs the app with its words.
  const std::string current = slurp(argvLauncher);
  const std::string oldStyle = " -- \"$@\"\n";
  ASSERT_NE(current.find(oldStyle), std::string::npos) << current;
  { std::ofstream(argvLauncher) << current.substr(0, current.find(oldStyle)) + " \"$@\"\n"; }
  Outcome old = run(argvLauncher.string(), {argvLauncher.string(), "x", "-v"});
  EXPECT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(old.out, "[x][-v]\n") << old.err;
  ASSERT_EQ(velk({"app", "install", "argv", "--add-to-path=never"}).status, 0);
  EXPECT_EQ(slurp(argvLauncher), current) << "install rewrites an older launcher";

  // The shell of `app shell` gets its words the same way.
  env_["SHELL"] = "/bin/sh";
  Outcome shell = velk(
      {"app", "shell", "argv", "-c", "printf '[%s]' \"$@\"; echo", "sh", "-v", "--json", "-y"});
  env_.erase("SHELL");
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.out, "[-v][--json][-y]\n") << shell.err;
  env_["SHELL"] = "/bin/sh";
  Outcome dashed =
      velk({"app", "shell", "argv", "--", "-c", "printf '[%s]' \"$@\"; echo", "sh", "-v"});
  env_.erase("SHELL");
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_EQ(dashed.out, "[-v]\n") << dashed.err;
}

TEST_F(AppE2E, TheShellGetsATerminalAndItsOutputIsRedacted) {
  env_["SHELL"] = "/bin/sh";
  testing::PtyRun r = testing::runOnTerminal(
      VELK_BINARY, {"velk", "app", "shell", "demo"}, envList(), cwd_,
      {{"", "printenv OPENAI; tty >/dev/null && echo on-a-terminal; exit 4\n"}});
  env_.erase("SHELL");
  EXPECT_EQ(r.status, 1) << r.screen;
  EXPECT_NE(r.out.find("[REDACTED]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("on-a-terminal"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kValue), std::string::npos) << r.out;
  EXPECT_EQ(r.screen.find(kValue), std::string::npos) << r.screen;
}

}  // namespace app_e2e
}  // namespace velk
