// How commands reach the vault and the daemon: the daemon client through a starter, the vault
// opened in this process for the length of one command, the master passwords from the
// environment, and the daemon status tables of the status command.
//
// Everything here is stateless; a command family that lets a test open another vault takes the
// opener in its `Deps` record, filled with `openVaultHandle`.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/cli/starter.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {
class Client;
}  // namespace velk::daemonclient

namespace velk::app::cli {

// How a person gives the master password to the commands of one shell (read without echo, so it
// lands in neither the terminal nor the shell's history), or sets velk up.
inline constexpr std::string_view kMasterPasswordHint =
    "export VELK_MASTER_PASSWORD=\u2026 for this shell, without echo or history: "
    "read -rs VELK_MASTER_PASSWORD && export VELK_MASTER_PASSWORD (or run velk setup)";
inline const base::Error ErrMasterPasswordRequired =
    base::Error::Sentinel("VELK_MASTER_PASSWORD is required for this command");
inline const base::Error ErrNewMasterPasswordRequired =
    base::Error::Sentinel("VELK_NEW_MASTER_PASSWORD must be set to the new master password");

// `EnsureDaemon` of the starter (its error unchanged), then `Connect` (client and error as
// they are). Starts the daemon when no verified daemon answers. The caller closes the client.
base::Result<std::shared_ptr<daemonclient::Client>> ensureClient(const base::Context& ctx,
                                                                 const starterPtr& st);

// Opens the vault for one command: with VELK_MASTER_PASSWORD when it is set, else by
// convenience unlock, which is unavailable on this platform and then fails with
// "VELK_MASTER_PASSWORD is not set and convenience unlock is unavailable: <keyring error>"
// (a missing vault gives "vault not initialized" instead). Every successful open installs the
// vault's audit key in `env` (the run's audit key) and seeds the keyed chain; a failed one
// installs nothing. Other errors (such as "invalid master password") come back unchanged.
base::Result<store::Handle> openVaultHandle(const base::Context& ctx, const base::Environment& env);

// The variable `name` of `env` as a secret (empty when unset).
base::SecretString secretVariable(const base::Environment& env, std::string_view name);

// VELK_MASTER_PASSWORD of `env` exactly as set (not trimmed); empty or unset:
// ErrMasterPasswordRequired.
base::Result<base::SecretString> loadMasterPassword(const base::Environment& env);
// VELK_NEW_MASTER_PASSWORD of `env` exactly as set; empty or only white space:
// ErrNewMasterPasswordRequired; white space at either end: store::ErrMasterPasswordEdgeBlanks.
base::Result<base::SecretString> loadNewMasterPassword(const base::Environment& env);

// What the status table shows of the daemon's status.
struct daemonStatusView {
  std::string SocketPath;
  long long PID = 0;
  base::Time StartedAt;
  long long ActiveSessions = 0;
  bool AuditDegraded = false;
  std::optional<base::Time> AuditDegradedAt;
  bool ProcessIdentityDegraded = false;
  std::string ProcessIdentityDegradedReason;
};
// The aligned key-value table of the daemon status (socket path shortened to the terminal
// width from `defaultTerminalColumns` of the environment bound to `out`).
base::Error renderStatusView(std::ostream& out, const daemonStatusView& status);

// The status table of any status record with the daemon status reply's field names.
template <class StatusResponse>
base::Error renderStatusHuman(std::ostream& out, const StatusResponse& status) {
  return renderStatusView(
      out, daemonStatusView{.SocketPath = status.SocketPath,
                            .PID = static_cast<long long>(status.PID),
                            .StartedAt = status.StartedAt,
                            .ActiveSessions = static_cast<long long>(status.ActiveSessions),
                            .AuditDegraded = status.AuditDegraded,
                            .AuditDegradedAt = status.AuditDegradedAt,
                            .ProcessIdentityDegraded = status.ProcessIdentityDegraded,
                            .ProcessIdentityDegradedReason = status.ProcessIdentityDegradedReason});
}

// {"_schema":1,"running":false} with JSON on, else the line "not running".
base::Error renderNotRunning(std::ostream& out, bool jsonFlag);

}  // namespace velk::app::cli
