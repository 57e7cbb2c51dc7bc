// Setup runs against a private user home, configuration directory and velk home, with a cheap
// key derivation: the resolution of the home and the switches, and whole runs of
// `setupCommand` checked through their summary and the files they leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "agentconfig/table.hpp"
#include "app/cli/vault_access.hpp"
#include "app/setupops/setup.hpp"
#include "base/environment.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "store/errors.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::app::setupops {
namespace {

namespace fs = std::filesystem;

// Used both for creating vaults and for opening them again. It has to satisfy the password policy,
// which refuses the eleven characters of "elevenchars" in RefusalsBeforeAnythingIsWritten.
constexpr char kPassword[] = "correct-horse-battery";

// Writes a file, creating its directories.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteAll(path, data);
}

// Runs the setup inside the test process, with string streams in place of the terminal and all
// directories under one scratch root. A test calls setup(), then checks the returned error, the
// summary in out_, the questions and notices in err_, and the files or the reopened vault. The
// environment and the working directory belong to the whole process, so these tests cannot share a
// process with others running at the same time.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", user());
    env_.Set("XDG_CONFIG_HOME", root() + "/config");
    // The temporary directory is a subdirectory of the scratch root, so that root()/tmp/saved
    // counts as temporary while root()/saved does not. HomeCandidates depends on that difference.
    env_.Set("TMPDIR", root() + "/tmp");
    // The setup is given the name of this variable and never the password itself, so a test
    // changes the password by setting the variable again.
    env_.Set("SETUP_TEST_PW", kPassword);
    // Values inherited from the account would change results: VELK_HOME outranks the saved home,
    // VELK_MASTER_PASSWORD supplies a password, and VELK_TELEMETRY_DISABLED blocks consent. They
    // are removed, not blanked, since a blank value is a case of its own in some tests.
    for (const char* unset : {"VELK_HOME", "VELK_SOCKET", "VELK_MASTER_PASSWORD",
                              "VELK_TELEMETRY_DISABLED", "VELK_NO_DEPRECATION", "CODEX_HOME",
                              "CLAUDE_CONFIG_DIR", "PI_CODING_AGENT_DIR", "OPENCODE_CONFIG"}) {
      env_.Set(unset, std::nullopt);
    }
    fs::create_directories(user());
    fs::create_directories(root() + "/tmp");
    // Outside any repository, so an interactive run has no current repository to offer.
    fs::current_path(root());
  }
  // Runs before the members are destroyed, so the process has left the scratch directory by the
  // time dir_ goes away.
  void TearDown() override { fs::current_path(cwd_); }

  std::string root() const { return dir_.path(); }
  std::string user() const { return root() + "/user"; }
  // Not created by SetUp, unlike user(): a first run has to make it, and tests for refused runs
  // check that no vault appeared in it.
  std::string home() const { return root() + "/home"; }
  std::string configPath() const { return root() + "/config/velk-cli.json"; }
  // Where the setup keeps telemetry consent: the configuration directory set above.
  std::string telemetryFile() const { return root() + "/config/velk-telemetry.json"; }
  bool vaultExists() const { return fs::exists(home() + "/vault.json.enc"); }

  // A fresh git repository under the scratch directory.
  std::string makeRepo(const std::string& name = "repo") {
    const std::string repo = root() + "/" + name;
    fs::create_directories(repo);
    base::SpawnOptions git;
    git.path = "/usr/bin/git";
    git.argv = {"git", "init", "-q", repo};
    // Git gets just these two variables, so the account's own git settings and any inherited GIT_
    // variables do not affect the new repository.
    git.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + user()};
    auto run = base::RunCapture(base::Context::Background(), git, "");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(run && run->status.exited && run->status.code == 0);
    return repo;
  }

  // Clears both outputs first, so checks after several runs see the latest one. With the default
  // empty input a question that was not expected meets end of input and cannot hang the test. A
  // returned error that tests false means success.
  base::Error setup(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    return setupCommandWithSteps(base::Context::Background(), args, in, out_, err_, machine_,
                                 steps_);
  }

  setupSteps steps_;  // the real steps unless a test replaces one

  // A non-interactive run for the scratch home with the password from SETUP_TEST_PW.
  std::vector<std::string> quiet(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--non-interactive", "--velk-home", home(),
                                     "--master-password-env", "SETUP_TEST_PW"};
    // Extra arguments go last, so quiet({"--json"}) is the base command line followed by --json.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Works for non-interactive runs, which print JSON even without --json, and for interactive ones
  // given that flag. The ordered type keeps the keys as printed, which the key order check relies
  // on.
  base::OrderedJson summary() const { return base::OrderedJson::parse(out_.str()); }

  // Opens the scratch vault with a password, as a later command would.
  base::Result<store::Handle> openVault(std::string_view password) {
    // The store finds its directory through VELK_HOME, and a setup run puts that variable back
    // when it ends, so it has to be set here for the opening.
    testsupport::EnvGuard velkHome("VELK_HOME", home());
    auto vault = store::Store::New(machine_);
    if (!vault) return base::Fail(vault.error());
    return vault->OpenWithPassword(base::Context::Background(), password);
  }

  // Initialised when the fixture is built, before SetUp changes the directory, so it holds the
  // place to return to.
  const fs::path cwd_ = fs::current_path();
  testsupport::TempDir dir_{"velk-setup-flow"};
  testsupport::EnvGuard env_;
  // The machine the setup runs on (the variables set above included); a test may replace steps.
  base::Environment machine_ = testsupport::CheapKdf(base::Environment::System());
  std::ostringstream out_;
  std::ostringstream err_;
};

// --- resolution ------------------------------------------------------------------------------

class SetupResolution : public SetupTest {
 protected:
  // Resolves the home alone, without running the setup. Prompts go to err_, which is cleared
  // first, so a test can read the questions of the latest call.
  base::Result<setupHomeChoice> resolveHome(const setupOptions& opts, bool interactive = false,
                                            const std::string& input = "") {
    std::istringstream in(input);
    err_.str("");
    cli::setupPrompter prompter = cli::newSetupPrompter(&in, &err_, machine_);
    return setupResolveHome(prompter, interactive, opts);
  }

