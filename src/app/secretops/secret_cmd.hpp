// The command line's operations behind the secret family's prompt, project context, explicit
// binding and plaintext gate.
//
// The operations run on the command's thread; the replaceable steps are swapped only by tests,
// while no command runs.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/secretops/deps.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// Fills the collision, interactivity, project-context and explicit-binding fields of the record
// that are still empty; the project context reads `env` (which outlives the record).
void fillSecretPromptDeps(secretops::Deps& deps, const base::Environment& env);

// The canonical project root of the trimmed `root` (the working directory when it is empty)
// and whether it looks like a git working tree. Errors of the lookups are returned unchanged.
base::Result<secretops::ProjectContext> secretProjectContext(const base::Context& ctx,
                                                             std::string_view root,
                                                             const base::Environment& env);
// The project's binding, made now (whatever the saved auto-protection setting) when there is
// none; a directory that is not a git working tree fails with "project %q is not a git repo".
// Reads the settings, the repository and the hooks through the environment of the handle's
// store.
base::Result<secretops::EnsuredBinding> ensureProjectBindingExplicit(const base::Context& ctx,
                                                                     store::Handle& handle,
                                                                     std::string_view root);

// The daemon lookups, project context and audit steps of the plaintext gate, shared by the secret
// family and write-env, reading the variables and the audit log of `env` (which outlives it).
secretops::PlaintextGateDeps defaultPlaintextGateDeps(const base::Environment& env);

}  // namespace velk::app::secretops
