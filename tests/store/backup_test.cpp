// Backups: the file format as an outside reader sees it, export and restore into a fresh home,
// signatures against trust roots, the checks that leave the home untouched, the pre-restore
// snapshot and its rollback, signature status and pruning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audit/log.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/store.hpp"
#include "support/support.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::PathsFor;
using testing::TempDir;
using testing::VaultTest;

// Two distinct secrets on purpose: this one seals the backup file, and kNewMaster is the master
// password of the vault after a restore. With kPassword for vaults that were never restored, a
// test can tell from the password that opens a vault which one it has.
constexpr char kPassphrase[] = "backup passphrase";
constexpr char kNewMaster[] = "a different master password";

using testsupport::EnvGuard;

// An Ed25519 key pair in the forms the environment variables take.
struct SigningKey {
  // 64 bytes, the size both signing key variables must decode to: 32 bytes of seed, then the 32 of
  // pub.
  base::SecureBytes priv;  // seed || public key
  base::Bytes pub;

  // Both halves come from one random seed, so they match and the key passes the export's check
  // that the public half belongs to the seed. SigningKeyErrors_WriteNoFile builds a key that
  // breaks this rule.
  static SigningKey Generate() {
    base::Bytes seed = base::RandomBytes(32);
    SigningKey k{base::Ed25519PrivateFromSeed(seed), base::Ed25519PublicFromSeed(seed)};
    return k;
  }
  // B64 and Hex are the values for the two signing key variables; PubHex is one entry of the
  // comma-separated trust root list.
  std::string B64() const { return base::Base64Encode(priv); }
  std::string Hex() const { return base::HexEncode(priv); }
  std::string PubHex() const { return base::HexEncode(pub); }
};

// A file that is missing or cannot be read gives the same result as an empty one, so a test that
// depends on real content has to check for it separately.
std::string ReadOrEmpty(const std::string& path) {
  auto b = base::ReadFile(path);
  return b ? *b : std::string();
}

