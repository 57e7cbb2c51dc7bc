/*
 * Runs one command with vault secrets delivered as environment values or temporary files, and
 * redacts those values from what the command prints. `planExecution` first settles flags, target
 * expansion and grants, and a dry run ends there. `executeCommandWithDeps` then gets a session,
 * opens the vault, requires a project binding and passes a request to `brokerops::Execute`. The
 * request's `PrepareRunnerInput` callback fills the shared `redactedOutput`; its writers receive
 * the child's output, are flushed once the run ends, and supply the statistics behind the audit
 * events. A manifest target's review is recorded only after the command exits with 0.
 */
#include "app/execops/exec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "app/cli/command_helpers.hpp"
#include "app/cli/deprecation_notice.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/explain.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/secretops/secret_cmd.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "app/ui/render.hpp"
#include "auditlog/auditlog.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/secret_flag.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "brokerops/authorization_error.hpp"
#include "brokerops/grant_flags.hpp"
#include "brokerops/session.hpp"
#include "envmap/envmap.hpp"
#include "projectcontext/projectcontext.hpp"
#include "redactor/redactor.hpp"
#include "runner/runner.hpp"
#include "store/heap_warmup.hpp"

namespace velk::app::execops {
namespace {

using base::Error;
using brokerops::Mapping;

// Returned as the error text when flag parsing and target expansion leave no command words and no
// dry run was asked for.
constexpr std::string_view kUsage =
    "usage: velk run --project-root <path> [--target <name>|--env NAME=REF] [--file NAME=REF] "
    "[--literal-env NAME=VALUE] [--session-token <token>] [--grant-project "
    "once|session|window|<duration>] [--grant-secret once|session|window|<duration>] "
    "[--grant-window 15m] [--explain [--dry-run]] -- <command>";

// --- Flags ---------------------------------------------------------------------------------------

struct execFlags {
  base::FlagSet set{"run"};
  std::string* projectRoot;
  std::string* target;
  base::SecretFlag sessionToken;
  std::string* grantProject;
  std::string* grantSecret;
  base::Duration* grantWindow;
  bool* explain;
  bool* dryRun;
  std::string* explainFormat;
  envmap::LiteralFlag literal;
  mappingFlag env;
  mappingFlag files;

