/*
 * Writes encrypted vault backups to a configured directory, keeps the passphrase for them in a
 * keyring and runs the daily or weekly schedule. A manual request and a due scheduled run meet in
 * `backupMethod`, which checks the destination, exports, prunes and then stores the time and path
 * of the backup in the vault configuration. That stored time is what the scheduler reads on its
 * next tick, so the configuration is the link between one run and the next. The path helpers
 * decide the backup directory in one way for both routes, and the destination check relies on that
 * agreement.
 */
#include "broker/backup_methods.hpp"

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "broker/access_matrix_methods.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/record_codec.hpp"
#include "store/config.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace velk::broker {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// Set, read and delete all look the passphrase up under this service name, so changing it would
// leave an enrolled passphrase unfound.
constexpr std::string_view kPassphraseService = "dev.velk.backup.passphrase";
constexpr std::int64_t kDefaultRetention = 5;

// The extension of the last path element: from its last "." on; none without one.
std::string_view extensionOf(std::string_view path) {
  // The dot must come after the last slash: "/a.d/file" has its only dot in a directory name and
  // so has no extension. A name that starts with its only dot, such as ".velk-backup", is all
  // extension.
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string_view::npos) return {};
  if (slash != std::string_view::npos && slash > dot) return {};
  return path.substr(dot);
}

