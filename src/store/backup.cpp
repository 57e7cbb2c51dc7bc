// The backup file's JSON form, its signature, the trust roots and the signature status.
#include "store/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "store/envelope_record.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::OrderedJson;
using base::Result;

// The spelling written on signing; isEd25519 accepts other letter cases when reading.
constexpr std::string_view kEd25519 = "Ed25519";

// --- Signing material from the environment -------------------------------------------------

// Signing keys pass through here: the text is held where it wipes itself.
base::SecretString envTrimmed(const base::Environment& env, const char* name) {
  std::optional<std::string> v = env.processes.Getenv(name);
  if (!v) return base::SecretString();
  // The trimmed view looks into `v`, so the copy has to be made before the wipe below. Unset and
  // blank variables both come out empty.
  base::SecretString text(base::TrimSpaceView(*v));
  base::SecureWipe(v->data(), v->size());
  return text;
}

// The 64-byte signing key (seed || public key), or nullopt when none is configured.
Result<std::optional<base::SecureBytes>> backupSigningPrivateKey(const base::Environment& env) {
  constexpr size_t kSize = base::kEd25519PrivateKeySize;
  auto fromEnv = [&](const char* name, bool base64) -> Result<std::optional<base::SecureBytes>> {
    const base::SecretString text = envTrimmed(env, name);
    auto decoded = base64 ? base::Base64Decode(text.view()) : base::HexDecode(text.view());
    if (!decoded) return Fail(Errorf(decoded.error(), "decode {}: {}", name, decoded.error()));
    // The decoded buffer is wiped before the length check, so a key of the wrong size leaves no
    // plain copy behind on the error path.
    base::SecureBytes key(decoded->data(), decoded->size());
    base::SecureWipe(decoded->data(), decoded->size());
    if (key.size() != kSize) return Fail(base::NewError("{} must decode to {} bytes", name, kSize));
    return std::optional<base::SecureBytes>(std::move(key));
  };
  // Base64 wins when both variables are set. If it does not decode, that is an error; the hex
  // variable is not tried instead.
  if (!envTrimmed(env, kBackupSigningKeyB64Env).empty())
    return fromEnv(kBackupSigningKeyB64Env, true);
  if (!envTrimmed(env, kBackupSigningKeyHexEnv).empty())
    return fromEnv(kBackupSigningKeyHexEnv, false);
  return std::optional<base::SecureBytes>();
}

// The configured trust roots; `configured` is false when the variable is blank or unset.
struct TrustRoots {
  std::vector<base::Bytes> keys;
  bool configured = false;

  // Compares raw key bytes, and is false for an empty list, so callers look at `configured` to
  // tell "no roots" from "not among them".
  bool contains(base::ByteView key) const {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const base::Bytes& k) { return base::ByteView(k).sv() == key.sv(); });
  }
};

// One bad entry fails the whole list rather than being dropped, so a typing error cannot quietly
// shrink the set of trusted signers. Empty entries, as after a trailing comma, are skipped.
Result<TrustRoots> backupTrustedPublicKeys(const base::Environment& env) {
  TrustRoots roots;
  const std::string raw = envTrimmed(env, kBackupTrustRootsHexEnv).str();
  if (raw.empty()) return roots;
  roots.configured = true;
  for (const std::string& part : base::Split(raw, ",")) {
    const std::string entry = base::TrimSpace(part);
    if (entry.empty()) continue;
    auto key = base::HexDecode(entry);
    if (!key) {
      return Fail(Errorf(key.error(), "decode {}: {}", kBackupTrustRootsHexEnv, key.error()));
    }
    if (key->size() != base::kEd25519PublicKeySize) {
      return Fail(base::NewError("{} keys must be {} bytes", kBackupTrustRootsHexEnv,
                                 base::kEd25519PublicKeySize));
    }
    roots.keys.push_back(std::move(*key));
  }
  // Reached by a value such as ",": it is not blank, so roots count as configured, yet each part
  // is empty.
  if (roots.keys.empty()) {
    return Fail(base::NewError("{} does not contain a key", kBackupTrustRootsHexEnv));
  }
  return roots;
}

// Both fields must be empty. A file carrying just one of them counts as signed and then fails the
// checks on key or value.
bool isUnsigned(const BackupSignature& s) { return s.Value.empty() && s.PublicKey.empty(); }

bool isEd25519(const BackupSignature& s) {
  return base::EqualFold(base::TrimSpace(s.Algorithm), kEd25519);
}

// The signer public key when it is standard base64 of 32 bytes.
std::optional<base::Bytes> decodePublicKey(const BackupSignature& s) {
  // Undecodable text and a wrong length give the same result, since callers report both as an
  // invalid key.
  auto key = base::Base64Decode(s.PublicKey);
  if (!key || key->size() != base::kEd25519PublicKeySize) return std::nullopt;
  return std::move(*key);
}

}  // namespace

