#include "app/secretops/init_cmd.hpp"

#include "app/cli/command_helpers.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/vault_access.hpp"
#include "auditlog/auditlog.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "daemonclient/version.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

base::Error initCommandWithArgs(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("init");
  bool* json = fs.Bool("json", false, "print JSON output");
  if (base::Error e = fs.Parse(args)) return e;
  if (fs.NArg() > 0) return base::NewError("usage: velk init [--json]");

  auto vault = store::Store::New(env);
  if (!vault) return vault.error();
  auto password = cli::loadMasterPassword(env);
  if (!password) return password.error();
  if (base::Error e = vault->Init(ctx, password->view())) return e;

  // The vault exists now: failing to reopen it only costs the keyed audit chain.
  if (auto handle = vault->OpenWithPassword(ctx, password->view())) {
    cli::setAuditHMACKey(*handle, env);
  }
  auditlog::Append("init", "user", base::Json{{"version", daemonclient::VersionString(env)}}, env);

  base::OrderedJson payload = base::OrderedJson::object();
  payload["status"] = "initialized";
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return cli::renderSimpleAction(ctx, w, "Vault initialized", "Initialized the local encrypted vault.",
                              {{"Status", "initialized"}});
  });
}

base::Error initRootCommand(const ui::Invocation& call) {
  const base::Context& ctx = call.ctx;
  const std::vector<std::string>& args = call.args;
  std::ostream& out = call.out;
  std::ostream& err = call.err;
  // While only a previous or damaged copy of the vault is left, init refuses with the repair;
  // pointing at setup, which refuses too, would only mislead.
  auto home = store::Store::New(call.env);
  if (!home || call.env.files.Lstat(home->paths().StatePath) ||
      store::VaultFileProblem(*home).empty()) {
    err << "[velk] velk init still works; 'velk setup' is the canonical setup surface.\n";
    err.flush();
  }
  return initCommandWithArgs(ctx, args, out, call.env);
}

}  // namespace velk::app::secretops