// The error_code overload keeps a missing home from throwing: the loop then runs zero times and
// the result is empty. The order is whatever the directory yields, so callers index into the
// result after checking its size.
std::vector<std::string> SnapshotDirs(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home, ec)) {
    if (e.path().filename().string().rfind(".pre-restore-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Holds a source vault, h_, and a second store, fresh_, whose home does not exist until a test
// initialises it or restores into it. Both work through env_, and tests replace hooks in env_
// after construction and expect fresh_ to use them.
class BackupTest : public VaultTest {
 public:
  BackupTest()
      : noKeyB64_(kBackupSigningKeyB64Env, std::nullopt),
        noKeyHex_(kBackupSigningKeyHexEnv, std::nullopt),
        noRoots_(kBackupTrustRootsHexEnv, std::nullopt),
        h_(InitAndOpen()),
        freshPaths_(PathsFor(base::JoinPath(dir_.path(), "fresh"))),
        fresh_(Store::NewForPaths(freshPaths_, env_)),
        out_(base::JoinPath(dir_.path(), "backups/nightly.velk-backup")) {}

  // The second value holds a backslash escape as literal text together with <, & and >, characters
  // a JSON writer might rewrite. It must come back unchanged, which the comparison of whole states
  // after a restore checks.
  void AddItems() {
    ASSERT_TRUE(h_.UpsertItem("OPENAI_API_KEY", "kv", "sk-live-123", {}).has_value());
    ASSERT_TRUE(h_.UpsertItem("gcp.json", "file", "{\"k\":\"\\u00e9<&>\"}", {}).has_value());
  }
  // On failure this records the error and returns an empty checkpoint, so the calling test goes on
  // instead of reading a value that is not there.
  AuditCheckpoint Export() {
    auto cp = h_.ExportBackup(base::Background(), out_, kPassphrase);
    EXPECT_TRUE(cp.has_value()) << cp.error().message();
    return cp.value_or(AuditCheckpoint{});
  }
  // Unseals with kPassphrase and puts the restored vault under kNewMaster, so a later open of
  // fresh_ needs kNewMaster whatever password its home had before.
  base::Result<AuditCheckpoint> RestoreFresh(const std::string& path) {
    return fresh_.RestoreBackup(base::Background(), path, kPassphrase, kNewMaster);
  }
  // A backup file around `payload` (JSON text), sealed under kPassphrase.
  std::string Craft(const std::string& payload, const kdfSpec* kdf = nullptr) {
    // The wrap gives both the key that seals the payload and the spec that goes into the file,
    // from which the reader derives the same key again. Vault identity, checkpoint and signature
    // stay empty.
    auto wrap = derivePasswordWrap(kPassphrase, env_);
    EXPECT_TRUE(wrap.has_value());
    auto blob = sealBytes(wrap->key, payload);
    EXPECT_TRUE(blob.has_value());
    BackupFile f;
    f.Version = 1;
    f.ExportedAt = base::Now();
    f.KDF = kdf ? *kdf : wrap->spec;
    f.Payload = *blob;
    // The hash covers the plaintext, not the sealed bytes. Because it matches the payload, a
    // crafted file passes decryption and the integrity check, and what a test then sees depends on
    // the payload's content.
    f.Integrity = base::Sha256Hex(payload);
    std::string path = base::JoinPath(dir_.path(), "crafted.velk-backup");
    // A base::Error is true when it holds an error, so EXPECT_FALSE and ASSERT_FALSE around such
    // calls mean that the call succeeded.
    EXPECT_FALSE(base::WriteFileAtomic(path, EncodeBackupFile(f)));
    return path;
  }
  // The text in extra is spliced in just before the closing brace, so it has to be empty or start
  // with a comma, as in ,"vault_key":"...".
  static std::string StatePayload(std::string extra) {
    return "{\"state\":" + EncodeState(NewState()) + extra + "}";
  }

  // Members are initialised in this order, and the code relies on it: the guards clear the signing
  // variables before a vault is opened, and freshPaths_ exists before fresh_ is built from it.
  // Signing settings of the machine running the tests therefore do not leak in.
  EnvGuard noKeyB64_, noKeyHex_, noRoots_;
  Handle h_;
  paths::Paths freshPaths_;
  Store fresh_;
  std::string out_;
};

// --- Export and restore -------------------------------------------------------------------------

TEST_F(BackupTest, ExportedBackup_RestoresIntoFreshHomeWithItemsAndVerifyingAuditLog) {
  AddItems();
  // Has to be read before the export, which appends an event of its own to this log; the backup
  // carries the log as it was before that event.
  const std::string auditBefore = ReadOrEmpty(paths_.AuditPath);
  AuditCheckpoint cp = Export();
  auto events = AuditEvents();
  ASSERT_GE(events.size(), 2u);
  // The checkpoint names the last event before the export's own. With five events after the
  // export, for example, the export is at index 4 and the checkpoint must match index 3.
  EXPECT_EQ(cp.Sequence, events[events.size() - 2].Sequence);
  EXPECT_EQ(cp.Hash, events[events.size() - 2].Hash);
  const audit::Event& exportEvent = events.back();
  EXPECT_EQ(exportEvent.Type, "override");
  EXPECT_EQ(exportEvent.Actor, "user");
  EXPECT_EQ(base::Encode(exportEvent.Details),
            base::Encode(base::Json{{"action", "backup.export"},
                                    {"audit_checkpoint", cp.Hash},
                                    {"audit_sequence", cp.Sequence},
                                    {"output_path", out_}}));
  auto info = base::Stat(out_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0600u);

  auto restored = RestoreFresh(out_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  // A restore returns the checkpoint stored in the file, so it equals what the export returned.
  EXPECT_EQ(*restored, cp);

  auto opened = fresh_.OpenWithPassword(base::Background(), kNewMaster);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->state(), h_.state());
  // The identity is the SHA-256 of the vault key, so equal identities show that the key itself
  // travelled in the backup and was not generated anew.
  EXPECT_EQ(opened->BackupVaultID(), h_.BackupVaultID());

  // The restored log is the exported copy plus the restore event, keyed by the vault's key.
  const std::string restoredLog = ReadOrEmpty(freshPaths_.AuditPath);
  // If the restored log were shorter than the old one, substr would return what there is and the
  // comparison would fail without throwing.
  ASSERT_EQ(restoredLog.substr(0, auditBefore.size()), auditBefore);
  audit::Log log(freshPaths_.AuditPath, env_);
  // The key comes from the vault just opened, so verification also proves that the restored vault
  // and the restored log belong together.
  log.WithKey(opened->AuditHMACKey());
  auto report = log.VerifyDetailed();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->OK) << report->Err.message();
  auto restoredEvents = log.Events();
  ASSERT_TRUE(restoredEvents.has_value());
  const audit::Event& last = restoredEvents->back();
  EXPECT_EQ(last.Type, "restore");
  EXPECT_EQ(last.Scheme, audit::kSchemeHMACSHA256);
  // The export event is not in the exported copy, so the restored chain ends at the checkpoint and
  // the restore event takes the next number. In the source home the export event followed that
  // same checkpoint, so the two logs part here.
  EXPECT_EQ(last.Sequence, cp.Sequence + 1);
  EXPECT_EQ(base::Encode(last.Details), base::Encode(base::Json{{"checkpoint_hash", cp.Hash},
                                                                {"checkpoint_seq", cp.Sequence},
                                                                {"new_append_chain", true},
                                                                {"source_path", out_}}));
  // A snapshot directory is made even when the home held no vault to save.
  EXPECT_EQ(SnapshotDirs(freshPaths_.HomeDir).size(), 1u);
}

// After a restore over a vault, the previous copy (what stands in for a damaged vault file) is
// of the restored vault: a vault file cut short before the next change does not bring back the
// vault the restore replaced.
TEST_F(BackupTest, Restore_LeavesAPreviousCopyOfTheRestoredVault) {
  AddItems();
  Export();
  ASSERT_FALSE(fresh_.Init(base::Background(), kNewMaster));
  {
    // The block ends this handle's life before the restore. The extra item makes the replaced
    // vault differ from the restored one, so a leftover previous copy would show in the comparison
    // of states below.
    auto replaced = fresh_.OpenWithPassword(base::Background(), kNewMaster);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    ASSERT_TRUE(replaced->UpsertItem("REPLACED_ONLY", "kv", "old", {}).has_value());
  }
  auto restored = RestoreFresh(out_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();

  const std::string bytes = ReadOrEmpty(freshPaths_.StatePath);
  // Half of the JSON cannot be parsed, so the open below can succeed only from the previous copy.
  // That copy must hold the state of h_, without REPLACED_ONLY.
  ASSERT_FALSE(base::WriteFileAtomic(freshPaths_.StatePath, bytes.substr(0, bytes.size() / 2)));
  auto opened = fresh_.OpenWithPassword(base::Background(), kNewMaster);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->state(), h_.state());
}

TEST_F(BackupTest, UnsignedExport_WritesEmptySignatureAndNeedsNoRoots) {
  Export();
  const std::string text = ReadOrEmpty(out_);
  // The match runs through the closing brace of the whole file, so it pins the signature as the
  // last member as well as its indentation and its empty values.
  EXPECT_NE(text.find("\"signature\": {\n    \"algorithm\": \"\",\n    \"public_key\": \"\",\n"
                      "    \"value\": \"\"\n  }\n}"),
            std::string::npos)
      << text;
  {
    // A configured trust root makes a signature mandatory. The refusal comes before the home
    // directory is created, which the check on HomeDir shows.
    EnvGuard roots(kBackupTrustRootsHexEnv, SigningKey::Generate().PubHex());
    auto r = RestoreFresh(out_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "backup signature is required");
    EXPECT_FALSE(base::Exists(freshPaths_.HomeDir));
  }
  // The guard has gone out of scope and no roots are set, so the very same file is now accepted.
  EXPECT_TRUE(RestoreFresh(out_).has_value());
}

TEST_F(BackupTest, Export_PassphraseRules) {
  auto empty = h_.ExportBackup(base::Background(), out_, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "backup passphrase is required");
  EXPECT_FALSE(base::Exists(out_));

  // Blanks count as a passphrase and are used as they are. Three blanks seal and open the file,
  // while one blank derives another key and fails authentication; trimming on either side would
  // break one of these two checks.
  auto blanks = h_.ExportBackup(base::Background(), out_, "   ");
  ASSERT_TRUE(blanks.has_value()) << blanks.error().message();
  EXPECT_TRUE(fresh_.RestoreBackup(base::Background(), out_, "   ", kNewMaster).has_value());
  auto trimmed = fresh_.RestoreBackup(base::Background(), out_, " ", kNewMaster);
  ASSERT_FALSE(trimmed.has_value());
  EXPECT_TRUE(base::Is(trimmed.error(), ErrCipherAuthenticationFailed));
}

TEST_F(BackupTest, Export_RefusesSymlinkAndReplacesFileAsPrivate) {
  const std::string victim = base::JoinPath(dir_.path(), "victim");
  ASSERT_FALSE(base::WriteFileAtomic(victim, "keep", 0644));
  // The parent directory must exist before the link can be placed in it. Other tests skip this
  // step because an export creates the directory of its output path.
  ASSERT_FALSE(base::MkdirAll(base::Dir(out_)));
  ASSERT_EQ(::symlink(victim.c_str(), out_.c_str()), 0);
  auto r = h_.ExportBackup(base::Background(), out_, kPassphrase);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write backup file: refusing to overwrite symlink " + out_);
  // The refusal must come before anything is written through the link, so the target keeps its
  // content.
  EXPECT_EQ(ReadOrEmpty(victim), "keep");

  ASSERT_FALSE(base::Remove(out_));
  // The old file is readable by others. The export has to replace its mode as well as its content
  // and end at 0600, not inherit 0644.
  ASSERT_FALSE(base::WriteFileAtomic(out_, "old", 0644));
  Export();
  auto info = base::Stat(out_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0600u);
}

// An outside reader that knows only the file format recovers the payload with the passphrase.
// Uses the real key derivation, so it also pins the parameters an export writes.
TEST(BackupFormat, IndependentReader_DecryptsWithPassphrase) {
  TempDir dir;
  EnvGuard noKeyB64(kBackupSigningKeyB64Env, std::nullopt);
  EnvGuard noKeyHex(kBackupSigningKeyHexEnv, std::nullopt);
  paths::Paths p = PathsFor(base::JoinPath(dir.path(), "home"));
  const base::Environment env = base::Environment::System();
  Store store = Store::NewForPaths(p, env);
  ASSERT_FALSE(store.Init(base::Background(), kPassword));
  auto h = store.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(h.has_value());
  // The byte 0xff is not valid UTF-8 and could not stand in a JSON string as it is, so the value
  // must be carried in base64 to survive.
  ASSERT_TRUE(h->UpsertItem("TOKEN", "kv", "s3cr\xff", {}).has_value());
  const std::string auditBytes = ReadOrEmpty(p.AuditPath);
  const std::string out = base::JoinPath(dir.path(), "b.velk-backup");
  ASSERT_TRUE(h->ExportBackup(base::Background(), out, kPassphrase).has_value());

  const std::string text = ReadOrEmpty(out);
  ASSERT_FALSE(text.empty());
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  auto file = base::ParseOrdered(text);
  ASSERT_TRUE(file.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : file->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "vault_id", "exported_at", "kdf", "payload",
                                            "integrity", "audit_checkpoint", "signature"}));
  const auto& kdf = (*file)["kdf"];
  // A parameter that does not apply to the derivation is left out of the spec, not written as
  // zero.
  EXPECT_EQ(base::Encode(kdf).find("iterations"), std::string::npos);
  // These are ASSERTs because the derivation below repeats the same numbers. If an export wrote
  // other parameters, decryption would fail with an error that says nothing about the cause.
  ASSERT_EQ(kdf["name"], "argon2id");
  ASSERT_EQ(kdf["time"], 3);
  ASSERT_EQ(kdf["memory"], 65536);
  ASSERT_EQ(kdf["parallelism"], 1);
  ASSERT_EQ(kdf["key_length"], 32);
  auto salt = base::Base64Decode(kdf["salt"].get<std::string>());
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(salt->size(), 16u);
  auto key = base::Argon2id(kPassphrase, *salt, 3, 65536, 1, 32);
  ASSERT_TRUE(key.has_value());
  auto nonce = base::Base64Decode((*file)["payload"]["nonce"].get<std::string>());
  auto ct = base::Base64Decode((*file)["payload"]["ciphertext"].get<std::string>());
  ASSERT_TRUE(nonce.has_value() && ct.has_value());
  ASSERT_EQ(nonce->size(), 12u);
  // AesGcmOpen takes one buffer with the nonce in front, while the file stores nonce and
  // ciphertext apart. The 12 nonce bytes therefore go first and the ciphertext is appended to
  // them.
  base::Bytes sealed = *nonce;
  sealed.insert(sealed.end(), ct->begin(), ct->end());
  auto plain = base::AesGcmOpen(*key, sealed);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(base::Sha256Hex(*plain), (*file)["integrity"]);

  // Compact payload: state, vault key, the audit log's bytes unchanged.
  EXPECT_EQ(plain->view().find('\n'), std::string_view::npos);
  auto payload = base::ParseOrdered(plain->view());
  ASSERT_TRUE(payload.has_value());
  keys.clear();
  for (const auto& [k, v] : payload->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "vault_key", "audit_jsonl"}));
  auto vaultKey = base::Base64Decode((*payload)["vault_key"].get<std::string>());
  ASSERT_TRUE(vaultKey.has_value());
  EXPECT_EQ(vaultKey->size(), 32u);
  // The identity in the clear part of the file is a hash of the key inside the sealed part. That
  // lets pruning tell vaults apart without a passphrase and without exposing the key.
  EXPECT_EQ(base::Sha256Hex(*vaultKey), (*file)["vault_id"]);
  auto audit = base::Base64Decode((*payload)["audit_jsonl"].get<std::string>());
  ASSERT_TRUE(audit.has_value());
  // Compared with the bytes read before the export, so the copy holds neither the export event nor
  // any reformatting. A changed byte could break the event chain.
  EXPECT_EQ(base::ByteView(*audit).sv(), auditBytes);
  const auto& items = (*payload)["state"]["items"];
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items.begin().value();
  EXPECT_EQ(item["name"], "TOKEN");
  auto value = base::Base64Decode(item["value"].get<std::string>());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(base::ByteView(*value).sv(), "s3cr\xff");
}

