// `velk agent` as a user runs it: connecting file-based agents edits their configuration files
// in place (the rest of each file kept byte for byte, with a backup) and disconnecting takes out
// exactly the entry; the generated wrapper serves MCP, and the agent session it opens ends with
// it; launch runs a command inside an agent session; paths holding shell text never run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk::testing {
namespace agent_e2e {

namespace fs = std::filesystem;

// The `env_vars` line of velk's Codex entry: the variables Codex must pass on to velk's server.
const std::string kCodexEnvVarsLine =
    "env_vars = [\"VELK_MASTER_PASSWORD\", \"VELK_SOCKET\", \"VELK_AGENT_VELK\", "
    "\"VELK_AGENT_MCP_PREFLIGHT_TIMEOUT\", \"XDG_CONFIG_HOME\"]";

constexpr const char* kMCPRequests =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";

class AgentE2E : public ProjectSandbox {
 protected:
  AgentE2E() : ProjectSandbox("an agent e2e password") {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    env_["CODEX_HOME"] = (dir_ / "codex").string();
    env_["CLAUDE_CONFIG_DIR"] = (dir_ / "claude").string();
    env_["PI_CODING_AGENT_DIR"] = (dir_ / "pi").string();
    env_["VELK_AGENT_MCP_PREFLIGHT_TIMEOUT"] = "5s";
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // The files next to `p` whose names begin with its name and ".bak.".
  static int backupsOf(const fs::path& p) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
      n += base::HasPrefix(e.path().filename().string(), p.filename().string() + ".bak.");
    }
    return n;
  }

