// Exporting a vault to a backup file and restoring a backup into the vault home, with the
// pre-restore snapshot that a failed restore rolls back to.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "audit/log.hpp"
#include "base/environment.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json_secret.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "store/state_text.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

inline constexpr size_t kBackupVaultKeySize = 32;
inline constexpr char kSnapshotVaultName[] = "vault.json";
inline constexpr char kSnapshotAuditName[] = "audit.jsonl";
inline constexpr char kSnapshotPrevName[] = "vault.json.prev";
inline constexpr char kSnapshotPrefix[] = ".pre-restore-";
inline constexpr char kRestoreJournalName[] = ".restore-journal";
// A snapshot is written under its name followed by this, and renamed to its name once every copy
// in it is whole: a directory named ".pre-restore-<n>" always holds the complete set.
inline constexpr char kSnapshotStagingSuffix[] = ".partial";

Error passphraseRequired() { return base::NewError("backup passphrase is required"); }

// The compact payload: {"state":...,"vault_key":"...","audit_jsonl":"..."}, the last two left
// out when empty.
// The payload holds the vault's plaintext and key: it is built in text that wipes itself, sized
// once so that it leaves no partial copies behind as it grows.
base::SecretString encodePayload(const State& state, base::ByteView vaultKey,
                                 std::string_view auditBytes) {
  const base::SecretString stateJson = EncodeStateText(state);
  const base::SecretString key =
      vaultKey.empty() ? base::SecretString() : base::SecretString(base::Base64Encode(vaultKey));
  const std::string audit = auditBytes.empty() ? std::string() : base::Base64Encode(auditBytes);
  base::SecretString out;
  out.reserve(stateJson.size() + key.size() + audit.size() + 48);
  out += "{\"state\":";
  out += stateJson;
  if (!key.empty()) {
    out += ",\"vault_key\":\"";
    out += key;
    out += '"';
  }
  if (!audit.empty()) {
    out += ",\"audit_jsonl\":\"";
    out += audit;
    out += '"';
  }
  out += '}';
  return out;
}

struct DecodedPayload {
  State state;
  base::SecureBytes vaultKey;
  std::optional<std::string> auditJsonl;  // absent or empty: the live log stays
};

// A base64 byte member; absent or null reads as empty.
Result<base::Bytes> bytesMember(const base::Json& obj, std::string_view key) {
  auto text = base::GetString(obj, key);
  if (!text) return Fail(text.error());
  return base::Base64Decode(*text);
}

Result<DecodedPayload> decodePayload(std::string_view plain) {
  auto parsed = base::Parse(plain);
  if (!parsed) return Fail(parsed.error());
  base::ScopeExit wipe([&parsed] { base::WipeStrings(*parsed); });
  DecodedPayload out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) {
    return Fail(base::NewError("json: cannot unmarshal {} into backup payload",
                               parsed->is_array() ? "array" : "value"));
  }
  const base::Json* state = base::Member(*parsed, "state");
  const base::SecretString stateJson =
      state == nullptr ? base::SecretString("null") : base::EncodeSecret(*state);
  auto decoded = DecodeState(stateJson.view());
  if (!decoded) return Fail(decoded.error());
  out.state = std::move(*decoded);
  auto key = bytesMember(*parsed, "vault_key");
  if (!key) return Fail(key.error());
  out.vaultKey = base::SecureBytes(key->data(), key->size());
  base::SecureWipe(key->data(), key->size());
  auto auditBytes = bytesMember(*parsed, "audit_jsonl");
  if (!auditBytes) return Fail(auditBytes.error());
  if (!auditBytes->empty()) out.auditJsonl.emplace(auditBytes->begin(), auditBytes->end());
  return out;
}

// Replaces the audit log file while holding the log's cross-process lock, so no append in
// another process lands in the file being replaced.
Error replaceAuditFile(const base::Environment& env, const std::string& auditPath,
                       std::string_view data) {
  auto release = audit::LockAuditFile(auditPath, env);
  if (!release) return release.error();
  Error err = env.files.WriteFile(auditPath, data, 0600);
  if (*release) (*release)();
  return err;
}

// The live files a snapshot covers, in order.
struct SnapshotFile {
  const char* name;
  std::string livePath;
};

// The vault file's previous copy (what a damaged vault file falls back to).
std::string prevCopyPath(const paths::Paths& p) { return p.StatePath + ".prev"; }

