// `velk vault`: the commands that manage what keeps the vault open or openable (lock,
// forget-device, rekey, rekdf). Each call works through the `Deps` record it is given and
// keeps nothing between calls.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/subcommand_table.hpp"
#include "app/vaultops/deps.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velk::app::vaultops {

// Dispatches `velk vault <subcommand>`; no word or a help word prints the help. Standard
// input and standard error are accepted and not used.
base::Error VaultCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::istream* in, std::ostream& out, const Deps& deps, std::ostream& err);

// The subcommands, given the arguments after the subcommand word.
base::Error lock(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 const Deps& deps);
base::Error forgetDevice(const base::Context& ctx, const std::vector<std::string>& args,
                         std::ostream& out, const Deps& deps);
base::Error rekey(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                  const Deps& deps);
base::Error rekdf(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                  const Deps& deps);

base::Error printVaultHelp(std::ostream& out);
// The subcommand words that completion offers.
std::vector<cli::subcommandWord> vaultSubcommands();

// `Deps.GrantOps` when set, else the vault's own operations.
GrantOpsDeps resolveGrantOpsDeps(const Deps& deps);

// Parses the single `--json` switch of "vault <name>"; a positional argument fails with
// "usage: velk vault <name> [--json]".
base::Result<bool> parseJSONFlag(std::string_view name, const std::vector<std::string>& args);

}  // namespace velk::app::vaultops
