// Shared pieces of the tool server tests: serving a byte string in process, the replies as JSON,
// and a private home (VELK_HOME, HOME, XDG_CONFIG_HOME) for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../store/vault_fixture.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "mcp/context.hpp"
#include "mcp/server.hpp"
#include "mcp/tool_reply.hpp"
#include "mcp/tools.hpp"
#include "support/support.hpp"

namespace velk::mcp::testing {

// Serves `input` in process; gives everything written. With `ensureSession`, the connection
// opens its broker sessions through it; with `env`, its calls run in that environment (else in
// the real one).
inline std::string serve(const std::string& input, base::Error* err = nullptr,
                         SessionOpener ensureSession = nullptr,
                         const base::Environment* env = nullptr) {
  std::istringstream in(input);
  std::ostringstream out;
  const base::Environment system = base::Environment::System();
  Connection conn(env != nullptr ? *env : system);
  if (ensureSession) conn.ensureSession = std::move(ensureSession);
  base::Error e = ServeConnection(base::Background(), in, out, conn);
  if (err) *err = e;
  EXPECT_FALSE(e) << e.message();
  return out.str();
}

// The reply lines of `output`, each decoded.
inline std::vector<base::Json> replies(const std::string& output) {
  std::vector<base::Json> out;
  for (const std::string& line : base::Split(output, "\n")) {
    if (line.empty()) continue;
    auto j = base::Parse(line);
    EXPECT_TRUE(j) << line;
    if (j) out.push_back(*j);
  }
  return out;
}

// One tools/call request line.
inline std::string callLine(int id, const std::string& tool, const base::Json& args) {
  base::Json req = {{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", args}}}};
  return base::Encode(req) + "\n";
}

// The result map of a tool's answer as its reply carries it (null when there is none).
inline base::Json resultMap(const ToolResult& r) {
  if (r.result) return *r.result;
  if (!r.writeResult) return nullptr;
  auto line = base::Parse(ToolResultReply("1", r.writeResult, true, false).Flatten());
  EXPECT_TRUE(line) << "the written result is no JSON";
  return line ? (*line)["result"]["structuredContent"] : base::Json();
}

// A private home with no vault: VELK_HOME, HOME and XDG_CONFIG_HOME point into a scratch
// directory, the master password and the agent variables are unset.
class HomeTest : public store::testing::VaultTest {
 protected:
  HomeTest()
      : home_("VELK_HOME", paths_.HomeDir),
        userHome_("HOME", dir_.path()),
        config_("XDG_CONFIG_HOME", dir_.path() + "/config"),
        password_("VELK_MASTER_PASSWORD", std::nullopt),
        token_("VELK_SESSION_TOKEN", std::nullopt),
        consumer_("VELK_AGENT_CONSUMER", std::nullopt),
        agentRoot_("VELK_AGENT_PROJECT_ROOT", std::nullopt),
        unsafe_("VELK_MCP_ENABLE_UNSAFE_SECRET_WRITE_TOOLS", std::nullopt) {}

  testsupport::EnvGuard home_, userHome_, config_, password_, token_, consumer_, agentRoot_,
      unsafe_;
};

}  // namespace velk::mcp::testing