// The previous copy is covered too: the restore makes it the restored vault's before it
// commits, and a rollback must not leave that copy beside the vault it puts back.
std::vector<SnapshotFile> snapshotFiles(const paths::Paths& p) {
  return {{kSnapshotVaultName, p.StatePath},
          {kSnapshotAuditName, p.AuditPath},
          {kSnapshotPrevName, prevCopyPath(p)}};
}

// Copies the live files into `dir` (created before); missing files are skipped.
Error createPreRestoreSnapshot(const base::Environment& env, const paths::Paths& p,
                               const std::string& dir) {
  for (const SnapshotFile& f : snapshotFiles(p)) {
    auto bytes = env.files.ReadFile(f.livePath);
    if (!bytes) {
      if (base::Is(bytes.error(), base::ErrNotExist)) continue;
      return Errorf(bytes.error(), "snapshot {}: {}", f.name, bytes.error());
    }
    const base::SecretString content = std::move(*bytes);
    if (Error e = env.files.WriteFile(base::JoinPath(dir, f.name), content.view(), 0600)) {
      return Errorf(e, "write pre-restore {}: {}", f.name, e);
    }
  }
  return {};
}

// Puts the snapshot's copies back over the live files; a file the snapshot has no copy of did
// not exist before the restore and is removed. Stops at the first failure.
Error restorePreRestoreSnapshot(const base::Environment& env, const paths::Paths& p,
                                const std::string& dir) {
  for (const SnapshotFile& f : snapshotFiles(p)) {
    auto copy = env.files.ReadFile(base::JoinPath(dir, f.name));
    if (!copy) {
      if (!base::Is(copy.error(), base::ErrNotExist)) {
        return Errorf(copy.error(), "read pre-restore {}: {}", f.name, copy.error());
      }
      Error e = env.files.Remove(f.livePath);
      if (e && !base::Is(e, base::ErrNotExist))
        return Errorf(e, "remove restored {}: {}", f.name, e);
      continue;
    }
    const base::SecretString content = std::move(*copy);
    if (Error e = env.files.MkdirAll(base::Dir(f.livePath), 0700)) {
      return Errorf(e, "create restore dir for {}: {}", f.name, e);
    }
    Error e = f.livePath == p.AuditPath ? replaceAuditFile(env, f.livePath, content.view())
                                        : env.files.WriteFile(f.livePath, content.view(), 0600);
    if (e) return Errorf(e, "restore {}: {}", f.name, e);
  }
  return {};
}

// The restore journal: "<home>/.restore-journal", holding the name of the pre-restore snapshot
// and a newline. It is written before the snapshot is begun and removed once the restored set is
// complete, so while the live vault file, its previous copy and the audit log may be of two
// vaults (a new vault beside the old log or the old vault's previous copy, or the other way
// round), or a snapshot is half written, a restore stopped there by a crash or a kill is
// finished by the next command (`RecoverInterruptedRestore`): rolled back from the snapshot when
// that is complete, else (nothing live was touched yet) its partial snapshot removed.
std::string restoreJournalPath(const paths::Paths& p) {
  return base::JoinPath(p.HomeDir, kRestoreJournalName);
}

// Writes `data` as a new file of mode 0600 (never through what was at `path`) and flushes it.
Error writeNewFlushed(const base::Environment& env, const std::string& path,
                      std::string_view data) {
  if (Error e = env.files.WriteNew(path, data, 0600)) return e;
  auto fd = env.files.OpenRead(path);
  if (!fd) return fd.error();
  const base::UniqueFd owned(*fd);
  return env.files.Fsync(*fd);
}

// Written in place (one write of a new file, then flushed), so a kill leaves no temporary file
// beside it; a journal killed before its one write is empty, and then nothing else was begun.
Error writeRestoreJournal(const base::Environment& env, const paths::Paths& p,
                          const std::string& snapshotDir) {
  Error e = writeNewFlushed(env, restoreJournalPath(p), base::Base(snapshotDir) + "\n");
  if (!e) e = env.files.FsyncDir(p.HomeDir);
  if (e) return Errorf(e, "write restore journal: {}", e);
  return {};
}