// The text of a configuration value that holds text, else empty.
std::string configText(const store::ConfigDocument& config, std::string_view key) {
  auto it = config.find(std::string(key));
  if (it == config.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

// A missing, unreadable, zero or negative count falls back to the default of 5, so pruning is
// never asked to keep nothing.
std::int64_t retentionOf(const store::ConfigDocument& config) {
  auto it = config.find(std::string(store::kConfigBackupRetentionCount));
  if (it == config.end()) return kDefaultRetention;
  auto n = store::intFromConfigValue(it->second);
  return n && *n > 0 ? *n : kDefaultRetention;
}

// Where the system will put `path`: the longest prefix that exists, taken element by element
// as written, with its symbolic links and ".." resolved as the kernel resolves them, joined with
// the rest (which whatever creates it makes real directories, so it is cleaned lexically).
// Unlike a lexical clean, "dir/link/../x" lands beside the link's target here.
base::Result<std::string> resolveAsWritten(std::string_view path, const base::Environment& env) {
  // Each pass that finds nothing moves the last element from `head` to the front of `rest`. With
  // only "/b" existing, "/b/new/x" leaves "/b/new" and "x", then "/b" and "new/x", and the result
  // is the real path of "/b" joined with "new/x".
  std::string_view head = path;
  std::string rest;
  for (;;) {
    auto real = env.files.EvalSymlinks(head);
    if (real) return rest.empty() ? *real : base::JoinPath(*real, rest);
    // Only a missing element may be peeled off; another failure, such as denied access, leaves the
    // real location unknown and is returned.
    if (!base::Is(real.error(), base::ErrNotExist)) return real;
    while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
    const std::size_t slash = head.rfind('/');
    // Nothing is left to peel from "/" or from a relative path's first element, so the not-found
    // error is the answer and the loop ends.
    if (slash == std::string_view::npos || head.size() <= 1) return real;
    const std::string_view last = head.substr(slash + 1);
    rest = rest.empty() ? std::string(last) : std::string(last) + "/" + rest;
    // A slash at index 0 is kept, so "/x" shortens to "/" and not to an empty path.
    head = head.substr(0, slash == 0 ? 1 : slash);
  }
}

// Records the action and where the passphrase is kept, never the passphrase. A failed append is
// ignored, so the keyring change still counts as done.
void appendBackupPassphraseAudit(const brokerRPC& broker, std::string_view action) {
  if (!broker.audit) return;
  (void)broker.audit->Append("override", "user",
                             Json{{"action", std::string(action)}, {"custody", "keychain"}});
}

}  // namespace

template <typename V, base::RecordOf<BackupRequest> R>
void Describe(V& v, R& r) {
  v.Str("destination_path", r.DestinationPath);
  v.Str("passphrase", r.Passphrase);
}

template <typename V, base::RecordOf<BackupResponse> R>
void Describe(V& v, R& r) {
  v.Int("_schema", r.Schema);
  v.Str("path", r.Path);
  v.Record("checkpoint", r.Checkpoint);
  v.Bool("pruned", r.Pruned);
  v.Record("signature", r.Signature);
}

template <typename V, base::RecordOf<BackupPassphraseRequest> R>
void Describe(V& v, R& r) {
  v.Str("passphrase", r.Passphrase);
}

template <typename V, base::RecordOf<BackupPassphraseStatusResponse> R>
void Describe(V& v, R& r) {
  v.Int("_schema", r.Schema);
  v.Bool("enrolled", r.Enrolled);
  v.Bool("available", r.Available);
  v.Str("source", r.Source, base::Empty::omit);
}

// Requests are declared with conversions both ways, while the two responses are only written and
// get `ToJson` alone.
VELK_RUNTIME_RECORD_CODEC(BackupRequest)
VELK_RUNTIME_RECORD_CODEC(BackupPassphraseRequest)
OrderedJson ToJson(const BackupResponse& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const BackupPassphraseStatusResponse& v) { return base::WriteRecord(v); }

// The comparison is exact: "night.tar" becomes "night.tar.velk-backup", and a suffix in capitals
// gets the lower-case one added after it.
std::string backupPathWithSuffix(std::string_view destination) {
  std::string path(destination);
  if (extensionOf(path) != store::kBackupFileSuffix) path += store::kBackupFileSuffix;
  return path;
}

Error backupMethod(const brokerRPC& broker, const BackupRequest& request, BackupResponse& reply) {
  // Comes before the request is looked at, so a socket caller learns nothing about its destination
  // or the vault.
  if (!broker.inProcess) return ErrBackupOverSocket;
  const std::string destination = base::TrimSpace(request.DestinationPath);
  if (destination.empty()) return Error::New("destination_path is required");
  const std::string path = backupPathWithSuffix(destination);
  // Trimming serves only this blank test; the export gets the passphrase as given, with its outer
  // spaces.
  if (base::TrimSpaceView(request.Passphrase.view()).empty())
    return Error::New("passphrase is required");

  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker);
  if (!handle) return handle.error();
  const store::ConfigDocument config = handle->GetConfig();
  // Checks `path` with its suffix already added, the same string that is exported to, and does so
  // before anything is written.
  if (Error err = checkBackupDestination(
          configuredBackupDirectory(configText(config, store::kConfigBackupDestinationPath)), path,
          broker.env())) {
    return err;
  }
  auto checkpoint =
      handle->ExportBackup(base::Context::Background(), path, request.Passphrase.view());
  if (!checkpoint) return checkpoint.error();
  // The new file is a whole backup: a failure from here on is reported, and the file stays. It
  // is still pruned past and recorded as the last backup, or a scheduled backup that keeps
  // failing here would write one more file every tick and never prune any.
  auto signature = store::BackupSignatureStatusForFile(path, broker.env());
  // Only backups that carry this vault's identity are pruned; without one nothing is.
  Error pruneErr;
  // The identity limits pruning to this vault's files, so several vaults can share one directory.
  if (const std::string vaultID = handle->BackupVaultID(); !base::TrimSpace(vaultID).empty()) {
    pruneErr = store::PruneBackupDirectory(base::Dir(path), static_cast<int>(retentionOf(config)),
                                           vaultID, broker.env());
  }
  // Cut to whole seconds, the stored time is not later than the clock reading it came from, and
  // `backupScheduleDue` measures the next period from it.
  const std::string now =
      base::FormatRFC3339(broker.env().clock.Now().Truncate(std::chrono::seconds(1)));
  (void)handle->SetConfigValue(store::kConfigBackupLastBackupAt, Json(now), "http");
  (void)handle->SetConfigValue(store::kConfigBackupLastBackupPath, Json(path), "http");
  // Returned only now, after pruning and recording; a signature error hides a pruning error. On
  // either one `reply` stays untouched and no event is published.
  if (!signature) return signature.error();
  if (pruneErr) return pruneErr;

  reply = BackupResponse{1, path, *checkpoint, true, *signature};
  if (broker.events) {
    broker.events->publish("backup.created", "{\"path\":" + base::Quote(path) + "}");
    broker.events->publish("config.changed", "{\"key\":\"backup.last_backup_at\"}");
    broker.events->publish("dashboard.changed", "{\"source\":\"backup.export\"}");
  }
  return {};
}

// Must follow the same rule as `scheduledBackupPath`, or scheduled backups would be refused as
// outside the directory. "/b/old.velk-backup" gives "/b", while "/b/old.velk-backup/" is taken as
// a directory of that name.
std::string configuredBackupDirectory(std::string_view destination) {
  const std::string dest = base::TrimSpace(destination);
  if (dest.empty()) return {};
  if (!base::HasSuffix(dest, "/") && extensionOf(dest) == store::kBackupFileSuffix) {
    return base::Clean(base::Dir(dest));
  }
  return base::Clean(dest);
}

