#include "agentconfig/generic.hpp"

#include <fmt/format.h>

#include "agentconfig/editors.hpp"

namespace velk::agentconfig {

base::Json genericCompatibilitySurface() {
  base::Json s = base::Json::object();
  s["id"] = "generic";
  s["name"] = "Generic Broker Path";
  s["support_tier"] = "generic-compatible";
  s["compatibility_label"] = "generic-broker-path";
  s["first_class"] = false;
  s["transport"] = "mcp-stdio";
  s["command"] = base::Json::array({"velk", "mcp"});
  s["setup_command"] = "velk bootstrap generic --project-root <repo>";
  s["first_proof_command"] = fmt::format(
      "velk run --project-root \"{}\" --env {}={} --grant-project window --grant-secret session "
      "--grant-window 15m -- sh -c 'test -n \"${}\"'",
      "<repo>", "VELK_SETUP_PROOF", "@SECRET_NAME", "VELK_SETUP_PROOF");
  s["doctor_command"] = "velk bootstrap doctor generic --project-root <repo>";
  s["notes"] = base::Json::array(
      {"generic compatibility is intentionally separate from first-class support",
       "use the generic path when the agent can speak stdio MCP or call the broker CLI directly",
       "treat the generic path as a first brokered proof path, not as first-class support"});
  return s;
}

std::string genericJSONSnippet() {
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"velk\": {\n"
         "      \"command\": \"velk\",\n"
         "      \"args\": [\"agent\", \"mcp\", \"<agent-name>\"],\n"
         "      \"support_tier\": \"generic-compatible\"\n"
         "    }\n"
         "  }\n"
         "}";
}

// The table header is the one Codex reads MCP servers from, so the pasted snippet registers.
// Codex hands MCP servers only a few variables of its own environment; `env_vars` passes the
// master password (without which no vault tool can open the vault) and velk's own settings.
std::string genericTOMLSnippet() {
  return "# velk MCP server \u2013 generic-compatible broker path\n"
         "# Paste into ~/.codex/config.toml (or merge with existing content).\n"
         "[mcp_servers.velk]\n"
         "command = \"velk\"\n"
         "args = [\"agent\", \"mcp\", \"<agent-name>\"]\n"
         "env_vars = " +
         codexEnvVarsValue() +
         "\n"
         "support_tier = \"generic-compatible\"\n";
}

}  // namespace velk::agentconfig