// The exact bytes of the file and of what its signature covers: members in order, the vault
// identity left out when empty, the signature always present (emptied in the signed form).
TEST(BackupFormat, WritesTheFileBytesAndSignsTheCompactFormWithoutTheSignature) {
  // Every member is filled except the KDF's fourth value, the iterations, which is zero and so
  // must not appear in the output.
  BackupFile full;
  full.Version = 1;
  full.VaultID = "ab12";
  // 120000000 nanoseconds is written as .12, with the trailing zeros dropped. The signature covers
  // this text, so the encoder must write the same instant the same way each time.
  full.ExportedAt = base::Time::FromUnix(1797156000, 120000000);
  full.KDF = {"argon2id", "c2FsdA==", 32, 0, 3, 65536, 1};
  full.Payload = {"bm9uY2U=", "Y3Q="};
  full.Integrity = "00ff";
  full.Checkpoint = {7, "abc"};
  full.Signature = {"Ed25519", "cHVi", "c2ln"};
  struct Case {
    std::string name;
    BackupFile file;
    std::string wantFile;
    std::string wantSigned;
  };
  // The empty case shows which zero values are dropped and which are kept. The vault identity and
  // the KDF's time, memory and parallelism vanish, while version, key_length and the checkpoint's
  // sequence are written as 0. Changing either set changes the signed bytes, and signatures on
  // existing backups would stop verifying.
  const std::vector<Case> cases = {
      {"signed", full, R"({
  "version": 1,
  "vault_id": "ab12",
  "exported_at": "2026-12-13T10:00:00.12Z",
  "kdf": {
    "name": "argon2id",
    "salt": "c2FsdA==",
    "key_length": 32,
    "time": 3,
    "memory": 65536,
    "parallelism": 1
  },
  "payload": {
    "nonce": "bm9uY2U=",
    "ciphertext": "Y3Q="
  },
  "integrity": "00ff",
  "audit_checkpoint": {
    "sequence": 7,
    "hash": "abc"
  },
  "signature": {
    "algorithm": "Ed25519",
    "public_key": "cHVi",
    "value": "c2ln"
  }
})",
       R"({"version":1,"vault_id":"ab12","exported_at":"2026-12-13T10:00:00.12Z",)"
       R"("kdf":{"name":"argon2id","salt":"c2FsdA==","key_length":32,"time":3,"memory":65536,)"
       R"("parallelism":1},"payload":{"nonce":"bm9uY2U=","ciphertext":"Y3Q="},"integrity":"00ff",)"
       R"("audit_checkpoint":{"sequence":7,"hash":"abc"},)"
       R"("signature":{"algorithm":"","public_key":"","value":""}})"},
      {"empty", BackupFile{}, R"({
  "version": 0,
  "exported_at": "0001-01-01T00:00:00Z",
  "kdf": {
    "name": "",
    "salt": "",
    "key_length": 0
  },
  "payload": {
    "nonce": "",
    "ciphertext": ""
  },
  "integrity": "",
  "audit_checkpoint": {
    "sequence": 0,
    "hash": ""
  },
  "signature": {
    "algorithm": "",
    "public_key": "",
    "value": ""
  }
})",
       R"({"version":0,"exported_at":"0001-01-01T00:00:00Z","kdf":{"name":"","salt":"",)"
       R"("key_length":0},"payload":{"nonce":"","ciphertext":""},"integrity":"",)"
       R"("audit_checkpoint":{"sequence":0,"hash":""},)"
       R"("signature":{"algorithm":"","public_key":"","value":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeBackupFile(c.file), c.wantFile);
    // The full case carries a filled signature, yet its signed form has the three signature
    // members empty. A signer and a verifier thus compute the same bytes before and after the
    // signature is added.
    auto signedForm = backupSigningPayload(c.file);
    ASSERT_TRUE(signedForm.has_value());
    EXPECT_EQ(*signedForm, c.wantSigned);
    // Decoding and encoding again must give the same bytes, because a verifier rebuilds the signed
    // form from the decoded file and not from the original text.
    auto back = DecodeBackupFile(c.wantFile);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(EncodeBackupFile(*back), c.wantFile);
  }
}