Error checkBackupDestination(std::string_view backupDir, std::string_view path,
                             const base::Environment& env) {
  if (backupDir.empty()) {
    return Error::New("no backup directory is configured (set backup.destination_path)");
  }
  const std::string dir = base::Clean(backupDir);
  const std::string target = base::Clean(path);
  // The closing slash stops "/b" from accepting "/backup/x". The root already ends in one, and
  // there the size test below refuses "/" itself as a target.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  if (!base::IsAbs(dir) || !base::IsAbs(path) || !base::HasPrefix(target, prefix) ||
      target.size() == prefix.size()) {
    return base::NewError("backup destination {} is not inside the backup directory {}",
                          base::Quote(path), base::Quote(dir));
  }
  // Walk down from the backup directory: no component that exists may be a symbolic link, so
  // the file lands where its path says.
  std::string at = dir;
  // For "/b" and "/b/x/y" the walk looks at "/b", "/b/x" and "/b/x/y" in turn, so the backup
  // directory itself may not be a link either. Links above it are not examined here.
  std::string_view rest = std::string_view(target).substr(prefix.size());
  while (true) {
    auto info = env.files.Lstat(at);
    if (!info) {
      // Nothing can exist below a missing component, so the walk is complete.
      if (base::Is(info.error(), base::ErrNotExist)) break;
      return info.error();
    }
    if (info->isSymlink) {
      return base::NewError("backup destination {} passes through the symbolic link {}",
                            base::Quote(path), base::Quote(at));
    }
    if (rest.empty()) break;
    const std::size_t slash = rest.find('/');
    at = base::JoinPath(at, rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // The cleaned path trusts ".." after a link ("dir/link/../x"): judge the place the file will
  // really be written.
  auto realDir = resolveAsWritten(dir, env);
  if (!realDir) return realDir.error();
  // Uses `path` as written, since cleaning would hide the link. If "/b/link" points to
  // "/other/dir", "/b/link/../x" cleans to "/b/x" and passes the walk, yet resolves to "/other/x"
  // and is refused. The directory is resolved too, so a link above it changes both sides alike.
  auto realTarget = resolveAsWritten(path, env);
  if (!realTarget) return realTarget.error();
  if (!base::HasPrefix(*realTarget, *realDir == "/" ? *realDir : *realDir + "/")) {
    return base::NewError(
        "backup destination {} is not inside the backup directory {} (it "
        "resolves to {})",
        base::Quote(path), base::Quote(dir), base::Quote(*realTarget));
  }
  return {};
}

// Worked out anew on each call, so a passphrase enrolled under one user name is not found by a
// daemon running under another.
std::string backupPassphraseAccount(const base::Environment& env) {
  for (const char* name : {"USER", "LOGNAME", "USERNAME"}) {
    std::string value = base::TrimSpace(env.processes.Getenv(name).value_or(""));
    if (!value.empty()) return value;
  }
  return "default";
}

base::Result<base::SecretString> backupPassphraseFromKeyring(store::Keyring& keyring,
                                                             const base::Environment& env) {
  auto value = keyring.Get(kPassphraseService, backupPassphraseAccount(env));
  if (!value) return base::Fail(value.error());
  // A blank stored value is reported like an unavailable keyring, so callers never receive a
  // passphrase that `backupMethod` would reject.
  if (base::TrimSpaceView(value->view()).empty()) return base::Fail(store::ErrKeyringUnavailable);
  return value;
}

BackupPassphraseStatusResponse backupPassphraseStatus(store::Keyring& keyring,
                                                      const base::Environment& env) {
  auto value = backupPassphraseFromKeyring(keyring, env);
  if (!value) {
    // Only the unavailable error clears `Available`; another failure, such as no stored entry,
    // reads as a working keyring with nothing enrolled.
    return {1, false, !base::Is(value.error(), store::ErrKeyringUnavailable), ""};
  }
  return {1, true, true, "keychain"};
}

base::Result<BackupPassphraseStatusResponse> setBackupPassphrase(
    const brokerRPC& broker, store::Keyring& keyring, const BackupPassphraseRequest& request) {
  if (base::TrimSpaceView(request.Passphrase.view()).empty()) {
    return base::Fail(Error::New("passphrase is required"));
  }
  if (Error err = keyring.Set(base::Context::Background(), kPassphraseService,
                              backupPassphraseAccount(broker.env()), request.Passphrase.view())) {
    return base::Fail(err);
  }
  // Reached only once the keyring has accepted the value, so the audit log shows no enrolment that
  // failed.
  appendBackupPassphraseAudit(broker, "backup.passphrase.enroll");
  return BackupPassphraseStatusResponse{1, true, true, "keychain"};
}

base::Result<BackupPassphraseStatusResponse> deleteBackupPassphrase(const brokerRPC& broker,
                                                                    store::Keyring& keyring) {
  if (Error err = keyring.Delete(kPassphraseService, backupPassphraseAccount(broker.env()))) {
    // Removing an entry that does not exist counts as success, which makes the call repeatable; it
    // is audited all the same.
    if (!store::IsKeyringItemNotFound(err)) return base::Fail(err);
  }
  appendBackupPassphraseAudit(broker, "backup.passphrase.remove");
  return BackupPassphraseStatusResponse{1, false, true, ""};
}

bool backupScheduleDue(std::string_view schedule, std::string_view last, base::Time now) {
  const std::string which = base::TrimSpace(schedule);
  if (which.empty() || which == "off") return false;
  const std::string lastText = base::TrimSpace(last);
  if (lastText.empty()) return true;
  auto lastTime = base::ParseRFC3339(lastText);
  if (!lastTime) return true;
  base::Duration period;
  if (which == "daily") {
    period = std::chrono::hours(24);
  } else if (which == "weekly") {
    period = std::chrono::hours(168);
  } else {
    return false;
  }
  // The period is elapsed time, not a calendar day: after a daily backup at 10:00, 09:59 the next
  // day is too early and 10:00 is due. A last time in the future is not due, which also keeps the
  // subtraction from going negative.
  return !lastTime->After(now) && now.Sub(*lastTime) >= period;
}

std::string scheduledBackupPath(std::string_view destination, base::Time now) {
  const std::string dest = base::TrimSpace(destination);
  if (dest.empty()) return {};
  // "VELK-20261213-174005.velk-backup"
  const std::string stamp = base::FormatRFC3339(now);  // 2026-12-13T17:40:05Z
  std::string digits;
  // The first 19 characters, "2026-12-13T17:40:05", hold 14 digits, "20261213174005": eight for
  // the date and six for the time. The cut drops the zone. Two calls within the same second give
  // the same name.
  for (char c : stamp.substr(0, 19)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::string name = "VELK-" + digits.substr(0, 8) + "-" + digits.substr(8, 6) +
                           std::string(store::kBackupFileSuffix);
  // A configured file lends only its directory; its own name is replaced by the stamped one, so
  // successive backups do not overwrite each other.
  if (!base::HasSuffix(dest, "/") && extensionOf(dest) == store::kBackupFileSuffix) {
    return base::JoinPath(base::Dir(dest), name);
  }
  return base::JoinPath(dest, name);
}

Error runScheduledBackupOnce(const base::Context& ctx, const brokerRPC& broker,
                             store::Keyring& keyring, base::Time now) {
  base::SecretString passphrase(broker.daemonSecret("VELK_BACKUP_PASSPHRASE"));
  // The passphrase is settled before the vault is opened, so a daemon without one does not open
  // the vault on every tick. A keyring failure ends the check quietly, as a missing passphrase
  // does.
  if (base::TrimSpaceView(passphrase.view()).empty()) {
    auto stored = backupPassphraseFromKeyring(keyring, broker.env());
    if (!stored) return {};
    passphrase = std::move(*stored);
  }
  auto handle = openRuntimeVaultHandle(ctx, broker);
  if (!handle) return handle.error();
  const store::ConfigDocument config = handle->GetConfig();
  const std::string schedule = configText(config, store::kConfigBackupSchedule);
  if (schedule.empty() || schedule == "off") return {};
  if (!backupScheduleDue(schedule, configText(config, store::kConfigBackupLastBackupAt), now)) {
    return {};
  }
  const std::string path =
      scheduledBackupPath(configText(config, store::kConfigBackupDestinationPath), now);
  if (path.empty()) return {};

  // The flag is set on a copy, so the caller's `broker` keeps its own value and its socket callers
  // stay refused.
  brokerRPC inProcess = broker;
  inProcess.inProcess = true;
  BackupRequest request{path, passphrase};
  BackupResponse reply;
  // Opens the vault again for itself. A failure before the export is complete leaves the last
  // backup time alone, so the next tick finds the backup still due.
  return backupMethod(inProcess, request, reply);
}

// Checks run one after another on the calling thread, so a long backup delays the next tick
// instead of overlapping it. The loop shares ownership of `keyring`, but `ctx` and `broker` are
// references and must outlive it.
void runScheduledBackups(const base::Context& ctx, const brokerRPC& broker,
                         std::shared_ptr<store::Keyring> keyring, base::Duration tick) {
  if (tick <= base::Duration(0)) tick = kBackupSchedulerTick;
  while (!ctx.WaitFor(tick)) {
    (void)runScheduledBackupOnce(ctx, broker, *keyring, broker.env().clock.Now());
  }
}

}  // namespace velk::broker
