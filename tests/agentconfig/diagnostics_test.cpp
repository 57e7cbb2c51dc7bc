/*
 * Tests the checks that find agents running, or pinned to, a velk binary other than the one their
 * managed wrapper names. The first cases call the helpers directly: the process-line parser, the
 * comparison with the wrappers, the search for environment overrides and the joining of messages.
 * The WrapperScan cases then run the whole scan over a temporary home directory. FakeProcessTable
 * replaces `ps` wherever the process table is needed, so the machine's own processes play no part.
 */
#include "agentconfig/diagnostics.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "agentconfig/table.hpp"
#include "agentconfig/wrapper.hpp"
#include "base/environment.hpp"
#include "odd_files.hpp"

namespace velk::agentconfig {
namespace {

namespace fs = std::filesystem;

// Makes `env` answer `ps` with `table` (counting the runs in `calls` when given).
void FakeProcessTable(base::Environment& env, std::string table, int* calls = nullptr) {
  // The capture copies the old function before the assignment replaces it, so names other than
  // `ps` still reach the real lookup.
  env.processes.LookPath = [real = env.processes.LookPath](std::string_view name) {
    return name == "ps" ? base::Result<std::string>("/fake/ps") : real(name);
  };
  env.processes.Run = [table = std::move(table), calls, real = env.processes.Run](
                          const base::Context& ctx, base::SpawnOptions opts,
                          std::string_view in) -> base::Result<base::RunResult> {
    // Recognises the path that the LookPath replacement above hands out; the two must stay the
    // same, or the real Run would be asked to start /fake/ps.
    if (opts.path != "/fake/ps") return real(ctx, std::move(opts), in);
    // The counter belongs to the caller and must live as long as `env` can run processes.
    if (calls != nullptr) ++*calls;
    return base::RunResult{{true, 0}, table, ""};
  };
}

TEST(WrapperDiagnostics, ProcessLines) {
  struct lineCase {
    const char* line;
    liveAgentMCPProcess want;
  };
  // Everything between the pid and "agent mcp" is the binary, so a path may contain spaces; the
  // word after it is the agent, and further arguments are ignored. A line without a binary or
  // without an agent gives an empty result.
  const std::vector<lineCase> cases = {
      {" 4242 /old/velk agent mcp codex-cli", {"4242", "/old/velk", "codex-cli"}},
      {"17 /opt/my velk/velk agent mcp pi --x", {"17", "/opt/my velk/velk", "pi"}},
      {"4242 agent mcp codex-cli extra", {}},
      {"4242 /bin/velk agent mcp", {}},
      {"", {}},
  };
  for (const lineCase& c : cases) {
    liveAgentMCPProcess got = parseLiveAgentMCPProcessLine(c.line);
    EXPECT_EQ(got.PID, c.want.PID) << c.line;
    EXPECT_EQ(got.Binary, c.want.Binary) << c.line;
    EXPECT_EQ(got.AgentID, c.want.AgentID) << c.line;
  }
}

TEST(WrapperDiagnostics, LiveProcessesAgainstTheirWrappers) {
  base::Environment env = base::Environment::System();
  // Only pid 4242 should be reported: 4243 shows the bare name "velk" instead of a path, and 4244
  // belongs to cursor, which has no wrapper in the map.
  FakeProcessTable(env,
                   "4242 /old/velk agent mcp codex-cli\n4243 velk agent mcp codex-cli\n"
                   "4244 /x/velk agent mcp cursor\n");
  std::string got = detectLiveAgentMCPProcessProblems({{"codex-cli", "/usr/local/bin/velk"}}, env);
  EXPECT_EQ(got,
            "live agent MCP process is using a stale or unmanaged velk binary: pid 4242 codex-cli "
            "-> /old/velk (expected /usr/local/bin/velk); restart the affected agent session so "
            "its MCP connection is reopened");
  // With no wrappers there is nothing to compare against, so even /old/velk passes without a
  // message.
  EXPECT_EQ(detectLiveAgentMCPProcessProblems({}, env), "");
}

TEST(WrapperDiagnostics, ConfigurationOverrides) {
  EXPECT_TRUE(codexVelkEnvOverride("[mcp_servers.velk.env]\nVELK_AGENT_VELK = \"/x\"\n"));
  // The variable counts only inside the env table, not directly under the velk server.
  EXPECT_FALSE(codexVelkEnvOverride("[mcp_servers.velk]\nVELK_AGENT_VELK = \"/x\"\n"));
  EXPECT_TRUE(
      jsonVelkEnvOverride("{\"projects\": {\"/p\": {\"mcpServers\": {\"velk\": {\"env\": "
                          "{\"VELK_AGENT_VELK\": 1}}}}}}"));
  // The key's presence is what matters: a null value counts, and the velk entry is found inside an
  // array as well as under projects.
  EXPECT_TRUE(jsonVelkEnvOverride("[{\"velk\": {\"env\": {\"VELK_AGENT_VELK\": null}}}]"));
  EXPECT_FALSE(jsonVelkEnvOverride("{\"mcpServers\": {\"velk\": {\"env\": {\"OTHER\": 1}}}}"));
  // Text that does not parse counts as having no override.
  EXPECT_FALSE(jsonVelkEnvOverride("not json"));
  EXPECT_EQ(joinAgentMCPWrapperProblems({" a ", "", "b"}), "a; b");
}

class WrapperScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = "/tmp/velk-diagnostics-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves symbolic links, such as a linked /tmp, because the tests compare paths as text.
    dir_ = fs::canonical(tmpl);
    env_.processes.Getenv = [this, real = env_.processes.Getenv](std::string_view name) {
      return name == "VELK_HOME" ? std::optional<std::string>((dir_ / "vh").string()) : real(name);
    };
    env_.processes.UserHomeDir = [this]() -> base::Result<std::string> {
      return (dir_ / "home").string();
    };
    FakeProcessTable(env_, "9 /gone/velk agent mcp cursor\n", &psCalls_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  base::Environment env_ = base::Environment::System();
  int psCalls_ = 0;
};

TEST_F(WrapperScan, ReportsWrapperProcessAndOverrideInOrder) {
  EXPECT_EQ(detectManagedAgentMCPWrapperProblems(env_), "");
  EXPECT_EQ(psCalls_, 0) << "no wrapper: the process table is not read";

  const std::string vh = (dir_ / "vh").string();
  const fs::path plain = dir_ / "velk";
  // The file exists but has no execute permission, which is enough for the wrapper check to report
  // it.
  std::ofstream(plain) << "x";
  ::chmod(plain.c_str(), 0644);
  ASSERT_TRUE(setupInstallAgentWrapper(vh, plain.string(), "cursor", env_));
  // This wrapper names the bare "velk" and must add no message of its own.
  ASSERT_TRUE(setupInstallAgentWrapper(vh, "velk", "pi", env_));
  fs::create_directories(dir_ / "home/.codex");
  std::ofstream(dir_ / "home/.codex/config.toml")
      << "[mcp_servers.velk.env]\nVELK_AGENT_VELK=\"/x\"\n";

  // Three findings in a fixed order: the cursor wrapper, then pid 9 compared with that wrapper's
  // target, then the Codex configuration, joined with "; ".
  EXPECT_EQ(detectManagedAgentMCPWrapperProblems(env_),
            "managed agent MCP wrapper points at missing or non-executable velk: "
            "velk-agent-cursor -> " +
                plain.string() +
                "; re-run velk agent connect or velk setup for the affected agent; "
                "live agent MCP process is using a stale or unmanaged velk binary: pid 9 cursor -> "
                "/gone/velk (expected " +
                plain.string() +
                "); restart the affected agent session so its MCP connection is reopened; "
                "agent MCP config sets VELK_AGENT_VELK for velk; this can pin agents to stale "
                "binaries and shadow the managed wrapper: " +
                (dir_ / "home/.codex/config.toml").string() +
                "; re-run velk agent connect for the affected agent");
}

// The doctor's reads never block on a named pipe nor read a file past the limit: such a file,
// wherever the scan looks (a wrapper, an agent's configuration), counts as nothing found. Each
// file begins with what would be reported if it were read whole.
TEST_F(WrapperScan, OddFilesCountAsNothingFound) {
  const std::string vh = (dir_ / "vh").string();
  const fs::path plain = dir_ / "velk";
  // Left non-executable, so that a cursor wrapper read whole would be reported and the test could
  // notice it.
  std::ofstream(plain) << "x";
  ::chmod(plain.c_str(), 0644);
  struct place {
    fs::path path;
    std::string head;
  };
  const std::vector<place> places = {
      {vh + "/bin/velk-agent-cursor", setupAgentWrapperContent(vh, plain.string(), "cursor")},
      {dir_ / "home/.codex/config.toml", "[mcp_servers.velk.env]\nVELK_AGENT_VELK = \"/x\"\n"},
      {dir_ / "home/.claude.json", ""},
  };
  // A real wrapper keeps the scan going past the wrappers to the configuration files.
  ASSERT_TRUE(setupInstallAgentWrapper(vh, "velk", "pi", env_));
  for (const place& at : places) {
    for (const odd::Row& row : odd::Rows()) {
      SCOPED_TRACE(at.path.string() + ": " + row.name);
      odd::Make(at.path, row.kind, at.head);
      // The fake process table still lists a cursor process, but with no readable cursor wrapper
      // it has nothing to be compared with and adds no message.
      EXPECT_EQ(odd::Guarded(odd::FifoOf(at.path, row.kind),
                             [&] { return detectManagedAgentMCPWrapperProblems(env_); }),
                "");
      // Clears the place before the next row, so that one odd file cannot affect the result of
      // another.
      odd::Unmake(at.path);
    }
  }
  // A file of exactly the limit is still read.
  const fs::path codex = dir_ / "home/.codex/config.toml";
  std::ofstream(codex) << places[1].head;
  // Growing the file pads it with zero bytes after the head; the override at the start must still
  // be found, which shows that the limit itself is included.
  fs::resize_file(codex, kMaxAgentFileBytes);
  EXPECT_NE(detectAgentMCPConfigEnvOverrides(env_).find(codex.string()), std::string::npos);
}

}  // namespace
}  // namespace velk::agentconfig