TEST(BackupFormat, DecodeReadsNullAsEmptyAndNamesTheMemberThatFails) {
  for (const char* text : {"null", "{}",
                           R"({"exported_at":null,"kdf":null,"payload":null,
                               "audit_checkpoint":null,"signature":null})"}) {
    SCOPED_TRACE(text);
    auto file = DecodeBackupFile(text);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // Re-encoding is used to compare whole records: absent members, null members and a bare null
    // must all decode to the default record.
    EXPECT_EQ(EncodeBackupFile(*file), EncodeBackupFile(BackupFile{}));
  }
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Each text is wrong in one place except the last, which has two bad members. There signature
  // comes first in the text, but the error names version, since members are read in the order of
  // the record and not of the input. A number of the right kind can still fail on range, as -1
  // does for a uint32.
  const std::vector<Case> cases = {
      {"broken", "{", "unexpected end of JSON input"},
      {"an array", "[]", "json: cannot unmarshal array into backup file"},
      {"a number", "5", "json: cannot unmarshal number into backup file"},
      {"version as text", R"({"version":"1"})",
       "json: cannot unmarshal string into field version of type int64"},
      {"vault_id a number", R"({"vault_id":1})",
       "json: cannot unmarshal number into field vault_id of type string"},
      {"exported_at a number", R"({"exported_at":5})",
       R"(json: cannot unmarshal number into field "exported_at" of type time)"},
      {"exported_at empty", R"({"exported_at":""})",
       R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"kdf a number", R"({"kdf":5})",
       R"(json: cannot unmarshal number into field "kdf" of type object)"},
      {"kdf time negative", R"({"kdf":{"time":-1}})",
       R"(json: cannot unmarshal number -1 into field "time" of type uint32)"},
      {"payload an array", R"({"payload":[]})",
       R"(json: cannot unmarshal array into field "payload" of type object)"},
      {"payload nonce a number", R"({"payload":{"nonce":1}})",
       "json: cannot unmarshal number into field nonce of type string"},
      {"integrity an array", R"({"integrity":[]})",
       "json: cannot unmarshal array into field integrity of type string"},
      {"checkpoint a string", R"({"audit_checkpoint":"x"})",
       R"(json: cannot unmarshal string into field "audit_checkpoint" of type object)"},
      {"sequence as text", R"({"audit_checkpoint":{"sequence":"7"}})",
       "json: cannot unmarshal string into field sequence of type int64"},
      {"signature a number", R"({"signature":1})",
       R"(json: cannot unmarshal number into field "signature" of type object)"},
      {"signature value a number", R"({"signature":{"value":1}})",
       "json: cannot unmarshal number into field value of type string"},
      {"members decided in the record's order", R"({"signature":1,"version":"x"})",
       "json: cannot unmarshal string into field version of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = DecodeBackupFile(c.text);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message(), c.want);
  }
}

// --- Restore checks that leave the home untouched
// -------------------------------------------------

TEST_F(BackupTest, Restore_FailuresBeforeTheSnapshotLeaveHomeUntouched) {
  Export();
  // Gives the target home a vault and a log of its own, so the comparisons below have real content
  // that a failed restore could damage.
  ASSERT_FALSE(fresh_.Init(base::Background(), kPassword));
  const std::string vaultBefore = ReadOrEmpty(freshPaths_.StatePath);
  const std::string auditBefore = ReadOrEmpty(freshPaths_.AuditPath);

  auto text = ReadOrEmpty(out_);
  auto decoded = DecodeBackupFile(text);
  ASSERT_TRUE(decoded.has_value());
  BackupFile badIntegrity = *decoded;
  // The right length for a SHA-256 in hex, but not the hash of this payload. Decryption still
  // succeeds, so the failure comes from the integrity comparison.
  badIntegrity.Integrity = std::string(64, '0');
  const std::string badIntegrityPath = base::JoinPath(dir_.path(), "integrity.velk-backup");
  ASSERT_FALSE(base::WriteFileAtomic(badIntegrityPath, EncodeBackupFile(badIntegrity)));
  BackupFile hugeKdf = *decoded;
  // 4 << 20 is 4194304, four times the accepted maximum of 1048576. Only the recorded number
  // changes; the payload was sealed with the original parameters.
  hugeKdf.KDF.memory = 4u << 20;
  const std::string hugeKdfPath = base::JoinPath(dir_.path(), "kdf.velk-backup");
  ASSERT_FALSE(base::WriteFileAtomic(hugeKdfPath, EncodeBackupFile(hugeKdf)));
  // The key is 16 bytes where 32 are needed. The rest of the file is consistent, so the restore
  // gets through decryption and integrity before it rejects the key.
  const std::string shortKey =
      Craft(StatePayload(",\"vault_key\":\"" + base::Base64Encode(std::string(16, 'k')) + "\""));
  const std::string notJson = base::JoinPath(dir_.path(), "notjson.velk-backup");
  ASSERT_FALSE(base::WriteFileAtomic(notJson, "{"));

  int derivations = 0;
  // The capture copies the current hook before the assignment replaces it, so real is the original
  // function and the wrapper does not call itself. Both derivations are wrapped, so work by either
  // one is counted.
  env_.passwordHashing.Argon2id = [&, real = env_.passwordHashing.Argon2id](auto... args) {
    ++derivations;
    return real(args...);
  };
  env_.passwordHashing.Pbkdf2Sha256 = [&, real = env_.passwordHashing.Pbkdf2Sha256](auto... args) {
    ++derivations;
    return real(args...);
  };

  struct Case {
    // When wantsCipherAuth is set, the error must also match ErrCipherAuthenticationFailed, so a
    // caller can recognise a wrong passphrase without comparing message text.
    std::string name, path, passphrase, master, want;
    bool wantsCipherAuth = false;
  };
  const std::vector<Case> cases = {
      {"empty passphrase", out_, "", kNewMaster, "backup passphrase is required"},
      {"empty master password", out_, kPassphrase, "", "master password is required"},
      {"missing file", out_ + ".missing", kPassphrase, kNewMaster,
       "read backup file: open " + out_ + ".missing: no such file or directory"},
      {"not JSON", notJson, kPassphrase, kNewMaster,
       "decode backup file: unexpected end of JSON input"},
      {"wrong passphrase", out_, "wrong", kNewMaster,
       "decrypt backup payload: cipher authentication failed: cipher: message authentication "
       "failed",
       true},
      {"changed integrity", badIntegrityPath, kPassphrase, kNewMaster,
       "backup integrity check failed"},
      {"kdf beyond bounds", hugeKdfPath, kPassphrase, kNewMaster,
       "invalid kdf parameter memory=4194304 (at most 1048576 accepted)"},
      {"16-byte vault key", shortKey, kPassphrase, kNewMaster, "backup vault key is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so derivations done for earlier files do not count against this one.
    derivations = 0;
    auto r = fresh_.RestoreBackup(base::Background(), c.path, c.passphrase, c.master);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(base::Is(r.error(), ErrCipherAuthenticationFailed), c.wantsCipherAuth);
    // The limits must be checked before the derivation starts. Otherwise a file could make the
    // restore spend the memory it asks for before being refused.
    if (c.name == "kdf beyond bounds") {
      EXPECT_EQ(derivations, 0);
    }
    EXPECT_EQ(ReadOrEmpty(freshPaths_.StatePath), vaultBefore);
    EXPECT_EQ(ReadOrEmpty(freshPaths_.AuditPath), auditBefore);
    EXPECT_TRUE(SnapshotDirs(freshPaths_.HomeDir).empty());
  }
}

TEST_F(BackupTest, Restore_PayloadWithoutKeyOrAuditLog) {
  // No vault key: a fresh random one. No audit copy: the live log stays and gains the event.
  ASSERT_FALSE(fresh_.Init(base::Background(), kPassword));
  const std::string auditBefore = ReadOrEmpty(freshPaths_.AuditPath);
  ASSERT_FALSE(auditBefore.empty());
  // The payload holds a state and nothing else, so the restore has to supply a key and leave the
  // log that is already in the home.
  const std::string path = Craft(StatePayload(""));
  auto r = RestoreFresh(path);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The crafted file records no checkpoint, so the result is the empty one.
  EXPECT_EQ(*r, AuditCheckpoint{});
  auto opened = fresh_.OpenWithPassword(base::Background(), kNewMaster);
  ASSERT_TRUE(opened.has_value());
  EXPECT_NE(opened->BackupVaultID(), h_.BackupVaultID());
  const std::string after = ReadOrEmpty(freshPaths_.AuditPath);
  ASSERT_EQ(after.substr(0, auditBefore.size()), auditBefore);
  audit::Log log(freshPaths_.AuditPath, env_);
  // Verification passes with the new key although the earlier events belong to the replaced vault.
  // The target was only initialised, and those first events carry no key, while the restore event
  // is written under the new one.
  log.WithKey(opened->AuditHMACKey());
  EXPECT_FALSE(log.Verify());
  auto events = log.Events();
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->back().Type, "restore");
}

