// `vault lock` and `vault forget-device`: revoking what keeps the vault open.
#include <cstdint>
#include <string>

#include "app/vaultops/vault_command.hpp"
#include "runtime/client.hpp"

namespace velk::app::vaultops {
namespace {

// Revokes every daemon session when a daemon runs; an absent daemon counts as none revoked.
base::Result<std::int64_t> lockDaemonSessions(const base::Context& ctx, const Deps& deps) {
  if (!deps.NewStarter) return 0;
  auto starter = deps.NewStarter();
  if (!starter || !*starter) return 0;
  auto client = (*starter)->Connect(ctx);
  if (!client || !*client) return 0;
  auto reply = (*client)->LockVault(ctx);
  (*client)->Close();
  if (!reply) return base::Fail(reply.error());
  return reply->RevokedCount;
}

}  // namespace

base::Error lock(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 const Deps& deps) {
  auto jsonFlag = parseJSONFlag("lock", args);
  if (!jsonFlag) return jsonFlag.error();
  const GrantOpsDeps ops = resolveGrantOpsDeps(deps);

  auto revokedSessions = lockDaemonSessions(ctx, deps);
  if (!revokedSessions) return revokedSessions.error();

  int revokedGrants = 0;
  std::string convenience = "unchanged";
  if (deps.OpenVaultHandle) {
    if (auto handle = deps.OpenVaultHandle(ctx)) {
      auto revoked = ops.RevokeAllGrants(*handle);
      if (!revoked) return revoked.error();
      auto hadWrap = ops.DisableConvenienceUnlock(*handle, ctx);
      if (!hadWrap) return hadWrap.error();
      revokedGrants = *revoked;
      if (*hadWrap) convenience = "forgotten";
    }
  }

  base::OrderedJson payload = base::OrderedJson::object();
  payload["_schema"] = 1;
  payload["convenience_state"] = convenience;
  payload["revoked_grants"] = revokedGrants;
  payload["revoked_sessions"] = *revokedSessions;
  payload["vault_state"] = "locked";
  const LabelValues pairs = {{"Vault state", "locked"},
                             {"Revoked sessions", std::to_string(*revokedSessions)},
                             {"Revoked grants", std::to_string(revokedGrants)},
                             {"Convenience unlock", convenience}};
  return deps.RenderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
    return deps.RenderSimpleAction(
        ctx, w, "Vault locked", "Revoked active sessions, grants, and the saved keychain unlock.",
        pairs);
  });
}

base::Error forgetDevice(const base::Context& ctx, const std::vector<std::string>& args,
                         std::ostream& out, const Deps& deps) {
  auto jsonFlag = parseJSONFlag("forget-device", args);
  if (!jsonFlag) return jsonFlag.error();
  auto handle = deps.OpenVaultHandle(ctx);
  if (!handle) return handle.error();
  auto hadWrap = resolveGrantOpsDeps(deps).DisableConvenienceUnlock(*handle, ctx);
  if (!hadWrap) return hadWrap.error();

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
