// The backup file's JSON form, its signature, the trust roots and the signature status.
#include "store/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/quote.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Result;

constexpr std::string_view kEd25519 = "Ed25519";

// --- Encoding ------------------------------------------------------------------------------

OrderedJson backupFileJson(const BackupFile& f) {
  OrderedJson j = OrderedJson::object();
  j["version"] = f.Version;
  if (!f.VaultID.empty()) j["vault_id"] = f.VaultID;
  j["exported_at"] = base::FormatRFC3339Nano(f.ExportedAt);
  j["kdf"] = ToJson(f.KDF);
  j["payload"] = ToJson(f.Payload);
  j["integrity"] = f.Integrity;
  j["audit_checkpoint"] = ToJson(f.Checkpoint);
  OrderedJson sig = OrderedJson::object();
  sig["algorithm"] = f.Signature.Algorithm;
  sig["public_key"] = f.Signature.PublicKey;
  sig["value"] = f.Signature.Value;
  j["signature"] = std::move(sig);
  return j;
}

// --- Decoding ------------------------------------------------------------------------------

Error fieldTypeError(const Json& v, std::string_view key, std::string_view type) {
  return base::NewError("json: cannot unmarshal {} into field {} of type {}", base::KindName(v),
                        base::Quote(key), type);
}

// The member as an object; nullptr when absent or null (or after a failure), and a type error
// for a member of another kind.
const Json* objectMember(base::MemberReader& r, std::string_view key) {
  const Json* m = r.Find(key);
  if (m != nullptr && !m->is_object()) {
    r.err = fieldTypeError(*m, key, "object");
    return nullptr;
  }
  return m;
}

Error decodeFile(const Json& root, BackupFile& f) {
  base::MemberReader r(root);
  r.Int("version", f.Version);
  r.Str("vault_id", f.VaultID);
  if (const Json* t = r.Find("exported_at")) {
    if (!t->is_string()) return fieldTypeError(*t, "exported_at", "time");
    r.Take(base::ParseRFC3339(t->get_ref<const std::string&>()), f.ExportedAt);
  }
  if (const Json* kdf = objectMember(r, "kdf")) r.err = FromJson(*kdf, f.KDF);
  if (const Json* payload = objectMember(r, "payload")) r.err = FromJson(*payload, f.Payload);
  r.Str("integrity", f.Integrity);
  if (const Json* checkpoint = objectMember(r, "audit_checkpoint")) {
    base::MemberReader c(*checkpoint);
    c.Int("sequence", f.Checkpoint.Sequence);
    c.Str("hash", f.Checkpoint.Hash);
    r.err = c.err;
  }
  if (const Json* sig = objectMember(r, "signature")) {
    base::MemberReader s(*sig);
    s.Str("algorithm", f.Signature.Algorithm);
    s.Str("public_key", f.Signature.PublicKey);
    s.Str("value", f.Signature.Value);
    r.err = s.err;
  }
  return r.err;
}

// --- Signing material from the environment -------------------------------------------------

// Signing keys pass through here: the text is held where it wipes itself.
base::SecretString envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? base::SecretString() : base::SecretString(base::TrimSpace(v));
}

// The 64-byte signing key (seed || public key), or nullopt when none is configured.
Result<std::optional<base::SecureBytes>> backupSigningPrivateKey() {
  constexpr size_t kSize = base::kEd25519PrivateKeySize;
  auto fromEnv = [&](const char* name, bool base64) -> Result<std::optional<base::SecureBytes>> {
    const base::SecretString text = envTrimmed(name);
    auto decoded = base64 ? base::Base64Decode(text) : base::HexDecode(text);
    if (!decoded) return Fail(Errorf(decoded.error(), "decode {}: {}", name, decoded.error()));
    base::SecureBytes key(decoded->data(), decoded->size());
    base::SecureWipe(decoded->data(), decoded->size());
    if (key.size() != kSize) return Fail(base::NewError("{} must decode to {} bytes", name, kSize));
    return std::optional<base::SecureBytes>(std::move(key));
  };
  if (!envTrimmed(kBackupSigningKeyB64Env).empty()) return fromEnv(kBackupSigningKeyB64Env, true);
  if (!envTrimmed(kBackupSigningKeyHexEnv).empty()) return fromEnv(kBackupSigningKeyHexEnv, false);
  return std::optional<base::SecureBytes>();
}

// The configured trust roots; `configured` is false when the variable is blank or unset.
struct TrustRoots {
  std::vector<base::Bytes> keys;
  bool configured = false;

  bool contains(base::ByteView key) const {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const base::Bytes& k) { return base::ByteView(k).sv() == key.sv(); });
  }
};

Result<TrustRoots> backupTrustedPublicKeys() {
  TrustRoots roots;
  const std::string raw = envTrimmed(kBackupTrustRootsHexEnv).str();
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
  if (roots.keys.empty()) {
    return Fail(base::NewError("{} does not contain a key", kBackupTrustRootsHexEnv));
  }
  return roots;
}

bool isUnsigned(const BackupSignature& s) { return s.Value.empty() && s.PublicKey.empty(); }

