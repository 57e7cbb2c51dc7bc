/*
 * Routes `velk vault` through one table: the first word picks a row, and that row's handler gets
 * the remaining words, the output stream and the `Deps` record. The help text and the completion
 * words are drawn from the same table, so a new row is dispatched without a change to
 * VaultCommand. rekey and rekdf begin with the shared flag parser, which rejects a bad call before
 * a password is loaded.
 */
#include "app/vaultops/vault_command.hpp"

#include <fmt/format.h>

#include <ostream>

#include "app/cli/help_words.hpp"
#include "app/cli/subcommand_table.hpp"
#include "base/flags.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::vaultops {

namespace {

// Runs one subcommand with the words after the subcommand word.
using subcommandHandler = base::Error (*)(const base::Context&, const std::vector<std::string>&,
                                          std::ostream&, const Deps&);

// Every vault subcommand, in the order the help lists them; completion offers only the everyday
// two.
constexpr cli::subcommandRow<subcommandHandler> kSubcommands[] = {
    {"lock", vaultops::lock},
    {"forget-device", forgetDevice},
    {"rekey", rekey, false},
    {"rekdf", rekdf, false},
};

}  // namespace

std::vector<cli::subcommandWord> vaultSubcommands() {
  return cli::subcommandDeclarations(kSubcommands);
}

base::Error printVaultHelp(std::ostream& out) {
  out << "Usage: velk vault <subcommand>\n\nSubcommands: "
      << base::Join(cli::subcommandNames(kSubcommands, false), ", ") << "\n";
  // A stream remembers a failed write, so this one test covers the whole chain above.
  if (!out) return base::NewError("write help: output error");
  return {};
}

GrantOpsDeps resolveGrantOpsDeps(const Deps& deps) {
  if (deps.GrantOps) return deps.GrantOps();
  return StoreGrantOps();
}

base::Result<bool> parseJSONFlag(std::string_view name, const std::vector<std::string>& args) {
  base::FlagSet flags(fmt::format("vault {}", name));
  bool* json = flags.Bool("json", false, "print JSON");
  // Parse must run before `json` is read, and the value rather than the pointer is returned,
  // because `flags` ends with this call.
  if (base::Error err = flags.Parse(args)) return base::Fail(err);
  if (flags.NArg() > 0) return base::Fail(base::NewError("usage: velk vault {} [--json]", name));
  return *json;
}

base::Error VaultCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::istream*, std::ostream& out, const Deps& deps, std::ostream&) {
  // The empty test must come first, since `args[0]` does not exist without a word; it also lets
  // `rest` below start at `begin() + 1`.
  if (args.empty() || cli::isHelpArg(args[0])) {
    if (deps.PrintHelpTopic) return deps.PrintHelpTopic(out, {"vault"});
    return printVaultHelp(out);
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& word = args[0];
  if (const auto* row = cli::findSubcommand(kSubcommands, word)) {
    return row->handler(ctx, rest, out, deps);
  }
  return base::NewError("unknown vault subcommand {}", base::Quote(word));
}

}  // namespace velk::app::vaultops
