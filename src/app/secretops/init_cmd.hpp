// `velk init`: creates the local encrypted vault with the master password from
// VELK_MASTER_PASSWORD.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::app::secretops {

// `velk init [--json]`: creates the vault (refusing an existing one with "vault already
// exists"), installs its audit key, audits "init" with the version, and reports
// {"status":"initialized"}. Never prompts for the password.
base::Error initCommandWithArgs(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const base::Environment& env);

// The root row: the note that `velk setup` is the canonical setup surface on `err`, then
// `initCommandWithArgs`.
base::Error initRootCommand(const ui::Invocation& call);

}  // namespace velk::app::secretops
