/*
 * Checks the parts of agent setup that work on real files: atomic writes with backups, the wrapper
 * scripts, and the wiring, inspection and removal of each agent's configuration. Each fixture test
 * gets a new directory under /tmp and its own copy of the environment, whose clock, variables,
 * home directory and file writer a test can replace without affecting the next. AgentTable builds
 * on that with a home directory inside the scratch directory. The usual path is to wire an agent,
 * inspect the state it reports, then damage or remove something and look again. Refusal and
 * failure tests compare contents and modes to show what was left alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "agentconfig/atomic_write.hpp"
#include "agentconfig/diagnostics.hpp"
#include "agentconfig/editors.hpp"
#include "agentconfig/inspect.hpp"
#include "agentconfig/table.hpp"
#include "agentconfig/wrapper.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "odd_files.hpp"
#include "support/support.hpp"

namespace velk::agentconfig {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so where that matters the tests check
// existence or mode as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows links, and the mask keeps the set-id and sticky bits next to the permissions, so an
// unexpected one fails a comparison with 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// env_ starts as the real system environment. Since gtest builds a new fixture object for each
// test, a function replaced in it lasts for that test only.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a buffer it may
    // change.
    std::string tmpl = "/tmp/velk-agentconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves links in the path, for systems where /tmp is itself a link. The tests compare full
    // path strings and expect links to be refused, so the base path must not contain one.
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  base::Environment env_ = base::Environment::System();
};

using AtomicWrite = ScratchDir;

// Old and new content are equal, so the call has to return before it creates the parent
// directories.
TEST_F(AtomicWrite, EqualContentTouchesNothing) {
  const fs::path path = dir_ / "a" / "b" / "config.json";
  auto got = setupAtomicWrite(path.string(), "same", "same", env_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Changed);
  EXPECT_TRUE(got->BackupPath.empty());
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(AtomicWrite, NewFileGetsPrivateDirectoriesAndNoBackup) {
  const fs::path path = dir_ / "a" / "b" / "config.json";
  auto got = setupAtomicWrite(path.string(), "", "{}\n", env_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Changed);
  EXPECT_TRUE(got->BackupPath.empty());
  EXPECT_EQ(slurp(path), "{}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  // One entry in the directory means that no temporary file and no backup stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// Backup names have a resolution of one second, so two changes within a second share a name and
// the later backup replaces the earlier one. After v1 to v2 to v3 the backup holds v2.
TEST_F(AtomicWrite, TwoChangesInOneSecondKeepTheContentBeforeTheSecond) {
  const fs::path path = dir_ / "config.toml";
  std::ofstream(path) << "v1";
  ::chmod(path.c_str(), 0644);
  // 1,800,000,000 seconds after the epoch is 2027-01-15 08:00:00 UTC, which gives the suffix
  // 20270115-080000.
  env_.clock.Now = [] { return base::Time::FromUnix(1'800'000'000); };
  auto first = setupAtomicWrite(path.string(), "v1", "v2", env_);
  auto second = setupAtomicWrite(path.string(), "v2", "v3", env_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->BackupPath, path.string() + ".bak.20270115-080000");
  EXPECT_EQ(first->BackupPath, second->BackupPath);
  EXPECT_EQ(slurp(second->BackupPath), "v2");
  EXPECT_EQ(modeOf(second->BackupPath), 0600u);
  EXPECT_EQ(slurp(path), "v3");
  // The file began as 0644; a rewrite narrows it to owner-only instead of copying the old mode.
  EXPECT_EQ(modeOf(path), 0600u);
}

// Writing through the link would change a file elsewhere, and renaming a new file over it would
// turn the link into a plain file. Both are ruled out below.
TEST_F(AtomicWrite, RefusesASymbolicLinkAndLeavesItsTarget) {
  const fs::path target = dir_ / "real.json";
  std::ofstream(target) << "old";
  fs::create_symlink(target, dir_ / "link.json");
  auto got = setupAtomicWrite((dir_ / "link.json").string(), "old", "new", env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
}

using Wrapper = ScratchDir;

TEST_F(Wrapper, InstallsOnceRefusesForeignFilesAndLinks) {
  const std::string home = (dir_ / "vh").string();
  auto path = setupInstallAgentWrapper(home, "/usr/bin/velk", "cursor", env_);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, home + "/bin/velk-agent-cursor");
  EXPECT_EQ(modeOf(*path), 0700u);
  EXPECT_EQ(modeOf(home + "/bin"), 0700u);
  ::chmod(path->c_str(), 0600);
  // The content is already right here, so this shows that a repeated install also repairs the
  // mode.
  ASSERT_TRUE(setupInstallAgentWrapper(home, "/usr/bin/velk", "cursor", env_));
  EXPECT_EQ(modeOf(*path), 0700u);
  EXPECT_EQ(managedWrapperConfiguredPath(slurp(*path)), "/usr/bin/velk");

  // A file at the wrapper's path that velk did not write must survive, even though its name is the
  // one velk would use.
  std::ofstream(home + "/bin/velk-agent-codex-cli") << "#!/bin/sh\necho mine\n";
  auto foreign = setupInstallAgentWrapper(home, "/usr/bin/velk", "codex-cli", env_);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("is not managed by velk"), std::string::npos);
  EXPECT_EQ(slurp(home + "/bin/velk-agent-codex-cli"), "#!/bin/sh\necho mine\n");

  // The link leads to a genuine velk wrapper and is still refused: what counts is the kind of the
  // file at the path, not the content behind it.
  fs::create_symlink(*path, home + "/bin/velk-agent-pi");
  auto linked = setupInstallAgentWrapper(home, "/usr/bin/velk", "pi", env_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "agent wrapper path is not a regular file: " + home + "/bin/velk-agent-pi");

  // An argument of blanks counts as missing, so no path is built from it.
  EXPECT_EQ(setupAgentWrapperPath(" ", "x").error().message(), "velk home is required");
  EXPECT_EQ(setupAgentWrapperPath("/h", " ").error().message(), "agent id is required");
}

// A wrapper left empty or cut short (by a crash or a full disk while an older build wrote it in
// place) is velk's own: a re-run replaces it, inspection calls it broken and the doctor names
// the repair. Someone's own file there is still refused.
TEST_F(Wrapper, ReplacesEmptyOrCutShortWrappersOnly) {
  const std::string home = (dir_ / "vh").string();
  const std::string path = home + "/bin/velk-agent-cursor";
  // The damaged variants are cut from the real text, so they follow the wrapper's content when it
  // changes.
  const std::string whole = setupAgentWrapperContent(home, "/usr/bin/velk", "cursor");
  // `replaced` drives all the checks in the loop: a damaged wrapper must be called broken, be
  // named by the doctor and be rewritten, and a foreign script none of these.
  struct Case {
    std::string name, existing;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"cut inside the marker line", whole.substr(0, 30), true},
      {"cut before the exec line", whole.substr(0, whole.find("exec ")), true},
      {"cut inside the exec line", whole.substr(0, whole.size() - 3), true},
      {"someone's own script", "#!/bin/sh\necho mine\n", false},
  };
  // The doctor takes no home argument and finds it through VELK_HOME. The old function is copied
  // into the lambda first; calling env_.processes.Getenv from inside would call the lambda itself.
  env_.processes.Getenv = [home, real = env_.processes.Getenv](std::string_view name) {
    return name == "VELK_HOME" ? std::optional<std::string>(home) : real(name);
  };
  for (const auto& c : cases) {
    fs::create_directories(home + "/bin");
    std::ofstream(path, std::ios::trunc) << c.existing;
    ::chmod(path.c_str(), 0700);
    // Inspection and the doctor have to run before the install, which repairs the file they report
    // on.
    EXPECT_EQ(inspectAgentWrapper(path, home, "cursor", env_) == "broken", c.replaced) << c.name;
    const std::string doctor = detectManagedAgentMCPWrapperProblems(env_);
    EXPECT_EQ(doctor.find("managed agent MCP wrapper is empty or cut short: velk-agent-cursor "
                          "(re-run velk agent connect cursor)") != std::string::npos,
              c.replaced)
        << c.name << ": " << doctor;
    auto installed = setupInstallAgentWrapper(home, "/usr/bin/velk", "cursor", env_);
    EXPECT_EQ(installed.has_value(), c.replaced) << c.name;
    EXPECT_EQ(slurp(path), c.replaced ? whole : c.existing) << c.name;
    if (c.replaced) {
      EXPECT_EQ(modeOf(path), 0700u) << c.name;
    }
    // Clears the whole home so that the next case meets only the content it wrote.
    fs::remove_all(home);
  }
}

// Runs the wrapper with bash and a bare environment; gives the status and standard error.
std::pair<int, std::string> runWrapper(const std::string& path, std::vector<std::string> env) {
  base::SpawnOptions opts;
  opts.path = path;
  opts.argv = {path};
  env.push_back("PATH=/usr/bin:/bin");
  opts.env = env;
  auto ran = base::RunCapture(base::Background(), opts);
  if (!ran) return {-1, ran.error().message()};
  return {ran->status.code, ran->err};
}

// If the wrapper's text let the shell expand any of these values, a touch command would run and
// leave a file behind. The home also carries both kinds of quote and the id a single quote, to
// catch quoting that one of them could end early.
TEST_F(Wrapper, ShellTextInPathsAndIdsRunsNothing) {
  const fs::path cwd = dir_ / "cwd";
  fs::create_directories(cwd);
  const std::string home = (dir_ / "vh$(touch pwned)`touch pwned2`'q\"").string();
  const std::string velk = (dir_ / "no$(touch pwned3)velk").string();
  auto path = setupInstallAgentWrapper(home, velk, "x'$(touch pwned4)", env_);
  ASSERT_TRUE(path) << path.error().message();
  auto [status, err] = runWrapper(*path, {});
  // The configured velk does not exist, so the script runs to its last resort: status 127 and a
  // message that shows the id letter for letter.
  EXPECT_EQ(status, 127) << err;
  EXPECT_EQ(err,
            "VELK agent wrapper could not find a runnable velk binary. Re-run velk agent connect "
            "x'$(touch pwned4) or set VELK_AGENT_VELK if the configured binary is unavailable.\n");
  // touch would create its files in whatever directory the script runs in, so the likely ones are
  // searched, the test's own working directory among them.
  for (const fs::path& where : {dir_, cwd, fs::current_path()}) {
    for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4"}) {
      EXPECT_FALSE(fs::exists(where / name)) << (where / name);
    }
  }
  // Reading the path back has to undo the quoting exactly, `$(...)` included.
  EXPECT_EQ(managedWrapperConfiguredPath(slurp(*path)), velk);
}

TEST_F(Wrapper, RunsTheConfiguredExecutableOrVELK_AGENT_VELKAndNothingFromPATH) {
  const fs::path fake = dir_ / "velk";
  // Stands in for velk. The shell's printf repeats its format for each argument, so VELK_HOME and
  // then every argument come out with a "|" behind them, on standard error because that is what
  // runWrapper returns.
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s|' \"$VELK_HOME\" \"$@\" >&2\n";
  ::chmod(fake.c_str(), 0700);
  const std::string home = (dir_ / "vh").string();
  auto path = setupInstallAgentWrapper(home, fake.string(), "cursor", env_);
  ASSERT_TRUE(path);
  auto [status, err] = runWrapper(*path, {});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, home + "|agent|mcp|cursor|");

  // With the bare name "velk" configured, the wrapper must fail with 127, even though a runnable
  // file of that name lies in the directory passed as PATH.
  auto relative = setupInstallAgentWrapper(home, "velk", "pi", env_);
  ASSERT_TRUE(relative);
  auto [bare, bareErr] = runWrapper(*relative, {"PATH=" + dir_.string()});
  EXPECT_EQ(bare, 127) << "a bare word is never looked up: " << bareErr;
  // The same wrapper works once VELK_AGENT_VELK gives a full path, so the variable makes up for an
  // unusable configured value without a new install.
  auto [pinned, pinnedErr] = runWrapper(*relative, {"VELK_AGENT_VELK=" + fake.string()});
  EXPECT_EQ(pinned, 0);
  EXPECT_EQ(pinnedErr, home + "|agent|mcp|pi|");
}

TEST(WrapperText, ConfiguredPathReadsEveryForm) {
  EXPECT_EQ(managedWrapperConfiguredPath("x\nconfigured_velk=\"/usr/local/bin/velk\"\n"),
            "/usr/local/bin/velk");
  // Inside single quotes a shell writes a quote as '\'': close, escaped quote, open again. The
  // reader has to turn that back into one character.
  EXPECT_EQ(managedWrapperConfiguredPath("configured_velk='/a/it'\\''s/velk'\n"), "/a/it's/velk");
  EXPECT_EQ(managedWrapperConfiguredPath("configured_velk=\"\"\n"), "");
  EXPECT_EQ(legacyManagedWrapperConfiguredPath("exec \"/old/velk\" agent mcp \"cursor\" \"$@\"\n"),
            "/old/velk");
  // Nothing is expanded: an exec line that uses a shell variable gives the variable's text as it
  // stands.
  EXPECT_EQ(
      legacyManagedWrapperConfiguredPath("exec \"$velk_command\" agent mcp \"$agent_id\" \"$@\"\n"),
      "$velk_command");
}

// Gives the agent table a home inside the scratch directory and control over the variables that
// move configuration files, so that the tests can't read or write the real configuration of
// whoever runs them.
class AgentTable : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    env_.processes.UserHomeDir = [this]() -> base::Result<std::string> {
      return (dir_ / "home").string();
    };
    // The agents' own variables start unset; the rest are the process's.
    env_.processes.Getenv = [this, real = env_.processes.Getenv](std::string_view name) {
      if (auto it = vars_.find(std::string(name)); it != vars_.end()) return it->second;
      return real(name);
    };
    for (const char* v : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "PI_CODING_AGENT_DIR",
                          "OPENCODE_CONFIG", "XDG_CONFIG_HOME"}) {
      vars_[v] = std::nullopt;
    }
  }
  // An agent without a configuration file gives an empty string, as aider does below.
  std::string pathOf(const std::string& id) { return supportedAgentConfigPaths(env_)[id]; }
  std::string home() { return (dir_ / "home").string(); }

  std::map<std::string, std::optional<std::string>> vars_;
};

TEST_F(AgentTable, ConfigurationPathsFollowTheEnvironment) {
  EXPECT_EQ(pathOf("codex-cli"), home() + "/.codex/config.toml");
  EXPECT_EQ(pathOf("claude-code"), home() + "/.claude.json");
  EXPECT_EQ(pathOf("cursor"), home() + "/.cursor/mcp.json");
  EXPECT_EQ(pathOf("pi"), home() + "/.pi/agent/settings.json");
  EXPECT_EQ(pathOf("opencode"), home() + "/.config/opencode/opencode.json");
  EXPECT_EQ(pathOf("aider"), "");

  // Blanks around a value are trimmed. A leading "~" stands for the home directory only when it is
  // alone or followed by a slash, so "~bob/pi" is kept as an ordinary relative path.
  vars_["CODEX_HOME"] = "  /c/x  ";
  vars_["PI_CODING_AGENT_DIR"] = "~";
  EXPECT_EQ(pathOf("codex-cli"), "/c/x/config.toml");
  EXPECT_EQ(pathOf("pi"), home() + "/settings.json");
  vars_["PI_CODING_AGENT_DIR"] = "~/pi";
  EXPECT_EQ(pathOf("pi"), home() + "/pi/settings.json");
  vars_["PI_CODING_AGENT_DIR"] = "~bob/pi";
  EXPECT_EQ(pathOf("pi"), "~bob/pi/settings.json");

  fs::create_directories(dir_ / "home/.config/opencode");
  // An existing opencode.jsonc is chosen over the default opencode.json, which does not exist
  // here.
  std::ofstream(dir_ / "home/.config/opencode/opencode.jsonc") << "{}";
  EXPECT_EQ(pathOf("opencode"), home() + "/.config/opencode/opencode.jsonc");
  // An explicit OPENCODE_CONFIG wins over the file found on disk and is used even though nothing
  // exists at that path.
  vars_["OPENCODE_CONFIG"] = "/nowhere/oc.json";
  EXPECT_EQ(pathOf("opencode"), "/nowhere/oc.json");

  // Without a home directory the path becomes relative instead of the lookup failing.
  env_.processes.UserHomeDir = []() -> base::Result<std::string> {
    return base::Fail(base::NewError("no home"));
  };
  EXPECT_EQ(pathOf("cursor"), ".cursor/mcp.json");
}

// The result keeps the order of first mention: " cursor " is trimmed and comes first, the second
// cursor and the empty string are skipped, so two agents remain.
TEST_F(AgentTable, SelectionTrimsSkipsRepeatsAndRefusesUnknownIds) {
  auto got = selectSetupAgents(setupSupportedAgents(env_), {" cursor ", "codex-cli", "cursor", ""});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Label, "Cursor");
  EXPECT_EQ((*got)[1].Label, "Codex CLI");
  // Ids are matched with their case: "Cursor" is the label, and the id is "cursor".
  auto bad = selectSetupAgents(setupSupportedAgents(env_), {"Cursor"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported setup agent \"Cursor\"");
}

TEST_F(AgentTable, WiringWritesEachFormatAndInspectionCallsItCurrent) {
  const std::string vh = (dir_ / "vh").string();
  vars_["CLAUDE_CONFIG_DIR"] = (dir_ / "claude").string();
  fs::create_directories(dir_ / "claude");
  // A velk entry that is disabled and names another command. It makes this agent the one that
  // starts with a file to back up, and shows that wiring replaces such an entry.
  std::ofstream(dir_ / "claude/.claude.json")
      << "{\"mcpServers\": {\"velk\": {\"command\": \"w\", \"disabled\": true}}}";
  auto specs = setupSupportedAgents(env_);
  auto outcomes = setupWriteAgentConfigs(specs, vh, env_);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  ASSERT_EQ(outcomes->size(), 8u);
  // Outcomes come in the order of the specs, so one index serves both.
  for (size_t i = 0; i < specs.size(); ++i) {
    const setupAgentOutcome& o = (*outcomes)[i];
    auto wrapper = setupAgentWrapperPath(vh, specs[i].ID);
    // For a manual agent velk writes no configuration file. The outcome gives the wrapper's path
    // instead, which the user has to enter by hand.
    if (specs[i].Format == "manual") {
      EXPECT_EQ(o.ConfigPath, *wrapper);
      EXPECT_FALSE(o.Changed);
      EXPECT_EQ(inspectAgentConfig(specs[i], vh, *wrapper, env_).State, "manual");
      continue;
    }
    EXPECT_TRUE(o.Changed) << o.ID;
    // Both sides are booleans: the backup path must be empty for every agent but claude-code,
    // whose file existed before the run.
    EXPECT_EQ(o.BackupPath.empty(), o.ID != "claude-code") << o.ID;
    EXPECT_EQ(inspectAgentConfig(specs[i], vh, *wrapper, env_).State, "current") << o.ID;
  }
  // A second run over the same specs must find nothing to change, whatever the format.
  auto again = setupWriteAgentConfigs(specs, vh, env_);
  ASSERT_TRUE(again);
  for (const setupAgentOutcome& o : *again) EXPECT_FALSE(o.Changed) << o.ID;

  for (const setupAgentSpec& spec : specs) {
    // The call returns an error value that is true when it holds an error, so false here means the
    // removal worked.
    ASSERT_FALSE(removeAgentConsumerConfig(spec, spec.ConfigPath(""), vh, env_)) << spec.ID;
    auto wrapper = setupAgentWrapperPath(vh, spec.ID);
    std::string state = inspectAgentConfig(spec, vh, *wrapper, env_).State;
    // Codex may report "unverified" once its entry is gone, because inspection gives that state
    // for a Codex file without a velk entry, where the JSON agents give "missing".
    EXPECT_TRUE(state == "missing" || state == "manual" ||
                (spec.ID == "codex-cli" && state == "unverified"))
        << spec.ID << " " << state;
  }
  // Removing from a file that does not exist succeeds and must not create it.
  EXPECT_FALSE(removeAgentConsumerConfig(specs[2], (dir_ / "gone.json").string(), vh, env_));
  EXPECT_FALSE(fs::exists(dir_ / "gone.json"));
}

// The link's target is a valid, empty configuration, so it is the link alone that stops the
// wiring.
TEST_F(AgentTable, WiringRefusesALinkedConfigurationFile) {
  fs::create_directories(dir_ / "home/.cursor");
  std::ofstream(dir_ / "elsewhere.json") << "{}";
  fs::create_symlink(dir_ / "elsewhere.json", dir_ / "home/.cursor/mcp.json");
  auto specs = selectSetupAgents(setupSupportedAgents(env_), {"cursor"});
  auto got = setupWriteAgentConfigs(*specs, (dir_ / "vh").string(), env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "agent config path is a symlink: " + home() + "/.cursor/mcp.json");
  EXPECT_EQ(slurp(dir_ / "elsewhere.json"), "{}");
}

// A wiring whose last write, the agent's configuration file, fails takes back what it wrote
// before: a new wrapper, bin directory and Pi package go; an older wrapper and package files
// get their content and mode back. Refused wirings write nothing at all.
TEST_F(AgentTable, AFailedWriteTakesBackTheWiring) {
  const std::string vh = (dir_ / "vh").string();
  auto specs = selectSetupAgents(setupSupportedAgents(env_), {"cursor", "pi"});
  ASSERT_TRUE(specs);
  base::Environment env = env_;
  // Fails only the write of the agents' own configuration files. Wrappers and Pi package files
  // still reach the disk through the real function, so there is something to take back.
  env.files.WriteFile = [real = env_.files.WriteFile, this](std::string_view path,
                                                            std::string_view data, mode_t mode) {
    if (path == pathOf("cursor") || path == pathOf("pi")) return base::NewError("disk full");
    return real(path, data, mode);
  };
  for (const setupAgentSpec& spec : *specs) {
    SCOPED_TRACE(spec.ID);
    auto got = setupWriteAgentConfigs({spec}, vh, env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "disk full");
    // The run created bin itself, so removing only the wrapper would not be enough.
    EXPECT_FALSE(fs::exists(vh + "/bin")) << "the wrapper or its directory was left";
    EXPECT_FALSE(fs::exists(vh + "/pi-package"));
    EXPECT_FALSE(fs::exists(spec.ConfigPath("")));
  }

  const fs::path wrapper = vh + "/bin/velk-agent-pi";
  const fs::path pkg = vh + "/pi-package/package.json";
  const fs::path ext = vh + "/pi-package/extensions/velk/index.js";
  // Names another velk binary than this run would, so the wiring has to replace the wrapper before
  // it fails and then put the old text back.
  const std::string oldWrapper = setupAgentWrapperContent(vh, "/old/velk", "pi");
  fs::create_directories(ext.parent_path());
  fs::create_directories(wrapper.parent_path());
  std::ofstream(wrapper) << oldWrapper;
  ::chmod(wrapper.c_str(), 0755);
  std::ofstream(pkg) << "{}";
  std::ofstream(ext) << "old extension";
  ::chmod(ext.c_str(), 0640);
  // The selection kept the order asked for, so index 1 is pi and index 0 is cursor.
  auto got = setupWriteAgentConfigs({(*specs)[1]}, vh, env);
  ASSERT_FALSE(got);
  EXPECT_EQ(slurp(wrapper), oldWrapper);
  EXPECT_EQ(modeOf(wrapper), 0755u);
  EXPECT_EQ(slurp(pkg), "{}");
  EXPECT_EQ(slurp(ext), "old extension");
  EXPECT_EQ(modeOf(ext), 0640u);

  // A wrapper that was current already is left untouched, its mode put back.
  const fs::path current = vh + "/bin/velk-agent-cursor";
  // Built with setupVelkCommandPath, the command the wiring itself would use, so the content
  // matches and only the mode differs from 0700.
  std::ofstream(current) << setupAgentWrapperContent(vh, setupVelkCommandPath(env_), "cursor");
  ::chmod(current.c_str(), 0750);
  struct stat was {};
  ::stat(current.c_str(), &was);
  ASSERT_FALSE(setupWriteAgentConfigs({(*specs)[0]}, vh, env));
  struct stat now {};
  ::stat(current.c_str(), &now);
  // Replacing a file by renaming a new one over it gives the path another inode. The same number
  // before and after means the wrapper was not replaced, not even by an equal copy.
  EXPECT_EQ(now.st_ino, was.st_ino) << "the wrapper was rewritten";
  EXPECT_EQ(modeOf(current), 0750u);

  // The same wiring succeeds once the file can be written.
  auto wired = setupWriteAgentConfigs({(*specs)[1]}, vh, env_);
  ASSERT_TRUE(wired) << wired.error().message();
  EXPECT_EQ(slurp(ext), setupPiExtensionContent(wrapper.string(), "pi"));
  EXPECT_EQ(modeOf(wrapper), 0700u);
}

// What a directory holds: each entry's name, kind and size, so a test can tell that nothing was
// written, replaced or backed up there.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Looks at the entry itself and not at what a link leads to, so swapping a link for a plain
    // file shows up as another kind.
    const fs::file_status st = fs::symlink_status(e.path());
    std::string line =
        e.path().filename().string() + " " + std::to_string(static_cast<int>(st.type()));
    // Only regular files have a usable size; asking for that of a pipe or a directory can throw.
    if (st.type() == fs::file_type::regular) line += " " + std::to_string(fs::file_size(e.path()));
    out.push_back(line);
  }
  // A directory iterator promises no order, so two listings can be compared only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

// A configuration file that is a named pipe, a directory, a file over the read limit or a link
// to one of these never blocks and is never read whole: status calls it unreadable, connect and
// disconnect fail with a plain error and write nothing.
TEST_F(AgentTable, OddConfigurationFilesAreUnreadableAndNeverWritten) {
  const std::string vh = (dir_ / "vh").string();
  auto specs = selectSetupAgents(setupSupportedAgents(env_), {"cursor"});
  ASSERT_TRUE(specs);
  const setupAgentSpec& cursor = specs->front();
  const fs::path path = cursor.ConfigPath("");
  const std::string wrapper = vh + "/bin/velk-agent-cursor";
  for (const odd::Row& row : odd::Rows()) {
    SCOPED_TRACE(row.name);
    odd::Make(path, row.kind);
    const fs::path fifo = odd::FifoOf(path, row.kind);
    // Taken after the odd file is in place, so a backup, a temporary file or a replacement made by
    // the calls below shows up as a difference.
    const std::vector<std::string> before = listing(path.parent_path());

    // Status folds every kind into one word, while connect and disconnect below must say what is
    // wrong.
    EXPECT_EQ(
        odd::Guarded(fifo, [&] { return inspectAgentConfig(cursor, vh, wrapper, env_); }).State,
        "unreadable");

    std::string want;
    switch (row.kind) {
      case odd::Kind::fifo:
      case odd::Kind::directory:
        want = "read " + path.string() + ": not a regular file";
        break;
      case odd::Kind::oversized:
        want = "read " + path.string() + ": larger than 64 MiB";
        break;
      // The remaining kinds are links. The link is refused before its target is looked at, so the
      // message is the same whether it leads to a pipe, a directory or a file that is too large.
      default:
        want = "agent config path is a symlink: " + path.string();
    }
    auto connected = odd::Guarded(fifo, [&] { return setupWriteAgentConfigs(*specs, vh, env_); });
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(), want);
    EXPECT_EQ(listing(path.parent_path()), before);

    // Disconnect has to fail with the same text as connect, so one expected message serves both.
    base::Error removed = odd::Guarded(
        fifo, [&] { return removeAgentConsumerConfig(cursor, path.string(), vh, env_); });
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed.message(), want);
    EXPECT_EQ(listing(path.parent_path()), before);
    odd::Unmake(path);
  }
}

// A wrapper past the read limit is unreadable to status and is left alone by connect; a Pi
// extension file that is not a plain file is never waited on and counts as outdated.
TEST_F(AgentTable, OddWrapperAndPiExtensionFiles) {
  const std::string vh = (dir_ / "vh").string();
  const fs::path wrapper = vh + "/bin/velk-agent-cursor";
  odd::Make(wrapper, odd::Kind::oversized, setupAgentWrapperContent(vh, "/usr/bin/velk", "cursor"));
  ::chmod(wrapper.c_str(), 0700);
  EXPECT_EQ(inspectAgentWrapper(wrapper.string(), vh, "cursor", env_), "unreadable");
  auto installed = setupInstallAgentWrapper(vh, "/usr/bin/velk", "cursor", env_);
  EXPECT_FALSE(installed);
  if (!installed) {
    EXPECT_EQ(installed.error().message(), "read " + wrapper.string() + ": larger than 64 MiB");
  }
  // One byte over the limit, as it was made: the install neither cut nor replaced it.
  EXPECT_EQ(fs::file_size(wrapper), kMaxAgentFileBytes + 1);

  auto specs = selectSetupAgents(setupSupportedAgents(env_), {"pi"});
  ASSERT_TRUE(specs);
  const setupAgentSpec& pi = specs->front();
  const fs::path settings = pi.ConfigPath("");
  fs::create_directories(settings.parent_path());
  // The settings file is valid and lists the package, so the state can only depend on the
  // extension file below it.
  std::ofstream(settings) << "{\"packages\": [\"" << vh << "/pi-package\"]}";
  const fs::path extension = vh + "/pi-package/extensions/velk/index.js";
  for (const odd::Row& row : odd::Rows()) {
    SCOPED_TRACE(row.name);
    odd::Make(extension, row.kind);
    // Settings that can't be read are "unreadable", but an odd extension file is "outdated": the
    // entry itself is fine, and the package files behind it are what does not match.
    EXPECT_EQ(odd::Guarded(odd::FifoOf(extension, row.kind),
                           [&] { return inspectAgentConfig(pi, vh, wrapper.string(), env_); })
                  .State,
              "outdated");
    odd::Unmake(extension);
  }
}

// `content` goes to the path that the agent `id` uses, and `want` is the exact state name.
struct inspectCase {
  const char* name;
  const char* id;
  std::string content;
  const char* want;
};

// For a Codex entry the command is weighed first: another path is "unverified" even when names are
// missing from env_vars. With the right command, a missing velk name is "outdated", velk's names
// in another order are "unverified", and extra names behind them stay "current". A file that
// breaks TOML's rules, such as one with the table twice, is "invalid".
TEST_F(AgentTable, InspectionTellsTheStatesApart) {
  const std::string vh = "/vh";
  const std::string w = "/vh/bin/velk-agent-x";
  // Spelled out here instead of taken from the code under test, so a change to the names velk
  // passes has to be made in this test as well.
  const std::string ev =
      "env_vars = [\"VELK_MASTER_PASSWORD\", \"VELK_SOCKET\", \"VELK_AGENT_VELK\", "
      "\"VELK_AGENT_MCP_PREFLIGHT_TIMEOUT\", \"XDG_CONFIG_HOME\"]";
  // For JSON agents an extra member makes the entry "unverified" even when it changes nothing, as
  // with "disabled": false; only true gives "disabled". OpenCode's entry has to state "enabled"
  // outright, so leaving it out is not "current".
  const std::vector<inspectCase> cases = {
      {"json current", "cursor", "{\"mcpServers\": {\"velk\": {\"command\": \"" + w + "\"}}}",
       "current"},
      {"json extra member", "cursor",
       "{\"mcpServers\": {\"velk\": {\"command\": \"" + w + "\", \"disabled\": false}}}",
       "unverified"},
      {"json disabled", "cursor",
       "{\"mcpServers\": {\"velk\": {\"command\": \"" + w + "\", \"disabled\": true}}}",
       "disabled"},
      {"json absent", "cursor", "{\"mcpServers\": {}}", "missing"},
      {"json null document", "cursor", "null", "unverified"},
      {"opencode without enabled", "opencode",
       "{\"mcp\": {\"velk\": {\"type\": \"local\", \"command\": [\"" + w + "\"]}}}", "unverified"},
      {"opencode disabled", "opencode",
       "{\"mcp\": {\"velk\": {\"type\": \"local\", \"command\": [\"" + w +
           "\"], \"enabled\": false}}}",
       "disabled"},
      {"codex with blank lines", "codex-cli",
       "a = 1\n\n\n[mcp_servers.velk]\n\ncommand = \"" + w + "\"\n" + ev + "\n\n", "current"},
      {"codex with CRLF line ends", "codex-cli",
       "a = 1\r\n\r\n[mcp_servers.velk]\r\ncommand = \"" + w + "\"\r\n" + ev + "\r\n", "current"},
      {"codex entry with the user's tuning", "codex-cli",
       "[mcp_servers.velk] # mine\ncommand = \"" + w + "\"\n" + ev +
           "\ntool_timeout_sec = 600\n"
           "[mcp_servers.velk.tools.velk_run]\napproval_mode = \"approve\"\n",
       "current"},
      {"codex entry with the user's own names after velk's", "codex-cli",
       "[mcp_servers.velk]\ncommand = \"" + w + "\"\n" + ev.substr(0, ev.size() - 1) +
           ", \"MY_TOKEN\"]\n",
       "current"},
      {"codex entry written before velk passed its settings", "codex-cli",
       "[mcp_servers.velk]\ncommand = \"" + w + "\"\nenv_vars = [\"VELK_MASTER_PASSWORD\"]\n",
       "outdated"},
      {"codex entry missing one of velk's names, in any spelling", "codex-cli",
       "[mcp_servers.velk]\ncommand = \"" + w +
           "\"\nenv_vars = ['VELK_MASTER_PASSWORD', 'VELK_SOCKET', 'VELK_AGENT_VELK',\n"
           "  'XDG_CONFIG_HOME']\n",
       "outdated"},
      {"codex entry with velk's names in another order", "codex-cli",
       "[mcp_servers.velk]\ncommand = \"" + w +
           "\"\nenv_vars = ['XDG_CONFIG_HOME', 'VELK_MASTER_PASSWORD', 'VELK_SOCKET', "
           "'VELK_AGENT_VELK', 'VELK_AGENT_MCP_PREFLIGHT_TIMEOUT']\n",
       "unverified"},
      {"codex other path", "codex-cli",
       "[mcp_servers.velk]\ncommand = \"/else\"\nenv_vars = ['VELK_MASTER_PASSWORD']\n",
       "unverified"},
      {"codex entry that does not pass the password", "codex-cli",
       "[mcp_servers.velk]\ncommand = \"" + w + "\"\n", "outdated"},
      {"codex dotted entry without the password", "codex-cli",
       "mcp_servers.velk.command = \"" + w + "\"\n", "outdated"},
      {"codex entry setting the password under env", "codex-cli",
       "[mcp_servers.velk]\ncommand = \"/else\"\n[mcp_servers.velk.env]\nVELK_MASTER_PASSWORD = "
       "\"x\"\n",
       "unverified"},
      {"codex without an entry", "codex-cli", "model = \"o3\"\n", "unverified"},
      {"codex entry appended twice", "codex-cli",
       "[mcp_servers.velk] # note\ncommand = \"" + w + "\"\n\n[mcp_servers.velk]\ncommand = \"" +
           w + "\"\n",
       "invalid"},
      {"codex file that does not parse", "codex-cli", "[mcp_servers.velk\n", "invalid"},
      {"codex inline mcp_servers", "codex-cli",
       "mcp_servers = { velk = { command = \"" + w + "\" } }\n", "unverified"},
      {"pi without the package", "pi", "{\"packages\": []}", "missing"},
      {"pi listed but no extension", "pi", "{\"packages\": [\"/vh/pi-package\"]}", "outdated"},
  };
  for (const inspectCase& c : cases) {
    auto spec = selectSetupAgents(setupSupportedAgents(env_), {c.id});
    const std::string path = spec->front().ConfigPath("");
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(inspectAgentConfig(spec->front(), vh, w, env_).State, c.want) << c.name;
    // Several cases share one agent and so one path; removing the file keeps each case on its own
    // content.
    fs::remove(path);
  }
}

// OpenCode reads opencode.jsonc (comments and trailing commas allowed): the entry connect would
// write, added there by hand, is current.
TEST_F(AgentTable, InspectionReadsOpenCodeJSONC) {
  const std::string vh = "/vh";
  const std::string w = "/vh/bin/velk-agent-opencode";
  const std::string entry =
      "{\"type\": \"local\", \"command\": [\"" + w + "\"], \"enabled\": true}";
  // The second case has comment marks inside a string, which stripping must leave alone. The last
  // one ends inside an open comment, so there is no document to judge and the state is
  // "unverified", not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"// my OpenCode setup\n{\n  \"$schema\": \"https://opencode.ai/config.json\", /* x */\n"
       "  \"mcp\": {\n    // velk, as connect prints it\n    \"velk\": " +
           entry + ",\n  },\n}\n",
       "current"},
      {"{\"note\": \"// not a comment, /* nor this */\", \"mcp\": {\"velk\": " + entry + "}}",
       "current"},
      {"{\"mcp\": {}} // nothing yet\n", "missing"},
      {"{\"mcp\": {\"velk\": {\"type\": \"local\", \"command\": [\"/else\"], \"enabled\": "
       "true,},},}",
       "unverified"},
      {"{\"mcp\": /* cut", "unverified"},
  };
  const std::string path = home() + "/.config/opencode/opencode.jsonc";
  fs::create_directories(fs::path(path).parent_path());
  for (const auto& [content, want] : cases) {
    // The file has to exist before the path is asked for, since opencode.jsonc is chosen only when
    // it is there. The assertion below makes sure that this is the file being inspected.
    std::ofstream(path, std::ios::trunc) << content;
    auto spec = selectSetupAgents(setupSupportedAgents(env_), {"opencode"});
    ASSERT_EQ(spec->front().ConfigPath(""), path);
    EXPECT_EQ(inspectAgentConfig(spec->front(), vh, w, env_).State, want) << content;
  }
}