  // `set.Var` is given the addresses of this object's own members, so the object must stay where
  // it was built: in a copy, parsing would still write into the original's fields. `planExecution`
  // keeps it as a local and copies the results out.
  execFlags() {
    projectRoot = set.String("project-root", ".", "project directory");
    target = set.String("target", "", "manifest target to expand");
    set.Var(&sessionToken, "session-token", "reuse this daemon session");
    grantProject = set.String("grant-project", "",
                              "project lease to mint when missing: once|session|window|<duration>");
    grantSecret =
        set.String("grant-secret", "",
                   "secret-use grant to mint when missing: once|session|window|<duration>");
    grantWindow = set.Duration("grant-window", base::Duration{0}, "length of window grants");
    explain = set.Bool("explain", false, "print the plan before running");
    dryRun = set.Bool("dry-run", false, "print the plan and stop (implies --explain)");
    explainFormat = set.String("explain-format", "text", "plan format: text or json");
    set.Var(&literal, "literal-env", "NAME=VALUE configuration value (repeatable)");
    set.Var(&env, "env", "NAME=REFERENCE environment delivery (repeatable)");
    set.Var(&files, "file", "NAME=REFERENCE temporary-file delivery (repeatable)");
  }
};

// --- The plan ------------------------------------------------------------------------------------

cli::explainPayload buildPlan(std::string_view command, const std::string& projectRoot,
                         const std::string& target, const brokerops::ExecutionTarget& expanded,
                         const brokerops::GrantFlags& grants, bool dryRun) {
  cli::explainPayload plan;
  plan.Phase = "plan";
  // The starting states describe the moment the plan is built. Arguments and grant flags have
  // already been parsed successfully by then, while nothing that needs the daemon, the vault or
  // the child has happened yet.
  std::map<std::string, std::string> checks = {
      {"argument_syntax", "passed"},
      {"grant_syntax", "passed"},
      {"manifest_expansion", "not_requested"},
      {"project_binding", "not_checked"},
      {"reference_availability", "not_checked"},
      {"target_review", "not_requested"},
      {"runtime_authorization", "not_checked"},
      {"command_execution", "not_started"},
  };
  // The expansion carries a name only when a manifest target was expanded. In that case expansion
  // has already succeeded, so it becomes "passed", and the review state moves from "not_requested"
  // to "not_checked" because drift is looked at later, in `warnTargetDrift`.
  if (!expanded.Expansion.Name.empty()) {
    checks["manifest_expansion"] = "passed";
    checks["target_review"] = "not_checked";
  }
  plan.Checks = std::move(checks);
  plan.Command = std::string(command);
  plan.ProjectRoot = projectRoot;
  plan.Target = target;
  plan.ManifestHash = expanded.Expansion.ManifestHash;
  plan.ProjectScope = grants.ProjectScope;
  plan.SecretScope = grants.SecretScope;
  plan.GrantWindow = grants.Window;
  // The redacting writers are created only in `PrepareRunnerInput`, so at this point redaction is
  // planned but not active.
  plan.RedactorActive = false;
  plan.RedactorPlanned = true;
  // Only the names of literal values enter the plan; the values themselves are not printed.
  plan.LiteralEnvNames = envmap::Names(expanded.LiteralEnv);
  plan.EnvRefs = expanded.Env;
  plan.FileRefs = expanded.Files;
  plan.ChildCommand = expanded.Argv;
  plan.DryRun = dryRun;
  return plan;
}

// --- Output writers ------------------------------------------------------------------------------

// Writes to a descriptor, retrying short and interrupted writes.
class fdWriter final : public redactor::Writer {
 public:
  // The descriptor is borrowed: there is no destructor that closes it, so whoever opened it must
  // keep it open for as long as this writer is used.
  explicit fdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view p) override {
    // `WriteAll` yields 0 on success and otherwise the error number, which is turned into an error
    // naming the failed call.
    if (int e = base::WriteAll(fd_, p)) return base::SyscallError("write", e);
    return {};
  }
  int PassThroughFd() const override { return fd_; }

 private:
  int fd_;
};

// Writes to a stream that is not a plain descriptor (tests, wrappers).
class streamWriter final : public redactor::Writer {
 public:
  explicit streamWriter(std::ostream& out) : out_(out) {}
  Error Write(std::string_view p) override {
    out_.write(p.data(), static_cast<std::streamsize>(p.size()));
    // Flushing after every write makes the child's output appear as it is produced, and lets the
    // check below see a failure at once rather than at some later write. A stream that has failed
    // stays failed, so later writes report the error too.
    out_.flush();
    if (!out_) return Error::New("write: output stream failed");
    return {};
  }