// --- Snapshot and rollback ----------------------------------------------------------------------

class RestoreRollbackTest : public BackupTest {
 public:
  // The export runs before a test replaces any hook, so the backup is good and the failures come
  // from the restore. The saved bytes are the old pair that a rollback must bring back exactly.
  void SetUp() override {
    Export();
    ASSERT_FALSE(fresh_.Init(base::Background(), kPassword));
    vaultBefore_ = ReadOrEmpty(freshPaths_.StatePath);
    auditBefore_ = ReadOrEmpty(freshPaths_.AuditPath);
  }
  std::string vaultBefore_, auditBefore_;
};

TEST_F(RestoreRollbackTest, FailureWritingAuditLog_PutsBothFilesBack) {
  env_.files.WriteFile = [&, real = env_.files.WriteFile](std::string_view path,
                                                          std::string_view data, mode_t mode) {
    // Fails the write of the restored log but lets through a write of the old bytes to the same
    // path. The rollback can therefore put the old log back while the restore itself cannot
    // finish.
    if (path == freshPaths_.AuditPath && data != auditBefore_) return base::NewError("disk full");
    return real(path, data, mode);
  };
  auto r = RestoreFresh(out_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "restore audit chain: disk full");
  EXPECT_EQ(ReadOrEmpty(freshPaths_.StatePath), vaultBefore_);
  EXPECT_EQ(ReadOrEmpty(freshPaths_.AuditPath), auditBefore_);
  auto snapshots = SnapshotDirs(freshPaths_.HomeDir);
  // The snapshot stays after a successful rollback, with copies of both files, in a directory that
  // only its owner can enter.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(ReadOrEmpty(base::JoinPath(snapshots[0], "vault.json")), vaultBefore_);
  EXPECT_EQ(ReadOrEmpty(base::JoinPath(snapshots[0], "audit.jsonl")), auditBefore_);
  auto mode = base::Stat(snapshots[0]);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->mode, 0700u);
  // The old password opens the vault again, so the rollback brought back a usable vault.
  EXPECT_TRUE(fresh_.OpenWithPassword(base::Background(), kPassword).has_value());
}

TEST_F(RestoreRollbackTest, FailedRollback_IsReportedWithSnapshotPath) {
  env_.files.WriteFile = [&, real = env_.files.WriteFile](std::string_view path,
                                                          std::string_view data, mode_t mode) {
    // Writes to both live paths fail whatever the data, so the rollback fails too. Snapshot files
    // have other paths and are still written. The expected error begins with the audit step, so
    // the restore must not reach a failing write to the vault path before it.
    if (path == freshPaths_.AuditPath || path == freshPaths_.StatePath) {
      return base::NewError("disk full");
    }
    return real(path, data, mode);
  };
  auto r = RestoreFresh(out_);
  ASSERT_FALSE(r.has_value());
  auto snapshots = SnapshotDirs(freshPaths_.HomeDir);
  ASSERT_EQ(snapshots.size(), 1u);
  // The message keeps the first cause, then names the snapshot directory and the reason the
  // rollback failed, because the user needs that path to recover.
  EXPECT_EQ(r.error().message(),
            "restore audit chain: disk full; rolling back from pre-restore snapshot " +
                snapshots[0] + " failed: restore vault.json: disk full");
  // The snapshot still holds what the user needs to recover by hand.
  EXPECT_EQ(ReadOrEmpty(base::JoinPath(snapshots[0], "vault.json")), vaultBefore_);
}

TEST_F(BackupTest, RollbackIntoEmptyHome_RemovesRestoredFiles) {
  Export();
  // Every lock attempt fails with ENOLCK, which the error turns into "no locks available". The
  // restore gets as far as the audit log and then has to undo its work.
  env_.files.Flock = [](int, int) {
    errno = ENOLCK;
    return -1;
  };
  auto r = RestoreFresh(out_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "restore audit chain: lock audit log: no locks available");
  // The home had neither file before, so undoing means removing them, not leaving empty ones. The
  // snapshot directory remains all the same.
  EXPECT_FALSE(base::Exists(freshPaths_.StatePath));
  EXPECT_FALSE(base::Exists(freshPaths_.AuditPath));
  EXPECT_EQ(SnapshotDirs(freshPaths_.HomeDir).size(), 1u);
}

