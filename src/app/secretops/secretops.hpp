// The `velk secret` command family: its entry, the add, update and rotate handlers, and the
// flag handling and subcommand suggestions every handler shares.
//
// The family reaches the vault, the prompt, the renderers and the audit log only through the
// `Deps` record the command line fills (deps.hpp). Every function runs on the caller's thread;
// nothing here keeps state between calls.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/subcommand_table.hpp"
#include "app/secretops/deps.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"

namespace velk::app::secretops {

// The entry of `velk secret`: `args` are the words after "secret". Help words print the
// "secret" help topic (or the topic of the named subcommand); a subcommand word runs its
// handler; any other word fails with "unknown secret subcommand %q" and, when one is close,
// "; did you mean: %s?".
base::Error SecretCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::istream& in, std::ostream& out, const Deps& deps, std::ostream& err,
                          const base::Environment& env);

// The handlers of `velk secret add`, `update` and `rotate` (arguments after the word).
base::Error secretAddCommand(const base::Context& ctx, const std::vector<std::string>& args,
                             std::istream& in, std::ostream& out, const Deps& deps,
                             std::ostream& err, const base::Environment& env);
base::Error secretUpdateCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err);
base::Error secretRotateCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err);

// The value-free handlers: `velk secret list`, `search`, `diff` and `classify` write to `out`
// only; `expose` and `hide` change the current project's binding.
base::Error secretListCommand(const base::Context& ctx, const std::vector<std::string>& args,
                              std::ostream& out, const Deps& deps);
base::Error secretSearchCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const Deps& deps);
base::Error secretDiffCommand(const base::Context& ctx, const std::vector<std::string>& args,
                              std::ostream& out, const Deps& deps, const base::Environment& env);
base::Error secretClassifyCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::ostream& out, const Deps& deps);
base::Error secretExposeCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err, const base::Environment& env);
base::Error secretHideCommand(const base::Context& ctx, const std::vector<std::string>& args,
                              std::istream& in, std::ostream& out, const Deps& deps,
                              std::ostream& err, const base::Environment& env);

// The reading words: get and retrieve print metadata (or reveal or copy with --reveal or
// --copy), show prints metadata only, reveal prints the value and copy puts it on the clipboard.
// Reveal and copy pass the plaintext gate first.
enum class secretGetMode { get, show, reveal, copy };
base::Error secretGetWithMode(secretGetMode mode, const base::Context& ctx,
                              const std::vector<std::string>& args, std::istream& in,
                              std::ostream& out, const Deps& deps, std::ostream& err);
// `velk secret delete`: soft-deletes each name after a confirmation (unless --yes).
base::Error secretDeleteCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err);

// The fourteen subcommand words in help order (add, update, rotate, delete, get, show, reveal,
// copy, list, search, diff, expose, hide, classify).
const std::vector<std::string>& secretSubcommandWords();
// Every secret subcommand as the rest of the command line knows it.
std::vector<cli::subcommandWord> secretSubcommands();

// "Usage: velk secret <subcommand>\n\nSubcommands: add, update, ...\n".
base::Error printSecretHelp(std::ostream& out);

// A flag set named `name` from `NewFlagSet` of the record, or the default constructor.
base::FlagSet newFlagSet(std::string_view name);

// A flag token's name without its leading dashes; `joinedValue` when it holds "=" (the name
// is then the part before the first "=").
struct flagToken {
  std::string name;
  bool joinedValue = false;
};
flagToken flagTokenName(std::string_view token);

// Moves flag tokens (with the value word of a defined non-boolean flag written without "=")
// ahead of the positional words, so flags may follow names. "--" and everything after it stay
// at the end, in order.
std::vector<std::string> reorderFlagsBeforePositionals(const base::FlagSet& flags,
                                                       const std::vector<std::string>& args);

// "@" followed by the trimmed name; empty for a blank name.
std::string namedReference(std::string_view name);

// The members every audit record of a secret command starts with: "action", "surface" ("cli"),
// "actor_label" (empty without `ActorLabel`) and "item_name".
base::Json auditDetails(const Deps& deps, std::string_view action, std::string_view itemName);

}  // namespace velk::app::secretops