 private:
  std::ostream& out_;
};

// The destination of one of the command's streams: its descriptor when it is one.
std::unique_ptr<redactor::Writer> destinationFor(std::ostream& out) {
  // An `fdWriter` bypasses the stream's buffer. Text already buffered here, such as an earlier
  // notice, has to go out first or it would appear after the child's output.
  out.flush();
  if (std::optional<int> fd = ttyutil::WriterFile(out)) return std::make_unique<fdWriter>(*fd);
  return std::make_unique<streamWriter>(out);
}

// The two redacting writers of one run and their destinations.
struct redactedOutput {
  // Destinations are declared before the writers built on them, and `ttyFd` before `ttyDst`.
  // Members are destroyed in reverse order, so no writer outlives its destination or the
  // descriptor beneath it.
  std::unique_ptr<redactor::Writer> outDst, errDst;
  // Optional because they exist only once `PrepareRunnerInput` has run. The runner is given
  // pointers to the contained writers, so this struct must not be moved or reset while the child
  // runs.
  std::optional<redactor::StreamingWriter> out, err;
  // The controlling terminal, when the child gets a terminal of its own on it (pipe mode).
  base::UniqueFd ttyFd;
  std::unique_ptr<redactor::Writer> ttyDst;
  std::optional<redactor::StreamingWriter> tty;
};

// --- Audit ---------------------------------------------------------------------------------------

base::Json stringList(const std::vector<std::string>& words) {
  base::Json list = base::Json::array();
  for (const std::string& w : words) list.push_back(w);
  return list;
}

// The command words with every delivered value (and its encodings) replaced by its marker, so
// that a secret typed on a command line never lands in the audit log in clear.
std::vector<std::string> redactedArgs(const std::vector<std::string>& argv,
                                      const std::vector<store::Item>& items,
                                      const base::Environment& env) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  // The secrets are built once and applied to each word separately, so the result has exactly one
  // word per input word, in the same order.
  const std::vector<redactor::Secret> secrets = redactor::Secrets(items);
  for (const std::string& word : argv) out.push_back(redactor::Apply(word, secrets, env).Output);
  return out;
}

// --- Reported errors -----------------------------------------------------------------------------

Error grantDenied(std::string message, std::string hint, const Error& cause) {
  // `message` is needed twice: it is copied into the payload here and moved only on the next line.
  // Moving it here already would leave the error's own text unspecified.
  cli::appError e{std::string(cli::E_GRANT_DENIED), message, std::move(hint)};
  return Error::WithPayload(std::move(e), std::move(message), cause);
}

// Same construction as `grantDenied` but with the user-input code. The cause stays attached, so
// callers can still inspect the original error underneath the reported one.
Error userInput(std::string message, std::string hint, const Error& cause) {
  cli::appError e{std::string(cli::E_USER_INPUT), message, std::move(hint)};
  return Error::WithPayload(std::move(e), std::move(message), cause);
}

// --- The command's stages ------------------------------------------------------------------------

// What the flags decided, before anything is contacted.
struct execPlan {
  std::string projectRoot;  // after "~" expansion
  bool projectRootGiven = false;
  base::SecretString sessionToken;
  brokerops::ExecutionTarget expanded;  // mappings and command after target expansion
  brokerops::GrantFlags grants;
  bool dryRun = false;
};

