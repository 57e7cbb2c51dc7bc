// Brokered execution: the one way a command is run with secrets from the vault.
//
// `Execute` checks the mapping of variable names to references, refuses a manifest target that
// has not been reviewed locally in its current shape, authorizes every reference as one batch,
// turns the authorized items into the child's variables and private files, lets the caller wrap
// the output in redacting writers and runs the child. Nothing is started and no value leaves
// the vault before the whole batch was allowed. `ExpandExecutionTarget` turns a named target of
// the project manifest into the mappings and command that `Execute` takes.
//
// Calls run on the caller's thread (the runner copies output on its own threads); a request
// and its vault handle belong to that one call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "brokerops/authorize.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "store/targets.hpp"

namespace velk::brokerops {

using Mapping = std::map<std::string, std::string>;

// Runs the child: the runner's `Execute` by default.
using RunnerExecuteFunc = std::function<std::pair<runner::Result, base::Error>(
    const base::Context&, const runner::Input&)>;

struct ExecuteRequest {
  store::Handle* Handle = nullptr;  // the open vault
  std::string BindingID;
  std::string ProjectRoot;  // canonical
  base::SecretString SessionToken;
  std::vector<std::string> Argv;  // the command and its arguments
  Mapping Env;                    // variable -> reference, delivered as the value
  Mapping Files;                  // variable -> reference, delivered as a private file's path
  Mapping LiteralEnv;             // variable -> plain configuration value
  store::ManifestTargetExpansion Target;  // empty name: no target
  std::string ProjectScope;               // grants the authorizer may mint ("" for none)
  std::string SecretScope;
  base::Duration GrantWindow{0};
  // The caller's streams, terminal and process-group switches; `Execute` fills the working
  // directory, command, variables and files.
  runner::Input RunnerInput;
  // Turns an error of the authorizer into the error to report.
  std::function<base::Error(const base::Error&)> WrapAuthorizeError;
  // Called with the authorized items once they are known, to attach redacting writers.
  std::function<runner::Input(const std::vector<store::Item>&, runner::Input)> PrepareRunnerInput;
  ReferenceBatchAuthorizer Authorize;  // default `AuthorizeReferences`
  RunnerExecuteFunc RunnerExecute;     // default `runner::Execute`
};

struct ExecuteResult {
  runner::Result Result;
  std::vector<store::Item> Items;  // one per access (env names sorted, then file names sorted)
};

// A named manifest target made ready for execution.
struct ExecutionTarget {
  store::ManifestTargetExpansion Expansion;  // empty without a target
  Mapping Env;
  Mapping Files;
  Mapping LiteralEnv;
  std::vector<std::string> Argv;
};

// A manifest target that must be reviewed (again) before it may receive secrets. A plain value
// error: no cause.
struct TargetReviewRequiredError {
  std::string Target;
  store::ManifestDrift Drift;

  // "manifest target %q requires local review; inspect the value-free target shape, then run
  // `velk project target review NAME`" ("requires renewed local review after manifest changes"
  // when the drift says changed).
  std::string Error() const;
};
base::Error ToError(TargetReviewRequiredError e);

// Validation, target review, authorization (its error through `WrapAuthorizeError`), the item
// count ("authorization returned an incomplete reference set"), then the runner, whose error
// is returned unchanged. A non-zero exit of the child is no error here.
base::Result<ExecuteResult> Execute(const base::Context& ctx, ExecuteRequest request);

// The mappings and command of `targetName` in the project's manifest; without a name, copies of
// the given ones. Errors: "target cannot be combined with explicit env or files mappings", the
// manifest's errors unchanged ("unknown manifest target %q"), and "target %q contains
// workspace-visible delivery; use velk write-env --target" for a target with xcconfig delivery.
// Explicit command words win over the target's command.
base::Result<ExecutionTarget> ExpandExecutionTarget(std::string_view projectRoot,
                                                    std::string_view targetName, const Mapping& env,
                                                    const Mapping& files,
                                                    const std::vector<std::string>& argv,
                                                    const base::Environment& environment);

// What a run, inject or job start delivers before anything is authorized: `given` as it is
// without a target name, else `ExpandExecutionTarget` of the name over `given`'s env, files and
// command; either way checked by `envmap::Validate`. Errors: the expansion's, the check's.
base::Result<ExecutionTarget> PlanExecutionTarget(std::string_view projectRoot,
                                                  std::string_view targetName,
                                                  ExecutionTarget given,
                                                  const base::Environment& env);

// Passes a request without a target, and a target whose review is known and unchanged;
// otherwise a `TargetReviewRequiredError` (also without a handle) or the vault's error.
base::Error RequireReviewedTarget(const store::Handle* handle, std::string_view projectRoot,
                                  const store::ManifestTargetExpansion& target);

}  // namespace velk::brokerops
