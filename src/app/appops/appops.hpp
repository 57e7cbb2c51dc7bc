// The `velk app` command family: the dispatcher, one handler per subcommand, the flag values of
// the family, the app-name rules, the connect and install flows and the launcher with its PATH
// block.
//
// An app is a saved command that runs with brokered secrets (`store::AppConsumer`). Handlers
// reach the vault, the daemon and the output helpers only through `Deps`; the flows below take
// the few operations they need as arguments so that the command line can fill them. Everything
// runs on the calling thread.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/appops/deps.hpp"
#include "app/cli/subcommand_table.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "store/store.hpp"

namespace velk::app::appops {

// --- dispatcher --------------------------------------------------------------------------------

// `velk app <subcommand> ...`: help, then connect, run, shell, install, disconnect and list
// (matched exactly); any other word fails with "unknown app subcommand %q".
base::Error AppCommand(const base::Context& ctx, const std::vector<std::string>& args,
                       std::istream& in, std::ostream& out, const Deps& deps, std::ostream& err,
                       const base::Environment& env);

// "Usage: velk app <subcommand>\n\nSubcommands: connect, run, shell, install, disconnect, list\n".
base::Error printAppHelp(std::ostream& out);
// The subcommand words that completion offers.
std::vector<cli::subcommandWord> appSubcommands();

// --- flag values -------------------------------------------------------------------------------

// Fills one `OptionalBool`: "1", "y", "yes", "true", "always" set it to yes; "0", "n", "no",
// "false", "never" to no; "ask" leaves the decision open (as leaving the flag out does); other
// text fails with "invalid value %q; use always/never". Always takes a value.
class optionalBoolFlag final : public base::FlagValue {
 public:
  explicit optionalBoolFlag(OptionalBool* target) : target_(target) {}
  base::Error Set(std::string_view text) override;
  // "" while not set, else "true" or "false".
  std::string String() const override;

 private:
  OptionalBool* target_;
};

// The repeatable NAME=REFERENCE value: cut at the first "=", both sides trimmed and required
// ("expected NAME=REFERENCE"); a repeated name keeps the last reference.
class stringMapFlag final : public base::FlagValue {
 public:
  explicit stringMapFlag(std::map<std::string, std::string>* target) : target_(target) {}
  base::Error Set(std::string_view text) override;
  // The pairs NAME=REFERENCE joined by ",".
  std::string String() const override;
  // A refused mapping may be a value typed without its name.
  bool QuotedInErrors() const override { return false; }

 private:
  std::map<std::string, std::string>* target_;
};

// --- names and arguments -----------------------------------------------------------------------

// On the trimmed name: empty fails with "app name is required"; ".", "..", a "/" or "\", or any
// character other than an ASCII letter, digit, "-", "." or "_" fails with "invalid app name %q".
base::Error validateAppConsumerName(std::string_view name);

// A copy in which every "--install" becomes "--install=always", and a "--add-to-path" that ends
// the words becomes "--add-to-path=always".
std::vector<std::string> normalizeAppConnectArgs(const std::vector<std::string>& args);

// Shell control operators in a `--cmd` text (";", "&&", "||", "|", "&", a line break) outside
// quotes: the stored `exec <cmd> "$@"` would run only part of it. Fails with a message that
// suggests a script.
base::Error rejectCommandControlOperators(std::string_view command);

// The script of a connected app: "exec <command> "$@"", stored as
// ["sh", "-lc", script, "velk-app"].
std::vector<std::string> appCommandWords(std::string_view command);

// --- the connect flow --------------------------------------------------------------------------

// Asks on `out` for what the settings leave out (name, command, mappings, dotenv variable);
// answers are read from `in`. A read error other than the end of input ends it.
base::Error appConnectPromptMissing(std::istream& in, std::ostream& out, AppConnectConfig& config,
                                    const base::Environment& env);

// Seeds the settings from the manifest target, turns references into item names, builds the
// bindings and, when chosen, works out the launcher and the PATH block; everything that can
// refuse the app is checked before anything is written. Then it writes the launcher and the
// PATH block and saves the record last, so that a failed write leaves the record and the audit
// log untouched; a step that fails takes back the files written before it. `yes` is the global
// `--yes` switch.
base::Result<ConsumerOutcome> connectAppConsumerWithHandle(const base::Context& ctx,
                                                           store::Handle& handle,
                                                           const AppConnectConfig& config,
                                                           std::istream* in, std::ostream& out,
                                                           std::ostream& err, bool yes);

// The checks of a stored record's deliveries: "duplicate app destination %q", the dotenv keys as
// environment names, "app dotenv delivery requires dotenv_env", and `envmap::Validate` over the
// env, file and literal tables.
base::Error validateAppMappings(const store::AppConsumer& app);

// Writes (or refreshes) the launcher of a saved app, records its path and offers the PATH block;
// checked and written as `connectAppConsumerWithHandle` does.
base::Result<ConsumerOutcome> installAppConsumer(const base::Context& ctx, store::Handle& handle,
                                                 std::string_view name, OptionalBool addToPath,
                                                 std::istream& in, std::ostream& out,
                                                 std::ostream& err, bool yes);

// Undoes an upsert: saves `previous` again when a record existed before, else deletes `name`.
base::Error rollbackAppConsumer(store::Handle& handle, bool existed, std::string_view name,
                                const store::AppConsumer& previous);

}  // namespace velk::app::appops
