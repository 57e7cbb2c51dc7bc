// The background job tools: start (a branch of the brokered execution), status and cancel.
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "mcp/execute.hpp"
#include "paths/paths.hpp"
#include "runner/runner.hpp"

namespace velk::mcp {

// Runs background jobs through a daemon reached over the socket path that the environment resolves
// to. `startJob` receives a finished plan and request, derives a job ID and a fingerprint of the
// work, and looks the job up. If none is found, it lets `brokerops::Execute` go ahead with hooks
// that send the work to the daemon. Status and cancel share `callJobStatus`, which finds the job
// by its ID or by the request ID it was started with. Each call dials its own connection and
// closes it on return, and every daemon answer leaves through `jobPayload`.
std::string jobFingerprint(const std::vector<std::string>& argv, const std::optional<Mapping>& env,
                           const std::optional<Mapping>& files,
                           const std::optional<Mapping>& literals, std::string_view workingDir,
                           std::string_view manifestHash) {
  // An absent mapping is written as null and an empty one as {}, so a call without `env` and one
  // with an empty `env` get different fingerprints.
  auto map = [](const std::optional<Mapping>& m) {
    return m ? base::OrderedJson(*m) : base::OrderedJson(nullptr);
  };
  // The document keeps its keys in the order they are added, so these assignments are part of the
  // hash: reordering them gives the same command another fingerprint.
  base::OrderedJson doc = base::OrderedJson::object();
  doc["Command"] = argv;
  doc["Env"] = map(env);
  doc["Files"] = map(files);
  doc["Literals"] = map(literals);
  doc["WorkingDir"] = workingDir;
  doc["ManifestHash"] = manifestHash;
  return base::Sha256Hex(base::Encode(doc));
}

// The caller owns the connection and has to close it; both callers do so with a `ScopeExit` set
// right after the error check.
base::Result<std::shared_ptr<daemonclient::Client>> connectJobDaemon(const base::Context& ctx,
                                                                     const base::Environment& env) {
  auto p = paths::Resolve(env);
  if (!p) return base::Fail(p.error());
  return daemonclient::Client::Dial(ctx, p->SocketPath);
}

// Goes through text to get from the status's own JSON form to `base::Json`. A status that does not
// parse back becomes an empty object, not an error.
base::Json jobPayload(const daemonclient::JobStatus& status) {
  auto decoded = base::Parse(base::Encode(daemonclient::ToJson(status)));
  return decoded ? *decoded : base::Json::object();
}

// Stricter than the other arguments: absent reads as 0, but a present value of the wrong type is
// an error. 4096 and 4096.0 both give 4096, while -1, 1.5 and "4096" are refused.
base::Result<std::int64_t> jobOffset(const base::Json& args, std::string_view name) {
  auto it = args.find(std::string(name));
  if (it == args.end()) return std::int64_t{0};
  // Up to 2^53 a double holds each whole number exactly, so an offset that arrives as a float has
  // not been rounded to a neighbour. The bound itself is accepted.
  constexpr double kMax = 9007199254740992.0;  // 2^53
  auto bad = [&] {
    return base::Fail(
        base::NewError("{} must be a non-negative byte offset returned by job status", name));
  };
  // `is_number_integer` is true for unsigned numbers too, so this test comes first and the next
  // branch is left with the signed ones, such as a parsed -5.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) return bad();
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > static_cast<std::int64_t>(kMax)) return bad();
    return v;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Written as a negated range so that NaN, which fails both comparisons, is refused. The range
    // is tested before the cast below, which is undefined for a double that does not fit.
    if (!(v >= 0 && v <= kMax) || std::floor(v) != v) return bad();
    return static_cast<std::int64_t>(v);
  }
  return bad();
}

namespace {

constexpr std::string_view kRequestIDHelp =
    "request_id must be a new random 32-character hexadecimal ID; reuse it only to recover the "
    "same command";

}  // namespace