Error dropRestoreJournal(const base::Environment& env, const paths::Paths& p) {
  Error e = env.files.Remove(restoreJournalPath(p));
  if (!e || base::Is(e, base::ErrNotExist)) e = env.files.FsyncDir(p.HomeDir);
  if (e) return Errorf(e, "remove restore journal: {}", e);
  return {};
}

// Rolls back and drops the journal; the journal stays when the rollback fails, so the next
// command tries again.
Error rollBack(const base::Environment& env, const paths::Paths& p,
               const std::string& snapshotDir) {
  if (Error e = restorePreRestoreSnapshot(env, p, snapshotDir)) return e;
  return dropRestoreJournal(env, p);
}

// The temporary files that the restore's writes of the live files leave when they are killed:
// the vault file's and its previous copy's, and the audit log's. Each of their writers holds the
// vault's lock (the audit log is replaced only by a restore or its rollback), as the caller
// does, so none of them is still being written.
void dropKilledWriteTemps(const base::Environment& env, const paths::Paths& p) {
  (void)env.files.Remove(p.StatePath + ".tmp");
  (void)env.files.Remove(prevCopyPath(p) + ".tmp");
  const std::string auditDir = base::Dir(p.AuditPath);
  const std::string prefix = "." + base::Base(p.AuditPath) + ".tmp-";
  auto entries = ReadBackupDir(auditDir);
  if (!entries) return;
  for (const BackupDirEntry& e : *entries) {
    if (e.isDir || e.name.size() != prefix.size() + 16 || !base::HasPrefix(e.name, prefix))
      continue;
    if (e.name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    (void)env.files.Remove(base::JoinPath(auditDir, e.name));
  }
}

// Drops a snapshot that never got its name (the restore stopped before any live file changed)
// and then the journal.
Error dropUnbegunRestore(const base::Environment& env, const paths::Paths& p,
                         const std::string& stagingDir) {
  Error e = env.files.RemoveAll(stagingDir);
  if (e && !base::Is(e, base::ErrNotExist)) {
    return Errorf(e, "remove partial pre-restore snapshot {}: {}", stagingDir, e);
  }
  return dropRestoreJournal(env, p);
}

// Copies the live files into a staging directory and gives it the snapshot's name once every
// copy is whole and flushed.
Error takeSnapshot(const base::Environment& env, const paths::Paths& p,
                   const std::string& snapshotDir, const std::string& stagingDir) {
  if (Error e = env.files.MkdirAll(stagingDir, 0700)) {
    return Errorf(e, "create pre-restore snapshot: {}", e);
  }
  if (Error e = createPreRestoreSnapshot(env, p, stagingDir)) return e;
  Error e = env.files.FsyncDir(stagingDir);
  if (!e) e = env.files.Rename(stagingDir, snapshotDir);
  if (!e) e = env.files.FsyncDir(p.HomeDir);
  if (e) return Errorf(e, "create pre-restore snapshot: {}", e);
  return {};
}

// The restore's error, and the rollback's when that failed too: a home left half restored must
// never go unreported.
Error withRollback(const base::Environment& env, const paths::Paths& p,
                   const std::string& snapshotDir, Error restoreErr) {
  Error rollbackErr = rollBack(env, p, snapshotDir);
  if (!rollbackErr) return restoreErr;
  return Error::WithCause(fmt::format("{}; rolling back from pre-restore snapshot {} failed: {}",
                                      restoreErr, snapshotDir, rollbackErr),
                          Error::Join({restoreErr, rollbackErr}));
}

// --- Writing the backup file ----------------------------------------------------------------

// A backup is written to ".<name>.tmp-<16 hex digits>" beside its target and renamed over it.
std::string backupTempPrefix(const std::string& target) {
  return "." + base::Base(target) + ".tmp-";
}

// Whether `name` is the temporary file of a backup export: of this target (`prefix`), or of any
// target named as backups are (a scheduled backup never writes the same name twice).
bool isBackupTemp(std::string_view name, const std::string& prefix) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr size_t kHexDigits = 16;
  if (name.size() < kMarker.size() + kHexDigits + 1 || name[0] != '.') return false;
  const std::string_view head = name.substr(0, name.size() - kHexDigits);
  if (!base::HasSuffix(head, kMarker)) return false;
  if (name.find_first_not_of("0123456789abcdef", head.size()) != std::string_view::npos) {
    return false;
  }
  const std::string_view target = head.substr(1, head.size() - 1 - kMarker.size());
  return head == prefix || base::HasSuffix(target, kBackupFileSuffix);
}