// A restore killed between any two of its file operations (the process simply ends: no
// rollback, no destructors) leaves, once the next command has recovered, the old pair or the
// restored pair: never a vault beside an audit log that is not its own.
TEST_F(RestoreRollbackTest, KilledAtAnyPoint_RecoveryLeavesAMatchingPair) {
  const std::string journal = base::JoinPath(freshPaths_.HomeDir, ".restore-journal");
  // Opens the vault and checks the log with that vault's key. Returning an AssertionResult puts
  // the underlying error into the failure message along with the kill point.
  auto verifies = [&](const char* password) {
    auto h = fresh_.OpenWithPassword(base::Background(), password);
    if (!h) return ::testing::AssertionFailure() << "open: " << h.error().message();
    audit::Log log(freshPaths_.AuditPath, env_);
    log.WithKey(h->AuditHMACKey());
    if (base::Error e = log.Verify()) return ::testing::AssertionFailure() << e.message();
    return ::testing::AssertionSuccess();
  };
  // Exit codes of the child, both different from the 0 it uses when killed at a step.
  constexpr int kFinished = 3, kFailed = 4;
  std::set<std::string> outcomes;
  bool finished = false;
  // Each round lets a child run one step further before it dies, until a child gets through the
  // whole restore. Point 1 is before the first file operation, point 2 after it, point 3 before
  // the second. The limit of 100 keeps the loop from running for ever.
  for (int point = 1; !finished && point < 100; ++point) {
    // The child works on the same directory but on its own copy of memory. Hooks it installs in
    // env_ are gone with it, and the parent recovers with the unchanged environment.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int seen = 0;
      auto step = [&] {
        // _exit ends the process without destructors, as a kill would. It also keeps the child
        // from cleaning up the temporary directory that the parent still uses.
        if (++seen == point) ::_exit(0);
      };
      // Every file operation of the restore is a kill point before and after it.
      auto around = [&](auto& hook) {
        // The wrapper passes the arguments and the result through unchanged, so the restore
        // behaves normally up to the chosen step. The counter is shared by all hooks through step,
        // so points number the operations in the order they happen, whichever hook they use.
        hook = [step, real = hook](auto&&... args) {
          step();
          auto result = real(std::forward<decltype(args)>(args)...);
          step();
          return result;
        };
      };
      around(env_.files.WriteFile);
      around(env_.files.WriteNew);
      around(env_.files.Rename);
      around(env_.files.Remove);
      around(env_.files.RemoveAll);
      around(env_.files.MkdirAll);
      around(env_.files.Flock);
      ::_exit(RestoreFresh(out_) ? kFinished : kFailed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that died from a signal has crashed and did not stop at a kill point. An exit with
    // kFailed is wrong as well, because no hook makes an operation fail.
    ASSERT_TRUE(WIFEXITED(status)) << "point " << point;
    ASSERT_NE(WEXITSTATUS(status), kFailed) << "point " << point;
    finished = WEXITSTATUS(status) == kFinished;

    // Stands for the start of the next command. Its result is an error or a string, and the
    // classification below reads an empty string as nothing having been rolled back.
    auto recovered = RecoverInterruptedRestore(freshPaths_, env_);
    ASSERT_TRUE(recovered) << "point " << point << ": " << recovered.error().message();
    EXPECT_FALSE(base::Exists(journal)) << "point " << point;
    // Every snapshot left in the home is whole: the copies of both files (and of the previous
    // copy, once an earlier point's restore has made one), nothing else.
    for (const std::string& dir : SnapshotDirs(freshPaths_.HomeDir)) {
      std::set<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
      }
      // Optional, so it is taken out before the exact comparison. A half-made snapshot, lacking
      // one of the two files or holding a temporary one, fails the check.
      names.erase("vault.json.prev");
      EXPECT_EQ(names, (std::set<std::string>{"audit.jsonl", "vault.json"}))
          << "point " << point << ": " << dir;
      // Holds for snapshots from earlier points too, because the old pair is put back after each
      // restore that went through.
      EXPECT_EQ(ReadOrEmpty(base::JoinPath(dir, "vault.json")), vaultBefore_) << dir;
      EXPECT_EQ(ReadOrEmpty(base::JoinPath(dir, "audit.jsonl")), auditBefore_) << dir;
    }
    // A log that verifies is not yet the vault's own (the old home's first events carry no
    // key): the old vault goes with the old log, the restored one with the restored chain.
    const bool oldVault = ReadOrEmpty(freshPaths_.StatePath) == vaultBefore_;
    const bool oldLog = ReadOrEmpty(freshPaths_.AuditPath) == auditBefore_;
    EXPECT_EQ(oldVault, oldLog) << "point " << point << ": the vault and the audit log of "
                                << (oldVault ? "the old home" : "the backup") << " are mixed";
    const bool old = oldVault && oldLog;
    // A log that differs from the old one must end with the restore event. A restored copy without
    // that event would mean the process died between two steps and recovery accepted the result.
    if (!oldLog) {
      auto events = audit::Log(freshPaths_.AuditPath, env_).Events();
      ASSERT_TRUE(events.has_value()) << "point " << point;
      EXPECT_TRUE(!events->empty() && events->back().Type == "restore") << "point " << point;
    }
    EXPECT_TRUE(verifies(old ? kPassword : kNewMaster)) << "point " << point;
    // Sorts the point by what recovery left: the old pair with nothing undone, the old pair
    // brought back, or the restored pair.
    outcomes.insert(old ? (recovered->empty() ? "untouched" : "rolled back") : "restored");
    // Puts the old pair back so the next point starts from the same home. After the other outcomes
    // it is already in place.
    if (!old) {
      testsupport::WriteAll(freshPaths_.StatePath, vaultBefore_);
      testsupport::WriteAll(freshPaths_.AuditPath, auditBefore_);
    }
  }
  // False if the restore takes 100 steps or more. The limit in the loop then has to grow, or the
  // later points go untested.
  EXPECT_TRUE(finished);
  // All three outcomes must occur. Otherwise the kill points would have missed a phase, such as
  // the one where the journal calls for a rollback, and the checks above would prove less than
  // they seem to.
  EXPECT_EQ(outcomes, (std::set<std::string>{"untouched", "rolled back", "restored"}));
}

// --- Signatures ---------------------------------------------------------------------------------

class SignedBackupTest : public BackupTest {
 public:
  void SetUp() override {
    // 2026-12-13T10:00:00.12Z: a fraction that can be written with trailing zeros.
    const auto realNow = env_.clock.Now;
    env_.clock.Now = [] { return base::Time::FromUnix(1797156000, 120000000); };
    // The signing key has to be among the configured roots for the export to accept it. Both
    // guards end with SetUp, so the tests start with no key and no roots and set the roots they
    // need.
    EnvGuard key(kBackupSigningKeyB64Env, signer_.B64());
    EnvGuard roots(kBackupTrustRootsHexEnv, signer_.PubHex());
    Export();
    env_.clock.Now = realNow;
    text_ = ReadOrEmpty(out_);
  }
  // The file after replacing `from` by `to` in its text.
  BackupFile Edited(const std::string& from, const std::string& to) {
    // Changes the first match only and keeps the original signature, so the result shows whether
    // the edited part is covered by it. Text that is not found is reported, since an edit that did
    // nothing would leave a valid file.
    std::string t = text_;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    auto f = DecodeBackupFile(t);
    EXPECT_TRUE(f.has_value());
    return f.value_or(BackupFile{});
  }

  SigningKey signer_ = SigningKey::Generate();
  std::string text_;
};

