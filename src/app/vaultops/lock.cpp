// `vault lock` and `vault forget-device`: revoking what keeps the vault open.
#include <cerrno>
#include <cstdint>
#include <string>

#include "app/vaultops/reach.hpp"
#include "app/vaultops/vault_command.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"

namespace velk::app::vaultops {
namespace {

// Whether a failed connection means that no daemon runs: its socket is absent, or nothing
// listens on it any more. Then there is no session to revoke.
bool noDaemonRunning(const base::Error& err) {
  // An error without path details gives false. ENOENT is the missing socket, ECONNREFUSED a socket
  // file left without a listener. Another code, such as EACCES, also gives false, so the daemon is
  // then listed as skipped and not taken as absent.
  const auto* info = base::As<base::PathErrorInfo>(err);
  return info != nullptr && (info->errnum == ENOENT || info->errnum == ECONNREFUSED);
}

// Revokes every daemon session. No daemon running means no session to revoke; a daemon that runs
// but cannot be reached is a skipped side; an error of the call itself fails the command.
base::Result<std::int64_t> lockDaemonSessions(const base::Context& ctx, const Deps& deps,
                                              std::vector<SkippedSide>& skipped) {
  // Records the cause and still returns a successful 0, so the caller goes on to the vault. The
  // entry in `skipped` is what tells this 0 from a daemon that had no sessions to revoke.
  auto skip = [&](base::Error cause) -> base::Result<std::int64_t> {
    skipped.push_back({"daemon", std::move(cause)});
    return 0;
  };
  if (!deps.NewStarter) return skip(base::NewError("no daemon starter"));
  auto starter = deps.NewStarter();
  if (!starter) return skip(starter.error());
  if (!*starter) return skip(base::NewError("no daemon starter"));
  auto client = (*starter)->Connect(ctx);
  // This test must come before the general one: otherwise a machine with no daemon running would
  // report an incomplete lock instead of zero sessions.
  if (!client && noDaemonRunning(client.error())) return 0;
  if (!client) return skip(client.error());
  if (!*client) return skip(base::NewError("no daemon client"));
  // The reply is checked after the close, so the client is closed whether or not the call
  // succeeded.
  auto reply = (*client)->LockVault(ctx);
  (void)(*client)->Close();  // fails only when already closed
  if (!reply) return base::Fail(reply.error());
  return reply->RevokedCount;
}

// Relies on `lock` adding at most one entry for each side: two entries mean that neither was
// reached, and a single one names the half that was left out.
std::string lockLead(const std::vector<SkippedSide>& skipped) {
  if (skipped.empty()) return "Revoked active sessions, grants, and the saved keychain unlock.";
  if (skipped.size() == 2)
    return "Neither the daemon nor the vault was reached; nothing was revoked.";
  if (skipped[0].Side == "daemon") {
    return "Revoked the vault's grants and the saved keychain unlock; the daemon was not reached, "
           "so its sessions were not revoked.";
  }
  return "Revoked the daemon's sessions; the vault was not opened, so its grants and the saved "
         "keychain unlock were not revoked.";
}

}  // namespace

// Takes the daemon's sessions first and then the vault; a side that cannot be reached is noted and
// does not stop the other. An error from a side that was reached ends the command at once, before
// anything is rendered.
base::Error lock(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 const Deps& deps) {
  auto jsonFlag = parseJSONFlag("lock", args);
  if (!jsonFlag) return jsonFlag.error();
  const GrantOpsDeps ops = resolveGrantOpsDeps(deps);

  std::vector<SkippedSide> skipped;
  auto revokedSessions = lockDaemonSessions(ctx, deps, skipped);
  if (!revokedSessions) return revokedSessions.error();

  int revokedGrants = 0;
  std::string convenience = "unchanged";
  auto handle = deps.OpenVaultHandle
                    ? deps.OpenVaultHandle(ctx)
                    : base::Result<store::Handle>(base::Fail(base::NewError("no vault opener")));
  if (handle) {
    auto revoked = ops.RevokeAllGrants(*handle);
    if (!revoked) return revoked.error();
    auto hadWrap = ops.DisableConvenienceUnlock(*handle, ctx);
    if (!hadWrap) return hadWrap.error();
    revokedGrants = *revoked;
    // Stays "unchanged" both when no saved wrap was there and when the vault was not opened.
    if (*hadWrap) convenience = "forgotten";
  } else {
    skipped.push_back({"vault", handle.error()});
  }

  // With the daemon unreachable and 3 grants revoked in the opened vault, `skipped` has one entry:
  // the state is "partially_locked", with `revoked_sessions` 0 and `revoked_grants` 3.
  const std::string state = skipped.empty()       ? "locked"
                            : skipped.size() == 2 ? "not_locked"
                                                  : "partially_locked";
  base::OrderedJson payload = base::OrderedJson::object();
  payload["_schema"] = 1;
  payload["convenience_state"] = convenience;
  payload["revoked_grants"] = revokedGrants;
  payload["revoked_sessions"] = *revokedSessions;
  if (!skipped.empty()) payload["skipped"] = skippedSideNames(skipped);
  payload["vault_state"] = state;
  LabelValues pairs = {{"Vault state", state},
                       {"Revoked sessions", std::to_string(*revokedSessions)},
                       {"Revoked grants", std::to_string(revokedGrants)},
                       {"Convenience unlock", convenience}};
  if (!skipped.empty()) pairs.push_back({"Skipped", base::Join(skippedSideNames(skipped), ", ")});
  const std::string title = skipped.empty() ? "Vault locked" : "Vault lock incomplete";
  // The report is written before the skipped sides are turned into the command's result, so a
  // partial lock still shows what was revoked. An error from rendering is returned in place of
  // that result.
  if (base::Error e = deps.RenderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
        return deps.RenderSimpleAction(ctx, w, title, lockLead(skipped), pairs);
      })) {
    return e;
  }
  return skippedSidesError("vault lock", skipped);
}

// Removes just the convenience unlock; grants and daemon sessions are not touched. The vault is
// the whole job here, so failing to open it fails the command, where `lock` would record a skipped
// side.
base::Error forgetDevice(const base::Context& ctx, const std::vector<std::string>& args,
                         std::ostream& out, const Deps& deps) {
  auto jsonFlag = parseJSONFlag("forget-device", args);
  if (!jsonFlag) return jsonFlag.error();
  auto handle = deps.OpenVaultHandle(ctx);
  if (!handle) return handle.error();
  auto hadWrap = resolveGrantOpsDeps(deps).DisableConvenienceUnlock(*handle, ctx);
  if (!hadWrap) return hadWrap.error();

  // Having nothing to remove is a success: the state is then "already_forgotten" with `had_wrap`
  // false, so the command can be repeated.
  const std::string state = *hadWrap ? "forgotten" : "already_forgotten";
  base::OrderedJson payload = base::OrderedJson::object();
  payload["_schema"] = 1;
  payload["convenience_state"] = state;
  payload["had_wrap"] = *hadWrap;
  const std::string lead =
      *hadWrap ? "Deleted the keychain entry and cleared the saved convenience-unlock wrap."
               : "The convenience-unlock keychain entry is already cleared.";
  const LabelValues pairs = {{"Convenience unlock", state},
                             {"Had saved wrap", *hadWrap ? "true" : "false"}};
  return deps.RenderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
    return deps.RenderSimpleAction(ctx, w, "Device forgotten", lead, pairs);
  });
}

}  // namespace velk::app::vaultops