  // An empty string writes a configuration without a saved home. The order of the cases in
  // HomeCandidates does not matter because each one overwrites this file.
  void saveHome(const std::string& saved) {
    paths::CLIConfig config;
    config.HomeDir = saved;
    ASSERT_FALSE(paths::SaveConfig(config, machine_));
  }
};

// The order of precedence is the flag, then VELK_HOME, then a usable saved home, then ~/.velk. A
// saved home that is temporary or gone is passed over without an error.
TEST_F(SetupResolution, HomeCandidates) {
  // These two exist so that their cases turn on location alone. "gone" is never created, which is
  // the point of its case.
  fs::create_directories(root() + "/saved");
  fs::create_directories(root() + "/tmp/saved");
  struct Case {
    std::string name;
    std::optional<std::string> velkHome;
    std::string saved;
    std::string flag;
    std::string want;
  };
  // Homes from the flag and the variable are expanded and cleaned as text and need not exist:
  // "~/flag/../given" becomes user()/flag/../given and then user()/given.
  const std::vector<Case> cases = {
      {"no saved home", std::nullopt, "", "", user() + "/.velk"},
      {"usable saved home", std::nullopt, root() + "/saved", "", root() + "/saved"},
      {"saved home under the temporary directory", std::nullopt, root() + "/tmp/saved", "",
       user() + "/.velk"},
      {"saved home that no longer exists", std::nullopt, root() + "/gone", "", user() + "/.velk"},
      {"VELK_HOME before the saved home", "~/from-env", root() + "/saved", "",
       user() + "/from-env"},
      {"blank VELK_HOME counts as unset", "  ", root() + "/saved", "", root() + "/saved"},
      {"--velk-home before VELK_HOME", root() + "/env", "", "~/flag/../given", user() + "/given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing optional unsets the variable for this case, which differs from the "  " case,
    // where it is set but blank.
    testsupport::EnvGuard velkHome("VELK_HOME", c.velkHome);
    saveHome(c.saved);
    setupOptions opts;
    opts.Home = c.flag;
    auto got = resolveHome(opts);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Home, c.want);
    EXPECT_EQ(got->ConfigPath, configPath());
  }
}

TEST_F(SetupResolution, RelativeHomesAreMadeAbsolute) {
  std::error_code ec;
  const fs::path cwd = fs::current_path();
  fs::current_path(root());
  setupOptions opts;
  opts.Home = "rel/home";
  auto fromFlag = resolveHome(opts);
  // Set after the flag was resolved, so the first result can come from the flag alone and the
  // second, with empty options, from the variable alone.
  testsupport::EnvGuard velkHome("VELK_HOME", "env-rel");
  auto fromEnv = resolveHome(setupOptions{});
  // Put back before the assertions, so a failing one cannot return early with the directory still
  // changed.
  fs::current_path(cwd);
  ASSERT_TRUE(fromFlag && fromEnv);
  EXPECT_EQ(fromFlag->Home, root() + "/rel/home");
  EXPECT_EQ(fromEnv->Home, root() + "/env-rel");
}

TEST_F(SetupResolution, InteractiveHomeOffersTheCandidate) {
  testsupport::EnvGuard velkHome("VELK_HOME", user() + "/vh");
  // Pressing Enter takes the offered candidate. The prompt shortens the user's home to "~", while
  // the result holds the full path.
  auto taken = resolveHome(setupOptions{}, true, "\n");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->Home, user() + "/vh");
  EXPECT_NE(err_.str().find("Local VELK data directory [~/vh]: "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("Machine setup"), std::string::npos);

  // A typed answer replaces the candidate and goes through the same expansion and cleaning, which
  // drops the trailing slash.
  auto typed = resolveHome(setupOptions{}, true, "~/typed/\n");
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->Home, user() + "/typed");
}

TEST_F(SetupResolution, HomeValidation) {
  const std::string repo = root() + "/project";
  fs::create_directories(repo);
  ::chmod(repo.c_str(), 0700);
  fs::create_directories(root() + "/private");
  ::chmod((root() + "/private").c_str(), 0700);
  // The modes are set with chmod because the mode of a newly made directory depends on the umask.
  // 0750 opens this one to the group.
  fs::create_directories(root() + "/shared");
  ::chmod((root() + "/shared").c_str(), 0750);
  // 0704 gives others one bit, read, and nothing to the group, so the check has to look at both
  // sets of bits.
  fs::create_directories(root() + "/world");
  ::chmod((root() + "/world").c_str(), 0704);
  // The target is the directory that passes on its own, so this case can fail for no other reason
  // than being a link.
  fs::create_symlink(root() + "/private", root() + "/link");
  writeFile(root() + "/file", "x");
  struct Case {
    std::string home;
    std::string project;
    std::string error;
  };
  // An empty error means the path is accepted. A missing home passes because the setup can create
  // it. The last case repeats a refused path with no project given, showing that the containment
  // rule applies just when there is one.
  const std::vector<Case> cases = {
      {root() + "/private", "", ""},
      {root() + "/missing", repo, ""},
      {root() + "/shared", "",
       "VELK home must not be group or world accessible: " + root() + "/shared"},
      {root() + "/world", "",
       "VELK home must not be group or world accessible: " + root() + "/world"},
      {root() + "/link", "", "VELK home cannot be a symlink: " + root() + "/link"},
      {root() + "/file", "", "VELK home must be a directory path: " + root() + "/file"},
      {repo + "/.velk", repo, "VELK home cannot live inside the project directory"},
      {repo, repo, "VELK home cannot live inside the project directory"},
      {repo + "/.velk", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home + " in " + c.project);
    EXPECT_EQ(setupValidateHomePath(c.home, c.project, machine_).message(), c.error);
  }
}