TEST_F(SignedBackupTest, RestoresAgainstItsTrustRoot) {
  EXPECT_NE(text_.find("\"algorithm\": \"Ed25519\""), std::string::npos);
  // The list tolerates blanks, tabs and an empty entry after the last comma. The signer stands
  // second, so the search must not stop at the first root.
  EnvGuard roots(kBackupTrustRootsHexEnv,
                 " , " + SigningKey::Generate().PubHex() + " ,\t" + signer_.PubHex() + ",");
  auto r = RestoreFresh(out_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(SignedBackupTest, VerificationTable) {
  auto decoded = DecodeBackupFile(text_);
  ASSERT_TRUE(decoded.has_value());
  // Re-encoded compactly with members in another order (the parser sorts them).
  auto reordered = DecodeBackupFile(base::Encode(*base::Parse(text_)));
  ASSERT_TRUE(reordered.has_value());

  const std::string own = signer_.PubHex();
  const std::string stranger = SigningKey::Generate().PubHex();
  struct Case {
    std::string name;
    BackupFile file;
    std::optional<std::string> roots;
    std::string want;  // empty: accepted
  };
  // Trailing zeros in the fraction pass because the same instant is encoded again as .12, while
  // .13 is another instant and fails. The algorithm name may vary in case and blanks, as it is
  // emptied in the signed form. Putting AAAA in front adds three bytes when decoded, giving a
  // public key of 35 bytes where 32 are needed and a signature of 67 where 64 are needed, so both
  // fail on size.
  const std::vector<Case> cases = {
      {"signed by a root", *decoded, own, ""},
      {"re-indented and reordered", *reordered, own, ""},
      {"fraction with trailing zeros", Edited(".12Z", ".120000000Z"), own, ""},
      {"algorithm in other case with blanks", Edited("\"Ed25519\"", "\" ed25519 \""), own, ""},
      {"no roots configured", *decoded, std::nullopt,
       "backup signature trust roots are not configured"},
      {"only other roots", *decoded, stranger, "backup signature signer is not trusted"},
      {"changed exported_at", Edited(".12Z", ".13Z"), own, "backup signature verification failed"},
      {"changed integrity", Edited("\"integrity\": \"", "\"integrity\": \"0"), own,
       "backup signature verification failed"},
      {"other algorithm", Edited("\"Ed25519\"", "\"RSA\""), own,
       "backup signature algorithm is unsupported"},
      {"short public key", Edited("\"public_key\": \"", "\"public_key\": \"AAAA"), own,
       "backup signature public key is invalid"},
      {"short value", Edited("\"value\": \"", "\"value\": \"AAAA"), own,
       "backup signature is invalid"},
      {"malformed roots", *decoded, "zz",
       "decode VELK_BACKUP_TRUST_ROOTS_HEX: encoding/hex: "
       "invalid byte: U+007A 'z'"},
      {"roots of the wrong size", *decoded, "abcd",
       "VELK_BACKUP_TRUST_ROOTS_HEX keys must be 32 bytes"},
      {"roots without a key", *decoded, " , ,",
       "VELK_BACKUP_TRUST_ROOTS_HEX does not contain a key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with nullopt leaves the variable unset, which is reported differently from a value
    // that contains no key.
    EnvGuard roots(kBackupTrustRootsHexEnv, c.roots);
    base::Error err = verifyBackupFileSignature(c.file, env_);
    // No error has an empty message, so this one comparison covers both accepted and refused
    // files.
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST_F(SignedBackupTest, ModifiedBackup_FailsRestoreWithVerificationStatus) {
  std::string t = text_;
  // Moves the export time from .12 to .5 seconds: still a well-formed file, but not the one that
  // was signed.
  t.replace(t.find(".12Z"), 4, ".5Z");
  ASSERT_FALSE(base::WriteFileAtomic(out_, t));
  EnvGuard roots(kBackupTrustRootsHexEnv, signer_.PubHex());
  auto r = RestoreFresh(out_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "backup signature verification failed");
  // The signature is checked before the restore touches the disk, so the home has not even been
  // created.
  EXPECT_FALSE(base::Exists(freshPaths_.HomeDir));
}

TEST_F(SignedBackupTest, Status) {
  auto decoded = DecodeBackupFile(text_);
  ASSERT_TRUE(decoded.has_value());
  BackupFile unsignedFile = *decoded;
  unsignedFile.Signature = {};
  // The fingerprint is the SHA-256 of the raw 32 key bytes, not of their hex or base64 text.
  const std::string fingerprint = base::Sha256Hex(signer_.pub);
  struct Case {
    std::string name;
    BackupFile file;
    std::optional<std::string> roots;
    std::string wantJson;
  };
  // The field required follows from roots being configured, whatever the file holds. A good
  // signature without roots is reported as signed but not trusted, with no error. Fingerprint and
  // error are left out when empty, and a file with an unsupported algorithm or an undecodable key
  // gets no fingerprint.
  const std::vector<Case> cases = {
      {"trusted", *decoded, signer_.PubHex(),
       R"({"signed":true,"trusted":true,"required":true,"trust_root_count":1,"signer_fingerprint":")" +
           fingerprint + "\"}"},
      {"no roots", *decoded, std::nullopt,
       R"({"signed":true,"trusted":false,"required":false,"trust_root_count":0,"signer_fingerprint":")" +
           fingerprint + "\"}"},
      {"other roots", *decoded,
       SigningKey::Generate().PubHex() + "," + SigningKey::Generate().PubHex(),
       R"({"signed":true,"trusted":false,"required":true,"trust_root_count":2,"signer_fingerprint":")" +
           fingerprint + R"(","error":"backup signature signer is not trusted"})"},
      {"unsigned with roots", unsignedFile, signer_.PubHex(),
       R"({"signed":false,"trusted":false,"required":true,"trust_root_count":1,"error":"backup signature is required"})"},
      {"unsigned without roots", unsignedFile, std::nullopt,
       R"({"signed":false,"trusted":false,"required":false,"trust_root_count":0})"},
      {"other algorithm", Edited("\"Ed25519\"", "\"ecdsa\""), signer_.PubHex(),
       R"({"signed":true,"trusted":false,"required":true,"trust_root_count":1,"error":"backup signature algorithm is unsupported"})"},
      {"bad public key", Edited("\"public_key\": \"", "\"public_key\": \"!"), std::nullopt,
       R"({"signed":true,"trusted":false,"required":false,"trust_root_count":0,"error":"backup signature public key is invalid"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard roots(kBackupTrustRootsHexEnv, c.roots);
    auto status = BackupSignatureStatusForBackupFile(c.file, env_);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(base::Encode(ToJson(*status)), c.wantJson);
  }
  // A broken root list is a fault of the configuration, not of the file, so the call itself fails
  // and no status is returned.
  EnvGuard badRoots(kBackupTrustRootsHexEnv, ",");
  auto failed = BackupSignatureStatusForFile(out_, env_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "VELK_BACKUP_TRUST_ROOTS_HEX does not contain a key");
  // The bad roots are still set here, yet the error is about the missing file: the file is read
  // before the roots are parsed.
  auto missing = BackupSignatureStatusForFile(out_ + ".x", env_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "read backup file: open " + out_ + ".x: no such file or directory");
}

TEST_F(BackupTest, SigningKeyErrors_WriteNoFile) {
  SigningKey key = SigningKey::Generate();
  SigningKey other = SigningKey::Generate();
  // The seed of one key followed by the public half of another. It has the right 64 bytes, so it
  // passes the size check and fails only when the two halves are compared.
  base::SecureBytes mismatched(key.priv.data(), 32);
  mismatched.append(base::ByteView(other.pub).sv());
  struct Case {
    std::string name;
    std::optional<std::string> b64, hex, roots;
    std::string want;
  };
  // The base64 variable is looked at first, and a blank value there counts as unset, so the row
  // with two blanks reaches the hex error. The public key alone decodes to 32 bytes and so serves
  // as base64 of the wrong size.
  const std::vector<Case> cases = {
      {"untrusted key", key.B64(), std::nullopt, other.PubHex(),
       "backup signing key is not trusted"},
      {"public half not of the seed", base::Base64Encode(mismatched), std::nullopt, std::nullopt,
       "backup signing key is invalid: its public half does not match its seed"},
      {"base64 of the wrong size", base::Base64Encode(key.pub), std::nullopt, std::nullopt,
       "VELK_BACKUP_SIGNING_KEY_B64 must decode to 64 bytes"},
      {"not base64", "!!!!", std::nullopt, std::nullopt,
       "decode VELK_BACKUP_SIGNING_KEY_B64: illegal base64 data at input byte 0"},
      {"hex of the wrong size", "  ", "abcd", std::nullopt,
       "VELK_BACKUP_SIGNING_KEY_HEX must decode to 64 bytes"},
      {"not hex", std::nullopt, "xy", std::nullopt,
       "decode VELK_BACKUP_SIGNING_KEY_HEX: encoding/hex: invalid byte: U+0078 'x'"},
      {"malformed roots with a key", key.B64(), std::nullopt, "abcd",
       "VELK_BACKUP_TRUST_ROOTS_HEX keys must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard b64(kBackupSigningKeyB64Env, c.b64);
    EnvGuard hex(kBackupSigningKeyHexEnv, c.hex);
    EnvGuard roots(kBackupTrustRootsHexEnv, c.roots);
    auto r = h_.ExportBackup(base::Background(), out_, kPassphrase);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    // Key and roots are checked before anything is written. Since no case leaves a file behind,
    // the check holds for each case in turn.
    EXPECT_FALSE(base::Exists(out_));
  }
  // The hex form signs when the base64 variable is blank; an unsigned export ignores bad roots.
  {
    EnvGuard b64(kBackupSigningKeyB64Env, " ");
    // Blanks and a line break around the hex value are trimmed, as happens with values read from
    // files.
    EnvGuard hex(kBackupSigningKeyHexEnv, " " + key.Hex() + "\n");
    ASSERT_TRUE(h_.ExportBackup(base::Background(), out_, kPassphrase).has_value());
    auto status = BackupSignatureStatusForFile(out_, env_);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->SignerFingerprint, base::Sha256Hex(key.pub));
  }
  // The key guards have ended, so this export is unsigned and does not read the roots; the same
  // value made a signed export fail in the table above.
  EnvGuard roots(kBackupTrustRootsHexEnv, "abcd");
  EXPECT_TRUE(h_.ExportBackup(base::Background(), out_, kPassphrase).has_value());
}

// --- Pruning ------------------------------------------------------------------------------------

class PruneTest : public ::testing::Test {
 public:
  // The file holds a vault identity and nothing else, which is all that pruning reads from it. The
  // identity is written with a blank on each side, so matching it to "A" requires trimming.
  void Put(const std::string& name, const std::string& vaultID, int64_t mtime) {
    const std::string path = base::JoinPath(dir_.path(), name);
    ASSERT_FALSE(base::WriteFileAtomic(path, R"({"vault_id":" )" + vaultID + " \"}"));
    // Sets access and modification time. Pruning ranks by modification time, and fixed values keep
    // the result independent of how fast the files were created.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename());
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  void SetUp() override {
    // From newest to oldest the backups of A are a2, a4, a3, a1, so ranking by name would give
    // another result. The text file has the wrong ending, and the directory, named exactly like
    // the ending, is not a file; both must survive.
    Put("a1.velk-backup", "A", 1000);
    Put("a2.velk-backup", "A", 4000);
    Put("a3.velk-backup", "A", 2000);
    Put("a4.velk-backup", "A", 3000);
    Put("b1.velk-backup", "B", 500);
    Put("notes.txt", "A", 1);
    ASSERT_FALSE(base::MkdirAll(base::JoinPath(dir_.path(), ".velk-backup")));
  }
  TempDir dir_;
  const base::Environment env_ = base::Environment::System();
};

TEST_F(PruneTest, KeepsNewestOfOneVault) {
  // Keeps a2 (4000) and a4 (3000) and removes a3 and a1. b1 is older than all of them but belongs
  // to another vault. The blanks around the path and the identity must be trimmed.
  ASSERT_FALSE(PruneBackupDirectory(" " + dir_.path() + " ", 2, " A ", env_));
  EXPECT_EQ(Names(), (std::vector<std::string>{".velk-backup", "a2.velk-backup", "a4.velk-backup",
                                               "b1.velk-backup", "notes.txt"}));
}

TEST_F(PruneTest, BlankIdentityConsidersEveryBackup) {
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(dir_.path(), "x.velk-backup"), "not json"));
  struct timespec times[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, base::JoinPath(dir_.path(), "x.velk-backup").c_str(), times, 0),
            0);
  // Without an identity the contents do not matter, so the unparsable file competes with the rest
  // and causes no error. Of the six candidates a2 and a4 are the newest; a3, a1, b1 and x go.
  ASSERT_FALSE(PruneBackupDirectory(dir_.path(), 2, "", env_));
  EXPECT_EQ(Names(), (std::vector<std::string>{".velk-backup", "a2.velk-backup", "a4.velk-backup",
                                               "notes.txt"}));
}