// Writes `data` to `target` through a temporary file, flushed whole before `whole` runs and
// renamed over the target after it. Every writer holds an exclusive lock on the target's
// directory from before its temporary file exists until after it is renamed or removed, so a
// backup's temporary file that is there when the lock is taken belongs to a writer that was
// killed: it is removed first, and a killed export leaves nothing past the next one into the
// same directory.
Error writeBackupFile(const base::Environment& env, const std::string& target,
                      std::string_view data, const std::function<void()>& whole) {
  // A rename would put a plain file where the link, device, pipe or directory was.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      const std::string_view kind = S_ISLNK(st.st_mode)   ? "symlink"
                                    : S_ISDIR(st.st_mode) ? "directory"
                                                          : base::NonRegularKind(st.st_mode);
      return base::NewError("refusing to overwrite {} {}", kind, target);
    }
  } else if (errno != ENOENT) {
    return base::PathError("lstat", target, errno);
  }
  const std::string dir = base::Dir(target);
  // The directory as the rename will reach it: a directory named through a link is followed.
  base::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return base::PathError("open", dir, errno);
  if (env.files.Flock(dirFd.get(), LOCK_EX) != 0) return base::PathError("lock", dir, errno);

  const std::string prefix = backupTempPrefix(target);
  if (auto entries = ReadBackupDir(dir)) {
    for (const BackupDirEntry& e : *entries) {
      if (!e.isDir && isBackupTemp(e.name, prefix)) {
        (void)env.files.Remove(base::JoinPath(dir, e.name));
      }
    }
  }
  auto suffix = randomHex(8, env);
  if (!suffix) return suffix.error();
  const std::string temp = base::JoinPath(dir, prefix + *suffix);
  if (Error err = writeNewFlushed(env, temp, data)) {
    (void)env.files.Remove(temp);
    return err;
  }
  whole();
  if (Error e = env.files.Rename(temp, target)) {
    (void)env.files.Remove(temp);
    return e;
  }
  return env.files.FsyncDir(dir);
}

}  // namespace

Result<std::string> RecoverInterruptedRestore(const paths::Paths& p, const base::Environment& env) {
  const std::string journal = restoreJournalPath(p);
  if (!env.files.Lstat(journal).has_value()) return std::string();
  // A restore still running holds the vault's lock until it has dropped its journal.
  auto lock = lockVaultStatePath(p.StatePath);
  if (!lock) return Fail(lock.error());
  auto text = env.files.ReadFile(journal);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::string();
    return Fail(Errorf(text.error(), "read restore journal: {}", text.error()));
  }
  const std::string name = base::TrimSpace(*text);
  // Killed before its one write: nothing after the journal was begun.
  if (name.empty()) {
    if (Error e = dropRestoreJournal(env, p)) return Fail(e);
    return std::string();
  }
  const std::string snapshotDir = base::JoinPath(p.HomeDir, name);
  const bool named = base::HasPrefix(name, kSnapshotPrefix) && name.find('/') == std::string::npos;
  auto info = env.files.Lstat(snapshotDir);
  const std::string stagingDir = snapshotDir + kSnapshotStagingSuffix;
  if (named && !info && base::Is(info.error(), base::ErrNotExist)) {
    // The snapshot never got its name, so no live file was changed yet: the home is as it was.
    if (Error e = dropUnbegunRestore(env, p, stagingDir)) {
      return Fail(Errorf(e, "finish interrupted restore: {}", e));
    }
    return std::string();
  }
  if (!named || !info || !info->isDir) {
    return Fail(base::NewError(
        "restore journal {} names no pre-restore snapshot; the vault file and audit log may "
        "not belong together: put back a matching pair, then remove the journal",
        journal));
  }
  // A staging directory beside a named snapshot is a copy the rename left behind: never used.
  (void)env.files.RemoveAll(stagingDir);
  dropKilledWriteTemps(env, p);
  if (Error e = rollBack(env, p, snapshotDir)) {
    return Fail(Errorf(e, "roll back interrupted restore from {}: {}", snapshotDir, e));
  }
  return snapshotDir;
}

std::string Handle::BackupVaultID() const { return backupVaultID(vaultKey_); }