// Needs no fixture, as the comparison works on the text of the paths and looks at no file.
TEST(SetupWithinPath, LexicalContainment) {
  struct Case {
    std::string path;
    std::string base;
    bool want;
  };
  // Paths are cleaned first and then compared by component. "/p/../q" becomes "/q" and falls
  // outside "/p", and "/pq" shares the letters of "/p" but not the component. An empty base
  // behaves like ".", so "rel" is inside and "..", which climbs out, is not. A relative path is
  // never inside an absolute base here.
  const std::vector<Case> cases = {
      {"/p", "/p", true},       {"/p/a/b", "/p", true}, {"/p/../q", "/p", false},
      {"/pq", "/p", false},     {"/", "/p", false},     {"/p/a", "/", true},
      {"/p/a", "", false},      {"rel", "", true},      {"../rel", "", false},
      {"./a/../b", ".", true},  {"a", "/p", false},     {"/p/./a/", "/p/", true},
      {"../a/b", "../a", true}, {"x", "../a", false},   {"..", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " within " + c.base);
    EXPECT_EQ(withinPath(c.path, c.base), c.want);
  }
}

TEST_F(SetupResolution, NonInteractiveDefaultsAndRefusals) {
  // Codex counts as installed: its configuration file exists.
  writeFile(user() + "/.codex/config.toml", "model = \"x\"\n");
  std::istringstream in;
  cli::setupPrompter prompter = cli::newSetupPrompter(&in, &err_, machine_);
  setupOptions opts;
  opts.NonInteractive = true;
  // Confirms that an agent really is detected. Without this, the empty list below could just mean
  // that there was nothing to find.
  ASSERT_FALSE(agentconfig::detectSetupAgents(agentconfig::setupSupportedAgents(machine_), machine_)
                   .empty());
  auto none = setupResolveAgents(prompter, false, opts);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty()) << "a non-interactive run wires only agents it was told to";

  ASSERT_FALSE(setupResolveBoolOptions(prompter, false, opts, *none));
  ASSERT_FALSE(setupResolveTelemetryOption(prompter, false, opts));
  // The first member says whether the switch has been settled, the second gives its value and the
  // third is a mode word. Unattended runs turn protection and hooks on, and convenience unlock and
  // telemetry off.
  EXPECT_EQ(opts.AutoProtectRepos, (setupOptionalBool{true, true, ""}));
  EXPECT_EQ(opts.InstallHooks, (setupOptionalBool{true, true, ""}));
  EXPECT_EQ(opts.EnableConvenienceUnlock, (setupOptionalBool{true, false, "default"}));
  EXPECT_EQ(opts.Telemetry, (setupOptionalBool{true, false, ""}));
  // No agent was chosen, so no agent file could be overwritten and the switch stays unsettled.
  EXPECT_EQ(opts.OverwriteExistingConfig, setupOptionalBool{});
  EXPECT_EQ(err_.str(), "") << "nothing is asked";

  setupOptions withCodex;
  withCodex.Agents = {"codex-cli"};
  // Not settled, with the mode "ask". Codex has a configuration file and there is nobody to ask,
  // so the run must be refused.
  withCodex.OverwriteExistingConfig = {false, false, "ask"};
  auto codex = setupResolveAgents(prompter, false, withCodex);
  ASSERT_TRUE(codex && codex->size() == 1u);
  EXPECT_EQ(setupResolveBoolOptions(prompter, false, withCodex, *codex).message(),
            "non-interactive setup requires --overwrite-existing-config=always|never when agent "
            "config files already exist");

  fs::remove(user() + "/.codex/config.toml");
  // The same request as before, resolved again now that the file is gone. What changes the outcome
  // is the file on disk and not the options.
  setupOptions fresh = withCodex;
  EXPECT_FALSE(setupResolveBoolOptions(prompter, false, fresh, *codex))
      << "without an existing file there is nothing to approve";

  setupOptions unknown;
  // One unknown name refuses the whole list, even though codex-cli beside it is supported.
  unknown.Agents = {"codex-cli", "vim"};
  auto refused = setupResolveAgents(prompter, false, unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported setup agent \"vim\"");
}