// Flags, mappings, target expansion, validation, grant flags and the plan on `err`.
base::Result<execPlan> planExecution(const base::Context& ctx, const std::vector<std::string>& args,
                                     bool inject, std::ostream& err, const base::Environment& env) {
  const std::string_view command = inject ? "inject" : "run";
  execFlags f;
  if (Error e = f.set.Parse(args)) return base::Fail(e);
  execPlan plan;
  // Surrounding spaces are trimmed before "~" is expanded, because a leading space would otherwise
  // hide the "~" from a check at the start of the path.
  auto root = cli::expandUserPath(base::TrimSpace(*f.projectRoot), env);
  if (!root) return base::Fail(base::Errorf(root.error(), "--project-root: {}", root.error()));
  plan.projectRoot = *root;
  // The default is ".", so the value alone cannot tell an explicit `--project-root .` from an
  // omitted flag. This bit decides later whether the resolved root is announced.
  plan.projectRootGiven = f.set.IsSet("project-root");
  plan.sessionToken = f.sessionToken.value;
  plan.dryRun = *f.dryRun;
  // A dry run implies an explanation: with only `--dry-run` given, the plan is still printed
  // before `executeCommandWithDeps` returns.
  const bool explain = *f.explain || plan.dryRun;

  const std::string targetName = base::TrimSpace(*f.target);
  brokerops::ExecutionTarget& expanded = plan.expanded;
  expanded.Env = f.env.Values();
  expanded.Files = f.files.Values();
  expanded.LiteralEnv = f.literal.Values();
  expanded.Argv = f.set.Args();
  if (!targetName.empty()) {
    // Checked before expansion, since afterwards mappings from the manifest and from the flags
    // share the same fields and could not be told apart. Command words after the flags are not
    // part of this restriction.
    if (!expanded.Env.empty() || !expanded.Files.empty() || !expanded.LiteralEnv.empty()) {
      return base::Fail(Error::New(
          "--target cannot be combined with explicit --env, --file, or --literal-env mappings"));
    }
  }
  // `expanded` refers to `plan.expanded`, which is moved from here and given its final value only
  // after the error check. Nothing may read it in between.
  auto planned =
      brokerops::PlanExecutionTarget(plan.projectRoot, targetName, std::move(expanded), env);
  if (!planned) return base::Fail(planned.error());
  expanded = std::move(*planned);
  // Tested after expansion, because a target can supply the command. A dry run may go on without
  // one, as nothing will be started.
  if (expanded.Argv.empty() && !plan.dryRun) return base::Fail(Error::New(std::string(kUsage)));
  // Also tested after expansion, so file mappings that come from a target satisfy `inject` just as
  // `--file` does.
  if (inject && expanded.Files.empty()) {
    return base::Fail(Error::New(
        "inject requires at least one --file NAME=REFERENCE mapping (use velk run for env-only "
        "delivery)"));
  }
  // The expanded mappings are passed, so references that came from a target are looked at as well
  // as those typed as flags. Notices go to `err`, which keeps `out` for the command's own output.
  cli::warnBareEnvRefs(ctx, &err, expanded.Env, command, "--env", env);
  cli::warnBareEnvRefs(ctx, &err, expanded.Files, command, "--file", env);

  // Grants are resolved before the plan is printed, so the plan shows the resolved scopes and a
  // malformed grant flag fails even in a dry run.
  auto grants = brokerops::resolveGrantFlags(*f.grantProject, *f.grantSecret, "", *f.grantWindow);
  if (!grants) return base::Fail(grants.error());
  plan.grants = *grants;
  if (explain) {
    cli::explainPayload payload =
        buildPlan(command, plan.projectRoot, targetName, expanded, plan.grants, plan.dryRun);
    // Failing to write the plan ends the command before anything is started, so a user who asked
    // for the explanation never gets a run without it.
    if (Error e = cli::writeExplainPayload(err, *f.explainFormat, payload)) return base::Fail(e);
  }
  return plan;
}

// The parts of the execution request that the plan and the dependencies decide.
brokerops::ExecuteRequest executeRequest(const execPlan& plan, const execDeps& deps,
                                         bool interactive) {
  brokerops::ExecuteRequest request;
  request.Argv = plan.expanded.Argv;
  request.Env = plan.expanded.Env;
  request.Files = plan.expanded.Files;
  request.LiteralEnv = plan.expanded.LiteralEnv;
  request.Target = plan.expanded.Expansion;
  request.ProjectScope = plan.grants.ProjectScope;
  request.SecretScope = plan.grants.SecretScope;
  request.GrantWindow = plan.grants.Window;
  // This is -1 when standard input was closed at startup, see `defaultExecDeps`.
  request.RunnerInput.Stdin = deps.RunnerStdin;
  // The child leads its own process group, which interrupts reach as a whole.
  request.RunnerInput.ProcessGroup = true;
  // What it starts in the background (a server) keeps its output for as long as it runs, and
  // that output is copied and redacted meanwhile; the user's interrupt ends the wait.
  request.RunnerInput.WaitForOutputToClose = true;
  request.WrapAuthorizeError = wrapAuthorizeReferenceError;
  request.Authorize = brokerops::AuthorizeReferences;
  request.RunnerExecute = deps.RunnerExecute;
  return request;
}

