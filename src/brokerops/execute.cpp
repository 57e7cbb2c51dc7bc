/*
 * Turns a request or a named manifest target into one run of a child process with vault values.
 * Planning expands the target and validates the mappings; execution validates them again, checks
 * the target's review, authorizes all references as one batch and only then fills the runner's
 * input. The mappings are sorted maps walked twice in the same order, and this order alone ties an
 * authorized item to its variable. The authorizer and the runner can be replaced through the
 * request.
 */
#include "brokerops/execute.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "brokerops/authorization_error.hpp"
#include "envmap/envmap.hpp"

namespace velk::brokerops {

std::string TargetReviewRequiredError::Error() const {
  const std::string name = Target.empty() ? "(unknown)" : Target;
  return fmt::format(
      "manifest target {} {}; inspect the value-free target shape, then run `velk project "
      "target review {}`",
      base::Quote(name),
      Drift.Changed ? "requires renewed local review after manifest changes"
                    : "requires local review",
      name);
}

base::Error ToError(TargetReviewRequiredError e) {
  // The text is built before the move; as an argument beside `std::move(e)` it could be read from
  // an already emptied value, as argument order is not fixed.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(e), std::move(text));
}

base::Error RequireReviewedTarget(const store::Handle* handle, std::string_view projectRoot,
                                  const store::ManifestTargetExpansion& target) {
  if (target.Name.empty()) return {};
  // Without a vault no review can be looked up, so a named target counts as unreviewed. The
  // default drift yields the wording for a first review.
  if (handle == nullptr) return ToError(TargetReviewRequiredError{target.Name, {}});
  auto drift = handle->ManifestTargetDrift(projectRoot, target);
  if (!drift) return drift.error();
  // Both parts are needed: an unknown target has never been reviewed, and a known one that changed
  // was reviewed in another shape.
  if (drift->Known && !drift->Changed) return {};
  return ToError(TargetReviewRequiredError{target.Name, *drift});
}

base::Result<ExecutionTarget> ExpandExecutionTarget(std::string_view projectRoot,
                                                    std::string_view targetName, const Mapping& env,
                                                    const Mapping& files,
                                                    const std::vector<std::string>& argv,
                                                    const base::Environment& environment) {
  ExecutionTarget out;
  out.Env = env;
  out.Files = files;
  out.Argv = argv;
  if (targetName.empty()) return out;
  // A target's mappings are never merged with explicit ones. Command words are left out of this
  // check, since they may replace the target's command.
  if (!env.empty() || !files.empty()) {
    return base::Fail(
        base::Error::New("target cannot be combined with explicit env or files mappings"));
  }
  auto expansion = store::ExpandManifestTarget(projectRoot, targetName, environment);
  if (!expansion) return base::Fail(expansion.error());
  if (!expansion->XCConfig.empty() || !expansion->Outputs.empty()) {
    return base::Fail(
        base::NewError("target {} contains workspace-visible delivery; use velk write-env --target",
                       base::Quote(targetName)));
  }
  // These copies must come before the expansion is moved into the result below.
  out.Env = expansion->Env;
  out.Files = expansion->Files;
  out.LiteralEnv = expansion->LiteralEnv;
  // If neither the caller nor the target gives a command, the result has an empty one and no error
  // is raised here.
  if (argv.empty()) out.Argv = expansion->Command.value_or(std::vector<std::string>{});
  out.Expansion = std::move(*expansion);
  return out;
}

base::Result<ExecutionTarget> PlanExecutionTarget(std::string_view projectRoot,
                                                  std::string_view targetName,
                                                  ExecutionTarget given,
                                                  const base::Environment& env) {
  if (!targetName.empty()) {
    auto expanded =
        ExpandExecutionTarget(projectRoot, targetName, given.Env, given.Files, given.Argv, env);
    if (!expanded) return base::Fail(expanded.error());
    // The expansion replaces everything in `given`, including its literal values, which are not
    // handed to the expansion.
    given = std::move(*expanded);
  }
  if (base::Error err = envmap::Validate(given.Env, given.Files, given.LiteralEnv)) {
    return base::Fail(err);
  }
  return given;
}

base::Result<ExecuteResult> Execute(const base::Context& ctx, ExecuteRequest request) {
  if (base::Error err = envmap::Validate(request.Env, request.Files, request.LiteralEnv)) {
    return base::Fail(err);
  }
  ReferenceBatchAuthorizer authorize =
      request.Authorize ? request.Authorize : ReferenceBatchAuthorizer(AuthorizeReferences);
  // The default captures the handle before it is checked for null. That holds because the function
  // is called only at the end, after the null check has passed.
  RunnerExecuteFunc runnerExecute =
      request.RunnerExecute
          ? request.RunnerExecute
          // Runs in the environment of the vault the request opened (checked below).
          : RunnerExecuteFunc([handle = request.Handle](const auto&... a) {
              return runner::Execute(a..., handle->store().env());
            });
  // Runs before the general null check, so a missing handle is reported as a needed review when a
  // target is named and as a missing handle otherwise.
  if (base::Error err =
          RequireReviewedTarget(request.Handle, request.ProjectRoot, request.Target)) {
    return base::Fail(err);
  }

  // One access per mapping, env names then file names, each group in name order.
  std::vector<ReferenceAccess> accesses;
  accesses.reserve(request.Env.size() + request.Files.size());
  // With Env {A: x, B: y} and Files {C: z} the accesses are x, y, z. The loops that fill the input
  // below must keep this order, or values would land under the wrong names.
  for (const auto& [name, reference] : request.Env) {
    accesses.push_back({reference, std::string(store::kOperationRun)});
  }
  for (const auto& [name, reference] : request.Files) {
    accesses.push_back({reference, std::string(store::kOperationInject)});
  }

  if (request.Handle == nullptr) return base::Fail(base::Error::New("vault handle is required"));
  auto items = authorize(ctx, *request.Handle, request.BindingID, request.ProjectRoot,
                         request.SessionToken.view(), accesses, request.ProjectScope,
                         request.SecretScope, request.GrantWindow);
  if (!items) {
    base::Error err = items.error();
    // Without mappings the vault decides a stand-in "list" request, but what was refused is the
    // run: the refusal names it so.
    if (const auto* denied = base::As<AuthorizationError>(err);
        accesses.empty() && denied != nullptr && denied->Operation == store::kOperationList) {
      // The payload inside the error is read-only, so a copy is renamed and wrapped anew. This
      // happens before the caller's wrapper, which therefore sees the run as the refused
      // operation.
      AuthorizationError named = *denied;
      named.Operation = std::string(store::kOperationRun);
      err = ToError(std::move(named));
    }
    if (request.WrapAuthorizeError) err = request.WrapAuthorizeError(err);
    return base::Fail(err);
  }
  // A replaced authorizer may return any number of items. The iterator below advances once per
  // mapping without a bounds check, so the counts have to agree first.
  if (items->size() != accesses.size()) {
    return base::Fail(base::Error::New("authorization returned an incomplete reference set"));
  }

  runner::Input input = std::move(request.RunnerInput);
  // Variables and files already in the caller's runner input are dropped. Literal values go in
  // first, so a vault value assigned to the same name would win.
  input.Env.clear();
  input.Env.insert(request.LiteralEnv.begin(), request.LiteralEnv.end());
  input.Files.clear();
  auto item = items->begin();
  // An item without a value is delivered as an empty string, not treated as an error.
  for (const auto& [name, reference] : request.Env) input.Env[name] = (item++)->Value.value_or("");
  for (const auto& [name, reference] : request.Files) {
    input.Files[name] = (item++)->Value.value_or("");
  }
  input.ProjectRoot = request.Target.ExecutionRoot(request.ProjectRoot);
  input.Command = request.Argv;
  // Comes last, so the input this hook returns is what runs, including any change it makes to the
  // fields filled above.
  if (request.PrepareRunnerInput) input = request.PrepareRunnerInput(*items, std::move(input));

  // The items are moved into the result only after the child has run, since the hook was given
  // references to them.
  auto [result, err] = runnerExecute(ctx, input);
  if (err) return base::Fail(err);
  return ExecuteResult{std::move(result), std::move(*items)};
}

}  // namespace velk::brokerops
