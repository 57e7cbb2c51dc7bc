/*
 * Gets a command its daemon client or its open vault, reads the master passwords from the
 * environment, and prints the daemon status. Passwords travel as `SecretString` from the moment
 * they are read, and a successful vault open passes through one helper that installs the audit key
 * before the caller sees the handle. The status output is built as a whole text first and then
 * written in one go.
 */
#include "app/cli/vault_access.hpp"

#include <fmt/format.h>

#include "app/cli/command_helpers.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/stream_write.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/tabwriter.hpp"
#include "base/text.hpp"
#include "store/password_policy.hpp"

namespace velk::app::cli {
namespace {

// The socket path cut to its tail when it would not fit the terminal.
std::string shortenedSocketPath(const std::string& path, const std::ostream& out) {
  // At width 40 a path of up to 32 bytes stays whole, and a longer one becomes the ellipsis and
  // its last 31 bytes. Widths up to 9, including 0 for unknown, return the path uncut; that also
  // keeps `width - 9` from going negative before the cast to `size_t`.
  const base::Environment* env = ttyutil::EnvironmentOf(out);
  const int width = env != nullptr ? defaultTerminalColumns(*env) : 0;
  if (width <= 9 || path.size() <= static_cast<size_t>(width - 8)) return path;
  return "\u2026" + path.substr(path.size() - static_cast<size_t>(width - 9));
}

base::Result<store::Handle> withAuditKeyInstalled(base::Result<store::Handle> handle,
                                                  const base::Environment& env) {
  // A failed open passes through unchanged, so callers can hand over the result without testing it
  // first.
  if (handle) setAuditHMACKey(*handle, env);
  return handle;
}

}  // namespace

base::Result<std::shared_ptr<daemonclient::Client>> ensureClient(const base::Context& ctx,
                                                                 const starterPtr& st) {
  if (!st) return base::Fail(base::NewError("velk daemon unreachable: no daemon starter"));
  // `EnsureDaemon` must succeed before `Connect`, since it is the step that may have to start the
  // daemon.
  if (base::Error err = st->EnsureDaemon(ctx)) return base::Fail(err);
  return st->Connect(ctx);
}

base::Result<store::Handle> openVaultHandle(const base::Context& ctx,
                                            const base::Environment& env) {
  auto vault = store::Store::New(env);
  if (!vault) return base::Fail(vault.error());
  // Loading fails only for an unset or empty variable, and only then is convenience unlock tried.
  // A password that is set but wrong returns its error from here without falling back.
  if (auto password = loadMasterPassword(env)) {
    return withAuditKeyInstalled(vault->OpenWithPassword(ctx, password->view()), env);
  }
  auto handle = vault->OpenWithConvenienceUnlock(ctx);
  // Only this error gets the hint about the variable; the cause stays wrapped, so `base::Is` still
  // matches it. Others go on unchanged below.
  if (!handle && base::Is(handle.error(), store::ErrKeyringUnavailable)) {
    return base::Fail(base::Errorf(
        handle.error(), "VELK_MASTER_PASSWORD is not set and convenience unlock is unavailable: {}",
        handle.error()));
  }
  return withAuditKeyInstalled(std::move(handle), env);
}

base::SecretString secretVariable(const base::Environment& env, std::string_view name) {
  std::optional<std::string> value = env.processes.Getenv(name);
  if (!value) return {};
  return base::SecretString(std::move(*value));  // wipes the plain copy
}

base::Result<base::SecretString> loadMasterPassword(const base::Environment& env) {
  base::SecretString password = secretVariable(env, "VELK_MASTER_PASSWORD");
  if (password.empty()) return base::Fail(ErrMasterPasswordRequired);
  return password;
}

// Taken as set, never trimmed: a new password with white space at either end is refused.
base::Result<base::SecretString> loadNewMasterPassword(const base::Environment& env) {
  base::SecretString password = secretVariable(env, "VELK_NEW_MASTER_PASSWORD");
  // The trimmed view serves this test alone; the password itself keeps its white space for the
  // policy check that follows.
  if (base::TrimSpaceView(password.view()).empty()) return base::Fail(ErrNewMasterPasswordRequired);
  // Refused rather than trimmed: the password stored must be the one the user will type.
  if (base::Error e = store::CheckNewMasterPassword(password.view())) return base::Fail(e);
  return password;
}

base::Error renderStatusView(std::ostream& out, const daemonStatusView& status) {
  std::string table;
  base::TabWriter tw(table, 0, 2, 2, ' ');
  tw.Write(fmt::format("{}\t{}\n", "socket", shortenedSocketPath(status.SocketPath, out)));
  tw.Write(fmt::format("pid\t{}\n", status.PID));
  tw.Write(fmt::format("started_at\t{}\n", base::FormatRFC3339(status.StartedAt)));
  tw.Write(fmt::format("active_sessions\t{}\n", status.ActiveSessions));
  tw.Write(fmt::format("audit_degraded\t{}\n", status.AuditDegraded));
  // The two detail rows appear only when there is something to show, so the number of rows varies.
  if (status.AuditDegradedAt) {
    tw.Write(fmt::format("audit_degraded_at\t{}\n", base::FormatRFC3339(*status.AuditDegradedAt)));
  }
  tw.Write(fmt::format("process_identity_degraded\t{}\n", status.ProcessIdentityDegraded));
  if (!status.ProcessIdentityDegradedReason.empty()) {
    tw.Write(fmt::format("process_identity_degraded_reason\t{}\n",
                         status.ProcessIdentityDegradedReason));
  }
  // The writer must be flushed before `table` is used, because aligning a column needs its widest
  // cell.
  tw.Flush();
  return writeString(out, table);
}

base::Error renderNotRunning(std::ostream& out, bool jsonFlag) {
  if (!jsonFlag) return writeString(out, "not running\n");
  base::OrderedJson payload = base::OrderedJson::object();
  payload["running"] = false;
  return writeJSONResponse(out, payload);
}

}  // namespace velk::app::cli
