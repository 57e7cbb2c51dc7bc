// The command line's side of the command families' contract: the replaceable steps the
// families are given, the six fills of their `Deps` records, the root handlers of the runtime
// and vault families, and the start-up wiring of the audit-log steps.
//
// A `Deps` field is filled in one of three ways: forwarding (a small function that calls the
// current value of the replaceable step each time, so a later replacement still takes effect),
// captured (the step's value when the record is filled) or direct (the named function itself).
// Each command builds its record afresh; records are not shared between commands.
//
// The replaceable steps are swapped only by tests and at start-up, while no command runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/agentops/deps.hpp"
#include "app/appops/deps.hpp"
#include "app/cli/starter.hpp"
#include "app/runtimeops/deps.hpp"
#include "app/secretops/deps.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/sessionops/deps.hpp"
#include "app/vaultops/deps.hpp"
#include "audit/log.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/proc.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"

namespace velk::app {

// --- replaceable steps (defaults: the real operations) -----------------------------------------

extern std::function<base::Result<paths::Paths>()> resolvePathsFunc;
// The terminal test of a descriptor and of a writer.
extern std::function<bool(std::optional<int> fd)> isCharDeviceFunc;
extern std::function<bool(const std::ostream& out)> isInteractiveWriterFunc;

// File and process steps.
extern std::function<base::Error(const std::string& path, std::string_view data, mode_t mode)>
    writeFileFunc;
extern std::function<base::Result<std::string>(const std::string& path)> readFileFunc;
extern std::function<base::Error(const std::string& path, mode_t mode)> mkdirAllFunc;
extern std::function<base::Error(const std::string& path)> removeFileFunc;
extern std::function<base::Result<std::string>()> userHomeDirFunc;
extern std::function<base::Result<std::string>()> getwdFunc;
extern std::function<base::Result<base::SpawnOptions>(
    const base::Context& ctx, std::string_view program, const std::vector<std::string>& args)>
    execCommandContextFunc;
// The user's shell ($SHELL): the agent family's, the app family's and the app family's
// current shell are three separate steps.
extern std::function<std::string()> agentUserShellFunc;
extern std::function<std::string()> appUserShellFunc;
extern std::function<std::string()> appCurrentShellFunc;

// Vault operations the families reach.
extern std::function<base::Result<store::AgentConsumer>(store::Handle&, std::string_view)>
    storeGetAgentConsumer;
extern std::function<std::vector<store::AgentConsumer>(store::Handle&)> storeListAgentConsumers;
extern std::function<base::Result<store::AgentConsumer>(store::Handle&,
                                                        const store::AgentConsumer&)>
    storeUpsertAgentConsumer;
extern std::function<base::Error(store::Handle&, std::string_view)> storeDeleteAgentConsumer;
extern std::function<base::Result<store::AppConsumer>(store::Handle&, std::string_view)>
    storeGetAppConsumer;
extern std::function<std::vector<store::AppConsumer>(store::Handle&)> storeListAppConsumers;
extern std::function<base::Result<store::AppConsumer>(store::Handle&, const store::AppConsumer&)>
    storeUpsertAppConsumer;
extern std::function<base::Error(store::Handle&, std::string_view)> storeDeleteAppConsumer;
extern decltype(secretops::Deps::UpsertItem) storeUpsertItem;
extern decltype(secretops::Deps::GetItem) storeGetItem;
extern decltype(secretops::Deps::DeleteItem) storeDeleteItem;
extern decltype(secretops::Deps::ListItems) storeListItems;
extern decltype(secretops::Deps::BindItemAlias) storeBindItemAlias;
extern decltype(secretops::Deps::HideItemFromProject) storeHideItemFromProject;
extern decltype(secretops::Deps::ItemExposures) storeItemExposures;
extern decltype(secretops::Deps::RevokeGrantsForItem) storeRevokeGrantsForItem;
extern decltype(secretops::Deps::ResolveBindingView) storeResolveBindingView;
extern std::function<base::Result<std::string>(const base::Context&, std::string_view)>
    storeCanonicalProjectRoot;

// Audit-log steps, handed to `auditlog` by the start-up wiring.
extern std::function<base::Result<audit::LogPtr>()> openAuditLogFunc;
extern std::function<base::Result<std::vector<audit::Event>>(const audit::Log& log)>
    readAuditEventsFunc;
extern std::function<base::Result<std::string>()> currentUserNameFunc;

// The entries of the runtime and vault families. Until a family is part of this build its
// entry fails with "velk <word> is not available yet".
using runtimeCommandEntryFunc = std::function<base::Error(
    const base::Context& ctx, const std::vector<std::string>& args, std::istream* in,
    std::ostream& out, const runtimeops::Deps& deps, std::ostream& err)>;
using vaultCommandEntryFunc = std::function<base::Error(
    const base::Context& ctx, const std::vector<std::string>& args, std::istream* in,
    std::ostream& out, const vaultops::Deps& deps, std::ostream& err)>;
extern runtimeCommandEntryFunc runtimeCommandEntry;
extern vaultCommandEntryFunc vaultCommandEntry;

// --- starters ----------------------------------------------------------------------------------

// The agent, app, runtime and session families take the command line's starter as it is; the
// vault family's starter only connects (none for none).
vaultops::StarterPtr vaultStarterOf(const starterPtr& st);

// --- fills -------------------------------------------------------------------------------------

agentops::Deps defaultAgentDeps();
appops::Deps defaultAppDeps();
runtimeops::Deps defaultRuntimeDeps();
// `defaultRuntimeDeps` with `NewStarter` (and connecting) bound to `st` when it is not empty.
runtimeops::Deps runtimeDepsWithStarter(const starterPtr& st);
secretops::Deps defaultSecretDeps();
sessionops::Deps defaultSessionDeps();
// `NewStarter` gives `st` when it is not empty, else the default starter.
vaultops::Deps defaultVaultDeps(const starterPtr& st);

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
// unchanged.
base::Error exportBackupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out);
base::Error restoreBackupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::ostream& out);
base::Error tuiCommand(const base::Context& ctx, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err);
base::Error daemonCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const starterPtr& st);
base::Error pingCommandWithArgs(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const starterPtr& st);
base::Error statusCommandWithArgs(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::ostream& out, const starterPtr& st);
// The vault family with the arguments after "vault" unchanged.
base::Error vaultCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::ostream& out, const starterPtr& st);

// The handler of `velk secret`: the family's record from `defaultSecretDeps` with the prompt,
// collision, project-context and binding operations added where the record leaves them empty,
// then `SecretCommand` with the words after "secret". Its error comes back unchanged.
base::Error secretCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::istream& in, std::ostream& out, std::ostream& err);

// A writer that drops everything written to it (one per thread).
std::ostream& discardWriter();

// --- start-up ----------------------------------------------------------------------------------

// Points the audit-log steps of `auditlog` at the command line's own steps. Runs once per
// process, before the first command; later calls do nothing.
void installCommandLineWiring();

}  // namespace velk::app
