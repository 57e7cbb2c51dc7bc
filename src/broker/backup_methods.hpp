// Backups in the daemon: `Backup` writes an encrypted backup of the vault on an in-process
// request (the socket method `VELK.Backup` refuses every socket caller), the backup passphrase
// kept in the OS keyring (unavailable on this platform), and the scheduler that makes the
// daily or weekly backup once it is due.
//
// A backup opens the vault for itself, lets the vault write the file (each write goes through
// its own exclusive temporary file and a rename, so two backups of one destination never mix),
// prunes older backups of the same vault in that directory and records the time and path of
// the last backup in the configuration. Calls may run concurrently; the scheduler's runs never
// overlap each other.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "broker/broker.hpp"
#include "store/backup.hpp"
#include "store/keyring.hpp"

namespace velk::broker {

struct BackupRequest {
  std::string DestinationPath;    // "destination_path"
  base::SecretString Passphrase;  // "passphrase"
};

struct BackupResponse {
  std::int64_t Schema = 1;                 // "_schema"
  std::string Path;                        // "path"
  store::AuditCheckpoint Checkpoint;       // "checkpoint"
  bool Pruned = false;                     // "pruned"
  store::BackupSignatureStatus Signature;  // "signature"
};

struct BackupPassphraseRequest {
  base::SecretString Passphrase;  // "passphrase"
};

struct BackupPassphraseStatusResponse {
  std::int64_t Schema = 1;  // "_schema"
  bool Enrolled = false;    // "enrolled"
  bool Available = false;   // "available"
  std::string Source;       // "source", omitted when empty
};

base::OrderedJson ToJson(const BackupRequest& v);
base::OrderedJson ToJson(const BackupResponse& v);
base::OrderedJson ToJson(const BackupPassphraseRequest& v);
base::OrderedJson ToJson(const BackupPassphraseStatusResponse& v);
base::Error FromJson(const base::Json& j, BackupRequest& out);
base::Error FromJson(const base::Json& j, BackupPassphraseRequest& out);

inline const base::Error ErrBackupOverSocket =
    base::Error::Sentinel("backups are served only to the trusted local app path");

// The destination with ".velk-backup" appended unless its extension is exactly that.
std::string backupPathWithSuffix(std::string_view destination);

// The directory that backups go to: that of `backup.destination_path` as the scheduled
// backups take it (the destination itself, or its directory when it names a ".velk-backup"
// file); empty when none is configured.
std::string configuredBackupDirectory(std::string_view destination);
// Nothing when `path` is an absolute path strictly inside `backupDir`, both as written and
// where the system will really write it (".." after a symbolic link goes up from the link's
// target), and no existing component from `backupDir` down to it is a symbolic link; else why
// not. The file system is that of `env`.
base::Error checkBackupDestination(std::string_view backupDir, std::string_view path,
                                   const base::Environment& env);

// `Backup`. The destination must lie inside the configured backup directory
// (`checkBackupDestination`); a backup that fails after its file was written (signature status,
// pruning) keeps the file, still prunes and records it as the last backup, and returns the
// first of those errors; pruning touches only this vault's backups.
// Errors: ErrBackupOverSocket for a socket caller, "destination_path is required",
// "passphrase is required", the vault's opening errors, the destination's refusal, the
// export, signature-status and pruning errors.
base::Error backupMethod(const brokerRPC& broker, const BackupRequest& request,
                         BackupResponse& reply);

// The keyring entry of the backup passphrase: the first of $USER, $LOGNAME, $USERNAME of `env`
// that is not blank, else "default".
std::string backupPassphraseAccount(const base::Environment& env);
base::Result<base::SecretString> backupPassphraseFromKeyring(store::Keyring& keyring,
                                                             const base::Environment& env);
BackupPassphraseStatusResponse backupPassphraseStatus(store::Keyring& keyring,
                                                      const base::Environment& env);
base::Result<BackupPassphraseStatusResponse> setBackupPassphrase(
    const brokerRPC& broker, store::Keyring& keyring, const BackupPassphraseRequest& request);
base::Result<BackupPassphraseStatusResponse> deleteBackupPassphrase(const brokerRPC& broker,
                                                                    store::Keyring& keyring);

// Whether a "daily" or "weekly" schedule is due at `now` after the backup at `last` (RFC 3339;
// empty or unreadable: due at once).
bool backupScheduleDue(std::string_view schedule, std::string_view last, base::Time now);
// "VELK-<yyyymmdd>-<hhmmss>.velk-backup" in the destination's directory (a destination ending
// in "/" or not naming a ".velk-backup" file is the directory itself); empty for a blank one.
std::string scheduledBackupPath(std::string_view destination, base::Time now);

// One scheduler check at `now`: without a passphrase (handed over as VELK_BACKUP_PASSPHRASE,
// else in the keyring) nothing happens; otherwise the due backup is made through
// `backupMethod` on an in-process copy of `broker`.
base::Error runScheduledBackupOnce(const base::Context& ctx, const brokerRPC& broker,
                                   store::Keyring& keyring, base::Time now);
// The scheduler's default interval.
inline constexpr base::Duration kBackupSchedulerTick = std::chrono::seconds(60);
// Checks every `tick` (zero or less: the default) until `ctx` ends (the first check one tick
// after the start); errors of a check are dropped and the next tick tries again.
void runScheduledBackups(const base::Context& ctx, const brokerRPC& broker,
                         std::shared_ptr<store::Keyring> keyring,
                         base::Duration tick = kBackupSchedulerTick);

}  // namespace velk::broker