Result<AuditCheckpoint> Handle::ExportBackup(const base::Context&, std::string_view outputPath,
                                             std::string_view passphrase) const {
  if (passphrase.empty()) return Fail(passphraseRequired());
  const paths::Paths& p = store_.paths();
  auto head = audit::NewForPaths(p, store_.env())->Checkpoint();
  if (!head) return Fail(head.error());
  const AuditCheckpoint checkpoint{head->Sequence, head->Hash};

  std::string auditBytes;
  if (auto read = store_.env().files.ReadFile(p.AuditPath)) {
    auditBytes = std::move(*read);
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return Fail(Errorf(read.error(), "read audit chain: {}", read.error()));
  }

  const base::SecretString payload = encodePayload(state_, vaultKey_, auditBytes);
  auto wrap = derivePasswordWrap(passphrase, store_.env());
  if (!wrap) return Fail(wrap.error());
  auto sealed = sealBytes(wrap->key, payload.view());
  if (!sealed) return Fail(sealed.error());

  BackupFile file;
  file.Version = 1;
  file.VaultID = backupVaultID(vaultKey_);
  file.ExportedAt = store_.now();
  file.KDF = std::move(wrap->spec);
  file.Payload = std::move(*sealed);
  file.Integrity = base::Sha256Hex(payload.view());
  file.Checkpoint = checkpoint;
  if (Error e = signBackupFile(file, store_.env())) return Fail(e);

  const std::string out(outputPath);
  if (Error e = store_.env().files.MkdirAll(base::Dir(out), 0700)) {
    return Fail(Errorf(e, "create backup dir: {}", e));
  }
  // The event is appended once the file is written whole and before it gets its name, so a
  // backup never stands under its name without its event; a kill between the two leaves the
  // event and the earlier file (or none).
  auto audited = [&] {
    store_.appendAuditBestEffort("override", "user",
                                 base::Json{{"action", "backup.export"},
                                            {"output_path", out},
                                            {"audit_sequence", checkpoint.Sequence},
                                            {"audit_checkpoint", checkpoint.Hash}});
  };
  if (Error e = writeBackupFile(store_.env(), out, EncodeBackupFile(file), audited)) {
    return Fail(Errorf(e, "write backup file: {}", e));
  }
  return checkpoint;
}