bool isEd25519(const BackupSignature& s) {
  return base::EqualFold(base::TrimSpace(s.Algorithm), kEd25519);
}

// The signer public key when it is standard base64 of 32 bytes.
std::optional<base::Bytes> decodePublicKey(const BackupSignature& s) {
  auto key = base::Base64Decode(s.PublicKey);
  if (!key || key->size() != base::kEd25519PublicKeySize) return std::nullopt;
  return std::move(*key);
}

// --- Default directory listing -------------------------------------------------------------

Result<std::vector<BackupDirEntry>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(base::PathError("open", dir, errno));
  std::vector<BackupDirEntry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail(base::PathError("readdirent", dir, readErr));
  std::sort(entries.begin(), entries.end(),
            [](const BackupDirEntry& a, const BackupDirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

std::function<Error(const std::string&, std::string_view, mode_t)> BackupWriteFileFunc =
    [](const std::string& path, std::string_view data, mode_t mode) {
      return base::WriteFileAtomic(path, data, mode);
    };
std::function<Result<std::vector<BackupDirEntry>>(const std::string&)> BackupReadDirFunc = readDir;

// --- Records -------------------------------------------------------------------------------

OrderedJson ToJson(const AuditCheckpoint& v) {
  OrderedJson j = OrderedJson::object();
  j["sequence"] = v.Sequence;
  j["hash"] = v.Hash;
  return j;
}

OrderedJson ToJson(const BackupSignatureStatus& v) {
  OrderedJson j = OrderedJson::object();
  j["signed"] = v.Signed;
  j["trusted"] = v.Trusted;
  j["required"] = v.Required;
  j["trust_root_count"] = v.TrustRootCount;
  if (!v.SignerFingerprint.empty()) j["signer_fingerprint"] = v.SignerFingerprint;
  if (!v.Error.empty()) j["error"] = v.Error;
  return j;
}

std::string EncodeBackupFile(const BackupFile& file) {
  return base::EncodeIndent(backupFileJson(file));
}

Result<BackupFile> DecodeBackupFile(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return Fail(parsed.error());
  BackupFile file;
  if (parsed->is_null()) return file;
  if (!parsed->is_object()) {
    return Fail(
        base::NewError("json: cannot unmarshal {} into backup file", base::KindName(*parsed)));
  }
  if (Error e = decodeFile(*parsed, file)) return Fail(e);
  return file;
}

Result<std::string> backupSigningPayload(const BackupFile& file) {
  BackupFile unsignedCopy = file;
  unsignedCopy.Signature = BackupSignature{};
  auto encoded = base::EncodeChecked(backupFileJson(unsignedCopy));
  if (!encoded) {
    return Fail(Errorf(encoded.error(), "encode backup signature payload: {}", encoded.error()));
  }
  return encoded;
}

std::string backupVaultID(base::ByteView vaultKey) { return base::Sha256Hex(vaultKey); }

// --- Signing and verification --------------------------------------------------------------

Error signBackupFile(BackupFile& file) {
  auto key = backupSigningPrivateKey();
  if (!key) return key.error();
  if (!key->has_value()) return {};
  const base::SecureBytes& priv = **key;
  const base::ByteView seed(priv.data(), base::kEd25519SeedSize);
  const base::ByteView pub(priv.data() + base::kEd25519SeedSize, base::kEd25519PublicKeySize);
  // A key whose public half is not its seed's would write a backup that can never verify.
  if (base::ByteView(base::Ed25519PublicFromSeed(seed)).sv() != pub.sv()) {
    return base::NewError("backup signing key is invalid: its public half does not match its seed");
  }
  auto roots = backupTrustedPublicKeys();
  if (!roots) return roots.error();
  if (roots->configured && !roots->contains(pub)) {
    return base::NewError("backup signing key is not trusted");
  }
  auto message = backupSigningPayload(file);
  if (!message) return message.error();
  auto sig = base::Ed25519Sign(priv, *message);
  if (!sig) return sig.error();
  file.Signature.Algorithm = std::string(kEd25519);
  file.Signature.PublicKey = base::Base64Encode(pub);
  file.Signature.Value = base::Base64Encode(*sig);
  return {};
}

Error verifyBackupFileSignature(const BackupFile& file) {
  auto roots = backupTrustedPublicKeys();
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

Result<BackupSignatureStatus> BackupSignatureStatusForFile(std::string_view path) {
  auto bytes = ReadFileFunc(std::string(path));
  if (!bytes) return Fail(Errorf(bytes.error(), "read backup file: {}", bytes.error()));
  auto file = DecodeBackupFile(*bytes);
  if (!file) return Fail(Errorf(file.error(), "decode backup file: {}", file.error()));
  return BackupSignatureStatusForBackupFile(*file);
}

Result<BackupSignatureStatus> BackupSignatureStatusForBackupFile(const BackupFile& file) {
  auto roots = backupTrustedPublicKeys();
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
  status.SignerFingerprint = base::Sha256Hex(*pub);
  status.Trusted = roots->contains(*pub);
  if (roots->configured && !status.Trusted) status.Error = "backup signature signer is not trusted";
  return status;
}

}  // namespace velk::store