// --- Records -------------------------------------------------------------------------------

template <typename V, base::RecordOf<AuditCheckpoint> R>
void Describe(V& v, R& r) {
  // One field list serves the writer and the reader, so the two cannot drift apart. The names here
  // are part of the file format.
  v.Int("sequence", r.Sequence);
  v.Str("hash", r.Hash);
}

template <typename V, base::RecordOf<BackupSignature> R>
void Describe(V& v, R& r) {
  v.Str("algorithm", r.Algorithm);
  v.Str("public_key", r.PublicKey);
  v.Str("value", r.Value);
}

template <typename V, base::RecordOf<BackupFile> R>
void Describe(V& v, R& r) {
  // These fields also make up the signed payload. Renaming, adding or reordering one changes the
  // bytes that backupSigningPayload produces, and signatures on existing backups would stop
  // verifying.
  v.Int("version", r.Version);
  // An empty ID leaves the key out altogether, in the file and in the signed payload alike.
  v.Str("vault_id", r.VaultID, base::Empty::omit);
  v.Time("exported_at", r.ExportedAt);
  v.Record("kdf", r.KDF);
  v.Record("payload", r.Payload);
  v.Str("integrity", r.Integrity);
  v.Record("audit_checkpoint", r.Checkpoint);
  v.Record("signature", r.Signature);
}

template <typename V, base::RecordOf<BackupSignatureStatus> R>
void Describe(V& v, R& r) {
  v.Bool("signed", r.Signed);
  v.Bool("trusted", r.Trusted);
  v.Bool("required", r.Required);
  v.Int("trust_root_count", r.TrustRootCount);
  v.Str("signer_fingerprint", r.SignerFingerprint, base::Empty::omit);
  v.Str("error", r.Error, base::Empty::omit);
}

OrderedJson ToJson(const AuditCheckpoint& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const BackupSignatureStatus& v) { return base::WriteRecord(v); }

// The indentation is not covered by the signature, because the payload is encoded anew from the
// record and not taken from the file's text.
std::string EncodeBackupFile(const BackupFile& file) {
  return base::EncodeIndent(base::WriteRecord<sealedFileWriter>(file));
}

Result<BackupFile> DecodeBackupFile(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return Fail(parsed.error());
  auto r = sealedFileReader::Taking(*parsed, "backup file", sealedFileReader::Numbers::kind);
  BackupFile file;
  // The reader keeps its failure in `err`, so it is tested both before the fields are read and
  // after.
  if (!r.err) Describe(r, file);
  if (r.err) return Fail(r.err);
  return file;
}

Result<std::string> backupSigningPayload(const BackupFile& file) {
  // Signer and verifier must arrive at the same bytes, though one runs before the signature is
  // filled in and the other after. Blanking it in a copy makes both encode the same record and
  // leaves the caller's file alone.
  BackupFile unsignedCopy = file;
  unsignedCopy.Signature = BackupSignature{};
  auto encoded = base::EncodeChecked(base::WriteRecord<sealedFileWriter>(unsignedCopy));
  if (!encoded) {
    return Fail(Errorf(encoded.error(), "encode backup signature payload: {}", encoded.error()));
  }
  return encoded;
}

// Gives the same ID for the same key, without putting the key itself in the file.
std::string backupVaultID(base::ByteView vaultKey) { return base::Sha256Hex(vaultKey); }

// --- Signing and verification --------------------------------------------------------------

Error signBackupFile(BackupFile& file, const base::Environment& env) {
  auto key = backupSigningPrivateKey(env);
  if (!key) return key.error();
  // Having no key is not an error: the file is left as it is and the call succeeds.
  if (!key->has_value()) return {};
  const base::SecureBytes& priv = **key;
  // Both views borrow from the key's buffer: the first part is the seed, the rest the public half.
  const base::ByteView seed(priv.data(), base::kEd25519SeedSize);
  const base::ByteView pub(priv.data() + base::kEd25519SeedSize, base::kEd25519PublicKeySize);
  // A key whose public half is not its seed's would write a backup that can never verify.
  if (base::ByteView(base::Ed25519PublicFromSeed(seed)).sv() != pub.sv()) {
    return base::NewError("backup signing key is invalid: its public half does not match its seed");
  }
  auto roots = backupTrustedPublicKeys(env);
  if (!roots) return roots.error();
  // Refuses at signing time what verifyBackupFileSignature would reject later under the same
  // roots.
  if (roots->configured && !roots->contains(pub)) {
    return base::NewError("backup signing key is not trusted");
  }
  // The other fields must be final by now; a change to one of them after signing makes
  // verification fail.
  auto message = backupSigningPayload(file);
  if (!message) return message.error();
  auto sig = base::Ed25519Sign(priv, *message);
  if (!sig) return sig.error();
  // Filled in only once signing has succeeded, so an earlier failure leaves the file's signature
  // untouched.
  file.Signature.Algorithm = std::string(kEd25519);
  file.Signature.PublicKey = base::Base64Encode(pub);
  file.Signature.Value = base::Base64Encode(*sig);
  return {};
}