ToolResult startJob(CallContext& call, const base::Json& args, brokerops::ExecuteRequest request,
                    const executionPlan& plan) {
  const std::string requestID = stringArgument(args, "request_id");
  // `callJobStatus` derives the same ID from the same root and request ID, which is how a job is
  // found again after its start reply was lost. Both sides must therefore pass the canonical root.
  auto jobID = daemonclient::JobID(plan.projectRoot, requestID);
  if (!jobID) return ToolResult::Fail(jobID.error());
  const std::string workingDir = plan.target.ExecutionRoot(plan.projectRoot);
  const std::string fingerprint = jobFingerprint(plan.argv, plan.env, plan.files, plan.literals,
                                                 workingDir, plan.target.ManifestHash);

  // Dialled before `Execute` runs, so an unreachable daemon fails the call before that work
  // begins.
  auto client = connectJobDaemon(call.ctx, call.env);
  if (!client) return ToolResult::Fail(client.error());
  const base::ScopeExit closer([&c = *client] {
    if (c) (void)c->Close();
  });

  daemonclient::JobQuery lookup;
  lookup.SessionToken = plan.session.Token;
  lookup.ProjectRoot = plan.projectRoot;
  lookup.JobID = *jobID;
  lookup.Fingerprint = fingerprint;
  auto existing = daemonclient::CallGetJob(**client, call.ctx, lookup);
  if (!existing) return ToolResult::Fail(existing.error());
  // A repeated start gets the status of the job already there, whatever its state, and sends no
  // second start request.
  if (existing->State != daemonclient::kJobNotFound) return ToolResult::Ok(jobPayload(*existing));

  // Filled in three steps: the identity here, the items in `PrepareRunnerInput`, the resolved
  // command and mappings in `RunnerExecute`. The hooks hold `start`, `started` and `client` by
  // reference, so they must not run after this function returns.
  daemonclient::JobStartRequest start;
  start.SessionToken = plan.session.Token;
  start.ProjectRoot = plan.projectRoot;
  start.RequestID = requestID;
  start.Fingerprint = fingerprint;
  start.ParentEnv = runner::InheritedEnv(call.env);
  std::optional<daemonclient::JobStatus> started;
  request.PrepareRunnerInput = [&](const std::vector<store::Item>& items, runner::Input in) {
    start.Items = items;
    return in;
  };
  request.RunnerExecute = [&](const base::Context& ctx,
                              const runner::Input& in) -> std::pair<runner::Result, base::Error> {
    // The daemon takes the variables as text: a value that is no UTF-8 would reach the job
    // changed (each stray byte a replacement character), and so unredacted in its output.
    for (const auto& [name, value] : in.Env) {
      // The error names the variable and leaves its value out.
      if (!base::ValidUTF8(value.view())) {
        return {{},
                base::NewError("environment variable {}: its value is not UTF-8 text, which a "
                               "background job cannot pass on unchanged; map it with files "
                               "instead",
                               name)};
      }
    }
    start.WorkingDir = in.ProjectRoot;
    start.Command = in.Command;
    start.Env = in.Env;
    start.Files = in.Files;
    auto status = daemonclient::CallStartJob(**client, ctx, start);
    // Refused before it was sent: no job can have started.
    if (!status && base::Is(status.error(), daemonclient::ErrRequestTooLarge)) {
      return {{},
              base::Errorf(status.error(),
                           "job start: {}; deliver large values to velk_run instead",
                           status.error())};
    }
    // From here on the request may have reached the daemon, so the outcome is unknown. The message
    // points to the same request ID because a new one could start the work twice.
    if (!status) {
      return {{},
              base::Errorf(status.error(),
                           "job start response unavailable: {}; recover with velk_job_status "
                           "using the same request_id before requesting new work",
                           status.error())};
    }
    // `Execute` gets an empty runner result; the daemon's answer travels around it in `started`.
    started = std::move(*status);
    return {{}, {}};
  };
  auto result = brokerops::Execute(call.ctx, std::move(request));
  if (!result) return ToolResult::Fail(result.error());
  return ToolResult::Ok(jobPayload(started.value_or(daemonclient::JobStatus{})));
}

namespace {

ToolResult callJobStatus(CallContext& call, std::string_view toolName, const base::Json& args) {
  auto root = store::CanonicalProjectRoot(call.ctx, projectRootArgument(args, call.env), call.env);
  if (!root) return ToolResult::Fail(root.error());
  auto session = ensureMCPSession(call, args, *root);
  if (!session) return ToolResult::Fail(session.error());

  std::string jobID = stringArgument(args, "job_id");
  const std::string requestID = stringArgument(args, "request_id");
  // The two could name different jobs, so neither is given preference.
  if (!jobID.empty() && !requestID.empty()) {
    return ToolResult::Fail(base::NewError("provide job_id or request_id, not both"));
  }
  if (jobID.empty()) {
    if (requestID.empty()) return ToolResult::Fail(base::Error::New(std::string(kRequestIDHelp)));
    auto derived = daemonclient::JobID(*root, requestID);
    if (!derived) return ToolResult::Fail(derived.error());
    jobID = *derived;
  }
  // No fingerprint is set: a status or cancel call does not carry the command it would be computed
  // from.
  daemonclient::JobQuery query;
  query.SessionToken = session->Token;
  query.ProjectRoot = *root;
  query.JobID = jobID;
  // Both offsets are checked before the daemon is dialled, so a bad one costs no connection.
  auto stdoutOffset = jobOffset(args, "stdout_offset");
  if (!stdoutOffset) return ToolResult::Fail(stdoutOffset.error());
  auto stderrOffset = jobOffset(args, "stderr_offset");
  if (!stderrOffset) return ToolResult::Fail(stderrOffset.error());
  query.StdoutOffset = *stdoutOffset;
  query.StderrOffset = *stderrOffset;

  auto client = connectJobDaemon(call.ctx, call.env);
  if (!client) return ToolResult::Fail(client.error());
  const base::ScopeExit closer([&c = *client] {
    if (c) (void)c->Close();
  });
  // Cancel takes the same query as status, offsets included, and its answer is reported in the
  // same form.
  auto status = toolName == "velk_job_cancel" ? daemonclient::CallCancelJob(**client, call.ctx, query)
                                              : daemonclient::CallGetJob(**client, call.ctx, query);
  if (!status) return ToolResult::Fail(status.error());
  return ToolResult::Ok(jobPayload(*status));
}

}  // namespace

ToolResult velkJobStatus(CallContext& call, const base::Json& args) {
  return callJobStatus(call, "velk_job_status", args);
}

ToolResult velkJobCancel(CallContext& call, const base::Json& args) {
  return callJobStatus(call, "velk_job_cancel", args);
}

}  // namespace velk::mcp
