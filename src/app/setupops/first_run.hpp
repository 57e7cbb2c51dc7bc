// The two optional first steps an interactive setup offers once the vault is open: adding
// secrets by hand (optionally exposed to the protected project) and connecting one app.
// Both questions default to no. Questions go to the setup prompter's output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/prompter.hpp"
#include "app/setupops/types.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app::setupops {

struct firstRunResult {
  std::vector<secretops::MutationView> AddedSecrets;
  std::vector<setupAppOutcome> Apps;
};

// `setupMaybeAddSecretsNow`, then `setupMaybeConnectAppNow`; the first error ends it.
// A null prompter does nothing.
base::Result<firstRunResult> setupOptionalFirstRunActions(const base::Context& ctx,
                                                          cli::setupPrompter* prompter,
                                                          store::Handle& handle,
                                                          std::string_view projectRoot);
base::Result<std::vector<secretops::MutationView>> setupMaybeAddSecretsNow(
    const base::Context& ctx, cli::setupPrompter& prompter, store::Handle& handle,
    std::string_view projectRoot);
base::Result<std::vector<setupAppOutcome>> setupMaybeConnectAppNow(const base::Context& ctx,
                                                                   cli::setupPrompter& prompter,
                                                                   store::Handle& handle,
                                                                   std::string_view projectRoot);
// PATH of `env` trimmed of white space.
std::string pathEnvValue(const base::Environment& env);

}  // namespace velk::app::setupops
