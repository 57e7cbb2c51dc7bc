// The command line's side of the command families' contract: the six fills of their `Deps`
// records and the root handlers of the runtime, vault and secret families.
//
// Each `Deps` field is filled with the real operation itself: a vault method, a file or process
// step of `base`, or the command line's own helper (the vault opener is `openVaultHandle`); the
// default starter is the one the fill is given (`newRuntimeStarter` unless the caller passes
// another), called when a starter is asked for.
// Each command builds its record afresh; records are not shared between commands, and a test
// replaces a step by setting the field of the record it passes in.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "app/agentops/deps.hpp"
#include "app/appops/deps.hpp"
#include "app/bootstrapops/bootstrap.hpp"
#include "app/cli/starter.hpp"
#include "app/projectops/projectops.hpp"
#include "app/runtimeops/deps.hpp"
#include "app/runtimeops/runtimeops.hpp"
#include "app/secretops/deps.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/sessionops/deps.hpp"
#include "app/ui/invocation.hpp"
#include "app/vaultops/deps.hpp"
#include "app/vaultops/vault_command.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app {

// --- family entries ----------------------------------------------------------------------------

// The entries of the runtime and vault families. Until a family is part of this build its
// entry fails with "velk <word> is not available yet".
using runtimeCommandEntryFunc =
    std::function<base::Error(const base::Context& ctx, const std::vector<std::string>& args,
                              std::istream* in, std::ostream& out, const runtimeops::Deps& deps,
                              std::ostream& err, const base::Environment& env)>;
using vaultCommandEntryFunc = std::function<base::Error(
    const base::Context& ctx, const std::vector<std::string>& args, std::istream* in,
    std::ostream& out, const vaultops::Deps& deps, std::ostream& err)>;

// The entries the runtime and vault root handlers hand their words to, and the default starter
// their records use where the caller gave none: the real ones unless the caller (a test) passes
// others.
struct familyEntries {
  runtimeCommandEntryFunc Runtime = runtimeops::RuntimeCommand;
  vaultCommandEntryFunc Vault = vaultops::VaultCommand;
  cli::newStarterFunc NewStarter = cli::newRuntimeStarter;
};

// --- starters ----------------------------------------------------------------------------------

// The agent, app, runtime and session families take the command line's starter as it is; the
// vault family's starter only connects (none for none).
vaultops::StarterPtr vaultStarterOf(const cli::starterPtr& st);

// --- fills -------------------------------------------------------------------------------------

// Each record that reaches the machine reads it through `env`, which outlives the record.
agentops::Deps defaultAgentDeps(const base::Environment& env,
                                const cli::newStarterFunc& newDefault = cli::newRuntimeStarter);
// The bootstrap entry's operations: `bootstrapVerification`, `store::CanonicalProjectRoot` and
// the vault's project view.
bootstrapops::bootstrapDeps defaultBootstrapDeps(const base::Environment& env);
// An app runs with `st` as its way to the daemon (none for none).
appops::Deps defaultAppDeps(const base::Environment& env, const cli::starterPtr& st = nullptr);
runtimeops::Deps defaultRuntimeDeps(const base::Environment& env,
                                    const cli::newStarterFunc& newDefault = cli::newRuntimeStarter);
// `defaultRuntimeDeps` with `NewStarter` (and connecting) bound to `st` when it is not empty.
runtimeops::Deps runtimeDepsWithStarter(
    const base::Environment& env, const cli::starterPtr& st,
    const cli::newStarterFunc& newDefault = cli::newRuntimeStarter);
projectops::projectDeps defaultProjectDeps();
secretops::Deps defaultSecretDeps(const base::Environment& env);
sessionops::Deps defaultSessionDeps(const base::Environment& env,
                                    const cli::newStarterFunc& newDefault = cli::newRuntimeStarter);
// `NewStarter` gives `st` when it is not empty, else the default starter.
vaultops::Deps defaultVaultDeps(const base::Environment& env, const cli::starterPtr& st,
                                const cli::newStarterFunc& newDefault = cli::newRuntimeStarter);

// The errors the runtime family reports for secrets given on the command line.
inline const base::Error ErrArgvPassphrase = base::Error::Sentinel(
    "passphrase via argv is not allowed; use --recovery-passphrase-stdin, "
    "--recovery-passphrase-fd N, or VELK_BACKUP_PASSPHRASE");
inline const base::Error ErrArgvMasterPassword = base::Error::Sentinel(
    "master-password via argv is not allowed; use --recovery-passphrase-stdin, "
    "--recovery-passphrase-fd N, or VELK_MASTER_PASSWORD");

// --- root handlers of the runtime and vault families -------------------------------------------

// Each runs the family entry with the family word first, no standard input and a standard
// error that discards everything (`tuiCommand` passes the caller's), and returns its error
// unchanged. Export, restore and tui take the default starter; daemon, ping, status and vault
// take the invocation's (the default one when it has none).
base::Error exportBackupCommand(const ui::Invocation& call, const familyEntries& entries = {});
base::Error restoreBackupCommand(const ui::Invocation& call, const familyEntries& entries = {});
base::Error tuiCommand(const ui::Invocation& call, const familyEntries& entries = {});
base::Error daemonCommand(const ui::Invocation& call, const familyEntries& entries = {});
base::Error pingCommandWithArgs(const ui::Invocation& call, const familyEntries& entries = {});
base::Error statusCommandWithArgs(const ui::Invocation& call, const familyEntries& entries = {});
// The vault family with the arguments after "vault" unchanged.
base::Error vaultCommand(const ui::Invocation& call, const familyEntries& entries = {});

// The handler of `velk secret`: the family's record from `defaultSecretDeps` with the prompt,
// collision, project-context and binding operations added where the record leaves them empty,
// then `SecretCommand` with the words after "secret". Its error comes back unchanged.
base::Error secretCommand(const ui::Invocation& call);

// The handlers of `velk project` (the bind notice goes to standard error) and `velk template`,
// with the family's record from `defaultProjectDeps`.
base::Error projectCommand(const ui::Invocation& call);
base::Error templateRootCommand(const ui::Invocation& call);

// A writer that drops everything written to it (one per thread).
std::ostream& discardWriter();

}  // namespace velk::app
