// Backups of a vault: the backup file's records and JSON form, its Ed25519 signature and the
// trust roots that decide it, and the pruning of a directory of backups.
//
// A backup is one two-space indented JSON file that carries the whole vault (its decrypted
// state, its vault key and the raw audit log) sealed with AES-256-GCM under an Argon2id key
// derived from a backup passphrase, beside an integrity digest of the sealed plaintext, the
// audit checkpoint at export and an optional signature over the record's canonical compact
// re-encoding. Export and restore are `Handle::ExportBackup` and `Store::RestoreBackup`
// (store.hpp). Signing material comes from the environment, read afresh at every call.
//
// Records are plain values. The functions are safe to call from several threads, except
// assigning the hooks, which tests do while nothing else runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "store/envelope.hpp"

namespace velk::store {

// Names of the environment variables that hold the signing key and the trust roots.
inline constexpr char kBackupSigningKeyB64Env[] = "VELK_BACKUP_SIGNING_KEY_B64";
inline constexpr char kBackupSigningKeyHexEnv[] = "VELK_BACKUP_SIGNING_KEY_HEX";
inline constexpr char kBackupTrustRootsHexEnv[] = "VELK_BACKUP_TRUST_ROOTS_HEX";
// The name suffix by which pruning recognises backup files.
inline constexpr std::string_view kBackupFileSuffix = ".velk-backup";

// The audit log's position when a backup was taken: its last event's sequence and hash
// (0 and "" for an empty or missing log). JSON: "sequence", "hash".
struct AuditCheckpoint {
  std::int64_t Sequence = 0;
  std::string Hash;

  friend bool operator==(const AuditCheckpoint&, const AuditCheckpoint&) = default;
};

// Three empty strings in an unsigned backup; else "Ed25519", the base64 signer public key and
// the base64 64-byte signature. JSON: "algorithm", "public_key", "value".
struct BackupSignature {
  std::string Algorithm;
  std::string PublicKey;
  std::string Value;

  friend bool operator==(const BackupSignature&, const BackupSignature&) = default;
};

// The backup file. JSON members in declaration order.
struct BackupFile {
  std::int64_t Version = 0;    // "version": 1; ignored on restore
  std::string VaultID;         // "vault_id", left out when empty: hex SHA-256 of the vault key
  base::Time ExportedAt;       // "exported_at"
  kdfSpec KDF;                 // "kdf": how the backup key comes from the passphrase
  sealedBlob Payload;          // "payload": the sealed payload
  std::string Integrity;       // "integrity": hex SHA-256 of the payload's plaintext
  AuditCheckpoint Checkpoint;  // "audit_checkpoint"
  BackupSignature Signature;   // "signature", always present

  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

// What a status request reports about a backup's signature, without verifying its value.
// JSON members in declaration order.
struct BackupSignatureStatus {
  bool Signed = false;              // "signed": a signature value or signer key is present
  bool Trusted = false;             // "trusted": the signer key is a configured trust root
  bool Required = false;            // "required": trust roots are configured
  std::int64_t TrustRootCount = 0;  // "trust_root_count"
  std::string SignerFingerprint;    // "signer_fingerprint", left out when empty
  std::string Error;                // "error", left out when empty: why a restore would refuse

  friend bool operator==(const BackupSignatureStatus&, const BackupSignatureStatus&) = default;
};

base::OrderedJson ToJson(const AuditCheckpoint& v);
base::OrderedJson ToJson(const BackupSignatureStatus& v);

// The file as written: two-space indent, no trailing newline.
std::string EncodeBackupFile(const BackupFile& file);
// Reads a backup file's JSON (unknown members ignored, names matched without regard to case,
// null reads as empty). Errors are the decoder's text.
base::Result<BackupFile> DecodeBackupFile(std::string_view text);
// The bytes the signature covers: the compact encoding of the record with the three signature
// members emptied.
base::Result<std::string> backupSigningPayload(const BackupFile& file);

// Lower-case hex SHA-256 of a vault key: the identity of the vault in its backups.
std::string backupVaultID(base::ByteView vaultKey);

// Reads and decodes the file ("read backup file: ...", "decode backup file: ...") and gives
// its status.
base::Result<BackupSignatureStatus> BackupSignatureStatusForFile(std::string_view path,
                                                                 const base::Environment& env);
// The status of a decoded file, or the error of reading the trust roots.
base::Result<BackupSignatureStatus> BackupSignatureStatusForBackupFile(
    const BackupFile& file, const base::Environment& env);

// Signs the file in place with the configured signing key; leaves it unsigned when none is
// set. Refuses a key whose public half is not its seed's, and a key that is not a configured
// trust root.
base::Error signBackupFile(BackupFile& file, const base::Environment& env);
// Decides whether a restore accepts the file's signature under the configured trust roots.
base::Error verifyBackupFileSignature(const BackupFile& file, const base::Environment& env);

// Removes the backups ("*.velk-backup", not directories) of `vaultID` in `dir` (all backups
// when the identity is blank) beyond the `keep` newest by modification time. With an identity,
// a file whose identity cannot be read is left alone and not counted among those kept; the
// others are pruned, then the first such file is reported ("read backup %s identity: ...").
// A blank directory, keep < 1 or a missing directory does nothing. Errors: "read backup dir:
// ...", "stat backup %s: ...", "remove stale backup: ...", "read backup %s identity: ...".
base::Error PruneBackupDirectory(std::string_view dir, int keep, std::string_view vaultID,
                                 const base::Environment& env);

// One entry of a directory listing.
struct BackupDirEntry {
  std::string name;
  bool isDir = false;  // the entry itself (a symbolic link is not a directory)
};
// The entries of a directory (without "." and ".."), sorted by name; a missing directory gives
// an error that `Is` base::ErrNotExist.
base::Result<std::vector<BackupDirEntry>> ReadBackupDir(const std::string& dir);

}  // namespace velk::store
