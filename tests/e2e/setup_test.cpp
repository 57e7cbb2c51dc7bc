// `velk setup` from the outside: the built executable driven through its questions on a real
// pseudo-terminal, answered from a pipe, and run non-interactively with flags, each time in a
// private home with a real git repository and the agents' configuration directories pointed
// into it. What a run leaves behind is read back with other tools: the vault file from its
// format, the agent configuration with its own parser, the project binding and the secret list
// with later velk commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"
#include "pty_support.hpp"

namespace velk::e2e {

// From init_test.cpp: the vault file opened from its format alone.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password);
std::map<std::string, std::string> LiveItemValues(const nlohmann::json& state);

namespace setup_e2e {

namespace fs = std::filesystem;
using velk::testing::PtyRun;
using velk::testing::Step;
using velk::testing::VelkRun;
using OrderedJson = nlohmann::ordered_json;

constexpr char kPassword[] = "setup e2e password 42";
constexpr char kOpenAIValue[] = "sk-e2e-openai-3f9a7c2e";
constexpr char kDatabaseValue[] = "e2e-db-pass-5b1d8e40";
constexpr char kProofCommandTail[] =
    " --grant-project window --grant-secret session --grant-window 15m -- sh -c 'test -n "
    "\"$VELK_SETUP_PROOF\"'";

OrderedJson parseSummary(const std::string& text) {
  OrderedJson j = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(j.is_object()) << text;
  return j.is_object() ? j : OrderedJson::object();
}

std::vector<std::string> keysOf(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> stringsOf(const OrderedJson& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

class SetupE2E : public velk::testing::VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    home_ = dir_ / "velk-home";
    configPath_ = dir_ / "config" / "velk-cli.json";
    codexConfig_ = dir_ / "codex" / "config.toml";
    env_["CODEX_HOME"] = (dir_ / "codex").string();
    env_["CLAUDE_CONFIG_DIR"] = (dir_ / "claude").string();
    // A private temporary directory: nothing of an import may land there, and the homes under
    // /tmp are not mistaken for a leftover temporary directory.
    fs::create_directories(dir_ / "tmp");
    env_["TMPDIR"] = (dir_ / "tmp").string();
    repo_ = makeRepo("repo");
    envFile_ = dir_ / "secrets.env";
    std::ofstream(envFile_) << "OPENAI_API_KEY=" << kOpenAIValue
                            << "\nDB_PASSWORD=" << kDatabaseValue << "\n";
  }

  void TearDown() override {
    if (!dir_.empty()) {
      for (const fs::path& home : {home_, dir_ / "home" / ".velk"}) stopDaemonOf(home);
    }
    VelkSandbox::TearDown();
  }

  // Stops a daemon that a command started for `home` and waits (bounded) until it is gone.
  void stopDaemonOf(const fs::path& home) {
    const std::string text = base::TrimSpace(slurp(home / "runtime" / "daemon.pid"));
    const int pid = text.empty() ? 0 : std::atoi(text.c_str());
    if (pid <= 0) return;
    velkWith({{"VELK_HOME", home.string()}}, {"daemon", "stop"});
    for (int i = 0; i < 100 && !testing::processEnded(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!testing::processEnded(pid)) ::kill(pid, SIGKILL);
  }

  fs::path makeRepo(const std::string& name) {
    fs::path repo = dir_ / name;
    fs::create_directories(repo);
    VelkRun git = run("/usr/bin/git", {"git", "init", "-q", repo.string()});
    EXPECT_EQ(git.status, 0) << git.err;
    return fs::canonical(repo);
  }

  // velk with some variables changed for this one command ("" removes one).
  VelkRun velkWith(const std::map<std::string, std::string>& changes,
                   const std::vector<std::string>& args, std::string_view input = {}) {
    std::map<std::string, std::string> env = env_;
    for (const auto& [name, value] : changes) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    std::vector<std::string> argv = {"velk"};
    argv.insert(argv.end(), args.begin(), args.end());
    return velk::testing::runCaptured(VELK_BINARY, argv, velk::testing::envList(env), dir_, input);
  }

  // `velk setup` with the master password in SETUP_PW.
  VelkRun setupWithPassword(const std::string& password, std::vector<std::string> args,
                            std::string_view input = {}) {
    args.insert(args.begin(), {"setup", "--non-interactive", "--master-password-env", "SETUP_PW"});
    return velkWith({{"SETUP_PW", password}}, args, input);
  }

  PtyRun setupOnTerminal(const std::vector<std::string>& args, const std::vector<Step>& steps) {
    std::vector<std::string> argv = {"velk", "setup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return onTerminal(VELK_BINARY, argv, steps);
  }

  // `runOnTerminal`, with the program's process group killed when it is still running two
  // minutes after it started: a prompt that never showed leaves the program waiting for an
  // answer, and the test fails instead of hanging.
  PtyRun onTerminal(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<Step>& steps) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog;
    PtyRun r = velk::testing::runOnTerminal(program, argv, envList(), dir_, steps, [&](pid_t pid) {
      watchdog = std::thread([&, pid] {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) {
          ::kill(-pid, SIGKILL);
        }
      });
    });
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    return r;
  }

  // The live items of the vault under `home`, opened with `password` from the file's format;
  // nothing when it does not open.
  std::optional<std::map<std::string, std::string>> vaultItems(const fs::path& home,
                                                               const std::string& password) {
    auto state = ReadVaultState(home / "vault.json.enc", password);
    if (!state) return std::nullopt;
    return LiveItemValues(*state);
  }

  // `velk secret list` under `home` with `password` in VELK_MASTER_PASSWORD.
  VelkRun secretList(const fs::path& home, const std::string& password) {
    return velkWith({{"VELK_HOME", home.string()}, {"VELK_MASTER_PASSWORD", password}},
                    {"secret", "list", "--json"});
  }

  // The project's aliases (alias -> item name) as `velk project status` reports them.
  std::map<std::string, std::string> boundAliases(const fs::path& repo) {
    VelkRun status = velkWith({{"VELK_MASTER_PASSWORD", kPassword}},
                              {"project", "status", "--project-root", repo.string(), "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    auto j = nlohmann::json::parse(status.out, nullptr, false);
    std::map<std::string, std::string> aliases;
    if (j.is_object() && j.contains("binding") && j["binding"].contains("aliases")) {
      for (const auto& [alias, item] : j["binding"]["aliases"].items()) {
        aliases[alias] = item.get<std::string>();
      }
    }
    return aliases;
  }

  void expectHooksInstalled(const fs::path& repo) {
    for (const char* hook : {"pre-commit", "pre-push"}) {
      fs::path p = repo / ".git" / "hooks" / hook;
      EXPECT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(::access(p.c_str(), X_OK), 0) << p;
    }
  }

  // The codex configuration read back with Python's own TOML parser: the command of velk's MCP
  // server entry and the top-level "model" key ("" when absent).
  void expectCodexConfigParses(const std::string& wantCommand, const std::string& wantModel) {
    std::string text = slurp(codexConfig_);
    EXPECT_NE(text.find("[mcp_servers.velk]"), std::string::npos) << text;
    if (!fs::exists("/usr/bin/python3")) return;
    VelkRun check = run("/usr/bin/python3", {"python3", "-c",
                                             "import sys, tomllib\n"
                                             "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                                             "print(d['mcp_servers']['velk']['command'])\n"
                                             "print(d['mcp_servers']['velk'].get('env_vars'))\n"
                                             "print(d.get('model', ''))\n",
                                             codexConfig_.string()});
    ASSERT_EQ(check.status, 0) << check.err << text;
    EXPECT_EQ(check.out, wantCommand +
                             "\n['VELK_MASTER_PASSWORD', 'VELK_SOCKET', 'VELK_AGENT_VELK', "
                             "'VELK_AGENT_MCP_PREFLIGHT_TIMEOUT', 'XDG_CONFIG_HOME']\n" +
                             wantModel + "\n")
        << text;
  }

  fs::path home_;
  fs::path configPath_;
  fs::path codexConfig_;
  fs::path repo_;
  fs::path envFile_;
};

// Every answer typed at the terminal: the agent menu, the import questions, a mistyped
// confirmation of the new password and a secret added by hand at the end.
TEST_F(SetupE2E, AWizardRunOnATerminalSetsUpTheMachine) {
  const std::string typo = "setup e2e passw0rd 42";
  const std::string typedValue = "sk-typed-stripe-77e1c0";
  PtyRun r =
      setupOnTerminal({"--project-root", repo_.string()},
                      {{"Local VELK data directory [" + home_.string() + "]: ", "\n"},
                       {"Select agents to configure (numbers separated by commas) [0]: ", "1\n"},
                       {"Automatically protect projects on first use [Y/n]: ", "\n"},
                       {"Install repo guardrails automatically for new repos [Y/n]: ", "\n"},
                       {"Import a local secret file now [y/N]: ", "y\n"},
                       {"Path to .env or JSON secret file: ", envFile_.string() + "\n"},
                       {"Bind imported secrets to this repository now [Y/n]: ", "\n"},
                       {"Apply these changes now [Y/n]: ", "\n"},
                       {"Choose a local VELK master password: ", std::string(kPassword) + "\n"},
                       {"Confirm master password: ", typo + "\n"},
                       {"Choose a local VELK master password: ", std::string(kPassword) + "\n"},
                       {"Confirm master password: ", std::string(kPassword) + "\n"},
                       {"Add a secret to your vault now [y/N]: ", "y\n"},
                       {"Key name: ", "STRIPE_KEY\n"},
                       {"Value: ", typedValue + "\n"},
                       {"Add another? [Y/n]: ", "n\n"},
                       {"Expose added secrets to the protected repo now [y/N]: ", "y\n"},
                       {"Connect an app now [y/N]: ", "\n"}});
  ASSERT_EQ(r.status, 0) << r.screen << r.out;
  EXPECT_NE(r.screen.find("Master passwords did not match. Try again."), std::string::npos)
      << r.screen;
  // VELK_TELEMETRY_DISABLED is set: the answer could not matter, so it is not asked; and Linux
  // has no convenience unlock to review.
  EXPECT_EQ(r.screen.find("Allow optional VELK CLI telemetry"), std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.find("Convenience unlock"), std::string::npos) << r.screen;

  // Nothing secret was shown: neither password, nor the typed value, nor what was imported.
  for (const std::string& secret : {std::string(kPassword), typo, typedValue,
                                    std::string(kOpenAIValue), std::string(kDatabaseValue)}) {
    EXPECT_EQ(r.screen.find(secret), std::string::npos) << secret << " shown:\n" << r.screen;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " printed:\n" << r.out;
  }
  // The questions stayed on the terminal; the summary for people went to standard output, a
  // pipe, so without escapes and glyphs.
  EXPECT_EQ(r.out.find("Apply these changes now"), std::string::npos) << r.out;
  for (const std::string& line : std::vector<std::string>{
           "== Setup complete ==", "[ok] VELK is configured for this machine.", "Local VELK data",
           home_.string(), "Saved CLI config", configPath_.string(), "Vault state", "created",
           "Protected repository", repo_.string(), "Configured agents", "Codex CLI",
           "Added secrets", "STRIPE_KEY", "Verification", "MCP tools/list", "Next steps"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing:\n" << r.out;
  }
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

  // The vault opens with the typed password and holds the imported and the added secret.
  auto items = vaultItems(home_, kPassword);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::map<std::string, std::string>{{"DB_PASSWORD", kDatabaseValue},
                                                        {"OPENAI_API_KEY", kOpenAIValue},
                                                        {"STRIPE_KEY", typedValue}}));
  EXPECT_FALSE(vaultItems(home_, typo).has_value());
  VelkRun list = secretList(home_, kPassword);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("STRIPE_KEY"), std::string::npos) << list.out;

  // All three are exposed to the project, whose hooks are in place.
  std::set<std::string> bound;
  for (const auto& [alias, item] : boundAliases(repo_)) bound.insert(item);
  EXPECT_EQ(bound, (std::set<std::string>{"DB_PASSWORD", "OPENAI_API_KEY", "STRIPE_KEY"}));
  expectHooksInstalled(repo_);

  expectCodexConfigParses((home_ / "bin" / "velk-agent-codex-cli").string(), "");
  auto config = nlohmann::json::parse(slurp(configPath_), nullptr, false);
  EXPECT_EQ(config["home_dir"], home_.string()) << config;
}

// An existing vault: a mistyped password is asked again, convenience unlock is not offered
// (Linux has no keyring for it), and an agent file that exists is only changed after the
// question and with a backup.
TEST_F(SetupE2E, AWizardRunAgainstAnExistingVaultRetriesThePassword) {
  ASSERT_EQ(velkWith({{"VELK_MASTER_PASSWORD", kPassword}}, {"init"}).status, 0);
  fs::create_directories(codexConfig_.parent_path());
  std::ofstream(codexConfig_) << "model = \"o3\"\n";
  const std::string wrong = "not the setup password";

  PtyRun r = setupOnTerminal(
      {"--project-root", repo_.string(), "--agent", "codex-cli", "--import", envFile_.string(),
       "--bind-imports", "--telemetry=never"},
      {{"Local VELK data directory [" + home_.string() + "]: ", "\n"},
       {"Automatically protect projects on first use [Y/n]: ", "n\n"},
       {"Install repo guardrails automatically if you later enable auto-protect [Y/n]: ", "\n"},
       {"Allow VELK to update existing agent config files and create backups [Y/n]: ", "\n"},
       {"Apply these changes now [Y/n]: ", "\n"},
       {"Enter your VELK master password: ", wrong + "\n"},
       {"Enter your VELK master password: ", std::string(kPassword) + "\n"},
       {"Add a secret to your vault now [y/N]: ", "\n"},
       {"Connect an app now [y/N]: ", "\n"}});
  ASSERT_EQ(r.status, 0) << r.screen << r.out;
  EXPECT_NE(r.screen.find("invalid master password"), std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.find(kPassword), std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.find(wrong), std::string::npos) << r.screen;
  // The questions that flags answered were not asked.
  for (const char* question :
       {"Select agents to configure", "Import a local secret file now",
        "Bind imported secrets to this repository now", "Allow optional VELK CLI telemetry",
        "convenience unlock on this machine", "Protect this repository now"}) {
    EXPECT_EQ(r.screen.find(question), std::string::npos) << question << "\n" << r.screen;
  }

  for (std::string_view line :
       {"== Setup complete ==", "Vault state", "existing", "Convenience unlock", "disabled",
        "future CLI commands still need VELK_MASTER_PASSWORD because convenience unlock is not "
        "active"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing:\n" << r.out;
  }
  // Linux texts only: no keychain commands, no other system named.
  for (const char* foreign : {"macOS", "security unlock-keychain", "login.keychain"}) {
    EXPECT_EQ(r.out.find(foreign), std::string::npos) << foreign << "\n" << r.out;
    EXPECT_EQ(r.screen.find(foreign), std::string::npos) << foreign << "\n" << r.screen;
  }

  // The old agent file was kept as a backup and its own keys survive the edit.
  expectCodexConfigParses((home_ / "bin" / "velk-agent-codex-cli").string(), "o3");
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(codexConfig_.parent_path())) {
    if (entry.path().filename().string().rfind("config.toml.bak.", 0) == 0) {
      ++backups;
      EXPECT_EQ(slurp(entry.path()), "model = \"o3\"\n");
    }
  }
  EXPECT_EQ(backups, 1);

  auto config = nlohmann::json::parse(slurp(configPath_), nullptr, false);
  EXPECT_EQ(config["auto_protect_repos"], false) << config;
  auto items = vaultItems(home_, kPassword);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 2u);
}

// Ctrl-D at a question takes its default and the next question still waits for an answer; at
// the password prompt it asks again and waits too.
TEST_F(SetupE2E, AnEndOfFileKeyAnswersOneQuestionOnly) {
  ASSERT_EQ(velkWith({{"VELK_MASTER_PASSWORD", kPassword}}, {"init"}).status, 0);
  PtyRun r = setupOnTerminal(
      {"--project-root", repo_.string(), "--agent", "codex-cli", "--telemetry=never"},
      {{"Local VELK data directory [" + home_.string() + "]: ", "\x04"},
       {"Automatically protect projects on first use [Y/n]: ", "n\n"},
       {"Install repo guardrails automatically if you later enable auto-protect [Y/n]: ", "\n"},
       {"Import a local secret file now [y/N]: ", "\n"},
       {"Apply these changes now [Y/n]: ", "\n"},
       {"Enter your VELK master password: ", "\x04"},
       {"Enter your VELK master password: ", std::string(kPassword) + "\n"},
       {"Add a secret to your vault now [y/N]: ", "\n"},
       {"Connect an app now [y/N]: ", "\n"}});
  ASSERT_EQ(r.status, 0) << r.screen << r.out;
  const std::string_view again = "Master password is required. Try again.";
  const size_t first = r.screen.find(again);
  EXPECT_NE(first, std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.find(again, first + 1), std::string::npos) << r.screen;
  auto config = nlohmann::json::parse(slurp(configPath_), nullptr, false);
  EXPECT_EQ(config["home_dir"], home_.string()) << config;
  EXPECT_EQ(config["auto_protect_repos"], false) << config;
}

// Ctrl-C at the hidden password prompt: the terminal gets its echo back, and since no vault
// was opened yet nothing was written.
TEST_F(SetupE2E, AnInterruptAtThePasswordPromptPutsEchoBackAndWritesNothing) {
  const std::string script =
      "trap : INT; velk setup --velk-home '" + home_.string() +
      "' --auto-protect-repos=always --install-hooks=always --enable-convenience-unlock=never"
      " --telemetry=never --agent codex-cli; echo status=$?; stty -a";
  PtyRun r =
      velk::testing::runOnTerminal("/bin/sh", {"sh", "-c", script}, envList(), dir_,
                                   {{"Import a local secret file now [y/N]: ", "\n"},
                                    {"Apply these changes now [Y/n]: ", "\n"},
                                    {"Choose a local VELK master password: ", "half-typ\x03"}});
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.out.find("status=130\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" echo "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("-echo "), std::string::npos) << r.out;
  EXPECT_EQ(r.screen.find("half-typ"), std::string::npos) << r.screen;
  EXPECT_FALSE(fs::exists(configPath_));
  EXPECT_FALSE(fs::exists(home_ / "vault.json.enc"));
  EXPECT_FALSE(fs::exists(codexConfig_));
}

// Answers piped in rather than typed: the password questions say that input is visible, the
// questions go to standard error and the summary alone to standard output.
TEST_F(SetupE2E, AWizardAnsweredFromAPipeAsksForVisibleInput) {
  const fs::path home = dir_ / "piped-home";
  const std::string answers = std::string("\n\n\n") + kPassword + "\n" + kPassword + "\n\n\n";
  VelkRun r =
      velk({"setup", "--velk-home", home.string(), "--auto-protect-repos=never",
            "--install-hooks=never", "--enable-convenience-unlock=never", "--telemetry=never"},
           answers);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* prompt :
       {"Select agents to configure (numbers separated by commas) [0]: ",
        "Import a local secret file now [y/N]: ", "Apply these changes now [Y/n]: ",
        "Choose a local VELK master password (input is visible): ",
        "Confirm master password (input is visible): ", "Add a secret to your vault now [y/N]: ",
        "Connect an app now [y/N]: "}) {
    EXPECT_NE(r.err.find(prompt), std::string::npos) << prompt << " missing:\n" << r.err;
    EXPECT_EQ(r.out.find(prompt), std::string::npos) << prompt << " on stdout:\n" << r.out;
  }
  EXPECT_NE(r.out.find("== Setup complete =="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Configured agents"), std::string::npos) << r.out;  // Enter: no agent
  EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

  // The answer's line break is not part of the password.
  EXPECT_TRUE(vaultItems(home, kPassword).has_value());
  EXPECT_EQ(secretList(home, kPassword).status, 0);
  EXPECT_FALSE(fs::exists(codexConfig_));
  auto config = nlohmann::json::parse(slurp(configPath_), nullptr, false);
  EXPECT_EQ(config["home_dir"], home.string()) << config;
  EXPECT_EQ(config["auto_protect_repos"], false) << config;
  EXPECT_EQ(config["auto_install_hooks"], false) << config;
}

TEST_F(SetupE2E, ANonInteractiveRunWritesTheJsonSummary) {
  VelkRun r =
      setupWithPassword(kPassword, {"--project-root", repo_.string(), "--agent", "codex-cli",
                                    "--import", envFile_.string(), "--bind-imports"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One compact object and a line break; no "_schema" (--non-interactive alone asks for JSON).
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  OrderedJson s = parseSummary(r.out);
  EXPECT_FALSE(s.contains("_schema"));
  EXPECT_FALSE(s.contains("added_secrets"));
  EXPECT_FALSE(s.contains("apps"));
  EXPECT_EQ(s["velk_home"], home_.string());  // VELK_HOME of the environment
  EXPECT_EQ(s["config_path"], configPath_.string());
  EXPECT_EQ(s["init_state"], "created");
  EXPECT_EQ(s["project_root"], repo_.string());
  EXPECT_EQ(s["auto_protect_repos"], true);
  EXPECT_EQ(s["auto_install_hooks"], true);
  EXPECT_EQ(s["default_policy"], "session");
  EXPECT_EQ(s["convenience_unlock"], "disabled");
  EXPECT_FALSE(s.contains("convenience_detail"));
  EXPECT_EQ(s["telemetry"], "disabled");

  // Both entries imported and bound, the binding holding exactly their aliases.
  std::map<std::string, std::string> imported;
  for (const auto& row : s["imported"]) {
    imported[row.value("name", "")] = row.value("alias", "");
  }
  ASSERT_EQ(imported.size(), 2u) << s["imported"];
  EXPECT_TRUE(imported.count("OPENAI_API_KEY") && imported.count("DB_PASSWORD")) << s["imported"];
  OrderedJson binding = s["binding"];
  EXPECT_EQ(binding["canonical_root"], repo_.string());
  EXPECT_EQ(binding["hook_installed"], true);
  std::map<std::string, std::string> wantAliases;
  for (const auto& [name, alias] : imported) wantAliases[alias] = name;
  using AliasMap = std::map<std::string, std::string>;
  EXPECT_EQ(binding["aliases"].get<AliasMap>(), wantAliases);
  EXPECT_EQ(s["visible"].size(), 2u);
  EXPECT_EQ(s["import_preview"]["planned_changes"].size(), 2u);

  ASSERT_EQ(s["agents"].size(), 1u);
  EXPECT_EQ(s["agents"][0]["id"], "codex-cli");
  EXPECT_EQ(s["agents"][0]["config_path"], codexConfig_.string());
  EXPECT_EQ(s["agents"][0]["changed"], true);

  OrderedJson v = s["verification"];
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"agents", "brokered_proof", "mcp"}));
  EXPECT_EQ(v["agents"], OrderedJson::array({"codex-cli"}));
  EXPECT_EQ(v["mcp"]["ready"], true);
  EXPECT_TRUE(contains(stringsOf(v["mcp"]["tools"]), "velk_list")) << v["mcp"];
  OrderedJson proof = v["brokered_proof"];
  EXPECT_EQ(proof["state"], "ready");
  EXPECT_EQ(proof["ready"], true);
  EXPECT_EQ(proof["performed"], false);
  const std::string reference = proof.value("reference", "");
  EXPECT_TRUE(reference.starts_with("@") && imported.count(reference.substr(1))) << proof;
  const std::string command = "velk run --project-root '" + repo_.string() +
                              "' --env VELK_SETUP_PROOF=" + reference + kProofCommandTail;
  EXPECT_EQ(proof["command"], command);
  EXPECT_EQ(proof["rescue"]["next_command"], command);

  const std::vector<std::string> notes = stringsOf(s["notes"]);
  EXPECT_TRUE(contains(notes,
                       "imported items were bound only because bind-imports was "
                       "explicitly requested"))
      << s["notes"];
  EXPECT_TRUE(contains(notes, "configured agent target: codex-cli")) << s["notes"];
  const std::vector<std::string> next = stringsOf(s["next_steps"]);
  EXPECT_TRUE(contains(next, "review the repo binding with: velk project status --project-root '" +
                                 repo_.string() + "'"))
      << s["next_steps"];
  EXPECT_TRUE(contains(next, "run a brokered proof command: velk run --project-root '" +
                                 repo_.string() + "' --env VELK_SETUP_PROOF=@" +
                                 wantAliases.begin()->second + kProofCommandTail))
      << s["next_steps"];
  EXPECT_TRUE(contains(next, "saved CLI config keeps VELK_HOME at " + home_.string()))
      << s["next_steps"];

  // What the summary says is what is on disk.
  auto items = vaultItems(home_, kPassword);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::map<std::string, std::string>{{"DB_PASSWORD", kDatabaseValue},
                                                        {"OPENAI_API_KEY", kOpenAIValue}}));
  EXPECT_EQ(secretList(home_, kPassword).status, 0);
  EXPECT_EQ(boundAliases(repo_), wantAliases);
  expectHooksInstalled(repo_);
  expectCodexConfigParses((home_ / "bin" / "velk-agent-codex-cli").string(), "");
  auto config = nlohmann::json::parse(slurp(configPath_), nullptr, false);
  EXPECT_EQ(config["home_dir"], home_.string()) << config;
  EXPECT_EQ(config["auto_protect_repos"], true) << config;
  EXPECT_EQ(config["auto_install_hooks"], true) << config;
  EXPECT_EQ(config["default_capture_policy"], "session") << config;
  struct stat st {};
  ASSERT_EQ(::stat(configPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The printed proof command runs as printed and passes.
  std::map<std::string, std::string> env = env_;
  env["VELK_MASTER_PASSWORD"] = kPassword;
  VelkRun proofRun = velk::testing::runCaptured("/bin/sh", {"sh", "-c", command},
                                                velk::testing::envList(env), repo_);
  EXPECT_EQ(proofRun.status, 0) << proofRun.out << proofRun.err;
  EXPECT_EQ(proofRun.out.find(kOpenAIValue), std::string::npos) << proofRun.out;
  EXPECT_EQ(proofRun.out.find(kDatabaseValue), std::string::npos) << proofRun.out;
}

// A bound project with nothing exposed yet gets the two rescue commands; the commands printed
// for copy-paste quote a path with blanks, a quote and shell operators so that a shell takes
// it whole.
TEST_F(SetupE2E, AProjectWithoutReferencesGetsRescueCommandsThatAShellRuns) {
  const fs::path repo = makeRepo("it's <my> repo & co");
  VelkRun r = setupWithPassword(kPassword, {"--project-root", repo.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // "<", ">" and "&" leave as \u003c, \u003e and \u0026.
  EXPECT_NE(r.out.find("velk import \\u003cpath\\u003e --bind"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("it'\\\\''s \\u003cmy\\u003e repo \\u0026 co"), std::string::npos) << r.out;
  for (char raw : {'<', '>', '&'}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;

  OrderedJson s = parseSummary(r.out);
  EXPECT_FALSE(s.contains("imported"));
  EXPECT_FALSE(s.contains("visible"));
  EXPECT_FALSE(s.contains("agents"));
  EXPECT_EQ(s["binding"]["hook_installed"], true);
  EXPECT_EQ(s["verification"]["agents"], OrderedJson::array());
  const std::string quoted = "'" + dir_.string() + "/it'\\''s <my> repo & co'";
  OrderedJson proof = s["verification"]["brokered_proof"];
  EXPECT_EQ(proof["state"], "unavailable");
  EXPECT_EQ(proof["ready"], false);
  EXPECT_EQ(proof["reason"], "no brokered reference available yet");
  EXPECT_EQ(proof["rescue"]["available"], true);
  EXPECT_EQ(stringsOf(proof["rescue"]["commands"]),
            (std::vector<std::string>{"velk secret add --bind --project-root " + quoted,
                                      "velk import <path> --bind --project-root " + quoted}));
  EXPECT_EQ(proof["rescue"]["next_command"], "velk run --project-root " + quoted +
                                                 " --env VELK_SETUP_PROOF=@SECRET_NAME" +
                                                 kProofCommandTail);
  expectHooksInstalled(repo);

  const std::string lead = "review the repo binding with: ";
  std::string review;
  for (const std::string& step : stringsOf(s["next_steps"])) {
    if (step.rfind(lead, 0) == 0) review = step.substr(lead.size());
  }
  ASSERT_EQ(review, "velk project status --project-root " + quoted) << s["next_steps"];
  std::map<std::string, std::string> env = env_;
  env["VELK_MASTER_PASSWORD"] = kPassword;
  VelkRun status = velk::testing::runCaptured("/bin/sh", {"sh", "-c", review + " --json"},
                                              velk::testing::envList(env), dir_);
  ASSERT_EQ(status.status, 0) << status.err;
  auto j = nlohmann::json::parse(status.out, nullptr, false);
  EXPECT_EQ(j["binding"]["canonical_root"], repo.string()) << status.out;
}

// Standard input as the import: parsed from memory (nothing lands in the temporary
// directory), and what is imported is what the preview listed. Without a project root nothing
// is bound and the next steps speak of adoption.
TEST_F(SetupE2E, AnImportFromStandardInputNeverTouchesTheTemporaryDirectory) {
  // An installed agent: its configuration file exists.
  const fs::path claudeConfig = dir_ / "claude" / ".claude.json";
  fs::create_directories(claudeConfig.parent_path());
  std::ofstream(claudeConfig) << "{}\n";
  const std::string input =
      std::string("OPENAI_API_KEY=") + kOpenAIValue + "\nDB_PASSWORD=" + kDatabaseValue + "\n";
  VelkRun r = setupWithPassword(kPassword, {"--import", "-", "--telemetry=always"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  OrderedJson s = parseSummary(r.out);

  std::set<std::string> previewed, imported;
  for (const auto& row : s["import_preview"]["planned_changes"]) {
    previewed.insert(row.value("name", ""));
  }
  for (const auto& row : s["imported"]) imported.insert(row.value("name", ""));
  EXPECT_EQ(imported, (std::set<std::string>{"DB_PASSWORD", "OPENAI_API_KEY"}));
  EXPECT_EQ(previewed, imported);
  auto items = vaultItems(home_, kPassword);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::map<std::string, std::string>{{"DB_PASSWORD", kDatabaseValue},
                                                        {"OPENAI_API_KEY", kOpenAIValue}}));
  EXPECT_EQ(r.out.find(kOpenAIValue), std::string::npos) << r.out;

  // Without --agent a non-interactive run wires no agent, whatever is installed.
  EXPECT_FALSE(s.contains("agents"));
  EXPECT_EQ(s["verification"]["agents"], OrderedJson::array());
  EXPECT_EQ(slurp(claudeConfig), "{}\n");
  EXPECT_EQ(s["project_root"], "");
  EXPECT_FALSE(s.contains("binding"));
  EXPECT_FALSE(s.contains("visible"));
  EXPECT_EQ(s["verification"]["brokered_proof"]["reason"], "no project root");
  const std::vector<std::string> next = stringsOf(s["next_steps"]);
  EXPECT_TRUE(contains(next,
                       "verify MCP with: printf "
                       "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\\n' | "
                       "velk mcp"))
      << s["next_steps"];
  EXPECT_TRUE(contains(
      next, "the first time you use VELK in a project, it will adopt that project automatically"))
      << s["next_steps"];

  // Consent given while VELK_TELEMETRY_DISABLED blocks telemetry records nothing.
  EXPECT_EQ(s["telemetry"], "blocked_by_env");
  EXPECT_FALSE(fs::exists(dir_ / "config" / "velk-telemetry.json"));
}

// `echo pw | velk setup --master-password-stdin`: the line break the shell adds (and any more
// at the end) is not part of the password, so VELK_MASTER_PASSWORD opens the vault later.
TEST_F(SetupE2E, APasswordFromStandardInputDropsItsLineBreak) {
  const std::string pw = kPassword;
  const std::vector<std::string> inputs = {pw, pw + "\r\n", pw + "\r\n\n"};
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "input " << i);
    const fs::path home = dir_ / ("stdin-home-" + std::to_string(i));
    VelkRun r = velk(
        {"setup", "--non-interactive", "--master-password-stdin", "--velk-home", home.string()},
        inputs[i]);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parseSummary(r.out)["velk_home"], home.string());
    VelkRun list = secretList(home, pw);
    EXPECT_EQ(list.status, 0) << list.err;
  }

  // A shell pipe, as a user would type it.
  const fs::path home = dir_ / "echo-home";
  VelkRun piped = run("/bin/sh", {"sh", "-c",
                                  "echo '" + pw +
                                      "' | velk setup --non-interactive "
                                      "--master-password-stdin --velk-home '" +
                                      home.string() + "'"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(secretList(home, pw).status, 0);
  EXPECT_NE(secretList(home, pw + "\n").status, 0);

  for (const std::string blank : {"", "\n", " \r\n", "\t\n\n"}) {
    const fs::path empty = dir_ / "blank-home";
    VelkRun r = velk(
        {"setup", "--non-interactive", "--master-password-stdin", "--velk-home", empty.string()},
        blank);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("master password from stdin is empty"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(empty / "vault.json.enc"));
  }
}

// Refusals end the run before anything is written: no velk-cli.json, no vault, the agent file
// as it was, nothing on standard output.
TEST_F(SetupE2E, RefusalsWriteNothing) {
  fs::create_directories(codexConfig_.parent_path());
  const std::string codexBefore = "model = \"o3\"\n";
  std::ofstream(codexConfig_) << codexBefore;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    std::string wantErr;
    int wantStatus;  // 0: any failure
  };
  const std::string withEnv[] = {"--non-interactive", "--master-password-env", "SETUP_PW"};
  auto flags = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"setup", withEnv[0], withEnv[1], withEnv[2]};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<Case> cases = {
      {"unset password variable",
       {"setup", "--non-interactive", "--master-password-env", "UNSET"},
       {},
       "",
       "master password env \"UNSET\" is empty",
       0},
      {"blank password variable",
       flags({}),
       {{"SETUP_PW", " \t "}},
       "",
       "master password env \"SETUP_PW\" is empty",
       0},
      {"no password source",
       {"setup", "--non-interactive"},
       {},
       "",
       "non-interactive setup requires a master password; set VELK_MASTER_PASSWORD or run "
       "without --non-interactive",
       0},
      {"two password sources",
       {"setup", "--non-interactive", "--master-password-env", "SETUP_PW",
        "--master-password-stdin"},
       {{"SETUP_PW", kPassword}},
       kPassword,
       "setup accepts only one password source",
       0},
      {"stdin for password and import",
       {"setup", "--non-interactive", "--import", "-", "--master-password-stdin"},
       {},
       std::string(kPassword) + "\nAPI_KEY=abc\n",
       "setup cannot use stdin for both password and import",
       0},
      {"existing agent config without approval",
       flags({"--agent", "codex-cli"}),
       {{"SETUP_PW", kPassword}},
       "",
       "non-interactive setup requires --overwrite-existing-config=always|never when agent "
       "config files already exist",
       0},
      {"existing agent config refused",
       flags({"--agent", "codex-cli", "--overwrite-existing-config=never"}),
       {{"SETUP_PW", kPassword}},
       "",
       "setup aborted because overwrite approval was denied for existing agent config files",
       0},
      {"binding without a project",
       flags({"--bind-item", "API_KEY"}),
       {{"SETUP_PW", kPassword}},
       "",
       "project-scoped setup options require --project-root",
       0},
      {"password against the policy",
       flags({}),
       {{"SETUP_PW", "short"}},
       "",
       "master password must be at least 12 characters",
       0},
      {"home inside the project",
       flags({"--velk-home", (repo_ / ".velk").string(), "--project-root", repo_.string()}),
       {{"SETUP_PW", kPassword}},
       "",
       "VELK home cannot live inside the project directory",
       0},
      {"unknown agent",
       flags({"--agent", "emacs"}),
       {{"SETUP_PW", kPassword}},
       "",
       "unsupported setup agent \"emacs\"",
       0},
      {"bad switch value",
       flags({"--telemetry=maybe"}),
       {{"SETUP_PW", kPassword}},
       "",
       "expected always|never|ask (got \"maybe\")",
       2},
      {"extra argument", flags({"extra"}), {{"SETUP_PW", kPassword}}, "", "usage: velk setup", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VelkRun r = velkWith(c.env, c.args, c.input);
    if (c.wantStatus != 0) {
      EXPECT_EQ(r.status, c.wantStatus) << r.err;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
    }
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(configPath_));
    EXPECT_FALSE(fs::exists(home_ / "vault.json.enc"));
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "vault.json.enc"));
    EXPECT_EQ(slurp(codexConfig_), codexBefore);
    EXPECT_FALSE(fs::exists(repo_ / ".git" / "hooks" / "pre-commit"));
  }
}

// A wrong password for an existing vault fails as a wrong password, and velk-cli.json stays as
// it was, absent or byte for byte.
TEST_F(SetupE2E, AWrongPasswordLeavesTheSavedConfigurationAlone) {
  ASSERT_EQ(velkWith({{"VELK_MASTER_PASSWORD", kPassword}}, {"init"}).status, 0);
  const std::string wrong = "not the setup password";

  VelkRun first = setupWithPassword(wrong, {"--json"});
  EXPECT_EQ(first.status, 3) << first.err;
  EXPECT_EQ(first.out, "");
  auto err = nlohmann::json::parse(first.err, nullptr, false);
  EXPECT_EQ(err["error"]["code"], "E_PASSWORD_WRONG") << first.err;
  EXPECT_FALSE(fs::exists(configPath_));

  VelkRun right = setupWithPassword(kPassword, {"--project-root", repo_.string()});
  ASSERT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(parseSummary(right.out)["init_state"], "existing");
  const std::string saved = slurp(configPath_);
  ASSERT_FALSE(saved.empty());

  // Other choices that would change the saved file, and the same wrong password.
  VelkRun again = setupWithPassword(
      wrong, {"--default-policy", "access", "--auto-protect-repos=never", "--install-hooks=never"});
  EXPECT_EQ(again.status, 3) << again.err;
  EXPECT_NE(again.err.find("invalid master password"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(slurp(configPath_), saved);
}

// Which velk home a run takes without --velk-home: VELK_HOME first, then the saved home, then
// ~/.velk; later commands find it through the saved configuration.
TEST_F(SetupE2E, TheHomeComesFromTheEnvironmentThenTheSavedConfigThenTheDefault) {
  const fs::path defaultHome = dir_ / "home" / ".velk";
  const fs::path custom = dir_ / "custom-home";
  const fs::path fromEnv = dir_ / "env-home";
  struct Case {
    std::string name;
    std::string velkHomeEnv;  // "" unsets VELK_HOME
    std::vector<std::string> args;
    fs::path wantHome;
    std::string wantState;
  };
  const std::vector<Case> cases = {
      {"nothing saved", "", {}, defaultHome, "created"},
      {"the flag", "", {"--velk-home", custom.string()}, custom, "created"},
      {"the saved home", "", {}, custom, "existing"},
      {"VELK_HOME before the saved home", fromEnv.string(), {}, fromEnv, "created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"setup", "--non-interactive", "--master-password-env",
                                     "SETUP_PW"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    VelkRun r = velkWith({{"VELK_HOME", c.velkHomeEnv}, {"SETUP_PW", kPassword}}, args);
    ASSERT_EQ(r.status, 0) << r.err;
    OrderedJson s = parseSummary(r.out);
    EXPECT_EQ(s["velk_home"], c.wantHome.string());
    EXPECT_EQ(s["init_state"], c.wantState);
    EXPECT_TRUE(vaultItems(c.wantHome, kPassword).has_value());
    auto config = nlohmann::json::parse(slurp(configPath_), nullptr, false);
    EXPECT_EQ(config["home_dir"], c.wantHome.string()) << config;
  }
  // Without VELK_HOME a later command opens the saved home.
  velkWith({{"VELK_HOME", ""}, {"VELK_MASTER_PASSWORD", kPassword}},
           {"secret", "add", "--from-stdin", "--vault-only", "LATER_KEY"}, "later-value");
  auto items = vaultItems(fromEnv, kPassword);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ((*items)["LATER_KEY"], "later-value");
}

// --enable-convenience-unlock=always on Linux, where no OS keyring serves: setup fails with
// the Linux wording after the import and before any agent is wired.
TEST_F(SetupE2E, RequiredConvenienceUnlockFailsBeforeAnyAgentIsWired) {
  VelkRun r = setupWithPassword(
      kPassword, {"--project-root", repo_.string(), "--agent", "codex-cli", "--import",
                  envFile_.string(), "--enable-convenience-unlock=always"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("convenience unlock was required but is unavailable: OS keyring "
                       "unavailable (this is not your VELK master password): "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("macOS"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(codexConfig_));
  EXPECT_FALSE(fs::exists(home_ / "bin" / "velk-agent-codex-cli"));
}

}  // namespace setup_e2e
}  // namespace velk::e2e