// The "redact" event when either writer redacted something, then the "run" event.
void appendRunEvents(const execPlan& plan, const brokerops::ExecuteResult& result,
                     const redactedOutput& output, const base::Environment& env) {
  const store::ManifestTargetExpansion& target = plan.expanded.Expansion;
  // A writer that was never created counts as empty statistics, so the code below needs no
  // separate case for a run without a terminal writer.
  const redactor::Stats outStats = output.out ? output.out->Stats() : redactor::Stats{};
  const redactor::Stats errStats = output.err ? output.err->Stats() : redactor::Stats{};
  const redactor::Stats ttyStats = output.tty ? output.tty->Stats() : redactor::Stats{};
  // One event covers all three streams. If standard output matched item "a" and the terminal
  // matched "a" and "b", the event lists "a" and "b" once each.
  if (outStats.Redacted || errStats.Redacted || ttyStats.Redacted) {
    base::Json details = base::Json::object();
    details["project_root"] = plan.projectRoot;
    details["redacted"] = true;
    details["suppressed"] = false;
    details["redacted_items"] = stringList(mergeRedactedItems(
        mergeRedactedItems(outStats.MatchedItems, errStats.MatchedItems), ttyStats.MatchedItems));
    addTargetAuditFields(details, target);
    auditlog::Append("redact", "user", details, env);
  }
  base::Json details = base::Json::object();
  details["project_root"] = plan.projectRoot;
  details["exit_code"] = result.Result.ExitCode;
  details["args"] = stringList(redactedArgs(plan.expanded.Argv, result.Items, env));
  // As in the plan, literal values are recorded by name only.
  details["literal_env_names"] = stringList(envmap::Names(plan.expanded.LiteralEnv));
  addTargetAuditFields(details, target);
  auditlog::Append("run", "user", details, env);
}

}  // namespace

// --- mapping flag -------------------------------------------------------------------------------

Error mappingFlag::Set(std::string_view text) {
  // Splits at the first "=", so a reference may itself contain one: "A=x=y" gives the name "A" and
  // the reference "x=y". Both sides are trimmed before the emptiness test, so "A= " is rejected.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return Error::New("expected NAME=REFERENCE");
  std::string name = base::TrimSpace(text.substr(0, eq));
  std::string ref = base::TrimSpace(text.substr(eq + 1));
  if (name.empty() || ref.empty()) return Error::New("expected NAME=REFERENCE");
  // A repeated name replaces the earlier reference: after "A=x" and then "A=y", only "y" is kept.
  values_[std::move(name)] = std::move(ref);
  return {};
}

std::string mappingFlag::String() const {
  std::string out;
  for (const auto& [name, ref] : values_) {
    if (!out.empty()) out += ',';
    out += name + "=" + ref;
  }
  return out;
}

// --- Helpers shared with write-env ---------------------------------------------------------------

base::Result<brokerops::BrokerSession> ensureSession(const execDeps& deps, const base::Context& ctx,
                                                     brokerops::Connector& connector,
                                                     std::string_view projectRoot,
                                                     std::string_view sessionToken,
                                                     std::string_view hostLabel,
                                                     const base::Environment& env) {
  // An injected function takes precedence, which lets a caller substitute its own way of getting a
  // session. It is not handed `env`; the default one captures it instead.
  if (deps.EnsureSession) {
    return deps.EnsureSession(ctx, connector, projectRoot, sessionToken, hostLabel);
  }
  return brokerops::EnsureSession(ctx, connector, projectRoot, sessionToken, hostLabel, env);
}

execDeps defaultExecDeps(const base::Environment& env) {
  execDeps d;
  // Both lambdas hold `env` by reference, so the returned record must not be used after that
  // environment is gone.
  d.EnsureSession = [&env](auto&&... a) { return brokerops::EnsureSession(a..., env); };
  d.RunnerExecute = [&env](const auto&... a) { return runner::Execute(a..., env); };
  d.RealRunner = true;
  d.PlaintextGate = secretops::defaultPlaintextGateDeps(env);
  // A closed standard input gives the child none rather than failing its start.
  d.RunnerStdin = ::fcntl(STDIN_FILENO, F_GETFD) != -1 ? STDIN_FILENO : -1;
  return d;
}