// The cheap checks of form and trust run first, and the cryptographic one last. An empty Error
// means accepted, which for an unsigned file happens only when no trust roots are configured.
Error verifyBackupFileSignature(const BackupFile& file, const base::Environment& env) {
  auto roots = backupTrustedPublicKeys(env);
  if (!roots) return roots.error();
  const BackupSignature& sig = file.Signature;
  if (isUnsigned(sig)) {
    if (roots->configured) return base::NewError("backup signature is required");
    return {};
  }
  if (!isEd25519(sig)) return base::NewError("backup signature algorithm is unsupported");
  auto pub = decodePublicKey(sig);
  if (!pub) return base::NewError("backup signature public key is invalid");
  auto value = base::Base64Decode(sig.Value);
  if (!value || value->size() != base::kEd25519SignatureSize) {
    return base::NewError("backup signature is invalid");
  }
  // The key travels in the file itself, so without roots a matching signature would show only that
  // somebody signed it, not who.
  if (!roots->configured) return base::NewError("backup signature trust roots are not configured");
  if (!roots->contains(*pub)) return base::NewError("backup signature signer is not trusted");
  auto message = backupSigningPayload(file);
  if (!message) return message.error();
  if (!base::Ed25519Verify(*pub, *message, *value)) {
    return base::NewError("backup signature verification failed");
  }
  return {};
}

// --- Status --------------------------------------------------------------------------------

Result<BackupSignatureStatus> BackupSignatureStatusForFile(std::string_view path,
                                                           const base::Environment& env) {
  auto bytes = env.files.ReadFile(path);
  if (!bytes) return Fail(Errorf(bytes.error(), "read backup file: {}", bytes.error()));
  auto file = DecodeBackupFile(*bytes);
  if (!file) return Fail(Errorf(file.error(), "decode backup file: {}", file.error()));
  return BackupSignatureStatusForBackupFile(*file, env);
}

// Does not check the signature value: Trusted says that the signer's key is among the roots, not
// that the content matches. verifyBackupFileSignature does that. Problems with the file's
// signature go into status.Error, while the call itself fails only when the trust roots cannot be
// read.
Result<BackupSignatureStatus> BackupSignatureStatusForBackupFile(const BackupFile& file,
                                                                 const base::Environment& env) {
  auto roots = backupTrustedPublicKeys(env);
  if (!roots) return Fail(roots.error());
  BackupSignatureStatus status;
  status.Required = roots->configured;
  status.TrustRootCount = static_cast<std::int64_t>(roots->keys.size());
  const BackupSignature& sig = file.Signature;
  if (isUnsigned(sig)) {
    if (roots->configured) status.Error = "backup signature is required";
    return status;
  }
  status.Signed = true;
  if (!isEd25519(sig)) {
    status.Error = "backup signature algorithm is unsupported";
    return status;
  }
  auto pub = decodePublicKey(sig);
  if (!pub) {
    status.Error = "backup signature public key is invalid";
    return status;
  }
  // Hashes the decoded key bytes, not their base64 text.
  status.SignerFingerprint = base::Sha256Hex(*pub);
  status.Trusted = roots->contains(*pub);
  // With no roots configured, Trusted stays false and Error stays empty.
  if (roots->configured && !status.Trusted) status.Error = "backup signature signer is not trusted";
  return status;
}

// --- Directory listing ---------------------------------------------------------------------

Result<std::vector<BackupDirEntry>> ReadBackupDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(base::PathError("open", dir, errno));
  std::vector<BackupDirEntry> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type. The stat does not follow links, which matches
    // d_type: a link to a directory is not a directory here. An entry that cannot be examined is
    // listed as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
    // The stat or an allocation above may have set errno, which would pass for a read failure at
    // the end.
    errno = 0;
  }
  // Saved first because closedir may change errno.
  const int readErr = errno;
  ::closedir(d);
  // A listing that broke off is reported as an error; the entries read so far are dropped.
  if (readErr != 0) return Fail(base::PathError("readdirent", dir, readErr));
  // readdir gives no particular order, so sorting makes the result repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const BackupDirEntry& a, const BackupDirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace velk::store