TEST_F(SetupResolution, InteractiveQuestionsFollowTheFlags) {
  struct Case {
    std::string name;
    setupOptions opts;
    std::string input;
    std::vector<std::string> asked;
    std::vector<std::string> notAsked;
    std::string importPath;
    bool bindImports;
  };
  setupOptions withProject;
  withProject.ProjectRoot = "/p";
  setupOptions givenImport = withProject;
  givenImport.ImportPath = "given.env";
  // A switch settled by a flag is not asked about. This case's answers therefore start with the
  // hooks question (Enter) and go on to "n" for binding the imports.
  givenImport.AutoProtectRepos = {true, false, "never"};
  setupOptions noProject;
  // The first input answers "n" to auto-protection, Enter for hooks, "y" to import, then the path
  // and Enter to bind. The hooks question changes its wording with the answer before it: after "n"
  // it speaks of enabling auto-protect later, after yes of new repos. The typed path loses its
  // outer blanks but keeps "~".
  const std::vector<Case> cases = {
      {"typed import with a project",
       withProject,
       "n\n\ny\n ~/typed.env \n\n",
       {"Automatically protect projects on first use [Y/n]: ",
        "Install repo guardrails automatically if you later enable auto-protect [Y/n]: ",
        "Import a local secret file now [y/N]: ", "Path to .env or JSON secret file: ",
        "Bind imported secrets to this repository now [Y/n]: "},
       {"convenience unlock"},
       "~/typed.env",
       true},
      {"import given by flag",
       givenImport,
       "\nn\n",
       {"Bind imported secrets to this repository now [Y/n]: "},
       {"Automatically protect projects", "Import a local secret file now"},
       "given.env",
       false},
      {"no import, no project",
       noProject,
       "\n\n\n\n",
       {"Install repo guardrails automatically for new repos [Y/n]: "},
       {"Path to .env", "Bind imported secrets"},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    std::ostringstream questions;
    cli::setupPrompter prompter = cli::newSetupPrompter(&in, &questions, machine_);
    setupOptions opts = c.opts;
    // An empty agent list keeps the overwrite question out of these runs.
    ASSERT_FALSE(setupResolveBoolOptions(prompter, true, opts, {}));
    for (const std::string& q : c.asked) {
      EXPECT_NE(questions.str().find(q), std::string::npos) << q << "\n" << questions.str();
    }
    for (const std::string& q : c.notAsked) {
      EXPECT_EQ(questions.str().find(q), std::string::npos) << q;
    }
    EXPECT_EQ(opts.ImportPath, c.importPath) << "a typed path is kept as typed";
    EXPECT_EQ(opts.BindImports, c.bindImports);
    EXPECT_TRUE(opts.InstallHooks.set && opts.InstallHooks.value);
    EXPECT_EQ(opts.EnableConvenienceUnlock, (setupOptionalBool{true, false, "default"}))
        << "no OS keyring serves convenience unlock here, so it is not asked";
  }

  std::istringstream in("\n");
  std::ostringstream questions;
  cli::setupPrompter prompter = cli::newSetupPrompter(&in, &questions, machine_);
  setupOptions opts;
  // Enter declines: telemetry needs an explicit yes, in line with the "[y/N]" of its prompt.
  ASSERT_FALSE(setupResolveTelemetryOption(prompter, true, opts));
  EXPECT_EQ(opts.Telemetry, (setupOptionalBool{true, false, ""}));
  EXPECT_NE(questions.str().find("Allow optional VELK CLI telemetry [y/N]: "), std::string::npos);
}

// --- whole runs ------------------------------------------------------------------------------

class SetupRun : public SetupTest {};

TEST_F(SetupRun, FreshVaultSummaryAndConfigWrittenOnlyAfterTheVaultOpened) {
  // Starts as true so that the check below also fails if the replaced step is never called.
  bool configExistedAtOpen = true;
  // Looks at the disk and then calls the real opening, so the run goes on exactly as it would
  // without the replacement.
  steps_.OpenWithPassword = [&](const base::Context& ctx, const store::Store& vault,
                                std::string_view password) {
    configExistedAtOpen = fs::exists(configPath());
    return vault.OpenWithPassword(ctx, password);
  };
  base::Error err = setup(quiet({"--default-policy", "access"}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(configExistedAtOpen) << "velk-cli.json was written before the vault opened";
  EXPECT_FALSE(base::Environment::System().processes.Getenv("VELK_HOME"))
      << "VELK_HOME is put back (unset) after the run";

  const std::string text = out_.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first line break in the output is its last character, so there is just one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one compact line";
  EXPECT_EQ(text.find("_schema"), std::string::npos);
  base::OrderedJson s = summary();
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  // The order is part of the check. Keys such as "agents", "imported" and "binding" appear in
  // other tests but not here, since this run has nothing to report under them.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "velk_home", "config_path", "init_state", "project_root",
                      "auto_protect_repos", "auto_install_hooks", "default_policy",
                      "convenience_unlock", "telemetry", "verification", "notes", "next_steps"}))
      << text;
  EXPECT_EQ(s["velk_home"], home());
  EXPECT_EQ(s["config_path"], configPath());
  EXPECT_EQ(s["init_state"], "created");
  EXPECT_EQ(s["project_root"], "");
  EXPECT_EQ(s["default_policy"], "access");
  EXPECT_EQ(s["convenience_unlock"], "disabled");
  EXPECT_EQ(s["telemetry"], "disabled");
  // Checked on the raw text: the keys inside "verification" are sorted, unlike the hand-ordered
  // ones at the top level.
  EXPECT_NE(text.find(R"("verification":{"agents":[],"brokered_proof":{)"), std::string::npos)
      << "verification keys in sorted order: " << text;
  EXPECT_EQ(s["verification"]["mcp"]["ready"], true);
  EXPECT_EQ(s["verification"]["brokered_proof"]["reason"], "no project root");
  EXPECT_EQ(s["next_steps"].back(), "saved CLI config keeps VELK_HOME at " + home());

  auto saved = testsupport::ReadAll(configPath());
  EXPECT_NE(saved.find("\"home_dir\": \"" + home() + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"default_capture_policy\": \"access\""), std::string::npos) << saved;
  EXPECT_TRUE(openVault(kPassword)) << "the vault opens with the password it was made with";
  // Telemetry that is left off writes no consent file at all.
  EXPECT_FALSE(fs::exists(telemetryFile()));

  // The same home again: the vault is found and opened with the password, so the state changes
  // from "created" to "existing".
  err = setup(quiet({"--json"}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(summary()["init_state"], "existing");
}

TEST_F(SetupRun, WrongPasswordLeavesTheSavedConfigurationAlone) {
  ASSERT_FALSE(setup(quiet()));
  // Names a different home than the run uses, so any rewrite of the file would show in the
  // comparison.
  const std::string before = "{\n  \"home_dir\": \"/somewhere/else\"\n}\n";
  writeFile(configPath(), before);
  // Gives the variable an earlier value, so the end of the test can tell putting it back from
  // merely unsetting it. The run itself still uses home(), because --velk-home outranks it.
  testsupport::EnvGuard previous("VELK_HOME", root() + "/previous");

  env_.Set("SETUP_TEST_PW", "not-the-password-at-all");
  base::Error err = setup(quiet());
  EXPECT_TRUE(base::Is(err, store::ErrInvalidMasterPassword)) << err.message();
  EXPECT_EQ(testsupport::ReadAll(configPath()), before);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(base::Environment::System().processes.Getenv("VELK_HOME"), root() + "/previous")
      << "VELK_HOME put back";

  // The same failure with no configuration present: a run that cannot open the vault must not
  // create the file either.
  fs::remove(configPath());
  err = setup(quiet());
  EXPECT_TRUE(base::Is(err, store::ErrInvalidMasterPassword)) << err.message();
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(SetupRun, RefusalsBeforeAnythingIsWritten) {
  const std::string repo = makeRepo();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // An empty expected error, as for the weak password, means that the run has to fail but its
  // wording is not compared.
  const std::vector<Case> cases = {
      {"unset password variable",
       {"--non-interactive", "--velk-home", home(), "--master-password-env", "SETUP_TEST_NONE"},
       "",
       "master password env \"SETUP_TEST_NONE\" is empty"},
      {"no password source",
       {"--non-interactive", "--velk-home", home()},
       "",
       "non-interactive setup requires a master password; set VELK_MASTER_PASSWORD or run without "
       "--non-interactive"},
      {"blank stdin password",
       {"--non-interactive", "--velk-home", home(), "--master-password-stdin"},
       " \r\n\n",
       "master password from stdin is empty"},
      {"weak password",
       {"--non-interactive", "--velk-home", home(), "--master-password-stdin"},
       "elevenchars\n",
       ""},
      {"project options without a project", quiet({"--bind-item", "API_KEY"}), "",
       "project-scoped setup options require --project-root"},
      {"overwrite denied", quiet({"--agent", "codex-cli", "--overwrite-existing-config=never"}), "",
       "setup aborted because overwrite approval was denied for existing agent config files"},
      {"home inside the project",
       {"--non-interactive", "--velk-home", repo + "/.velk", "--project-root", repo,
        "--master-password-env", "SETUP_TEST_PW"},
       "",
       "VELK home cannot live inside the project directory"},
  };
  // Written before the loop so that the "never" case has an existing file to refuse. Its content
  // is compared after the loop, which covers all the cases.
  writeFile(user() + "/.codex/config.toml", "model = \"x\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = setup(c.args, c.input);
    ASSERT_TRUE(err);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
    }
    // The cases share one home, so this check also ensures that each one starts without a vault.
    EXPECT_FALSE(vaultExists());
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_EQ(testsupport::ReadAll(user() + "/.codex/config.toml"), "model = \"x\"\n");

  // The same eleven characters that were refused as weak above are accepted with the policy
  // switched off.
  EXPECT_FALSE(setup({"--non-interactive", "--velk-home", home(), "--master-password-stdin",
                      "--skip-password-policy"},
                     "elevenchars\n"))
      << "the policy can be skipped for a new vault";
  EXPECT_TRUE(openVault("elevenchars"));
}

TEST_F(SetupRun, PipedPasswordLosesItsTrailingLineBreak) {
  const std::vector<std::string> endings = {"\n", "\r\n", "\n\n", ""};
  for (const std::string& ending : endings) {
    SCOPED_TRACE(testing::PrintToString(ending));
    // Without this the second round would open the vault of the first and no longer show which
    // password a new vault is made with.
    fs::remove_all(home());
    base::Error err = setup({"--non-interactive", "--velk-home", home(), "--master-password-stdin"},
                            std::string(kPassword) + ending);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(openVault(kPassword));
  }
  // Runs against the vault left by the last round, made with the plain password. The final line
  // break is dropped but the blank on each side stays, so the password no longer matches.
  auto inner = setup({"--non-interactive", "--velk-home", home(), "--master-password-stdin"},
                     std::string(" ") + kPassword + " \n");
  EXPECT_TRUE(base::Is(inner, store::ErrInvalidMasterPassword))
      << "only line breaks are dropped; blanks are part of the password";
}

TEST_F(SetupRun, ProjectImportAndBindingFromStandardInput) {
  const std::string repo = makeRepo();
  // The import can read standard input because the password comes from a variable. Input holds the
  // secrets alone.
  base::Error err = setup(
      quiet({"--project-root", repo, "--import", "-", "--import-format", "env", "--bind-imports"}),
      "API_KEY=supersecretvalue\nOTHER=anothervalue\n");
  ASSERT_FALSE(err) << err.message();
  const std::string text = out_.str();
  EXPECT_EQ(text.find("supersecretvalue"), std::string::npos) << "a value was printed";
  base::OrderedJson s = summary();
  EXPECT_EQ(s["project_root"], repo);
  EXPECT_EQ(s["import_preview"]["source"], "stdin");
  // The size is asserted first because the next checks read the first row by index.
  ASSERT_EQ(s["imported"].size(), 2u);
  EXPECT_EQ(s["imported"][0]["name"], "API_KEY");
  // Bound imports get numbered aliases, and the first imported item gets the first number.
  EXPECT_EQ(s["imported"][0]["alias"], "secret_01");
  EXPECT_EQ(s["binding"]["hook_installed"], true);
  EXPECT_EQ(s["visible"].size(), 2u);
  EXPECT_TRUE(fs::exists(repo + "/.git/hooks/pre-commit"));
  // The repository path is in single quotes so the command can be pasted into a shell. The secret
  // appears as a reference to the first imported item, and the inner command tests that the
  // variable is not empty without printing it.
  const std::string proof =
      "velk run --project-root '" + repo +
      "' --env VELK_SETUP_PROOF=@API_KEY --grant-project window --grant-secret session "
      "--grant-window 15m -- sh -c 'test -n \"$VELK_SETUP_PROOF\"'";
  EXPECT_EQ(s["verification"]["brokered_proof"]["state"], "ready");
  EXPECT_EQ(s["verification"]["brokered_proof"]["command"], proof);
  // The master password comes first: the steps after it open the vault.
  EXPECT_TRUE(base::HasPrefix(std::string(s["next_steps"][1]),
                              "future CLI commands still need VELK_MASTER_PASSWORD"));
  EXPECT_EQ(s["next_steps"][2],
            "review the repo binding with: velk project status --project-root '" + repo + "'");
  EXPECT_EQ(s["next_steps"][3], "run a brokered proof command: " + proof);
  EXPECT_NE(std::find(s["notes"].begin(), s["notes"].end(),
                      "imported items were bound only because bind-imports was explicitly "
                      "requested"),
            s["notes"].end());

  // Opened with the password after the run, so this reads what was saved and not what the summary
  // claims.
  auto vault = openVault(kPassword);
  ASSERT_TRUE(vault);
  auto item = vault->GetItem("API_KEY");
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->Value.has_value());
  EXPECT_EQ(item->Value->view(), "supersecretvalue");
}

TEST_F(SetupRun, BindItemsAliasesAndTheirFailures) {
  const std::string repo = makeRepo();
  writeFile(root() + "/first.env", "API_KEY=supersecretvalue\n");
  // Here --alias does the binding by itself: API_KEY is imported without --bind-imports, yet the
  // project ends up with "db" pointing to it.
  ASSERT_FALSE(setup(
      quiet({"--project-root", repo, "--import", root() + "/first.env", "--alias", "db=API_KEY"})));
  base::OrderedJson first = summary();
  EXPECT_EQ(first["binding"]["aliases"], (base::OrderedJson{{"db", "API_KEY"}}));

  writeFile(root() + "/second.env", "TOKEN=anothervalue\n");
  // Asks for "db" again, now for TOKEN, together with a new name. The taken alias is not an error:
  // "db" stays with API_KEY, while "extra" is added.
  base::Error err =
      setup(quiet({"--project-root", repo, "--import", root() + "/second.env", "--bind-item",
                   "TOKEN", "--alias", "db=TOKEN", "--alias", "extra=TOKEN"}));
  ASSERT_FALSE(err) << err.message();
  base::OrderedJson second = summary();
  // The last row comes from --bind-item and not from the import. TOKEN gets secret_01 because the
  // first run bound its item under a chosen name and used no number.
  EXPECT_EQ(second["imported"].back(),
            (base::OrderedJson{{"name", "TOKEN"}, {"kind", ""}, {"alias", "secret_01"}}))
      << "a bound item stands among the imported rows with an empty kind";
  EXPECT_EQ(second["binding"]["aliases"]["db"], "API_KEY")
      << "an alias the project already has keeps its item";
  EXPECT_EQ(second["binding"]["aliases"]["extra"], "TOKEN");

  writeFile(root() + "/third.env", "LATER=thirdvalue\n");
  // LATER is valid, but the alias names an item the vault does not have. The import has already
  // been stored by then and is not rolled back.
  err = setup(quiet(
      {"--project-root", repo, "--import", root() + "/third.env", "--alias", "x=NO_SUCH_ITEM"}));
  EXPECT_TRUE(base::Is(err, store::ErrItemNotFound)) << err.message();
  auto vault = openVault(kPassword);
  ASSERT_TRUE(vault);
  EXPECT_TRUE(vault->GetItem("LATER")) << "the import before the failing alias check stays";
}

TEST_F(SetupRun, RequiredConvenienceUnlockFailsBeforeAnyAgentIsWired) {
  const std::string repo = makeRepo();
  writeFile(root() + "/one.env", "API_KEY=supersecretvalue\n");
  // With "always" an unavailable keyring is an error. The checks below fix the order of the run:
  // import and binding, then convenience unlock, then the agents, so a failure in the middle
  // leaves the secret stored and no agent touched.
  base::Error err =
      setup(quiet({"--project-root", repo, "--import", root() + "/one.env", "--bind-imports",
                   "--agent", "codex-cli", "--enable-convenience-unlock=always"}));
  EXPECT_EQ(err.message(),
            "convenience unlock was required but is unavailable: OS keyring unavailable (this is "
            "not your VELK master password): keychain write failed: keyring convenience unlock "
            "unavailable");
  EXPECT_FALSE(fs::exists(user() + "/.codex/config.toml")) << "no agent was wired";
  EXPECT_FALSE(fs::exists(home() + "/bin/velk-agent-codex-cli"));
  auto vault = openVault(kPassword);
  ASSERT_TRUE(vault);
  EXPECT_TRUE(vault->GetItem("API_KEY")) << "the import and binding came first";
  EXPECT_TRUE(vault->ListAgentConsumers().empty());

  // Without the switch the same agent is wired. No overwrite approval is needed, because the
  // failed run left no Codex configuration behind.
  err = setup(quiet({"--agent", "codex-cli"}));
  ASSERT_FALSE(err) << err.message();
  base::OrderedJson s = summary();
  ASSERT_EQ(s["agents"].size(), 1u);
  EXPECT_EQ(s["agents"][0]["id"], "codex-cli");
  EXPECT_EQ(s["verification"]["agents"], (base::OrderedJson{"codex-cli"}));
  EXPECT_EQ(s["notes"].back(), "configured agent target: codex-cli");
  // Opened again so that the consumer is read from the vault as the second run left it.
  vault = openVault(kPassword);
  ASSERT_TRUE(vault);
  auto consumer = vault->GetAgentConsumer("codex-cli");
  ASSERT_TRUE(consumer) << consumer.error().message();
  EXPECT_EQ(consumer->AgentID, "codex-cli");
  EXPECT_EQ(consumer->ConfigPath, user() + "/.codex/config.toml");
}

TEST_F(SetupRun, ConvenienceUnlockOutcomes) {
  ASSERT_FALSE(setup(quiet()));
  auto vault = openVault(kPassword);
  ASSERT_TRUE(vault);
  const base::Context ctx = base::Context::Background();
  // Wanted but not required: with "prompt" a missing keyring becomes a reported state, while
  // "always" further down turns it into an error.
  const setupOptionalBool asked{true, true, "prompt"};

  auto real = setupConvenienceUnlock(ctx, *vault, asked);
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(real->State, "unavailable") << "no keyring serves here";
  EXPECT_EQ(real->Detail, "keychain write failed: keyring convenience unlock unavailable");

  auto off = setupConvenienceUnlock(ctx, *vault, setupOptionalBool{true, false, "never"});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, "disabled");

  // From here enabling is made to succeed, so the results depend on the check that follows it,
  // which opens the vault again by convenience unlock.
  setupSteps steps;
  steps.EnableConvenienceUnlock = [](const base::Context&, store::Handle&) {
    return base::Error();
  };
  int opens = 0;
  std::vector<base::Duration> pauses;
  // Records the pauses and returns at once, so the retries take no real time and can be counted.
  machine_.clock.Sleep = [&](base::Duration d) { pauses.push_back(d); };
  base::Error verifyErr;
  int failFirst = 0;
  steps.OpenWithConvenienceUnlock = [&](const base::Context&, const store::Store&) {
    // Fails the first failFirst calls and then succeeds. With failFirst at 2, calls one and two
    // return verifyErr and call three opens.
    return ++opens <= failFirst ? verifyErr : base::Error();
  };

  // Wraps the keyring error so that it can still be recognised as that kind. The retry depends on
  // the kind of error, as the "broken" case shows.
  verifyErr = base::Errorf(store::ErrKeyringUnavailable, "{}", store::ErrKeyringUnavailable);
  failFirst = 2;
  auto retried = setupConvenienceUnlock(ctx, *vault, asked, steps);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->State, "enabled");
  EXPECT_EQ(opens, 3);
  // Three tries have two pauses between them, and none follows the success.
  EXPECT_EQ(pauses, (std::vector<base::Duration>(2, kSetupConvenienceVerifyPause)));

  opens = 0;
  // Must stay at least as large as kSetupConvenienceVerifyAttempts, or the last try would succeed
  // and the "unavailable" state would not be reached.
  failFirst = 5;
  auto exhausted = setupConvenienceUnlock(ctx, *vault, asked, steps);
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(opens, kSetupConvenienceVerifyAttempts);
  EXPECT_EQ(exhausted->State, "unavailable");
  EXPECT_EQ(exhausted->Detail, "OS keyring access did not complete during setup");
  opens = 0;
  auto required =
      setupConvenienceUnlock(ctx, *vault, setupOptionalBool{true, true, "always"}, steps);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(),
            "convenience unlock was required but is unavailable: "
            "OS keyring unavailable (this is not your VELK master "
            "password): OS keyring access did not complete during "
            "setup");

  opens = 0;
  // A plain error without the keyring kind. It is returned unchanged after one try, even though
  // the unlock was merely wanted.
  verifyErr = base::NewError("decode state: broken");
  auto broken = setupConvenienceUnlock(ctx, *vault, asked, steps);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "decode state: broken") << "other failures end setup";
  EXPECT_EQ(opens, 1) << "only an unavailable keyring is retried";
}