TEST_F(AgentTable, WrapperStates) {
  const std::string vh = (dir_ / "vh").string();
  // Installed with the command velk would use for itself; a wrapper for another binary would not
  // be certain to count as "current".
  auto path = setupInstallAgentWrapper(vh, setupVelkCommandPath(env_), "cursor", env_);
  ASSERT_TRUE(path);
  EXPECT_EQ(inspectAgentWrapper(*path, vh, "cursor", env_), "current");
  ::chmod(path->c_str(), 0600);
  EXPECT_EQ(inspectAgentWrapper(*path, vh, "cursor", env_), "not_executable");
  ::chmod(path->c_str(), 0700);
  // An extra line after a complete wrapper is "unverified" and not "broken", the word kept for one
  // that is empty or cut short.
  std::ofstream(*path, std::ios::app) << "# edited\n";
  EXPECT_EQ(inspectAgentWrapper(*path, vh, "cursor", env_), "unverified");
  // The link leads to an existing wrapper, yet "not_regular" is the answer: inspection judges the
  // path itself.
  fs::create_symlink(*path, vh + "/bin/velk-agent-pi");
  EXPECT_EQ(inspectAgentWrapper(vh + "/bin/velk-agent-pi", vh, "pi", env_), "not_regular");
  EXPECT_EQ(inspectAgentWrapper(vh + "/bin/velk-agent-aider", vh, "aider", env_), "missing");
}

}  // namespace
}  // namespace velk::agentconfig
