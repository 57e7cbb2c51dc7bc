// The tools of the agent tool server: the catalog an agent lists and one handler per tool.
//
// A handler receives the call's context (the vault opened for the call, the connection's caches)
// and the call's arguments as a JSON object (an absent `arguments` reads as an empty object), and
// gives a result map, an error, or both (`velk_check` reports an incomplete scan with its partial
// result). Handlers read the arguments they need leniently: a missing or wrongly typed argument
// reads as absent unless the tool says otherwise. No result ever holds a secret value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/context.hpp"
#include "mcp/tool_reply.hpp"

namespace velk::mcp {

// The answer of one tool call.
struct ToolResult {
  std::optional<base::Json> result;  // the result map (keys in byte order on the wire)
  base::Error error;
  // In place of `result`, for a map too large to build as JSON first: writes the map (a
  // non-empty object) into the reply.
  ResultWriteFunc writeResult;

  static ToolResult Ok(base::Json map) { return {std::move(map), {}, {}}; }
  static ToolResult Written(ResultWriteFunc write) { return {std::nullopt, {}, std::move(write)}; }
  static ToolResult Fail(base::Error err) { return {std::nullopt, std::move(err), {}}; }
};

using ToolHandler = ToolResult (*)(CallContext& call, const base::Json& args);

// One catalog entry.
struct Tool {
  std::string name;
  std::string description;
  base::Json inputSchema;
};

// The tools offered now, in catalog order: twelve, or eighteen while the unsafe write tools are
// enabled.
std::vector<Tool> catalog(const base::Environment& env);
// The names of `catalog()` in order.
std::vector<std::string> ToolNames(const base::Environment& env);
// True when `VELK_MCP_ENABLE_UNSAFE_SECRET_WRITE_TOOLS` (of `env`), trimmed and lower-cased, is
// "1", "on", "yes" or "true".
bool mcpUnsafeSecretWriteToolsEnabled(const base::Environment& env);
// Runs one tool by its exact name: `velk_status` at once; every other name only after the vault
// opened (its error otherwise); hidden tools only while enabled; unknown names fail with
// "unsupported tool %q". `conn` is not null: its environment is the call's.
// `stop`, when given, is how the client's cancellation reaches the call (its context is `ctx`).
ToolResult callTool(const base::Context& ctx, Connection* conn, std::string_view name,
                    const base::Json& args, CallStop* stop = nullptr);

// --- Handlers (the vault is open in `call.vault` unless said otherwise) ---------------------
ToolResult velkStatus(CallContext& call, const base::Json& args);  // no vault
ToolResult velkList(CallContext& call, const base::Json& args);
ToolResult velkCheck(CallContext& call, const base::Json& args);
ToolResult velkTargets(CallContext& call, const base::Json& args);
ToolResult velkTargetExplain(CallContext& call, const base::Json& args);
ToolResult velkRun(CallContext& call, const base::Json& args);
ToolResult velkInject(CallContext& call, const base::Json& args);
ToolResult velkCapture(CallContext& call, const base::Json& args);
ToolResult velkSecretAdd(CallContext& call, const base::Json& args);
ToolResult velkSecretUpdate(CallContext& call, const base::Json& args);
ToolResult velkSecretDelete(CallContext& call, const base::Json& args);
ToolResult velkSecretExpose(CallContext& call, const base::Json& args);
ToolResult velkSecretHide(CallContext& call, const base::Json& args);
ToolResult velkSecretGet(CallContext& call, const base::Json& args);
ToolResult velkRedact(CallContext& call, const base::Json& args);
ToolResult velkJobStart(CallContext& call, const base::Json& args);
ToolResult velkJobStatus(CallContext& call, const base::Json& args);  // vault may be null
ToolResult velkJobCancel(CallContext& call, const base::Json& args);  // vault may be null

// The recovery hint of `velk_secret_get`; with `exists` false `available` is not consulted.
base::Json secretGetRecovery(std::string_view name, std::string_view projectRoot, bool exists,
                             bool available);

}  // namespace velk::mcp