TEST_F(SetupRun, TelemetryConsent) {
  ASSERT_FALSE(setup(quiet({"--telemetry=always"})));
  EXPECT_EQ(summary()["telemetry"], "enabled");
  EXPECT_TRUE(fs::exists(telemetryFile()));

  // Removed so that finding no file after the next run proves that the run did not write one.
  fs::remove(telemetryFile());
  // The variable wins over an explicit yes on the command line, and the summary reports this as a
  // state of its own.
  testsupport::EnvGuard blocked("VELK_TELEMETRY_DISABLED", "1");
  ASSERT_FALSE(setup(quiet({"--telemetry=yes"})));
  EXPECT_EQ(summary()["telemetry"], "blocked_by_env");
  EXPECT_FALSE(fs::exists(telemetryFile()));
}

TEST_F(SetupRun, ProofFailureIsRecordedAndSpecialCharactersAreEscaped) {
  // The "&" is in the directory name, so it reaches the summary through the project path, while
  // "<" and ">" come in through the failure reason.
  const std::string repo = makeRepo("a&b");
  steps_.VerifyBrokeredProof =
      [](const base::Context&, std::string_view,
         const std::vector<store::VisibleReference>&) -> base::Result<base::Json> {
    return base::Fail(base::NewError("no <proof> today"));
  };
  // The run still succeeds: a failed proof is reported in the summary and does not undo or end the
  // setup.
  ASSERT_FALSE(setup(quiet({"--project-root", repo})));
  const std::string text = out_.str();
  // Compared on the raw text, because parsing the JSON would turn the escapes back into the
  // characters and hide the difference.
  EXPECT_NE(
      text.find(
          R"("brokered_proof":{"performed":false,"ready":false,"reason":"no \u003cproof\u003e today"})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("a\\u0026b"), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
}

TEST_F(SetupRun, DeprecatedRepoFlagIsAnnounced) {
  const std::string repo = makeRepo();
  ASSERT_FALSE(setup(quiet({"--repo", repo})));
  // The whole of err_ is compared, so the notice must appear once and with nothing around it.
  EXPECT_EQ(err_.str(), "[velk] 'velk setup --repo' is deprecated; use --project-root instead.\n");
  EXPECT_EQ(summary()["project_root"], repo);

  // The current name is given as well and has the same value, so there is nothing to tell the
  // user.
  ASSERT_FALSE(setup(quiet({"--repo", repo, "--project-root", repo})));
  EXPECT_EQ(err_.str(), "") << "the same root under both names is not the deprecated use";
}

TEST_F(SetupRun, InteractiveRunAsksAgainUntilThePasswordsAgree) {
  // The agent menu, auto-protection, hooks, import, telemetry and the review question take
  // their defaults (--velk-home settles the home); then two mismatched passwords, then a pair.
  const std::string defaults(6, '\n');
  // A new vault asks for the password twice. The two different entries use up one round, and the
  // last two lines agree and settle it.
  base::Error err =
      setup({"--velk-home", home()}, defaults + "first-password-1\nsecond-password-2\n" +
                                         kPassword + "\n" + kPassword + "\n");
  ASSERT_FALSE(err) << err.message() << "\n" << err_.str();
  EXPECT_NE(err_.str().find("Master passwords did not match. Try again."), std::string::npos);
  EXPECT_TRUE(out_.str().starts_with(std::string(56, '-') + "\n== Setup complete ==\n"))
      << "people get the human summary: " << out_.str();
  EXPECT_TRUE(openVault(kPassword));
  // The prompts go to err_, so this shows that a typed password is not echoed there.
  EXPECT_EQ(err_.str().find(kPassword), std::string::npos);

  // The vault now exists, so one entry per attempt is enough. The wrong one is reported and the
  // question comes again, where an unattended run would end with the error.
  err = setup({"--velk-home", home()}, defaults + "wrong-password-here\n" + kPassword + "\n");
  ASSERT_FALSE(err) << err.message() << "\n" << err_.str();
  EXPECT_NE(err_.str().find("invalid master password\n"), std::string::npos) << err_.str();

  // The input ends after the wrong password. The run must stop with an error and not keep asking a
  // stream that has nothing left.
  err = setup({"--velk-home", home()}, defaults + "wrong-password-here\n");
  EXPECT_EQ(err.message(), "master password is required") << "input that ends stops the questions";

  // Five defaults lead up to the last question, and "no" there ends the run before any password is
  // read.
  err = setup({"--velk-home", home()}, std::string(5, '\n') + "no\n");
  EXPECT_EQ(err.message(), "setup cancelled before making changes");
}

TEST_F(SetupRun, NonInteractiveRunTakesTheExportedMasterPassword) {
  {
    // A blank value counts as no password. The inner scope ends this setting before the real
    // password is exported below.
    testsupport::EnvGuard blank("VELK_MASTER_PASSWORD", " ");
    base::Error err = setup({"--non-interactive", "--velk-home", home()});
    EXPECT_EQ(err.message(),
              "non-interactive setup requires a master password; set VELK_MASTER_PASSWORD or run "
              "without --non-interactive");
  }
  testsupport::EnvGuard exported("VELK_MASTER_PASSWORD", kPassword);
  base::Error err = setup({"--non-interactive", "--velk-home", home()});
  ASSERT_FALSE(err) << err.message();
  // "created" also shows that the refused run above left no vault in this home.
  EXPECT_EQ(summary()["init_state"], "created");
  EXPECT_TRUE(openVault(kPassword));
}

// A secret added and exposed among the first-run actions is a reference of the project: the
// summary's binding, the proof's plan and the next steps name it.
TEST_F(SetupRun, ASecretExposedInTheFirstRunActionsIsTheProofsReference) {
  const std::string repo = makeRepo();
  // The agent menu, auto-protection, hooks, import, telemetry and review take their defaults;
  // then one secret added and exposed, and no app.
  base::Error err = setup({"--velk-home", home(), "--master-password-env", "SETUP_TEST_PW",
                           "--project-root", repo, "--json"},
                          std::string(6, '\n') + "y\nAPI_KEY\nsupersecretvalue\nn\ny\nn\n");
  ASSERT_FALSE(err) << err.message() << "\n" << err_.str();
  EXPECT_EQ(out_.str().find("supersecretvalue"), std::string::npos) << "a value was printed";
  base::OrderedJson s = summary();
  ASSERT_EQ(s["added_secrets"].size(), 1u) << out_.str();
  EXPECT_FALSE(std::string(s["added_secrets"][0]["reference"]).empty()) << out_.str();
  // Exposing the secret is what makes it visible to the project. The proof can therefore be
  // planned, although nothing was imported and no binding option was given.
  EXPECT_EQ(s["visible"].size(), 1u) << out_.str();
  EXPECT_EQ(s["verification"]["brokered_proof"]["state"], "ready") << out_.str();
  EXPECT_EQ(s["verification"]["brokered_proof"]["reference"], "@API_KEY");
  // The steps are searched and not read by index, since their number and position depend on what
  // the run did.
  bool proofStep = false;
  for (const auto& step : s["next_steps"]) {
    proofStep |= std::string(step).starts_with("run a brokered proof command: ");
  }
  EXPECT_TRUE(proofStep) << s["next_steps"].dump();
}

TEST_F(SetupRun, InteractiveRunOffersToProtectTheCurrentRepository) {
  struct Case {
    std::string name;
    std::string offerAnswer;
    bool bound;
  };
  const std::vector<Case> cases = {{"default yes", "\n", true}, {"declined", "n\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag becomes "1" or "0", so each case has its own repository. The home below gets the
    // same suffix, so both runs create a vault and both ask for the new password twice.
    const std::string repo = makeRepo("current-" + std::to_string(c.bound));
    fs::create_directories(repo + "/sub");
    // Starts in a subdirectory, so the repository has to be found by looking upward from the
    // current directory.
    fs::current_path(repo + "/sub");
    // The offer, then the agent menu, auto-protection, hooks, import, telemetry and review
    // take their defaults; then the new password twice.
    base::Error err =
        setup({"--velk-home", home() + std::to_string(c.bound)},
              c.offerAnswer + std::string(6, '\n') + kPassword + "\n" + kPassword + "\n");
    fs::current_path(root());
    ASSERT_FALSE(err) << err.message() << "\n" << err_.str();
    const std::string screen = err_.str();
    EXPECT_NE(screen.find("Protect this repository now [Y/n]: "), std::string::npos) << screen;
    // A single comparison covers both answers: the line must be there when the offer was accepted
    // and absent when it was declined. The hook file and the repository path in the summary are
    // checked the same way.
    EXPECT_EQ(screen.find("Install repo guardrails   yes") != std::string::npos, c.bound)
        << "the review promises guardrails only when they go in:\n"
        << screen;
    EXPECT_EQ(fs::exists(repo + "/.git/hooks/pre-commit"), c.bound);
    EXPECT_EQ(out_.str().find(repo) != std::string::npos, c.bound) << out_.str();
  }
}

}  // namespace
}  // namespace velk::app::setupops