// Tells the user when a manifest target differs from its last local review or has none. This is a
// notice, not a gate: it returns an error only when the drift lookup itself fails. A run without a
// target, or with a known and unchanged one, prints nothing.
base::Error warnTargetDrift(std::ostream& err, const store::Handle& handle,
                            std::string_view projectRoot,
                            const store::ManifestTargetExpansion& target) {
  if (target.Name.empty()) return {};
  auto drift = handle.ManifestTargetDrift(projectRoot, target);
  if (!drift) return drift.error();
  std::string line;
  if (drift->Changed) {
    std::vector<std::string> parts;
    if (drift->CommandChanged) parts.push_back("command");
    if (drift->RefsChanged) parts.push_back("refs");
    if (drift->DeliveryChanged) parts.push_back("delivery");
    if (drift->OutputsChanged) parts.push_back("outputs");
    // A change that none of the four flags explains is still reported, under the general word
    // "manifest". With the command and refs flags set, the line ends in "command, refs" instead.
    if (parts.empty()) parts.push_back("manifest");
    line = fmt::format("manifest target {} changed since last local review: {}\n",
                       base::Quote(target.Name), base::Join(parts, ", "));
  } else if (!drift->Known) {
    line = fmt::format(
        "manifest target {} has not been locally reviewed; inspect the value-free target shape, "
        "then run `velk project target review {}` before granting secrets.\n",
        base::Quote(target.Name), target.Name);
  }
  if (!line.empty()) {
    err.write(line.data(), static_cast<std::streamsize>(line.size()));
    err.flush();
  }
  return {};
}

// Turns authorization failures into errors with a code and a hint. The order goes from specific to
// general: the typed denial brings its own hint, then unexposed references, then unknown ones, and
// last a match on message text. Success and unrecognised errors pass through unchanged.
base::Error wrapAuthorizeReferenceError(const base::Error& err) {
  if (!err) return err;
  if (const auto* denied = base::As<brokerops::AuthorizationError>(err)) {
    return grantDenied(denied->Error(), denied->CLIHint(), err);
  }
  if (Error hidden = cli::unexposedReferenceError(err)) return hidden;
  if (base::Is(err, store::ErrReferenceNotFound)) {
    return userInput(
        err.message(),
        "list the references this project can use with `velk project status`; use an exposed "
        "@NAME or repo alias. "
        "For an ordinary configuration value, use --literal-env NAME=VALUE. "
        "Reference mappings never fall back to literal values",
        err);
  }
  // This case is recognised by its wording alone, so changing that phrase where the message is
  // produced would silently drop the hint and the grant-denied code.
  if (err.message().find("project lease required for run") != std::string::npos) {
    return grantDenied(err.message(),
                       "retry the same command with --grant-project once after approving this "
                       "operation",
                       err);
  }
  return err;
}

// Adds nothing when no target was used, so such events lack these keys altogether. With a target,
// an absent list of refs or destinations is written as an empty array, while a blank root is left
// out.
void addTargetAuditFields(base::Json& details, const store::ManifestTargetExpansion& target) {
  if (base::TrimSpace(target.Name).empty()) return;
  details["target"] = target.Name;
  details["manifest_hash"] = target.ManifestHash;
  details["target_refs"] = stringList(target.Refs.value_or(std::vector<std::string>{}));
  details["target_destinations"] =
      stringList(target.Destinations.value_or(std::vector<std::string>{}));
  if (!base::TrimSpace(target.Root).empty()) details["target_root"] = target.Root;
}

