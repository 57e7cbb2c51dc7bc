// The run and inject tools, and the steps they share with job start.
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "brokerops/authorize.hpp"
#include "mcp/execute.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"

namespace velk::mcp {

// Runs a command for an agent and returns its output redacted and capped. `callExecute` finds the
// project root, lets `planExecution` check the arguments and settle session, target and binding,
// and turns the plan into a request. That request goes to `startJob` for a background job, or else
// through `brokerops::Execute`. Two `mcpToolOutputCapture` objects take stdout and stderr; bytes
// pass the redactor first and the `cappedBuffer` second, so the cap counts redacted text. A
// capture must be closed before its text and counts are read.
base::Error cappedBuffer::Write(std::string_view p) {
  const auto size = static_cast<std::int64_t>(p.size());
  // With a limit of 10 and 8 bytes held, a write of 5 has room for 2: two are appended and three
  // are added to `omitted_`. After that each write is only counted.
  const std::int64_t room = limit_ - static_cast<std::int64_t>(buf_.size());
  if (room <= 0) {
    omitted_ += size;
  } else if (room < size) {
    buf_.append(p.substr(0, static_cast<size_t>(room)));
    omitted_ += size - room;
  } else {
    buf_.append(p);
  }
  // Dropped bytes are no error, so a command with much output can run to its end while only the
  // omitted count grows.
  return {};
}

// The redactor is given its secrets here, once, so a capture can be made only when the items are
// known. It writes into `buffer_`, which must outlive it.
mcpToolOutputCapture::mcpToolOutputCapture(const std::vector<store::Item>& items)
    : buffer_(kLimit),
      stream_(redactor::NewStreamingWriterANSIAware(buffer_, redactor::Secrets(items))) {}

namespace {

// How much of the stack below the caller's frame is wiped: more than the deepest call of a
// request's handling or of the redactor uses.
constexpr size_t kStackWipeBytes = 64 << 10;

}  // namespace

// `noinline` matters: the array has to lie in a frame of its own, over the stack that the calls
// just returned from were using. Inlined, it would become part of the caller's frame and miss
// them. The call needs 64 KiB of free stack.
[[gnu::noinline]] void wipeStackBelow() {
  char area[kStackWipeBytes];
  base::SecureWipe(area, sizeof area);
}

// The error is kept first and returned last, so the wipe also runs after a failed write. What the
// redactor's frames held of the raw output would otherwise stay on the stack.
base::Error mcpToolOutputCapture::stackWipingWriter::Write(std::string_view p) {
  base::Error err = to_.Write(p);
  wipeStackBelow();
  return err;
}

// Flushes what the redactor still holds back, such as a tail that might be the start of a secret.
// Call it after the last write; text read earlier can lack its end.
base::Error mcpToolOutputCapture::Close() {
  base::Error err = stream_.Flush();
  wipeStackBelow();
  return err;
}

base::Error mcpToolOutputCapture::WriteBuffered(std::string_view p) {
  if (p.empty()) return {};
  return wiping_.Write(p);
}

// Three outcomes: an absent argument gives an empty optional, an object gives a map that may be
// empty, and anything else is an error. A JSON null counts as present and is refused.
base::Result<std::optional<Mapping>> executionMapArg(const base::Json& args,
                                                     std::string_view name) {
  auto it = args.find(std::string(name));
  if (it == args.end()) return std::optional<Mapping>();
  if (!it->is_object()) {
    return base::Fail(base::NewError("{} must be an object of string values", name));
  }
  Mapping out;
  for (auto m = it->begin(); m != it->end(); ++m) {
    if (!m.value().is_string()) {
      return base::Fail(
          base::NewError("{} value for {} must be a string", name, base::Quote(m.key())));
    }
    out[m.key()] = m.value().get<std::string>();
  }
  return std::optional<Mapping>(std::move(out));
}

namespace {

// The string elements of `command`, in order.
std::vector<std::string> commandArgument(const base::Json& args) {
  std::vector<std::string> argv;
  auto it = args.find("command");
  // A `command` of the wrong type gives an empty list, which `planExecution` then reports as a
  // missing command.
  if (it == args.end() || !it->is_array()) return argv;
  for (const base::Json& word : *it) {
    if (word.is_string()) argv.push_back(word.get<std::string>());
  }
  return argv;
}

// Steps up to the binding: session, command, scopes, mappings, target, validation, binding.
base::Result<executionPlan> planExecution(CallContext& call, std::string_view toolName,
                                          const base::Json& args, std::string root) {
  executionPlan plan;
  plan.projectRoot = std::move(root);
  auto session = ensureMCPSession(call, args, plan.projectRoot);
  if (!session) return base::Fail(session.error());
  plan.session = std::move(*session);

  plan.argv = commandArgument(args);
  // Checked before the target is expanded, so a call that names a target must still bring a
  // command.
  if (plan.argv.empty()) return base::Fail(base::NewError("command is required"));

  auto projectScope = parseScope(stringArgument(args, "grant_project"), "");
  if (!projectScope) return base::Fail(projectScope.error());
  plan.projectScope = *projectScope;
  auto secretScope = parseScope(stringArgument(args, "grant_secret"), "");
  if (!secretScope) return base::Fail(secretScope.error());
  plan.secretScope = *secretScope;

  for (auto [name, slot] : {std::pair{"env", &plan.env}, std::pair{"files", &plan.files},
                            std::pair{"literal_env", &plan.literals}}) {
    auto map = executionMapArg(args, name);
    if (!map) return base::Fail(map.error());
    *slot = std::move(*map);
  }

  const std::string targetName = base::TrimSpace(stringArgument(args, "target"));
  // Stays empty without a target; `PlanExecutionTarget` is called in both cases.
  std::string expansionRoot;
  if (!targetName.empty()) {
    // Only `literal_env` is barred beside a target, and an empty object passes; `env` and `files`
    // are handed to the planner along with it.
    if (plan.literals && !plan.literals->empty()) {
      return base::Fail(
          base::NewError("target cannot be combined with explicit literal_env mappings"));
    }
    auto canonical = store::CanonicalProjectRoot(call.ctx, plan.projectRoot, call.env);
    if (!canonical) return base::Fail(canonical.error());
    expansionRoot = std::move(*canonical);
  }
  brokerops::ExecutionTarget given;
  given.Env = plan.env.value_or(Mapping{});
  given.Files = plan.files.value_or(Mapping{});
  given.LiteralEnv = plan.literals.value_or(Mapping{});
  given.Argv = plan.argv;
  auto planned =
      brokerops::PlanExecutionTarget(expansionRoot, targetName, std::move(given), call.env);
  if (!planned) return base::Fail(planned.error());
  // Without a target the arguments stay as given: an absent map is not an empty one.
  if (!targetName.empty()) {
    plan.env = std::move(planned->Env);
    plan.files = std::move(planned->Files);
    plan.literals = std::move(planned->LiteralEnv);
    plan.argv = std::move(planned->Argv);
    plan.target = std::move(planned->Expansion);
  }
  // Tested after the expansion, so the files may come from the target and not only from the
  // arguments.
  if (toolName == "velk_inject" && (!plan.files || plan.files->empty())) {
    return base::Fail(base::NewError("files are required for velk_inject"));
  }

  // The binding comes last, so a call refused for its arguments never reaches this step.
  auto binding = ensureProjectBindingOnlyMCP(call.ctx, *call.vault, plan.projectRoot, call.env);
  if (!binding) return base::Fail(binding.error());
  if (base::Error e = requireProjectBindingMCP(*binding, plan.projectRoot)) return base::Fail(e);
  plan.binding = std::move(*binding);
  return plan;
}

// The batch authorizer of brokered execution as an agent meets it: a reference to an item that
// exists but is not exposed to the project is refused exactly as one that names nothing, so the
// answer tells nothing of what other projects hold.
base::Result<std::vector<store::Item>> authorizeAgentReferences(
    const base::Context& ctx, store::Handle& handle, const std::string& bindingID,
    const std::string& projectRoot, std::string_view sessionToken,
    const std::vector<brokerops::ReferenceAccess>& accesses, const std::string& projectScope,
    const std::string& secretScope, base::Duration window) {
  auto items = brokerops::AuthorizeReferences(ctx, handle, bindingID, projectRoot, sessionToken,
                                              accesses, projectScope, secretScope, window);
  if (items) return items;
  const auto* hidden = base::As<store::ReferenceNotExposedError>(items.error());
  // Other failures pass through unchanged; only the not-exposed error is rewritten below.
  if (!hidden) return items;
  return base::Fail(
      brokerops::UnresolvedReferenceError(store::ReferenceNotFoundError(hidden->Reference)));
}

// Copies from the plan and does not move, because the plan is read again afterwards: by `startJob`
// for the fingerprint and by `callExecute` for the target's name and hash.
brokerops::ExecuteRequest executeRequest(CallContext& call, const executionPlan& plan) {
  brokerops::ExecuteRequest request;
  request.Handle = call.vault;
  request.BindingID = plan.binding.ID;
  request.ProjectRoot = plan.projectRoot;
  request.SessionToken = plan.session.Token;
  request.Argv = plan.argv;
  request.Env = plan.env.value_or(Mapping{});
  request.Files = plan.files.value_or(Mapping{});
  request.LiteralEnv = plan.literals.value_or(Mapping{});
  request.Target = plan.target;
  request.ProjectScope = plan.projectScope;
  request.SecretScope = plan.secretScope;
  request.GrantWindow = kExecuteGrantWindow;
  request.Authorize = authorizeAgentReferences;
  return request;
}

}  // namespace

ToolResult callExecute(CallContext& call, std::string_view toolName, const base::Json& args) {
  std::string root = projectRootArgument(args, call.env);
  const bool job = toolName == "velk_job_start";
  // A job's ID is derived from the root, and status and cancel look it up under the canonical one,
  // so a start must use that form too.
  if (job) {
    auto canonical = store::CanonicalProjectRoot(call.ctx, root, call.env);
    if (!canonical) return ToolResult::Fail(canonical.error());
    root = *canonical;
  }
  auto plan = planExecution(call, toolName, args, std::move(root));
  if (!plan) return ToolResult::Fail(plan.error());
  brokerops::ExecuteRequest request = executeRequest(call, *plan);
  // Leaves before the hook below is set; `startJob` installs its own.
  if (job) return startJob(call, args, std::move(request), *plan);

  std::unique_ptr<mcpToolOutputCapture> out, err;
  // The captures are made inside the hook because the items to redact are known only there. They
  // are held outside it because the runner writes to them after the hook has returned. Each stream
  // has its own redactor state and its own cap.
  request.PrepareRunnerInput = [&](const std::vector<store::Item>& items, runner::Input in) {
    out = std::make_unique<mcpToolOutputCapture>(items);
    err = std::make_unique<mcpToolOutputCapture>(items);
    in.Stdout = out->Writer();
    in.Stderr = err->Writer();
    // The child leads a group of its own, so that a cancelled call ends all it started.
    in.ProcessGroup = true;
    // `stop` is null when the call has no way to be cancelled; the input's interrupts then stay as
    // they were.
    if (CallStop* stop = call.stop) in.Interrupts = stop->Interrupts();
    return in;
  };
  auto result = brokerops::Execute(call.ctx, std::move(request));
  if (!result) return ToolResult::Fail(result.error());
  // Reached when `Execute` succeeded without calling the hook. Captures without items let the
  // reply below be built in the same way.
  if (!out || !err) {
    const std::vector<store::Item> none;
    out = std::make_unique<mcpToolOutputCapture>(none);
    err = std::make_unique<mcpToolOutputCapture>(none);
  }
  (void)out->WriteBuffered(result->Result.Stdout);
  (void)err->WriteBuffered(result->Result.Stderr);
  (void)out->Close();
  (void)err->Close();

  base::Json reply = {{"exit_code", result->Result.ExitCode},
                      {"stdout", out->String()},
                      {"stderr", err->String()},
                      {"stdout_truncated", out->Truncated()},
                      {"stderr_truncated", err->Truncated()},
                      {"stdout_bytes_omitted", out->BytesOmitted()},
                      {"stderr_bytes_omitted", err->BytesOmitted()},
                      {"redacted", out->Stats().Redacted || err->Stats().Redacted},
                      {"suppressed", false}};
  // Without a target both keys are left out, not sent empty.
  if (!plan->target.Name.empty()) {
    reply["target"] = plan->target.Name;
    reply["manifest_hash"] = plan->target.ManifestHash;
  }
  return ToolResult::Ok(std::move(reply));
}

// The three handlers differ only in the name they pass: `velk_inject` adds the demand for files,
// `velk_job_start` takes the background branch, and `velk_run` adds nothing.
ToolResult velkRun(CallContext& call, const base::Json& args) {
  return callExecute(call, "velk_run", args);
}

ToolResult velkInject(CallContext& call, const base::Json& args) {
  return callExecute(call, "velk_inject", args);
}

ToolResult velkJobStart(CallContext& call, const base::Json& args) {
  return callExecute(call, "velk_job_start", args);
}

}  // namespace velk::mcp