  // Starts `program` in the project with standard input read from `fd` and its output written
  // to the two files; -1 when it could not start.
  pid_t spawnReadingPipe(const std::string& program, int fd, const fs::path& out,
                         const fs::path& err) const {
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    std::vector<std::string> env = envList();
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, project_.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // The JSON responses the wrapper wrote, by id.
  static std::map<int, base::Json> responses(const std::string& out) {
    std::map<int, base::Json> byID;
    for (const std::string& line : base::Split(out, "\n")) {
      auto doc = base::Parse(line);
      if (doc && doc->contains("id")) byID[(*doc)["id"].get<int>()] = *doc;
    }
    return byID;
  }
};

TEST_F(AgentE2E, ConnectEditsInPlaceAndDisconnectTakesOutExactlyTheEntry) {
  const std::string codexOld =
      "model = \"o3\"  # keep this comment\n\n[mcp_servers.other]\ncommand = \"x\"\n";
  const std::string claudeOld =
      "{\n\t\"numStartups\": 12345678901234567890,\n\t\"ratio\": 1.50,\n\t\"mcpServers\": "
      "{\n\t\t\"other\": "
      "{\"command\": \"y\"}\n\t}\n}\n";
  const std::string piOld = "{\"theme\": \"dark\", \"packages\": [\"npm:other\"]}\n";
  write(dir_ / "codex/config.toml", codexOld);
  write(dir_ / "claude/.claude.json", claudeOld);
  write(dir_ / "pi/settings.json", piOld);

  for (const char* id : {"codex-cli", "claude-code", "pi", "opencode"}) {
    VelkRun connect = velk({"agent", "connect", id, "--json"});
    ASSERT_EQ(connect.status, 0) << id << ": " << connect.err;
    auto doc = base::Parse(connect.out);
    ASSERT_TRUE(doc) << connect.out;
    EXPECT_EQ((*doc)["consumer"]["name"], id);
    EXPECT_EQ((*doc)["config"]["changed"], true);
  }
  const std::string vh = (dir_ / "velk-home").string();
  const std::string codexNew = slurp(dir_ / "codex/config.toml");
  EXPECT_EQ(codexNew, codexOld + "\n[mcp_servers.velk]\ncommand = \"" + vh +
                          "/bin/velk-agent-codex-cli\"\n" + kCodexEnvVarsLine + "\n");
  const std::string claudeNew = slurp(dir_ / "claude/.claude.json");
  EXPECT_EQ(claudeNew,
            "{\n\t\"numStartups\": 12345678901234567890,\n\t\"ratio\": 1.50,\n\t\"mcpServers\": "
            "{\n\t\t\"other\": "
            "{\"command\": \"y\"},\n\t\t\"velk\": {\n\t\t\t\"command\": \"" +
                vh + "/bin/velk-agent-claude-code\"\n\t\t}\n\t}\n}\n");
  EXPECT_EQ(slurp(dir_ / "pi/settings.json"),
            "{\"theme\": \"dark\", \"packages\": [\"npm:other\",\"" + vh + "/pi-package\"]}\n");
  EXPECT_TRUE(fs::exists(dir_ / "velk-home/pi-package/extensions/velk/index.js"));
  auto opencode = base::Parse(slurp(dir_ / "config/opencode/opencode.json"));
  ASSERT_TRUE(opencode);
  EXPECT_EQ((*opencode)["mcp"]["velk"]["command"][0], vh + "/bin/velk-agent-opencode");
  // Each file also reads back with its format's own parser, where Python is at hand.
  if (fs::exists("/usr/bin/python3")) {
    const std::pair<const char*, fs::path> parsed[] = {
        {"import sys, tomllib; tomllib.load(open(sys.argv[1], 'rb'))", dir_ / "codex/config.toml"},
        {"import sys, json; json.load(open(sys.argv[1]))", dir_ / "claude/.claude.json"},
        {"import sys, json; json.load(open(sys.argv[1]))", dir_ / "pi/settings.json"},
        {"import sys, json; json.load(open(sys.argv[1]))", dir_ / "config/opencode/opencode.json"},
    };
    for (const auto& [script, file] : parsed) {
      VelkRun check = run("/usr/bin/python3", {"python3", "-c", script, file.string()});
      EXPECT_EQ(check.status, 0) << file << ": " << check.err;
    }
  }
  EXPECT_EQ(backupsOf(dir_ / "codex/config.toml"), 1);
  EXPECT_EQ(backupsOf(dir_ / "claude/.claude.json"), 1);
  EXPECT_EQ(backupsOf(dir_ / "config/opencode/opencode.json"), 0);

  VelkRun again = velk({"agent", "connect", "codex-cli", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ((*base::Parse(again.out))["config"]["changed"], false);

  VelkRun status = velk({"agent", "status", "claude-code", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto report = base::Parse(status.out);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["configuration"], "current");
  EXPECT_EQ((*report)["wrapper"], "current");
  EXPECT_EQ((*report)["configured"], true);

  VelkRun list = velk({"agent", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ((*base::Parse(list.out))["consumers"].size(), 4u);

  for (const char* id : {"codex-cli", "claude-code", "pi", "opencode"}) {
    VelkRun off = velk({"agent", "disconnect", id});
    ASSERT_EQ(off.status, 0) << id << ": " << off.err;
  }
  EXPECT_EQ(slurp(dir_ / "codex/config.toml"), codexOld);
  EXPECT_EQ(slurp(dir_ / "claude/.claude.json"), claudeOld);
  EXPECT_EQ(slurp(dir_ / "pi/settings.json"), piOld);
  VelkRun none = velk({"agent", "disconnect", "cursor"});
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("consumer not found"), std::string::npos) << none.err;
}

// Codex files people wrote themselves: any TOML spelling of velk's entry is replaced in place,
// an entry from before env_vars, or with an older velk's shorter list, is reported as needing
// the update, and a file velk cannot edit
// safely is refused and left byte for byte as it was.
TEST_F(AgentE2E, CodexEntriesInEverySpellingAndFilesThatCannotBeEdited) {
  const fs::path config = dir_ / "codex/config.toml";
  const std::string vh = (dir_ / "velk-home").string();
  const std::string wrapper = vh + "/bin/velk-agent-codex-cli";
  auto state = [&]() {
    VelkRun status = velk({"agent", "status", "codex-cli", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    auto report = base::Parse(status.out);
    return report ? *report : base::Json();
  };

  write(config, "[mcp_servers.\"velk\"] # mine\ncommand = \"" + wrapper + "\"\n[profile]\nx = 1\n");
  ASSERT_EQ(velk({"agent", "connect", "codex-cli"}).status, 0);
  base::Json before = state();
  EXPECT_EQ(before["configuration"], "current") << before;
  write(config, "[ mcp_servers . velk ] # mine\ncommand = \"" + wrapper + "\"\n[profile]\nx = 1\n");
  before = state();
  EXPECT_EQ(before["configuration"], "outdated") << before;
  EXPECT_EQ(before["repair"], "velk agent connect codex-cli");
  VelkRun repaired = velk({"agent", "connect", "codex-cli"});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(slurp(config), "[mcp_servers.velk] # mine\ncommand = \"" + wrapper + "\"\n" +
                               kCodexEnvVarsLine + "\n[profile]\nx = 1\n");
  EXPECT_EQ(state()["configuration"], "current");

  // An entry as an older velk wrote it, passing only the password, with a name of the user's:
  // reported for a reconnect, which lists velk's names and keeps the user's after them.
  write(config, "[mcp_servers.velk]\ncommand = \"" + wrapper +
                    "\"\nenv_vars = [\"VELK_MASTER_PASSWORD\", \"MY_TOKEN\"]\n");
  before = state();
  EXPECT_EQ(before["configuration"], "outdated") << before;
  EXPECT_NE(before["configuration_detail"].get<std::string>().find("VELK_SOCKET, VELK_AGENT_VELK"),
            std::string::npos)
      << before;
  EXPECT_EQ(before["repair"], "velk agent connect codex-cli");
  repaired = velk({"agent", "connect", "codex-cli", "--json"});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.out.find("dropped_keys"), std::string::npos) << repaired.out;
  EXPECT_EQ(slurp(config), "[mcp_servers.velk]\ncommand = \"" + wrapper + "\"\n" +
                               kCodexEnvVarsLine.substr(0, kCodexEnvVarsLine.size() - 1) +
                               ", \"MY_TOKEN\"]\n");
  EXPECT_EQ(state()["configuration"], "current");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"invalid",
       "[mcp_servers.velk] # note\ncommand = \"a\"\n\n[mcp_servers.velk]\ncommand = "
       "\"b\"\n"},
      {"unverified", "mcp_servers = { velk = { command = \"a\" } }\n"},
  };
  for (const auto& [want, text] : refused) {
    write(config, text);
    VelkRun connect = velk({"agent", "connect", "codex-cli"});
    EXPECT_NE(connect.status, 0) << text;
    EXPECT_NE(connect.err.find("the file was left unchanged"), std::string::npos) << connect.err;
    EXPECT_EQ(slurp(config), text);
    base::Json report = state();
    EXPECT_EQ(report["configuration"], want) << report;
    EXPECT_EQ(report["repair"],
              "edit " + config.string() + " by hand, then run velk agent connect codex-cli");
  }
}

// A config.toml written with CRLF line ends, with the user's tuning of velk's entry: connect
// keeps the line ends, the tuning and the header comment, replaces what runs, names what it
// dropped, and status reads the result as current.
TEST_F(AgentE2E, CodexReconnectKeepsLineEndsAndTheUsersTuning) {
  const fs::path config = dir_ / "codex/config.toml";
  const std::string wrapper = (dir_ / "velk-home/bin/velk-agent-codex-cli").string();
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  write(config, crlf("model = \"o3\"\n\n[mcp_servers.velk] # velk, tuned\ncommand = \"/old\"\n"
                     "args = [\"--x\"]\ntool_timeout_sec = 600\nenabled_tools = [\"velk_run\"]\n"
                     "[mcp_servers.velk.env]\nAPI_URL = \"https://x\"\n"
                     "[mcp_servers.velk.tools.velk_run]\napproval_mode = \"approve\"\n"));
  VelkRun connect = velk({"agent", "connect", "codex-cli"});
  ASSERT_EQ(connect.status, 0) << connect.err;
  EXPECT_NE(connect.out.find("args, env.API_URL (the backup keeps them)"), std::string::npos)
      << connect.out;
  const std::string want = crlf("model = \"o3\"\n\n[mcp_servers.velk] # velk, tuned\ncommand = \"" +
                                wrapper + "\"\n" + kCodexEnvVarsLine +
                                "\ntool_timeout_sec = 600\n"
                                "enabled_tools = [\"velk_run\"]\n"
                                "[mcp_servers.velk.tools.velk_run]\napproval_mode = \"approve\"\n");
  EXPECT_EQ(slurp(config), want);
  EXPECT_EQ(backupsOf(config), 1);

  VelkRun status = velk({"agent", "status", "codex-cli", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto report = base::Parse(status.out);
  ASSERT_TRUE(report) << status.out;
  EXPECT_EQ((*report)["configuration"], "current") << status.out;

  VelkRun again = velk({"agent", "connect", "codex-cli", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto outcome = base::Parse(again.out);
  ASSERT_TRUE(outcome) << again.out;
  EXPECT_EQ(slurp(config), want);
  EXPECT_EQ(again.out.find("dropped_keys"), std::string::npos) << again.out;
}

TEST_F(AgentE2E, TheWrapperServesMCPThroughAgentMCP) {
  VelkRun connect = velk({"agent", "connect", "cursor"});
  ASSERT_EQ(connect.status, 0) << connect.err;
  const std::string wrapper = (dir_ / "velk-home/bin/velk-agent-cursor").string();
  VelkRun served = run(wrapper, {wrapper}, kMCPRequests);
  ASSERT_EQ(served.status, 0) << served.err;
  auto byID = responses(served.out);
  ASSERT_EQ(byID.size(), 2u) << served.out;
  EXPECT_EQ(byID[1]["result"]["serverInfo"]["name"], "velk");
  bool listed = false;
  for (const base::Json& tool : byID[2]["result"]["tools"]) listed |= tool["name"] == "velk_status";
  EXPECT_TRUE(listed) << served.out;
}

// A relative VELK_HOME is wired absolute: the agent starts the wrapper from a working
// directory of its own, where a relative command would name whatever that directory holds.
TEST_F(AgentE2E, ARelativeHomeIsWiredAsAnAbsoluteOne) {
  cwd_ = dir_;
  env_["VELK_HOME"] = "velk-home";
  ASSERT_EQ(velk({"agent", "connect", "cursor"}).status, 0);
  const fs::path home = dir_ / "velk-home";
  auto config = base::Parse(slurp(dir_ / "home/.cursor/mcp.json"));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["mcpServers"]["velk"]["command"], (home / "bin/velk-agent-cursor").string());
  EXPECT_NE(slurp(home / "bin/velk-agent-cursor").find("export VELK_HOME='" + home.string() + "'"),
            std::string::npos);
  auto status = base::Parse(velk({"agent", "status", "cursor", "--json"}).out);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["configured"], true) << status->dump();
}

// A wrapper left empty by a crash of an older build: status and doctor call it broken, and the
// repair they name works.
TEST_F(AgentE2E, AnEmptyWrapperIsReportedBrokenAndConnectRepairsIt) {
  ASSERT_EQ(velk({"agent", "connect", "cursor"}).status, 0);
  const fs::path wrapper = dir_ / "velk-home/bin/velk-agent-cursor";
  const std::string whole = slurp(wrapper);
  std::ofstream(wrapper, std::ios::trunc).close();

  VelkRun status = velk({"agent", "status", "cursor", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto report = base::Parse(status.out);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["wrapper"], "broken");
  EXPECT_EQ((*report)["configured"], false);
  EXPECT_EQ((*report)["repair"], "velk agent connect cursor");
  VelkRun doctor = velk({"doctor", "--json"});
  auto checks = base::Parse(doctor.out);
  ASSERT_TRUE(checks) << doctor.out << doctor.err;
  EXPECT_EQ((*checks)["agent_mcp_wrappers_ok"], false) << doctor.out;

  VelkRun repaired = velk({"agent", "connect", "cursor"});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(slurp(wrapper), whole);
  EXPECT_EQ((*base::Parse(velk({"agent", "status", "cursor", "--json"}).out))["wrapper"],
            "current");
}

TEST_F(AgentE2E, LaunchRunsTheCommandInsideAnAgentSessionAndAuditsItRedacted) {
  const std::string secret = "launch-secret-value-8842";
  VelkRun add = velk({"secret", "add", "LAUNCH_KEY", "--from-stdin", "--expose=always"}, secret);
  ASSERT_EQ(add.status, 0) << add.err;
  VelkRun launched = velk({"agent", "launch", "codex-cli", "--", "sh", "-c",
                           "printf '%s|%s|%s' \"$VELK_AGENT_SAFE_MODE\" \"$VELK_AGENT_CONSUMER\" "
                           "\"${VELK_SESSION_TOKEN:+token}\"",
                           "sh", secret});
  ASSERT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(launched.out, "1|codex-cli|token");
  const std::string audit = slurp(dir_ / "velk-home/audit.jsonl");
  EXPECT_NE(audit.find("consumer.agent.launch"), std::string::npos);
  EXPECT_EQ(audit.find(secret), std::string::npos) << "the command words are redacted";

  VelkRun failed = velk({"agent", "launch", "codex-cli", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("command exited with code 3"), std::string::npos) << failed.err;
}

TEST_F(AgentE2E, ALaunchedChildEndsWhenVelkIsToldToStop) {
  const fs::path pidFile = dir_ / "child.pid";
  const pid_t velkPid = velk::testing::spawnToFiles(
      VELK_BINARY,
      {"velk", "agent", "launch", "codex-cli", "--", "sh", "-c",
       "echo $$ > '" + pidFile.string() + "'; exec sleep 60"},
      velk::testing::envList(env_), dir_, dir_ / "launch.out", dir_ / "launch.err");
  ASSERT_GT(velkPid, 0);
  pid_t child = 0;
  (void)velk::testing::eventually([&] {
    const std::string text = slurp(pidFile);
    if (!text.empty() && text.back() == '\n') child = std::stoi(text);
    return child > 0;
  });
  ASSERT_GT(child, 0) << slurp(dir_ / "launch.err");
  ASSERT_EQ(kill(velkPid, SIGTERM), 0);
  // Ended means gone or a zombie waiting for velk to reap it; a child left running would
  // keep sleeping long after this wait gives up.
  auto running = [](pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && close + 2 < stat.size() &&
           stat[close + 2] != 'Z';
  };
  const bool ended = velk::testing::eventually([&] { return !running(child); });
  EXPECT_TRUE(ended) << "the child outlived velk's stop";
  if (!ended) kill(child, SIGKILL);
  (void)velk::testing::waitForFiles(velkPid, dir_ / "launch.out", dir_ / "launch.err");
}

// The child shares velk's terminal, so the quit key reaches it directly, as the interrupt key
// does: velk waits on for a child that chose to survive it instead of leaving it behind.
TEST_F(AgentE2E, ALaunchWaitsOnForAChildThatSurvivesTheQuitKey) {
  const fs::path pidFile = dir_ / "child.pid";
  const fs::path go = dir_ / "go";
  const pid_t velkPid = velk::testing::spawnToFiles(
      VELK_BINARY,
      {"velk", "agent", "launch", "codex-cli", "--", "sh", "-c",
       "trap '' QUIT; echo $$ > '" + pidFile.string() + "'; while [ ! -e '" + go.string() +
           "' ]; do sleep 0.05; done; echo survived"},
      velk::testing::envList(env_), dir_, dir_ / "launch.out", dir_ / "launch.err");
  ASSERT_GT(velkPid, 0);
  // The whole line: the shell writes its pid and the newline in one go.
  ASSERT_TRUE(velk::testing::eventually([&] {
    const std::string text = slurp(pidFile);
    return !text.empty() && text.back() == '\n';
  })) << slurp(dir_ / "launch.err");
  // As the terminal sends it: to velk and the child alike. The child goes on only once velk
  // has taken the signal.
  ASSERT_EQ(kill(velkPid, SIGQUIT), 0);
  ASSERT_EQ(kill(std::stoi(slurp(pidFile)), SIGQUIT), 0);
  ASSERT_TRUE(
      velk::testing::eventually([&] { return velk::testing::signalTaken(velkPid, SIGQUIT); }));
  std::ofstream(go) << "";
  const VelkRun launched =
      velk::testing::waitForFiles(velkPid, dir_ / "launch.out", dir_ / "launch.err");
  EXPECT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(launched.out, "survived\n");
}

// The ways agents end their MCP server: input closed, SIGINT and then SIGTERM (Claude Code),
// SIGTERM (OpenCode). Each way the agent session the server opened for itself is closed with
// it, so `velk session list` holds nothing once the agent is gone.
TEST_F(AgentE2E, TheAgentSessionOfTheServerEndsWithIt) {
  env_["VELK_AGENT_MCP_PREFLIGHT_TIMEOUT"] = "0";  // no limit: the session is always opened
  ASSERT_EQ(velk({"agent", "connect", "claude-code"}).status, 0);
  const std::string wrapper = (dir_ / "velk-home/bin/velk-agent-claude-code").string();
  auto sessions = [this] {
    VelkRun list = velk({"session", "list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    auto doc = base::Parse(list.out);
    return doc ? (*doc)["sessions"] : base::Json();
  };
  const struct {
    const char* how;
    int signal;  // 0: the input is closed
  } ends[] = {{"input closed", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.how);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const fs::path out = dir_ / "mcp.out";
    const fs::path err = dir_ / "mcp.err";
    const pid_t pid = spawnReadingPipe(wrapper, pipeFds[0], out, err);
    ::close(pipeFds[0]);
    ASSERT_GT(pid, 0);
    const std::string initialize = base::Split(kMCPRequests, "\n")[0] + "\n";
    ASSERT_EQ(::write(pipeFds[1], initialize.data(), initialize.size()),
              static_cast<ssize_t>(initialize.size()));
    // The server answers once its preparation is done, the session opened.
    ASSERT_TRUE(velk::testing::eventually([&] {
      return slurp(out).find("\"id\":1") != std::string::npos;
    })) << slurp(err);
    const base::Json opened = sessions();
    ASSERT_EQ(opened.size(), 1u) << opened.dump();
    EXPECT_EQ(opened[0]["consumer_name"], "claude-code");
    EXPECT_EQ(opened[0]["agent_safe"], true);

    if (end.signal != 0) {
      ASSERT_EQ(::kill(pid, end.signal), 0);
    }
    ::close(pipeFds[1]);
    (void)waitForFiles(pid, out, err);
    EXPECT_EQ(sessions().size(), 0u) << sessions().dump();
  }
}

TEST_F(AgentE2E, ShellTextInHomePathsRunsNothing) {
  const fs::path home = dir_ / "home$(touch pwned)`touch pwned2`";
  const fs::path vh = dir_ / "vh$(touch pwned3)'q";
  fs::create_directories(home);
  env_["HOME"] = home.string();
  env_["VELK_HOME"] = vh.string();
  env_.erase("CODEX_HOME");
  env_.erase("CLAUDE_CONFIG_DIR");
  env_.erase("PI_CODING_AGENT_DIR");
  VelkRun init = velk({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  for (const char* id : {"codex-cli", "pi"}) {
    VelkRun connect = velk({"agent", "connect", id});
    ASSERT_EQ(connect.status, 0) << id << ": " << connect.err;
  }
  const std::string wrapper = (vh / "bin/velk-agent-codex-cli").string();
  VelkRun served = run(wrapper, {wrapper}, kMCPRequests);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(responses(served.out).size(), 2u) << served.out;
  VelkRun stop = velk({"daemon", "stop"});
  (void)stop;
  for (const fs::path& where : {dir_, project_, home, vh, vh / "bin"}) {
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
      EXPECT_FALSE(fs::exists(where / name)) << (where / name);
    }
  }
}

}  // namespace agent_e2e
}  // namespace velk::testing