Result<AuditCheckpoint> Store::RestoreBackup(
    const base::Context& ctx, std::string_view backupPath, std::string_view passphrase,
    std::string_view masterPassword, const std::function<base::Error()>& beforeChange) const {
  if (passphrase.empty()) return Fail(passphraseRequired());
  if (masterPassword.empty()) return Fail(base::NewError("master password is required"));
  const std::string source(backupPath);
  auto bytes = env_->files.ReadFile(source);
  if (!bytes) return Fail(Errorf(bytes.error(), "read backup file: {}", bytes.error()));
  auto file = DecodeBackupFile(*bytes);
  if (!file) return Fail(Errorf(file.error(), "decode backup file: {}", file.error()));
  if (Error e = verifyBackupFileSignature(*file, *env_)) return Fail(e);

  // deriveFromSpec bounds the file's parameters before it derives anything.
  auto backupKey = deriveFromSpec(passphrase, file->KDF, *env_);
  if (!backupKey) return Fail(backupKey.error());
  auto plain = openBytes(*backupKey, file->Payload.nonce, file->Payload.ciphertext);
  if (!plain) return Fail(Errorf(plain.error(), "decrypt backup payload: {}", plain.error()));
  if (base::Sha256Hex(*plain) != file->Integrity) {
    return Fail(base::NewError("backup integrity check failed"));
  }
  auto payload = decodePayload(plain->view());
  if (!payload) return Fail(Errorf(payload.error(), "decode backup payload: {}", payload.error()));
  base::SecureBytes vaultKey = std::move(payload->vaultKey);
  if (vaultKey.empty()) {
    auto fresh = randomBytes(kBackupVaultKeySize, *env_);
    if (!fresh) return Fail(fresh.error());
    vaultKey = base::SecureBytes(fresh->data(), fresh->size());
    base::SecureWipe(fresh->data(), fresh->size());
  }
  if (vaultKey.size() != kBackupVaultKeySize) {
    return Fail(base::NewError("backup vault key is invalid"));
  }
  auto wrapKey = derivePasswordWrap(masterPassword, *env_);
  if (!wrapKey) return Fail(wrapKey.error());
  auto passwordWrap = sealBytes(wrapKey->key, vaultKey);
  if (!passwordWrap) return Fail(passwordWrap.error());

  if (beforeChange) {
    if (Error e = beforeChange()) return Fail(e);
  }

  // From here on the home changes; any failure puts it back as the snapshot holds it.
  const std::string snapshotDir =
      base::JoinPath(paths_.HomeDir, fmt::format("{}{}", kSnapshotPrefix, now().UnixNano()));
  const std::string stagingDir = snapshotDir + kSnapshotStagingSuffix;
  {
    if (Error e = env_->files.MkdirAll(paths_.HomeDir, 0700)) {
      return Fail(Errorf(e, "create pre-restore snapshot: {}", e));
    }
    // Like every vault write, under the vault's locks: a change written by another process
    // meanwhile cannot land on top of the restored file.
    if (Error e = env_->files.MkdirAll(base::Dir(paths_.StatePath), 0700)) {
      return Fail(Errorf(e, "create vault dir: {}", e));
    }
    auto lock = lockVaultStatePath(paths_.StatePath);
    if (!lock) return Fail(lock.error());
    // The journal comes first, so that a snapshot stopped half way is never left behind.
    if (Error e = writeRestoreJournal(*env_, paths_, snapshotDir)) {
      (void)dropRestoreJournal(*env_, paths_);
      return Fail(e);
    }
    if (Error e = takeSnapshot(*env_, paths_, snapshotDir, stagingDir)) {
      if (env_->files.Lstat(snapshotDir).has_value()) {
        return Fail(withRollback(*env_, paths_, snapshotDir, e));
      }
      (void)dropUnbegunRestore(*env_, paths_, stagingDir);
      return Fail(e);
    }

    auto commit = [&]() -> Error {
      envelopeHeader header;
      header.version = 1;
      header.createdAt = now();
      header.updatedAt = now();
      header.kdf = std::move(wrapKey->spec);
      header.passwordWrap = std::move(*passwordWrap);
      if (Error e = writeEnvelope(vaultKey, payload->state, header)) return e;
      if (payload->auditJsonl) {
        if (Error e = env_->files.MkdirAll(base::Dir(paths_.AuditPath), 0700)) {
          return Errorf(e, "create audit dir: {}", e);
        }
        if (Error e = replaceAuditFile(*env_, paths_.AuditPath, *payload->auditJsonl)) {
          return Errorf(e, "restore audit chain: {}", e);
        }
      }
      auto log = audit::NewForPaths(paths_, *env_);
      log->WithKey(Handle(*this, State{}, vaultKey).AuditHMACKey());
      auto appended = log->Append("restore", "user",
                                  base::Json{{"source_path", source},
                                             {"checkpoint_hash", file->Checkpoint.Hash},
                                             {"checkpoint_seq", file->Checkpoint.Sequence},
                                             {"new_append_chain", true}});
      if (!appended) {
        return Errorf(appended.error(), "append restore audit event: {}", appended.error());
      }
      // The previous copy stands in for a damaged vault file, so from now on it must be of this
      // vault, not of the one the restore replaced (the snapshot keeps that one): else damage
      // before the next change would bring the replaced vault back in the restored one's place.
      // It is replaced while the journal stands, so a kill never leaves the restored vault
      // beside the replaced one's copy. No copy is better than that one; the restore stands
      // either way.
      auto restored = env_->files.ReadFile(paths_.StatePath);
      if (!restored || writePrevCopy(*restored)) (void)env_->files.Remove(prevCopyPath(paths_));
      // The new set is complete; without the journal nothing rolls it back any more.
      if (Error e = dropRestoreJournal(*env_, paths_)) return e;
      return Error{};
    };
    Error err;
    try {
      err = commit();
    } catch (...) {
      (void)rollBack(*env_, paths_, snapshotDir);
      throw;
    }
    if (err) return Fail(withRollback(*env_, paths_, snapshotDir, err));
  }

  // Committed. Convenience unlock is a convenience whose outcome is not reported; it needs only
  // the vault key, so the vault is not opened (nor the password derived) once more for it.
  (void)Handle(*this, State{}, std::move(vaultKey)).EnableConvenienceUnlock(ctx);
  return file->Checkpoint;
}

}  // namespace velk::store
