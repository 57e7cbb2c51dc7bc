// `vault rekey` and `vault rekdf`: replacing the password wrap of the vault key. The vault key
// and the sealed items stay as they are.
#include <fmt/format.h>

#include "app/vaultops/vault_command.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/manager.hpp"

namespace velk::app::vaultops {
namespace {

// A running daemon keeps the master password it was started with and opens the vault with it
// for configuration, policy, backups and the access matrix; after a rekey that password no
// longer opens the vault. The daemon is stopped, and the next command that needs one starts it
// with the new password. No daemon running is no error.
base::Error stopDaemonAfterRekey(const base::Context& ctx, const Deps& deps) {
  if (!deps.StopDaemon || !deps.NewStarter) return {};
  auto starter = deps.NewStarter();
  if (!starter || !*starter) return {};
  auto client = (*starter)->Connect(ctx);
  if (!client || !*client) return {};
  (void)(*client)->Close();  // fails only when already closed
  base::Error err = deps.StopDaemon();
  if (!err || daemonclient::Manager::StopFoundProcessGone(err)) return {};
  return base::Errorf(err,
                      "the master password was changed, but the running daemon still holds the "
                      "old one and could not be stopped (run `velk daemon stop`): {}",
                      err);
}

}  // namespace

base::Error rekey(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                  const Deps& deps) {
  auto jsonFlag = parseJSONFlag("rekey", args);
  if (!jsonFlag) return jsonFlag.error();
  auto current = deps.LoadMasterPassword();
  if (!current) return base::Wrap(current.error(), "vault rekey requires VELK_MASTER_PASSWORD");
  auto fresh = deps.LoadNewMasterPassword();
  if (!fresh) return fresh.error();
  auto handle = deps.OpenVaultHandle(ctx);
  if (!handle) return handle.error();
  if (base::Error err = handle->RekeyPassword(ctx, current->view(), fresh->view())) return err;
  const base::Error stopped = stopDaemonAfterRekey(ctx, deps);

  base::OrderedJson payload = base::OrderedJson::object();
  payload["_schema"] = 1;
  payload["convenience_cleared"] = true;
  payload["vault_state"] = "rekey_complete";
  const LabelValues pairs = {{"Vault state", "rekey_complete"}, {"Convenience unlock", "cleared"}};
  if (base::Error err = deps.RenderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
        return deps.RenderSimpleAction(ctx, w, "Vault password rotated",
                                       "Rewrapped the vault key under the new master password "
                                       "and cleared the saved keychain unlock.",
                                       pairs);
      })) {
    return err;
  }
  return stopped;
}

base::Error rekdf(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                  const Deps& deps) {
  auto jsonFlag = parseJSONFlag("rekdf", args);
  if (!jsonFlag) return jsonFlag.error();
  auto password = deps.LoadMasterPassword();
  if (!password) return base::Wrap(password.error(), "vault rekdf requires VELK_MASTER_PASSWORD");
  auto handle = deps.OpenVaultHandle(ctx);
  if (!handle) return handle.error();
  auto change = handle->RekdfWithPassword(ctx, password->view());
  if (!change) return change.error();

  base::OrderedJson payload = base::OrderedJson::object();
  payload["_schema"] = 1;
  payload["from_kdf"] = change->from;
  payload["to_kdf"] = change->to;
  payload["vault_state"] = "rekdf_complete";
  const std::string lead = fmt::format(
      "Re-derived the password wrap from {} to {} without rotating the underlying vault key.",
      change->from, change->to);
  const LabelValues pairs = {{"From KDF", change->from}, {"To KDF", change->to}};
  return deps.RenderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
    return deps.RenderSimpleAction(ctx, w, "Vault KDF rewritten", lead, pairs);
  });
}

}  // namespace velk::app::vaultops