TEST_F(PruneTest, NothingToDoAndErrors) {
  const auto before = Names();
  // A count of 0 turns pruning off and does not mean that all backups go. A blank path and a
  // missing directory also count as success with nothing done.
  EXPECT_FALSE(PruneBackupDirectory(dir_.path(), 0, "A", env_));
  EXPECT_FALSE(PruneBackupDirectory("  ", 1, "A", env_));
  EXPECT_FALSE(PruneBackupDirectory(base::JoinPath(dir_.path(), "missing"), 1, "A", env_));
  EXPECT_EQ(Names(), before);

  // A "directory" that cannot be listed fails the pruning.
  const std::string notDir = base::JoinPath(dir_.path(), "notes.txt");
  base::Error listed = PruneBackupDirectory(notDir, 1, "A", env_);
  EXPECT_EQ(listed.message(), "read backup dir: open " + notDir + ": not a directory");

  // A removal that fails stops the pruning with its error.
  base::Environment env = env_;
  // With one backup to keep, three of A's are due for removal, so the failing hook is certain to
  // be reached. The hook is set in a copy, and env_ stays as it was.
  env.files.Remove = [](std::string_view) { return base::Error::New("no removal here"); };
  base::Error removed = PruneBackupDirectory(dir_.path(), 1, "A", env);
  EXPECT_EQ(removed.message(), "remove stale backup: no removal here");
  EXPECT_EQ(Names(), before);
}

// Files named like backups that are not shown to be this vault's stay, and do not keep the
// vault's own old backups from going; one whose identity cannot be read is reported once the
// others are pruned.
TEST_F(PruneTest, LeavesFilesOfUnknownIdentityAlone) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> content;  // none: a directory
    bool unreadable = false;             // its identity cannot be read: the pruning says so
    bool readFails = false;              // the environment's read of the file fails
    bool mode000 = false;                // no permission to read (only binds when not root)
  };
  // The identity is readable near the start, but the JSON ends inside a string. A file cut short
  // must not be taken for a backup of A on the strength of that part.
  const std::string ownHead = R"({"version":1,"vault_id":"A","exported_at":"2026-)";
  // A file that parses but names no vault, or another one, is passed over without an error, and so
  // is a directory. An error is expected when the content cannot be read or is not a JSON object,
  // because then it stays open whose backup it is.
  const std::vector<Case> cases = {
      {"not JSON", "junk.velk-backup", "not json", true},
      {"empty", "empty.velk-backup", "", true},
      {"cut short", "cut.velk-backup", ownHead, true},
      {"JSON without vault_id", "noid.velk-backup", R"({"version":1})"},
      {"JSON that is not an object", "array.velk-backup", "[1]", true},
      {"another vault", "other.velk-backup", R"({"vault_id":"B"})"},
      {"read fails", "failing.velk-backup", R"({"vault_id":"A"})", true, true},
      {"no read permission", "closed.velk-backup", R"({"vault_id":"A"})", true, false, true},
      {"a directory", "dir.velk-backup", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode000 && ::geteuid() == 0) continue;  // root reads it anyway
    const std::string stray = base::JoinPath(dir_.path(), c.file);
    if (c.content) {
      ASSERT_FALSE(base::WriteFileAtomic(stray, *c.content));
    } else {
      ASSERT_FALSE(base::MkdirAll(stray));
    }
    // The newest entry: were it taken for one of A's backups it would push out a4.
    struct timespec times[2] = {{9000, 0}, {9000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stray.c_str(), times, 0), 0);
    if (c.mode000) {
      ASSERT_EQ(::chmod(stray.c_str(), 0), 0);
    }
    base::Environment env = env_;
    if (c.readFails) {
      // Fails for this one path and passes the others to the original hook, so A's real backups
      // can still be identified.
      env.files.ReadFile = [stray, read = env_.files.ReadFile](std::string_view path) {
        if (path == stray) return base::Result<std::string>(base::Fail(base::Error::New("EIO")));
        return read(path);
      };
    }

    base::Error err = PruneBackupDirectory(dir_.path(), 2, "A", env);
    if (c.unreadable) {
      // The error is reported although the pruning went on: the names compared below show a1 and
      // a3 gone in this case too.
      EXPECT_TRUE(base::HasPrefix(err.message(), "read backup " + stray + " identity: "))
          << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    // Two backups of A stay, as without the stray file, and the stray itself is still there.
    // Sorting afterwards puts its name where Names will have it.
    std::vector<std::string> want = {".velk-backup", "a2.velk-backup", "a4.velk-backup",
                                     "b1.velk-backup", "notes.txt", c.file};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(), want);

    // Back to the fixture's files for the next case.
    std::filesystem::remove_all(stray);
    // Only these two were pruned, so writing them again with their old times restores the starting
    // point.
    Put("a1.velk-backup", "A", 1000);
    Put("a3.velk-backup", "A", 2000);
  }
}

}  // namespace
}  // namespace velk::store
