// `velk audit`: verification of the hash-chained audit log, its timeline and table views, the
// redacted incident bundle, the NDJSON export with its trailer, `tail` (optionally following
// the log) and `recover` (rotating a broken log aside behind a recovery marker).
//
// None of these needs the daemon; only `recover` writes the audit log. Each command runs on the
// calling thread.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/subcommand_table.hpp"
#include "app/ui/invocation.hpp"
#include "audit/log.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"

namespace velk::app::auditops {

// The poll interval the root command gives `velk audit tail -f`.
inline constexpr base::Duration kAuditTailPollInterval = std::chrono::milliseconds(500);

// The `audit` root command: "tail", "export" and "recover" go to their commands, anything else
// is the audit view (plain result, `--verify` report, layouts or incident bundle).
base::Error auditCommandWithArgs(const ui::Invocation& call);
// The subcommands of `audit` ("verify", "tail", "export", "recover"): none takes positional
// words, and completion offers none.
std::vector<cli::subcommandWord> auditSubcommands();

// `velk audit export [--from <RFC3339>] [--to <RFC3339>] [--format ndjson]`.
base::Error auditExportCommand(const base::Context& ctx, const std::vector<std::string>& args,
                               std::ostream& out, const base::Environment& env);

// `velk audit tail`: the last events, then with -f every new one until `ctx` ends. An interval
// below 1ns means 500ms.
base::Error auditTailCommand(const base::Context& ctx, const std::vector<std::string>& args,
                             std::ostream& out, base::Duration pollInterval,
                             const base::Environment& env);

// `velk audit recover [--output <dir>] [--reason <text>] [--force] [--json]`: moves a broken
// live log into a recovery directory, starts a new chain with a recovery marker and writes a
// report beside the archive. Refuses an intact chain without --force and never overwrites an
// earlier recovery. The files are read, moved and written through `env`.
base::Error auditRecoverCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const base::Environment& env);

// The per-user audit log keyed with the audit key installed in `env`, else with the key of a
// vault that opens (a vault that does not open leaves the log without a key).
base::Result<audit::LogPtr> openKeyedAuditLog(const base::Context& ctx,
                                              const base::Environment& env);

// `openKeyedAuditLog` with the vault it opened for the key (none when the installed key served
// or no vault opened).
struct keyedAuditLog {
  audit::LogPtr log;
  std::optional<store::Handle> vault;
  // Where the keyed chain began as the run learnt it when its audit key was installed (kept
  // when the log was keyed with that key).
  std::optional<audit::ChainHead> installedStart;
  // Where the vault recorded that its keyed chain began: from the opened vault, else
  // `installedStart`; none when unknown or not recorded.
  std::optional<audit::ChainHead> keyedStart() const;
  // Why the log lacks the events of a vault change that was written (a writer stopped between
  // the two, whose events could not be appended since); empty when it lacks none.
  std::string gap;
};
base::Result<keyedAuditLog> openKeyedAuditLogWithStart(const base::Context& ctx,
                                                       const base::Environment& env);

// What `velk audit verify` finds, for other reports (doctor): its status ("ok", "corrupt",
// "unauthenticated", "key_unavailable" or "incomplete") and the error it names (empty when
// "ok"). Only a log that cannot be read at all is an error.
struct auditChainCheck {
  std::string status;
  std::string error;
};
base::Result<auditChainCheck> checkAuditChain(const base::Context& ctx,
                                              const base::Environment& env);

}  // namespace velk::app::auditops
