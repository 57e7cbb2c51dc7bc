#include "app/runtimeops/backup_cmd.hpp"

#include <fmt/format.h>

#include "app/cli/json_output.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/runtimeops/helpers.hpp"
#include "app/runtimeops/render.hpp"
#include "base/crypto.hpp"
#include "base/flags.hpp"
#include "base/proc.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "store/backup.hpp"

namespace velk::app::runtimeops {
namespace {

constexpr char kPassphraseEnv[] = "VELK_BACKUP_PASSPHRASE";

// The flags both commands share; the secret-carrying text flags exist only to be refused.
struct backupFlags {
  base::FlagSet set;
  bool* json;
  std::string* path;
  std::string* passphrase;
  std::string* masterPassword = nullptr;
  bool* passphraseStdin;
  int* passphraseFD;

  backupFlags(const std::string& name, const char* pathFlag, bool withMasterPassword)
      : set(name),
        json(set.Bool("json", false, "print JSON")),
        path(set.String(pathFlag, "", "backup file path")),
        passphrase(set.String("recovery-passphrase", "",
                              "refused: use stdin, a descriptor or "
                              "VELK_BACKUP_PASSPHRASE")),
        passphraseStdin(set.Bool("recovery-passphrase-stdin", false,
                                 "read the recovery passphrase from standard input")),
        passphraseFD(set.Int("recovery-passphrase-fd", -1,
                             "read the recovery passphrase from this file descriptor")) {
    if (withMasterPassword) {
      masterPassword = set.String("master-password", "", "refused: use VELK_MASTER_PASSWORD");
    }
  }
};

base::Error argvPassphraseError(const Deps& deps) {
  if (deps.ErrArgvPassphrase) return deps.ErrArgvPassphrase;
  return base::NewError(
      "passphrase via argv is not allowed; use --recovery-passphrase-stdin, "
      "--recovery-passphrase-fd N, or VELK_BACKUP_PASSPHRASE");
}

base::Error argvMasterPasswordError(const Deps& deps) {
  if (deps.ErrArgvMasterPassword) return deps.ErrArgvMasterPassword;
  return base::NewError(
      "master-password via argv is not allowed; use --recovery-passphrase-stdin, "
      "--recovery-passphrase-fd N, or VELK_MASTER_PASSWORD");
}

// A running daemon holds sessions, and the vault holds grants keyed by their tokens, that belong
// to the vault about to be replaced: it is locked (every session revoked) and stopped before the
// home is changed, and the next command that needs one starts a fresh daemon. No daemon running
// is no error.
base::Error stopDaemonBeforeRestore(const base::Context& ctx, const Deps& deps,
                                    const base::Environment& env) {
  auto answered = lockVaultIfRunning(ctx, "restore-backup", deps);
  if (!answered) return base::Wrap(answered.error(), "lock the running daemon before restore");
  if (!*answered) return {};
  auto manager = runtimeManagerOf(deps, env);
  if (!manager) return base::Wrap(manager.error(), "stop the running daemon before restore");
  base::Error err = stopDaemonStep(**manager, deps);
  if (err && !daemonclient::Manager::StopFoundProcessGone(err)) {
    return base::Wrap(err, "stop the running daemon before restore");
  }
  return {};
}

base::Result<base::SecretString> passphraseOf(const backupFlags& f, const Deps& deps,
                                              const base::Environment& env) {
  const base::SecretString envValue = cli::secretVariable(env, kPassphraseEnv);
  if (!deps.ReadPassphrase) return envValue;
  return deps.ReadPassphrase(*f.passphraseStdin, *f.passphraseFD, envValue.view(), kPassphraseEnv);
}

base::Result<std::string> expandedPath(const std::string& given, std::string_view flag,
                                       const base::Environment& env) {
  auto expanded = cli::expandUserPath(base::TrimSpace(given), env);
  if (!expanded) return base::Fail(base::Wrap(expanded.error(), fmt::format("--{}", flag)));
  return *expanded;
}

base::Error renderResult(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                         const base::OrderedJson& result, std::string_view title,
                         std::string_view lead, const std::string& path,
                         const store::AuditCheckpoint& checkpoint) {
  return cli::renderJSONOrHuman(ctx, out, jsonFlag, result, [&](std::ostream& w) {
    return renderBackupResult(w, title, lead, path, checkpoint);
  });
}

}  // namespace

base::Error exportBackupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream*, std::ostream& out, const Deps& deps,
                                const base::Environment& env) {
  backupFlags f("export-backup", "output", false);
  if (auto err = f.set.Parse(args)) return err;
  if (!f.passphrase->empty()) return argvPassphraseError(deps);
  if (f.path->empty()) {
    return base::NewError(
        "usage: velk export-backup --output <path> (--recovery-passphrase-stdin | "
        "--recovery-passphrase-fd N | VELK_BACKUP_PASSPHRASE)");
  }
  const auto passphrase = passphraseOf(f, deps, env);
  if (!passphrase) return passphrase.error();
  auto outputPath = expandedPath(*f.path, "output", env);
  if (!outputPath) return outputPath.error();
  if (!deps.OpenVault) return base::NewError("runtimeops: OpenVault not configured");
  auto handle = deps.OpenVault(ctx);
  if (!handle) return handle.error();
  auto checkpoint = handle->ExportBackup(ctx, *outputPath, passphrase->view());
  if (!checkpoint) return checkpoint.error();
  base::OrderedJson result;
  result["checkpoint"] = store::ToJson(*checkpoint);
  result["output_path"] = *outputPath;
  return renderResult(ctx, out, *f.json, result, "Backup exported",
                      "Wrote an encrypted VELK backup.", *outputPath, *checkpoint);
}

base::Error restoreBackupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::istream*, std::ostream& out, const Deps& deps,
                                 const base::Environment& env) {
  backupFlags f("restore-backup", "input", true);
  if (auto err = f.set.Parse(args)) return err;
  if (!f.passphrase->empty()) return argvPassphraseError(deps);
  if (!f.masterPassword->empty()) return argvMasterPasswordError(deps);
  if (f.path->empty()) {
    return base::NewError(
        "usage: velk restore-backup --input <path> (--recovery-passphrase-stdin | "
        "--recovery-passphrase-fd N | VELK_BACKUP_PASSPHRASE)");
  }
  const auto passphrase = passphraseOf(f, deps, env);
  if (!passphrase) return passphrase.error();
  const base::Result<base::SecretString> masterPassword = cli::loadMasterPassword(env);
  if (!masterPassword) return masterPassword.error();
  auto inputPath = expandedPath(*f.path, "input", env);
  if (!inputPath) return inputPath.error();
  if (!deps.NewVaultStore) return base::NewError("runtimeops: NewVaultStore not configured");
  auto vault = deps.NewVaultStore();
  if (!vault) return vault.error();
  // The daemon is stopped only once the backup has passed every check: a restore that is
  // refused (a wrong passphrase, a bad signature) leaves the daemon and its sessions alone.
  auto checkpoint =
      vault->RestoreBackup(ctx, *inputPath, passphrase->view(), masterPassword->view(),
                           [&] { return stopDaemonBeforeRestore(ctx, deps, env); });
  if (!checkpoint) return checkpoint.error();
  base::OrderedJson result;
  result["checkpoint"] = store::ToJson(*checkpoint);
  result["input_path"] = *inputPath;
  return renderResult(ctx, out, *f.json, result, "Backup restored",
                      "Restored the VELK vault from an encrypted backup.", *inputPath, *checkpoint);
}

}  // namespace velk::app::runtimeops