// Returns the sorted union without duplicates. `std::unique` removes only adjacent equal entries,
// so the sort must come first: {"b","a"} and {"a","c"} become {"a","b","c"}.
std::vector<std::string> mergeRedactedItems(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::unique_ptr<redactor::Writer> commandOutputWriter(std::ostream& out) {
  return destinationFor(out);
}

// `O_NOCTTY` keeps the open from making a terminal this process's controlling one, and `O_CLOEXEC`
// keeps the descriptor out of executed programs. Without a controlling terminal the open fails and
// the result is invalid, which callers test with `valid()`.
base::UniqueFd controllingTerminal() {
  return base::UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

// The writer does not take ownership of `fd`; the caller must hold it open until the writer is
// done.
std::unique_ptr<redactor::Writer> descriptorWriter(int fd) { return std::make_unique<fdWriter>(fd); }

void runInterruptible(base::CancelFunc cancel,
                      const std::function<void(runner::Interrupter&)>& body) {
  // Built before `forwarding`, whose callback refers to it. Destruction runs in reverse, so the
  // forwarding object is gone before the interrupter it calls into.
  runner::Interrupter interrupts(std::move(cancel));
  const base::ForwardingInterrupts forwarding(
      [&interrupts](int sig) { interrupts.Interrupt(sig); });
  body(interrupts);
}

// Flushes every non-null writer even after one has failed, so an error on standard output does not
// strand what another stream still holds. Only the first error is returned.
base::Error flushOutputs(std::initializer_list<redactor::StreamingWriter*> writers) {
  Error first;
  for (redactor::StreamingWriter* w : writers) {
    if (w == nullptr) continue;
    if (Error e = w->Flush(); !first) first = e;
  }
  return first;
}

// --- The commands --------------------------------------------------------------------------------

base::Error runCommand(const ui::Invocation& call) {
  return executeCommandWithDeps(call.ctx, call.args, call.out, call.err,
                                {false, call.starter, defaultExecDeps(call.env)}, call.env);
}

base::Error injectCommand(const ui::Invocation& call) {
  return executeCommandWithDeps(call.ctx, call.args, call.out, call.err,
                                {true, call.starter, defaultExecDeps(call.env)}, call.env);
}

base::Error executeCommandWithDeps(const base::Context& ctx, const std::vector<std::string>& args,
                                   std::ostream& out, std::ostream& err,
                                   const executeCommandOptions& opts,
                                   const base::Environment& env) {
  auto plan = planExecution(ctx, args, opts.Inject, err, env);
  if (!plan) return plan.error();
  // The plan has already been printed; a dry run ends before the session, the vault and the child.
  if (plan->dryRun) return {};

  const execDeps& deps = opts.Deps;
  auto absRoot = env.files.Abs(plan->projectRoot);
  if (absRoot && !plan->projectRootGiven) {
    cli::noteResolvedProjectRootIfImplicit(ctx, nullptr, false, *absRoot, &err);
  }

  // While this process is small: see PrestartKeeper.
  if (deps.RealRunner) runner::PrestartKeeper();
  store::KeepHeapWarmForOpens();
  cli::starterConnector connector(opts.Starter);
  auto session = ensureSession(deps, ctx, connector, plan->projectRoot, plan->sessionToken.view(),
                               cli::kCLIHostLabel, env);
  if (!session) return session.error();
  auto opened = cli::openVaultHandle(ctx, env);
  if (!opened) return opened.error();
  // `handle` refers into `opened`, and the request keeps a pointer to it, so `opened` has to live
  // until the run and the review recording below are over.
  store::Handle& handle = *opened;
  auto bound = projectcontext::EnsureBinding(ctx, handle, plan->projectRoot,
                                             projectcontext::commandLineDeps(env));
  if (!bound) return bound.error();
  if (Error e = projectcontext::requireProjectBinding(bound->Binding, plan->projectRoot)) return e;
  const store::ManifestTargetExpansion& target = plan->expanded.Expansion;
  if (Error e = warnTargetDrift(err, handle, plan->projectRoot, target)) return e;

  const bool interactive = ui::IsInteractiveWriter(out);
  redactedOutput output;
  // Stays null until `runInterruptible` supplies the interrupter. The callback below captures this
  // variable by reference and therefore sees the value set just before `Execute` is called.
  runner::Interrupter* interrupts = nullptr;
  brokerops::ExecuteRequest request = executeRequest(*plan, deps, interactive);
  request.Handle = &handle;
  request.BindingID = bound->Binding.ID;
  // If the absolute path cannot be worked out, the root is passed on as the user gave it rather
  // than failing the run.
  request.ProjectRoot = absRoot ? *absRoot : plan->projectRoot;
  request.SessionToken = session->Token;
  // Called with the items being delivered, because the writers cannot be built before their values
  // are known. It captures locals by reference, so it may be used only while this function is
  // running.
  request.PrepareRunnerInput = [&](const std::vector<store::Item>& items, runner::Input in) {
    // Escape-aware whatever the destination: a piped program may colour its output too.
    const auto mode = redactor::StreamingWriter::Mode::ansiAware;
    output.outDst = destinationFor(out);
    output.errDst = destinationFor(err);
    const std::vector<redactor::Secret> secrets = redactor::Secrets(items);
    output.out.emplace(*output.outDst, secrets, mode);
    output.err.emplace(*output.errDst, secrets, mode);
    in.Stdout = &*output.out;
    in.Stderr = &*output.err;
    // With nothing to redact the child writes to a destination that is no terminal itself,
    // and the run no longer waits for what the child leaves holding it. A run that delivers
    // files keeps its pipes: the files last as long as the run, which waits for what holds
    // piped output, so a background process started with them keeps them meanwhile.
    in.DirectOutput = in.Files.empty();
    in.TTY = interactive;
    if (interactive) {
      const int stdinFd = in.Stdin;
      // Standard input is preferred when it is a terminal. Otherwise the descriptor behind `out`
      // is used, and -1 stands for none; with `out` on a terminal and input from a pipe, the
      // output's descriptor is chosen.
      in.UserTerminal =
          stdinFd >= 0 && ::isatty(stdinFd) == 1 ? stdinFd : ttyutil::WriterFile(out).value_or(-1);
    } else if ((output.ttyFd = controllingTerminal()).valid()) {
      // What the child writes to its own terminal reaches this one redacted too.
      output.ttyDst = descriptorWriter(output.ttyFd.get());
      output.tty.emplace(*output.ttyDst, secrets, mode);
      in.UserTerminal = output.ttyFd.get();
      in.TerminalOutput = &*output.tty;
    }
    in.Interrupts = interrupts;
    return in;
  };

  auto [runCtx, cancelRun] = base::WithCancel(ctx);
  // Starts out as a failure, so it can only read as a success once `Execute` has assigned one.
  base::Result<brokerops::ExecuteResult> result = base::Fail(base::ErrCanceled);
  Error flushErr;
  runInterruptible(cancelRun, [&](runner::Interrupter& i) {
    interrupts = &i;
    result = brokerops::Execute(runCtx, std::move(request));
    // Flushed while interrupts are still being forwarded and whether or not the run succeeded, so
    // output produced before a failure still gets out.
    flushErr = flushOutputs({output.out ? &*output.out : nullptr,
                             output.err ? &*output.err : nullptr,
                             output.tty ? &*output.tty : nullptr});
  });
  cancelRun();

  // An execution error takes precedence over a flush error, since it is the more fundamental of
  // the two.
  if (!result) return result.error();
  if (flushErr) return flushErr;

  // Written before the exit code is examined, so a command that ends with a non-zero code is
  // audited too, with that code in the "run" event.
  appendRunEvents(*plan, *result, output, env);
  const int exitCode = result->Result.ExitCode;
  if (exitCode != 0) return base::NewError("command exited with code {}", exitCode);
  // Reached only with exit code 0, so a failing command does not mark the target's current shape
  // as reviewed.
  return handle.RecordManifestTargetReview(plan->projectRoot, target);
}

}  // namespace velk::app::execops
