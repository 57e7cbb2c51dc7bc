// The tool catalog and the dispatch of a call to its handler.
#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "mcp/tools.hpp"

namespace velk::mcp {
namespace {

constexpr std::string_view kUnsafeSwitch = "VELK_MCP_ENABLE_UNSAFE_SECRET_WRITE_TOOLS";

// These texts are shared by several schemas, so that one argument reads the same in each tool.
constexpr const char* kSessionTokenText =
    "Optional daemon-backed session token. Usually omit this; VELK reuses a session for this "
    "connection and canonical project root. Auto-opened sessions expire after 30 minutes; "
    "expiration or daemon restart requires fresh grants. Explicit stale tokens fail closed.";
// The scopes explained here and in the next text must stay in step with the values `scoped`
// allows.
constexpr const char* kGrantProjectText =
    "Audited project-lease grant. A fresh MCP session holds no lease, so send this on the first "
    "call against a repo; without an active lease the call fails with project_lease_required. "
    "Scopes: once authorizes this call only, session lasts for the rest of this MCP session, "
    "window lasts 15 minutes.";
constexpr const char* kGrantSecretText =
    "Audited grant for access to the referenced secrets. Send this when a call fails with "
    "secret_session_grant_required or access_secret_prompt_required. Scopes: once authorizes "
    "this call only, session lasts for the rest of this MCP session, window lasts 15 minutes.";
constexpr const char* kBoundRoot = "Bound project root";
constexpr const char* kHostLabelText = "Optional caller label for auto-opened sessions";
constexpr const char* kGrantWriteText =
    "Explicit audited write-grant acknowledgement for new secrets";

using base::Json;

Json str(std::string_view desc) { return {{"type", "string"}, {"description", desc}}; }
// A grant argument: a string limited to the three scopes, where `str` would accept any text.
Json scoped(std::string_view desc) {
  return {{"type", "string"},
          {"description", desc},
          {"enum", Json::array({"once", "session", "window"})}};
}
Json boolean(std::string_view desc) { return {{"type", "boolean"}, {"description", desc}}; }
// The keys are left free, as they are environment variable names, while each value must be a
// string.
Json stringMap(std::string_view desc) {
  return {
      {"type", "object"}, {"description", desc}, {"additionalProperties", {{"type", "string"}}}};
}
// The doubled braces around "type" matter: they make an object with one member, where single
// braces would make an array of two strings.
Json argv(std::string_view desc) {
  return {{"type", "array"}, {"description", desc}, {"items", {{"type", "string"}}}};
}
Json offset(std::string_view desc) {
  return {{"type", "integer"}, {"minimum", 0}, {"description", desc}};
}

// Wraps the properties into an object schema and leaves "required" out when nothing is required. A
// tool without arguments must pass `Json::object()`, because a default-made `Json` is null and
// would appear as "properties": null.
Json schema(Json properties, std::vector<std::string> required = {}) {
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// Used by both `velk_list` and `velk_targets`, so a change here alters the two tools together.
// Every argument is optional.
Json projectListSchema() {
  return schema({{"project_root", str(kBoundRoot)},
                 {"session_token", str(kSessionTokenText)},
                 {"host_label", str(kHostLabelText)},
                 {"grant_project", scoped(kGrantProjectText)}});
}

// `inject` changes only the wording of two descriptions; `velk_run` and `velk_inject` offer the
// same arguments, and both require just the command. Secret references go in "env" and "files",
// plain values in "literal_env".
Json executeSchema(bool inject) {
  return schema(
      {{"project_root", str(kBoundRoot)},
       {"session_token", str(kSessionTokenText)},
       {"host_label", str(kHostLabelText)},
       {"grant_project", scoped(kGrantProjectText)},
       {"grant_secret", scoped(kGrantSecretText)},
       {"target", str(inject ? "Optional manifest target to expand into file refs. Command argv "
                               "is still explicit."
                             : "Optional manifest target to expand into env/file refs. Command "
                               "argv is still explicit.")},
       {"env", stringMap("Environment variable to KV secret references. Use an exposed @NAME or "
                         "repo alias; never a literal value.")},
       {"files",
        stringMap("Environment variable to secret references delivered as temporary file paths")},
       {"literal_env",
        stringMap(inject ? "Explicit non-secret configuration strings, preserved without "
                           "expansion. Cannot collide with env/files or override a target."
                         : "Explicit non-secret configuration strings, preserved without "
                           "expansion. Empty strings are allowed. Cannot collide with env/files "
                           "or override a target.")},
       {"command", argv("Command argv")}},
      {"command"});
}

// Only the name and the value are required; the kind, the binding and the grants may be left out.
Json captureSchema() {
  return schema({{"project_root", str(kBoundRoot)},
                 {"session_token", str(kSessionTokenText)},
                 {"host_label", str(kHostLabelText)},
                 {"grant_project", scoped(kGrantProjectText)},
                 {"grant_secret", scoped(kGrantSecretText)},
                 {"grant_write", boolean(kGrantWriteText)},
                 {"name", str("Secret name")},
                 {"kind", str("Secret kind")},
                 {"value", str("Candidate secret value")},
                 {"bind", boolean("Bind the captured secret into the project")}},
                {"name", "value"});
}

// Serves adding and updating, which differ in wording and in the conflict policy that only adding
// has.
Json upsertSchema(bool add) {
  Json props = {{"project_root", str(add ? "Optional repo root to expose into"
                                         : "Optional repo root to keep exposed in")},
                {"session_token", str(kSessionTokenText)},
                {"host_label", str(kHostLabelText)},
                {"grant_project", scoped(kGrantProjectText)},
                {"grant_secret", scoped(kGrantSecretText)},
                {"grant_write", boolean(kGrantWriteText)},
                {"name", str("Secret name")},
                {"value", str(add ? "Secret value" : "Updated secret value")},
                {"kind", str("Secret kind")},
                {"expose", boolean("Expose the secret in the repo when project_root is set")}};
  // Has to come before the return below, which moves `props` away.
  if (add) props["on_conflict"] = str("Collision policy: error, replace, or skip");
  return schema(std::move(props), {"name", "value"});
}

// Shared by delete, expose and hide. `action` goes into the token's description, so "hide" gives
// "a persisted hide mutation grant". Unlike the other tools that change secrets, these require the
// project root and offer no grant arguments: the grant is described as belonging to the session
// token.
Json mutationSchema(std::string_view action) {
  return schema(
      {{"project_root",
        str(action == "delete" ? "Repo root used for audited authorization" : "Repo root")},
       {"session_token", str(fmt::format("Daemon-backed session token with a persisted {} "
                                         "mutation grant",
                                         action))},
       {"host_label", str("Optional caller label")},
       {"name", str("Secret name")}},
      {"project_root", "name"});
}

// Used for reading the status and for cancelling, so the two accept the same arguments. Nothing is
// marked required because a job can be named by either its job_id or its request_id, and that
// choice is told only in the descriptions.
Json jobStatusSchema() {
  return schema(
      {{"project_root", str("The job's original project root")},
       {"session_token", str(kSessionTokenText)},
       {"job_id", str("Handle returned by velk_job_start; omit when supplying request_id")},
       {"request_id",
        str("Original start request ID, for recovery when the job_id was not received")},
       {"stdout_offset", offset("Previous stdout_offset; omit to get the retained tail")},
       {"stderr_offset", offset("Previous stderr_offset; omit to get the retained tail")}});
}

// One row of the full table.
struct Entry {
  // Compared exactly with the name in a call, so it must be unique in the table: the first match
  // wins.
  const char* name;
  // A hidden tool is left out of the catalog and refused when called, unless the unsafe switch is
  // on.
  bool hidden;
  ToolHandler handler;
  const char* description;
  // A plain function, called each time the catalog is built. The lambdas in the table fit here
  // only because they capture nothing.
  Json (*schema)();
};

// Built on first use and kept for the life of the program, so the reference stays valid and
// several threads may ask for it at once. The order of the rows is the order of the catalog. A new
// tool needs a row here both to be listed and to be called.
const std::vector<Entry>& table() {
  static const std::vector<Entry> rows = {
      {"velk_status", false, velkStatus,
       "Verify this MCP transport is responding. This does not attest the client's sibling shell "
       "tools; run velk agent status <agent-id> through the client's shell to check that process "
       "tree.",
       [] { return schema(Json::object()); }},
      {"velk_list", false, velkList,
       "List project-scoped references and safe named refs. Prefer the named_reference form for "
       "brokered use; do not retrieve raw secret values.",
       projectListSchema},
      {"velk_check", false, velkCheck, "Scan the project for managed secret leaks",
       [] {
         return schema(
             {{"project_root", str(kBoundRoot)},
              {"session_token", str(kSessionTokenText)},
              {"grant_project", scoped(kGrantProjectText)},
              {"staged", boolean("Scan the active Git index instead of working-tree files. "
                                 "Default false.")},
              {"fail_on_skipped",
               boolean("Treat skipped sources, such as oversized files, as an incomplete-scan "
                       "tool error. I/O failures always return an error with partial results.")}});
       }},
      {"velk_targets", false, velkTargets,
       "List sanitized manifest targets for a project. Returns target names, refs, delivery "
       "kinds, and prerequisite status, never values or repo-controlled command argv.",
       projectListSchema},
      {"velk_target_explain", false, velkTargetExplain,
       "Explain one manifest target using sanitized refs, delivery kinds, destination names, and "
       "manifest identity. Never returns secret values or repo-controlled command argv.",
       [] {
         // Takes no session token and no grants, unlike `velk_targets`; the target's name is the
         // only required argument.
         return schema({{"project_root", str(kBoundRoot)}, {"target", str("Manifest target name")}},
                       {"target"});
       }},
      {"velk_run", false, velkRun,
       "Run a command with brokered secret access. For deployments or other long runs, use "
       "velk_job_start so timeouts cannot lose the result. Prefer this over raw secret "
       "inspection. Reference values may be opaque repo aliases like secret_01 or named refs "
       "like @OPENAI_API_KEY.",
       [] { return executeSchema(false); }},
      {"velk_inject", false, velkInject,
       "Run a command with safe file injection. Prefer this over fetching raw file secrets into "
       "agent context. Reference values may be opaque repo aliases like file_01 or named refs "
       "like @GOOGLE_APPLICATION_CREDENTIALS.",
       [] { return executeSchema(true); }},
      {"velk_capture", true, velkCapture, "Capture a new unmanaged candidate secret into VELK",
       captureSchema},
      {"velk_secret_add", true, velkSecretAdd,
       "Add a secret to the personal vault and optionally expose it in the current repo",
       [] { return upsertSchema(true); }},
      {"velk_secret_update", true, velkSecretUpdate,
       "Update an existing secret and optionally keep it exposed in the current repo",
       [] { return upsertSchema(false); }},
      {"velk_secret_delete", true, velkSecretDelete,
       "Delete a secret from the personal vault and invalidate repo exposures",
       [] { return mutationSchema("delete"); }},
      {"velk_secret_expose", true, velkSecretExpose,
       "Expose an existing secret in the current repo using a repo-scoped reference",
       [] { return mutationSchema("expose"); }},
      {"velk_secret_hide", true, velkSecretHide,
       "Remove repo visibility for a secret without deleting it from the personal vault",
       [] { return mutationSchema("hide"); }},
      {"velk_secret_get", false, velkSecretGet,
       "Get metadata for a secret without returning its raw value. Use this to confirm a vault "
       "secret exists and to obtain its safe named_reference for velk_run or velk_inject.",
       [] {
         // Offers a project grant but no secret grant, in line with a description that promises
         // metadata and never the value.
         return schema({{"project_root", str("Optional repo root to check availability in")},
                        {"session_token", str(kSessionTokenText)},
                        {"grant_project", scoped(kGrantProjectText)},
                        {"host_label", str("Optional caller label")},
                        {"name", str("Secret name")}},
                       {"name"});
       }},
      {"velk_redact", false, velkRedact, "Redact managed values from supplied text",
       [] {
         return schema({{"text", str("Text to redact")}}, {"text"});
       }},
      {"velk_job_start", false, velkJobStart,
       "Start a recoverable brokered command and return its job handle promptly. Use for long "
       "runs. Generate a random request_id once and retain it; retries with the same ID return "
       "the original job and never launch again. Poll velk_job_status for redacted progress and "
       "completion.",
       [] {
         // The request_id is required along with the command, because it is what ties a retry to
         // the job already started. `velk_run`, which makes no such promise, requires only the
         // command.
         return schema(
             {{"project_root", str(kBoundRoot)},
              {"session_token", str(kSessionTokenText)},
              {"host_label", str("Caller label")},
              {"grant_project", scoped(kGrantProjectText)},
              {"grant_secret", scoped(kGrantSecretText)},
              {"literal_env",
               stringMap("Explicit non-secret configuration strings. Included in the job "
                         "fingerprint; changes require a new request_id for new work.")},
              {"request_id", str("New random 32-character hexadecimal ID for new work. Retain "
                                 "and reuse only for recovery of this exact command.")},
              {"target", str("Optional reviewed manifest target")},
              {"command", argv("Explicit command argv")},
              {"env", stringMap("Environment variable to secret reference mappings")},
              {"files", stringMap("Environment variable to file secret reference mappings")}},
             {"request_id", "command"});
       }},
      {"velk_job_status", false, velkJobStatus,
       "Read bounded redacted progress and final status for an existing job. Supply its job_id, "
       "or its original request_id if the start response was lost. Offsets request only new "
       "output. Never starts a command. The handle authorizes access to this job receipt across "
       "MCP reconnects.",
       jobStatusSchema},
      {"velk_job_cancel", false, velkJobCancel,
       "Request cancellation of an existing job and its process group. Poll status until "
       "cancellation finishes. Supply job_id or its original request_id. Never starts a command.",
       jobStatusSchema},
  };
  return rows;
}

// `velk_list` on the connection's listing state (the vault's records without their values):
// taken for the call and put back once the call is over.
ToolResult listThroughView(CallContext& call, const base::Json& args) {
  // The state belongs to the connection and outlives the call, so a later listing can start from
  // what this one leaves behind.
  ListingCache& cache = call.conn->listing;
  std::unique_ptr<ListingState> listing;
  {
    // The lock covers only the move, not the listing itself. A second listing that arrives
    // meanwhile finds the cache empty and works on a fresh state of its own instead of waiting.
    base::MutexLock lock(cache.mu);
    listing = std::move(cache.state);
  }
  if (!listing) listing = std::make_unique<ListingState>();
  // A reused state still carries the flag of the previous call, so it is cleared before this one.
  listing->served = false;
  // Declared out here so that a handle placed in it lives until `velkList` has returned.
  std::optional<store::Handle> opened;
  auto vault = openHandleThroughView(call.ctx, call.env, *call.conn, listing->view, opened);
  ToolResult result;
  if (vault) {
    call.vault = *vault;
    // The listing state is handed to the handler only when no separate handle was placed in
    // `opened`; otherwise `velkList` runs without it.
    if (!opened) call.listing = listing.get();
    result = velkList(call, args);
  } else {
    // A failure does not return early, so the state below is still released and put back.
    result = ToolResult::Fail(vault.error());
  }
  // Released before the state goes back into the cache, so that no other call can pick up a view
  // still in use by this one.
  listing->view.Release();
  // Held until the function returns. If two listings ran at once, the one that finishes last
  // replaces the state the other put back.
  base::MutexLock lock(cache.mu);
  cache.state = std::move(listing);
  return result;
}

// The handlers of these tools are called with a null vault and must not use it.
bool takesNoVault(std::string_view name) {
  return name == "velk_job_status" || name == "velk_job_cancel";
}

}  // namespace

// Off unless the variable holds one of four words, compared without regard to case or surrounding
// blanks: " Yes " turns the tools on, while "2", "enabled" or an empty value leaves them off.
bool mcpUnsafeSecretWriteToolsEnabled(const base::Environment& env) {
  const std::optional<std::string> v = env.processes.Getenv(kUnsafeSwitch);
  if (!v) return false;
  const std::string value = base::ToLower(base::TrimSpace(*v));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

std::vector<Tool> catalog(const base::Environment& env) {
  // Read once for each catalog, so one listing cannot show some of the hidden tools and leave out
  // others.
  const bool unsafe = mcpUnsafeSecretWriteToolsEnabled(env);
  std::vector<Tool> tools;
  for (const Entry& e : table()) {
    if (e.hidden && !unsafe) continue;
    tools.push_back(Tool{e.name, e.description, e.schema()});
  }
  return tools;
}

// Goes through `catalog`, so the names follow the same order and the same hiding rule as the full
// listing.
std::vector<std::string> ToolNames(const base::Environment& env) {
  std::vector<std::string> names;
  for (const Tool& t : catalog(env)) names.push_back(t.name);
  return names;
}

ToolResult callTool(const base::Context& ctx, Connection* conn, std::string_view name,
                    const base::Json& args, CallStop* stop) {
  // The vault starts out null and is filled in below, once it is known that the tool goes through
  // the common path.
  CallContext call{ctx, conn->env, conn, nullptr, stop};
  // Answered before any vault is opened, so the status works even when the vault cannot be opened.
  // This tool and `velk_list` never reach the loop below; their rows in the table serve the
  // catalog.
  if (name == "velk_status") return velkStatus(call, args);
  // Opens the vault in its own way, through the connection's listing state, so it must branch off
  // before `openHandle`.
  if (name == "velk_list") return listThroughView(call, args);
  auto vault = openHandle(ctx, conn->env, conn);
  if (!vault) return ToolResult::Fail(vault.error());
  // Points into the local `vault`, which ends with this function, so a handler must not keep the
  // pointer for work that goes on after it returns.
  call.vault = &*vault;
  for (const Entry& e : table()) {
    if (name != e.name) continue;
    // Leaving a tool out of the catalog does not stop a client from calling it by name, so the
    // switch is checked again here. It is read at the time of the call, not remembered from the
    // listing.
    if (e.hidden && !mcpUnsafeSecretWriteToolsEnabled(call.env)) {
      return ToolResult::Fail(base::NewError(
          "{} is disabled by default because it mutates vault or project secret state through "
          "the MCP transcript; use the velk CLI or set {}=1 only in a trusted local harness",
          name, kUnsafeSwitch));
    }
    // Set just before the handler runs, so only the named tools see a null vault; the others can
    // count on a handle.
    if (takesNoVault(name)) call.vault = nullptr;
    return e.handler(call, args);
  }
  // Reached only when no row has this name. The name comes from the client, so it is quoted in the
  // message.
  return ToolResult::Fail(base::NewError("unsupported tool {}", base::Quote(name)));
}

}  // namespace velk::mcp
