// Vault files written by velk, opened by an outside reader built only from the file format
// (Argon2id or PBKDF2 over the master password, AES-GCM open of "password_wrap", then of
// "data"), and their state held against the records' member order, null-versus-empty and
// omission rules. Also the other direction: a vault written by that outside writer opens here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "fixture.hpp"
#include "paths/paths.hpp"
#include "reference_reader.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"

namespace velk::conformance {
namespace {

using base::Json;

// Runs the store against temporary vaults and decrypts the resulting files with the reference
// reader, so that file bytes, JSON text and audit lines are compared without going through the
// store's own decoding. A test first needs a file on disk, made by Init or by WriteVault; then
// OpenWithPassword gives a handle for changes, and readState decrypts what was written. The
// expected records are tables of member names checked by ExpectRecord, in which order counts and a
// trailing "?" marks a member that may be left out. OutsideVault and DamagedVault go the other
// way, building envelopes by hand, whole or spoiled, for the store to open or refuse.
const base::Context kCtx = base::Context::Background();
// Shared by the store calls, the reference reader and OutsideVault's default, so a file made by
// either side opens on the other; a case that wants a mismatch changes OutsideVault's password
// instead.
constexpr std::string_view kPassword = "correct horse battery staple";

// Only builds strings and creates no directory. Everything lies under home, so removing HomeDir
// drops the vault, its ".prev" copy and the audit log together, which the looping tests use to
// start each round afresh.
paths::Paths PathsFor(const std::string& home) {
  paths::Paths p;
  p.HomeDir = home;
  p.RuntimeDir = home + "/runtime";
  p.SocketPath = p.RuntimeDir + "/daemon.sock";
  p.PidFilePath = p.RuntimeDir + "/daemon.pid";
  p.DaemonLockPath = p.SocketPath + ".lock";
  p.HTTPPortFilePath = home + "/daemon.http.port";
  p.HTTPUnixSocketPath = p.RuntimeDir + "/daemon.http.sock";
  p.StatePath = home + "/vault.json.enc";
  p.AuditPath = home + "/audit.jsonl";
  return p;
}

// A vault file opened by the outside reader.
struct OpenedVault {
  // Keeps the members in file order, which lets RefIndented rebuild the exact file text from it.
  OJson envelope;
  // The raw unwrapped key, not its base64 form; expectAuditVerifies derives the audit key from it.
  std::string vaultKey;
  // The decrypted bytes before parsing, kept so that spacing, escapes and number forms can be
  // compared as well as values.
  std::string stateText;
};

// A missing member, a value that is not a string and bad base64 all give nullopt, so a caller can
// report only which member failed. An empty string is not a failure: it decodes to zero bytes.
std::optional<std::string> Field(const OJson& obj, const char* name) {
  if (!obj.is_object() || !obj.contains(name) || !obj[name].is_string()) return std::nullopt;
  return RefBase64Decode(obj[name].get<std::string>());
}

// Follows the chain of keys: password and salt give the password key, that key opens
// "password_wrap" to give the vault key, and the vault key opens "data". Each failure returns
// nullopt with a short reason instead of failing the test, because expectAuditVerifies tries a
// second file when the first does not open. `why` must point to a string, since the later steps
// write through it without a check.
std::optional<OpenedVault> OpenVaultFile(const std::string& path, std::string_view password,
                                         std::string* why) {
  OpenedVault out;
  auto env = RefParse(ReadAll(path), why);
  if (!env) return std::nullopt;
  // Copied before the lookups below, because operator[] on the non-const env inserts a null for a
  // missing member; the copy still shows the file as it was read.
  out.envelope = *env;
  const OJson& kdf = (*env)["header"]["kdf"];
  auto salt = Field(kdf, "salt");
  // The comma operator stores the reason first and then yields nullopt as the result. Taking the
  // salt first also means that a missing kdf object ends here, before value() is called on a null,
  // which would throw.
  if (!salt) return *why = "salt", std::nullopt;
  const std::string name = kdf.value("name", "");
  // A missing length becomes 0. With PBKDF2, a length other than 32 is noticed only later, when
  // AesGcmOpen refuses the key and the reason reads "password_wrap does not open".
  const size_t keyLen = kdf.value("key_length", 0u);
  std::optional<std::string> passwordKey;
  if (name == "argon2id") {
    // The cost parameters come from the file's header, not from constants here, so the reader
    // follows whatever hashing the vault was created with. Zero for a missing parameter makes
    // Argon2 return an error, which ends as "kdf".
    passwordKey = Argon2idRaw(password, *salt, kdf.value("time", 0u), kdf.value("memory", 0u),
                              kdf.value("parallelism", 0u), keyLen);
  } else if (name.empty() || name == "pbkdf2-sha256") {
    passwordKey = Pbkdf2Sha256(password, *salt, kdf.value("iterations", 0), keyLen);
  }
  // Reached without a key when the name matches neither branch exactly (the comparison is
  // case-sensitive) or when Argon2 refused its parameters.
  if (!passwordKey) return *why = "kdf", std::nullopt;
  const OJson& wrap = (*env)["header"]["password_wrap"];
  auto nonce = Field(wrap, "nonce");
  auto sealed = Field(wrap, "ciphertext");
  if (!nonce || !sealed) return *why = "password_wrap", std::nullopt;
  // The GCM tag is the only sign that the password was right: a wrong password still derives a key
  // of proper length, and only the tag check turns it away.
  auto vaultKey = AesGcmOpen(*passwordKey, *nonce, *sealed);
  if (!vaultKey) return *why = "password_wrap does not open", std::nullopt;
  out.vaultKey = *vaultKey;
  const OJson& data = (*env)["data"];
  auto dataNonce = Field(data, "nonce");
  auto dataSealed = Field(data, "ciphertext");
  if (!dataNonce || !dataSealed) return *why = "data", std::nullopt;
  // Sealed under the vault key rather than the password key. Since the wrap has already opened, a
  // failure here points to the data and not to the password.
  auto state = AesGcmOpen(out.vaultKey, *dataNonce, *dataSealed);
  if (!state) return *why = "data does not open", std::nullopt;
  out.stateText = *state;
  return out;
}

// The members of `obj` must be those of `table`, in table order. A name ending in "?" is left
// out when empty, so when it is there it must not be empty.
void ExpectRecord(const OJson& obj, const std::vector<std::string>& table,
                  const std::string& where) {
  // ASSERT leaves only this helper, so the calling test goes on after the failure and later checks
  // still run.
  ASSERT_TRUE(obj.is_object()) << where << ": " << RefCompact(obj);
  std::vector<std::string> expected;
  // Taken by value because the "?" is cut off the name before it is looked up.
  for (std::string name : table) {
    const bool optional = name.back() == '?';
    if (optional) name.pop_back();
    if (!obj.contains(name)) {
      EXPECT_TRUE(optional) << where << ": missing \"" << name << "\"";
      continue;
    }
    // Only members that are present are collected, so a missing required one is reported once
    // above and does not upset the order comparison below. With the table {"a", "b?", "c"} and an
    // object holding a and c, the expected list is a, c.
    expected.push_back(name);
    const OJson& v = obj[name];
    if (optional) {
      EXPECT_FALSE(v.is_null() || ((v.is_string() || v.is_object() || v.is_array()) && v.empty()) ||
                   (v.is_number() && v == 0))
          << where << ": \"" << name << "\" is written although empty";
    }
  }
  // Catches what the loop cannot: members that are not in the table, and known members written in
  // another order.
  EXPECT_EQ(MemberNames(obj), expected) << where;
}

// For maps whose keys come from the content, where ExpectRecord's fixed tables cannot apply.
// Comparing neighbours is enough to prove the whole order; a map of one key or none passes, while
// a null fails the object check.
void ExpectSortedKeys(const OJson& obj, const std::string& where) {
  ASSERT_TRUE(obj.is_object()) << where;
  const auto names = MemberNames(obj);
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_LT(names[i - 1], names[i]) << where;  // std::string compares bytes as unsigned
  }
}

// Every member named "..._at" outside the configuration holds a canonical UTC time.
void ExpectCanonicalTimes(const OJson& v, const std::string& where) {
  if (v.is_array()) {
    // Elements share the path of their array, so a failure message names the array but not the
    // index.
    for (const auto& e : v) ExpectCanonicalTimes(e, where);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Configuration keys follow other rules: "backup.last_backup_at" also ends in "_at" but holds
    // "" by default, which is no time and would fail the check.
    if (it.key() == "config") continue;
    if (it.key().size() > 3 && it.key().ends_with("_at")) {
      EXPECT_TRUE(IsCanonicalTime(it.value()))
          << where << "." << it.key() << " = " << RefCompact(it.value());
    }
    // Runs for each member outside "config", times included; a string is neither array nor object
    // and returns at once, so the recursion ends at plain values.
    ExpectCanonicalTimes(it.value(), where + "." + it.key());
  }
}

// The member order of the decrypted state. The consumer maps carry no "?" because they are written
// even while null, whereas a new vault has neither "manifest_reviews" nor "config" until something
// fills them.
const std::vector<std::string> kStateMembers = {"items",
                                                "bindings",
                                                "project_leases",
                                                "secret_grants",
                                                "convenience_grants",
                                                "plaintext_grants",
                                                "mutation_grants",
                                                "app_consumers",
                                                "agent_consumers",
                                                "manifest_reviews?",
                                                "policy",
                                                "config?"};

// The twenty settings as one line of compact JSON with keys in ascending byte order; the adjacent
// literals join without a break. It is compared as text, so a new key or a changed default in the
// store has to be entered here at its sorted place.
const std::string kDefaultConfig =
    R"({"audit.export_format_default":"ndjson","audit.retention_days":90,)"
    R"("backup.destination_path":"","backup.last_backup_at":"","backup.last_backup_path":"",)"
    R"("backup.retention_count":5,"backup.schedule":"off","clipboard.scrub_seconds":60,)"
    R"("integrations.disabled_targets":[],"notifications.approvals_enabled":true,)"
    R"("notifications.critical_consumer_ids":[],"notifications.expiring_lease_threshold_s":1800,)"
    R"("reveal.scrub_seconds":30,"ui.differentiate_without_color":false,"ui.language":"system",)"
    R"("ui.reduce_motion_override":"system","updates.channel":"stable",)"
    R"("vault.auto_relock_enabled":true,"vault.biometric_unlock_enabled":true,)"
    R"("vault.idle_relock_s":600})";

// Changes the first occurrence only. A pattern that is not found fails the test and leaves the
// text as it was, so an edit to kDefaultConfig cannot silently turn a replacement into nothing.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// GoogleTest builds a new fixture for each test, so tests share no files. Inside one test the
// store, the reference reader and the audit checks all work on the same paths_, and the checks
// read the disk again at each call, so they describe the file as it is at that moment.
class VaultConformance : public ::testing::Test {
 protected:
  VaultConformance()
      : paths_(PathsFor(dir_.file("home"))),
        store_(store::Store::NewForPaths(paths_, env_)) {}

  // The vault file opened by the outside reader, its state parsed; the state text must be
  // compact JSON exactly as the writing rules give it.
  OJson readState(OpenedVault* opened = nullptr) {
    // On failure the error is recorded and a null value returned, with `opened` left untouched; a
    // caller that goes on then works with empty data.
    std::string why;
    auto v = OpenVaultFile(paths_.StatePath, kPassword, &why);
    EXPECT_TRUE(v) << why;
    if (!v) return OJson();
    auto state = RefParse(v->stateText, &why);
    EXPECT_TRUE(state) << why;
    if (!state) return OJson();
    // Parsing keeps the member order, so writing the value back gives the same text only if the
    // store used no extra spaces and the same escapes and number forms as the reference writer.
    EXPECT_EQ(RefCompact(*state), v->stateText);
    ExpectRecord(*state, kStateMembers, "state");
    if (opened) *opened = *v;
    return *state;
  }

  // The envelope must be two-space indented JSON with no trailing newline, its header in
  // order, both wraps holding a 12-byte nonce and 32 bytes of key plus the tag.
  void expectEnvelopeShape(const OpenedVault& v) {
    // Reads the file again, so `v` must come from a readState made after the last change; a write
    // in between would replace the envelope and break the comparison.
    const std::string text = ReadAll(paths_.StatePath);
    EXPECT_EQ(RefIndented(v.envelope), text);
    EXPECT_EQ(text.back(), '}');
    ExpectRecord(v.envelope, {"header", "data"}, "envelope");
    const OJson& h = v.envelope["header"];
    ExpectRecord(
        h, {"version", "created_at", "updated_at", "kdf", "password_wrap", "convenience_wrap?"},
        "header");
    EXPECT_TRUE(IsCanonicalTime(h["created_at"]));
    EXPECT_TRUE(IsCanonicalTime(h["updated_at"]));
    ExpectRecord(h["kdf"],
                 {"name", "salt", "key_length", "iterations?", "time?", "memory?", "parallelism?"},
                 "kdf");
    ExpectRecord(h["password_wrap"], {"nonce", "ciphertext"}, "password_wrap");
    ExpectRecord(v.envelope["data"], {"nonce", "ciphertext"}, "data");
    // Lengths are counted in base64 characters: 12 nonce bytes make 16, and 32 key bytes plus the
    // 16-byte tag are 48 bytes, which make 64. Neither needs padding.
    EXPECT_EQ(h["password_wrap"]["nonce"].get<std::string>().size(), 16u);
    EXPECT_EQ(h["password_wrap"]["ciphertext"].get<std::string>().size(), 64u);
    EXPECT_EQ(Field(v.envelope["data"], "nonce")->size(), 12u);
    // GCM does not pad, so the sealed data is exactly the state text plus the 16-byte tag.
    // Dereferencing Field's result is allowed here because OpenVaultFile has already decoded both
    // members.
    EXPECT_EQ(Field(v.envelope["data"], "ciphertext")->size(), v.stateText.size() + 16);
    EXPECT_EQ(v.vaultKey.size(), 32u);
    // ModeOf gives 0 when the file cannot be read by stat, so a missing file fails this check too.
    EXPECT_EQ(ModeOf(paths_.StatePath), 0600u);
    EXPECT_EQ(ModeOf(paths_.HomeDir), 0700u);
    // A finished write must leave no temporary file beside the vault.
    EXPECT_FALSE(std::filesystem::exists(paths_.StatePath + ".tmp"));
  }

  // The store's own events: every line verifies. Once the vault was opened its events are
  // keyed with the vault's audit key (HMAC-SHA256 of the vault key over "velk-audit-v1"), so no
  // plain line follows a keyed one.
  void expectAuditVerifies() {
    const std::string log = ReadAll(paths_.AuditPath);
    std::string key;
    std::string why;
    // The first file that opens supplies the key. After a fallback the vault file is truncated or
    // gone, and the key then comes from the ".prev" copy. If neither opens, the key stays empty
    // and RefVerify rejects the first keyed line.
    for (const std::string& file : {paths_.StatePath, paths_.StatePath + ".prev"}) {
      if (auto v = OpenVaultFile(file, kPassword, &why)) {
        key = HmacSha256Raw(v->vaultKey, "velk-audit-v1");
        break;
      }
    }
    const RefReport r = RefVerify(log, key);
    EXPECT_TRUE(r.ok) << r.err << "\n" << log;
    // Counts plain lines that follow a keyed one; plain lines before the first keyed one are
    // allowed. An empty log passes both checks, so a test that needs an event must look for it
    // separately.
    EXPECT_EQ(r.unauthenticated, 0) << log;
  }

  // The log holds exactly one event, as given, and verifies.
  void expectOnlyAuditEvent(std::string_view type, std::string_view actor,
                            const std::string& details) {
    // Stops here unless there is exactly one line, because lines[0] is read next.
    const auto lines = RefLines(ReadAll(paths_.AuditPath));
    ASSERT_EQ(lines.size(), 1u);
    std::string why;
    auto e = RefDecodeEvent(lines[0], &why);
    ASSERT_TRUE(e) << why;
    EXPECT_EQ(e->type, type);
    EXPECT_EQ(e->actor, actor);
    // Compared as text in file order, so the caller has to give the detail members in the order in
    // which they are logged.
    EXPECT_EQ(RefCompact(e->details), details);
    expectAuditVerifies();
  }

  // The declaration order matters: members are built from top to bottom, paths_ needs dir_, and
  // store_ needs both paths_ and env_. Destruction runs backwards, so the store goes before the
  // directory it works in.
  base::Environment env_ = base::Environment::System();
  TempDir dir_;
  paths::Paths paths_;
  store::Store store_;
};

// With the real key derivation: the file a new vault is created as.
TEST_F(VaultConformance, NewVaultFileReadsAsWritten) {
  // A call that returns only an error is true when it failed, hence ASSERT_FALSE; a call that
  // returns a value or an error, such as OpenWithPassword, is true on success and is checked with
  // ASSERT_TRUE.
  ASSERT_FALSE(store_.Init(kCtx, kPassword));
  OpenedVault v;
  readState(&v);
  expectEnvelopeShape(v);
  const OJson& h = v.envelope["header"];
  EXPECT_EQ(RefCompact(h["version"]), "1");
  EXPECT_FALSE(h.contains("convenience_wrap"));
  const OJson& kdf = h["kdf"];
  EXPECT_EQ(kdf["name"], "argon2id");
  // 16 salt bytes make 24 base64 characters, the last two of them "=".
  EXPECT_EQ(kdf["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(Field(kdf, "salt")->size(), 16u);
  // The salt differs between vaults, so it is taken from the file and spliced into the expected
  // text. Comparing the whole object also shows that "iterations" is left out for Argon2id.
  EXPECT_EQ(RefCompact(kdf), R"({"name":"argon2id","salt":)" +
                                 RefString(kdf["salt"].get<std::string>()) +
                                 R"(,"key_length":32,"time":3,"memory":65536,"parallelism":1})");
  // The state before any change: the policy still has an empty version and author, the consumer
  // maps are null and there is no configuration. The next test shows what the first write makes of
  // them.
  EXPECT_EQ(v.stateText,
            R"({"items":{},"bindings":{},"project_leases":{},"secret_grants":{},)"
            R"("convenience_grants":{},"plaintext_grants":{},"mutation_grants":{},)"
            R"("app_consumers":null,"agent_consumers":null,)"
            R"("policy":{"version":"","rules":null,"updated_at":"0001-01-01T00:00:00Z",)"
            R"("updated_by":""}})");
  // Init replaces no earlier file, so there is nothing to keep as a previous copy.
  EXPECT_FALSE(std::filesystem::exists(paths_.StatePath + ".prev"));

  expectOnlyAuditEvent("init", "user", R"({"state_path":)" + RefString(paths_.StatePath) + "}");
}

TEST_F(VaultConformance, EveryStateRecordHasItsMembersInOrder) {
  // Done before Init, the first step that derives a key. The reference reader derives the key
  // again at each readState with the parameters in the header, so their cost is paid many times in
  // this test.
  env_.passwordHashing = testsupport::CheapKdf(env_).passwordHashing;
  ASSERT_FALSE(store_.Init(kCtx, kPassword));
  OpenedVault first;
  readState(&first);
  // Kept to show that the first change preserves the old file byte for byte as ".prev".
  const std::string firstBytes = ReadAll(paths_.StatePath);
  auto h = store_.OpenWithPassword(kCtx, kPassword);
  ASSERT_TRUE(h) << Text(h.error());

  // The first change writes the normalised policy and every configuration key; the consumer
  // maps stay null.
  ASSERT_TRUE(h->UpsertItem("alpha", "kv", std::string_view("s3cr<et>&\u2028"), {}));
  EXPECT_EQ(ReadAll(paths_.StatePath + ".prev"), firstBytes);
  {
    const OJson s = readState();
    EXPECT_TRUE(s["app_consumers"].is_null());
    EXPECT_TRUE(s["agent_consumers"].is_null());
    EXPECT_FALSE(s.contains("manifest_reviews"));
    EXPECT_EQ(RefCompact(s["policy"]),
              R"({"version":"0","rules":null,"updated_at":"0001-01-01T00:00:00Z",)"
              R"("updated_by":"system"})");
    EXPECT_EQ(RefCompact(s["config"]), kDefaultConfig);
  }

  // An empty value and no value at all are different states: this item must be written with "" and
  // the next one with null.
  ASSERT_TRUE(h->UpsertItem("empty", "file", std::string_view(""), {}));
  ASSERT_TRUE(h->UpsertItem("novalue", "kv", std::nullopt, {}));
  store::ItemMetadata meta;
  meta.Notes = "n";
  meta.Tags = {"t1", "t2"};
  meta.ProjectBindings = {"/p"};
  meta.HumanLabel = "Label";
  meta.Policy = "access";
  // The name is given with spaces around it; the calls and checks that follow find the item as
  // "meta", so it has to be stored trimmed.
  ASSERT_TRUE(h->UpsertItem(" meta ", "kv", std::string_view("m"), meta));
  ASSERT_TRUE(h->SetItemClassification("meta", "configuration"));
  // Created and then deleted, to show that a deletion keeps the record and marks it with
  // "deleted_at" instead of removing it.
  ASSERT_TRUE(h->UpsertItem("gone", "kv", std::string_view("g"), {}));
  ASSERT_FALSE(h->DeleteItem("gone"));

  const std::string project = dir_.file("project");
  std::filesystem::create_directories(project);
  // Bindings are stored under the resolved path, which can differ from `project` when the
  // temporary directory is reached through a symbolic link. canonical() needs an existing path, so
  // the directory is created first.
  const std::string root = std::filesystem::canonical(project).string();
  auto binding = h->UpsertBinding(kCtx, project, {{"api", "alpha"}}, "session", true);
  ASSERT_TRUE(binding) << Text(binding.error());
  const std::string bid = binding->ID;
  // No alias is passed, so the store picks the name; the binding check further down expects it
  // next to "api".
  auto alias = h->BindItemAlias(kCtx, project, "empty");
  ASSERT_TRUE(alias) << Text(alias.error());
  EXPECT_EQ(*alias, "file_01");

  using namespace std::chrono_literals;
  // Granted before the convenience grant, whose "lease_id" is checked against this lease. The
  // one-hour term must give an "expires_at", while the secret grant below with 0s must have none.
  auto lease = h->GrantProjectLease(bid, "tok", "window", 1h);
  ASSERT_TRUE(lease) << Text(lease.error());
  ASSERT_TRUE(h->GrantSecretUse(bid, "tok", "alpha", "session", 0s, store::RelaxedByWindow::no));
  // The space and newline around the path and the reversed references are deliberate: the stored
  // hashes must be those of the trimmed path and the sorted references.
  auto conv =
      h->GrantConvenience(bid, "tok", " /work/dest/.env\n", {"b-ref", "a-ref"}, "user", "once", 0s);
  ASSERT_TRUE(conv) << Text(conv.error());
  ASSERT_TRUE(h->GrantPlaintextUse("tok", " alpha ", "reveal", "user", "once", 60s));
  // Uses up the reveal grant, so its record must carry "used_at"; the copy grant that follows
  // stays unused.
  ASSERT_FALSE(h->ConsumePlaintextGrant("tok", "alpha", "reveal"));
  ASSERT_TRUE(h->GrantPlaintextUse("tok", "alpha", "copy", "user", "once", 60s));
  ASSERT_TRUE(h->GrantSecretMutation(bid, "tok", "meta", "delete", "user", "once", 60s));
  // Has to come after the grants it should touch. The secret grant and the already used reveal
  // grant for alpha must gain "revoked_at", while the mutation grant, which is for meta, must not.
  auto revoked = h->RevokeGrantsForItem("alpha");
  ASSERT_TRUE(revoked) << Text(revoked.error());

  // A consumer map, once created, stays even when emptied; the other stays null.
  store::AgentConsumer tmp;
  tmp.Name = "tmp";
  tmp.AgentID = "x";
  tmp.ConfigPath = "/c";
  ASSERT_TRUE(h->UpsertAgentConsumer(tmp));
  ASSERT_FALSE(h->DeleteAgentConsumer("tmp"));
  {
    const OJson s = readState();
    EXPECT_EQ(RefCompact(s["agent_consumers"]), "{}");
    EXPECT_TRUE(s["app_consumers"].is_null());
  }
  // The three app consumers differ in their bindings: app1 never sets them and must be written
  // with null, app2 has two, and app3 sets an empty list and must be written with [].
  store::AppConsumer app1;
  app1.Name = " app1 ";
  app1.Command = {"node", "srv.js"};
  ASSERT_TRUE(h->UpsertAppConsumer(app1));
  store::AppConsumer app2;
  app2.Name = "app2";
  app2.ProjectRoot = root;
  app2.Command = {"run"};
  app2.LiteralEnv = {{"MODE", "dev"}, {"A", "<&>"}};
  app2.Bindings =
      std::vector<store::AppBinding>{{"alpha", "env", "API_KEY"}, {"empty", "temp_dotenv", "FILE"}};
  app2.DotenvEnv = "DOTENV_PATH";
  app2.LauncherPath = "/l.sh";
  ASSERT_TRUE(h->UpsertAppConsumer(app2));
  store::AppConsumer app3;
  app3.Name = "app3";
  app3.Command = {"x"};
  app3.Bindings = std::vector<store::AppBinding>{};
  ASSERT_TRUE(h->UpsertAppConsumer(app3));
  store::AgentConsumer claude;
  claude.Name = "claude";
  claude.AgentID = "claude-code";
  claude.ConfigPath = "/home/u/.claude.json";
  ASSERT_TRUE(h->UpsertAgentConsumer(claude));

  store::ManifestTargetExpansion expansion;
  expansion.Name = "build";
  expansion.ManifestHash = std::string(64, 'a');
  expansion.Command = std::vector<std::string>{"make"};
  ASSERT_FALSE(h->RecordManifestTargetReview(project, expansion));

  store::PolicyDocument doc;
  store::PolicyRule r1;
  r1.ID = "r1";
  r1.Match = {"agent", "alpha", "project"};
  r1.Decision = "allow";
  // A negative priority must be written. r2 leaves its priority at the default and must omit it,
  // just as r1 omits the two limits that r2 sets.
  r1.Priority = -1;
  store::PolicyRule r2;
  r2.ID = "r2";
  r2.Match = {"app", "meta", "session"};
  r2.Decision = "deny";
  r2.TTLSeconds = 30;
  r2.MaxConcurrent = 2;
  doc.Rules = std::vector<store::PolicyRule>{r1, r2};
  // "0" is the version the first write gave the policy; afterwards the version must be 24
  // lowercase hex characters.
  ASSERT_TRUE(h->ReplacePolicy("0", store::ForceReplace::no, "alice", doc));
  ASSERT_TRUE(h->SetConfigValue("backup.schedule", "daily"));
  // Out of order and with a leading space; the file must hold ["mcp","shell-hook"].
  ASSERT_TRUE(
      h->SetConfigValue("integrations.disabled_targets", Json::array({"shell-hook", " mcp"})));

  OpenedVault v;
  const OJson s = readState(&v);
  expectEnvelopeShape(v);
  // Changes must keep the salt and the cost parameters from creation, since they belong to the
  // password and not to the state.
  EXPECT_EQ(RefCompact(v.envelope["header"]["kdf"]), RefCompact(first.envelope["header"]["kdf"]));
  EXPECT_EQ(v.envelope["header"]["created_at"], first.envelope["header"]["created_at"]);
  EXPECT_EQ(ModeOf(paths_.StatePath + ".prev"), 0600u);
  std::string why;
  EXPECT_TRUE(OpenVaultFile(paths_.StatePath + ".prev", kPassword, &why)) << why;
  ExpectCanonicalTimes(s, "state");
  for (const char* map : {"items", "bindings", "project_leases", "secret_grants",
                          "convenience_grants", "plaintext_grants", "mutation_grants",
                          "app_consumers", "agent_consumers", "manifest_reviews", "config"}) {
    ExpectSortedKeys(s[map], map);
  }

  // Items.
  const std::vector<std::string> itemTable = {
      "classification?", "id",         "name",       "kind",       "value",
      "metadata",        "created_at", "updated_at", "deleted_at?"};
  // Items are stored under generated ids that a test cannot know beforehand, so they are collected
  // by name for the checks below.
  std::map<std::string, OJson> items;
  for (auto it = s["items"].begin(); it != s["items"].end(); ++it) {
    ExpectRecord(it.value(), itemTable, "item " + it.key());
    EXPECT_EQ(it.value()["id"], it.key());
    EXPECT_TRUE(IsLowerHex(it.key(), 32));
    ExpectRecord(it.value()["metadata"],
                 {"notes?", "tags?", "project_bindings?", "human_label?", "policy?"}, "metadata");
    items[it.value()["name"].get<std::string>()] = it.value();
  }
  // alpha, empty, novalue, meta and the deleted gone, which still counts.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(RefBase64Decode(items["alpha"]["value"].get<std::string>()), "s3cr<et>&\u2028");
  EXPECT_EQ(RefCompact(items["alpha"]["metadata"]), "{}");
  EXPECT_EQ(RefCompact(items["empty"]["value"]), R"("")");
  EXPECT_EQ(RefCompact(items["novalue"]["value"]), "null");
  EXPECT_EQ(items["meta"]["classification"], "configuration");
  EXPECT_EQ(RefCompact(items["meta"]["metadata"]),
            R"({"notes":"n","tags":["t1","t2"],"project_bindings":["/p"],"human_label":"Label",)"
            R"("policy":"access"})");
  EXPECT_TRUE(items["gone"].contains("deleted_at"));
  EXPECT_FALSE(items["alpha"].contains("classification"));

  // The binding.
  ASSERT_TRUE(s["bindings"].contains(root));
  const OJson& b = s["bindings"][root];
  ExpectRecord(b, {"id", "canonical_root", "aliases", "default_capture_policy", "hook_installed"},
               "binding");
  EXPECT_TRUE(IsLowerHex(bid, 24));
  EXPECT_EQ(RefCompact(b), R"({"id":")" + bid + R"(","canonical_root":)" + RefString(root) +
                               R"(,"aliases":{"api":"alpha","file_01":"empty"},)"
                               R"("default_capture_policy":"session","hook_installed":true})");

  // Grants, each under its key.
  const std::vector<std::string> times = {"expires_at?", "revoked_at?", "used_at?"};
  // Joins two member lists into one table. The times go last because ExpectRecord also checks the
  // order; `head` is taken by value, so the caller's list is not changed.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const OJson& pl = s["project_leases"][bid + "|tok"];
  ExpectRecord(pl, with({"id", "binding_id", "session_token", "scope"}, times), "lease");
  EXPECT_TRUE(IsLowerHex(pl["id"].get<std::string>(), 20));
  EXPECT_EQ(pl["scope"], "window");
  EXPECT_TRUE(pl.contains("expires_at"));

  // Grant keys join their parts with "|", here the binding id, the session token and the item
  // name, so the entry can be looked up without knowing its own id.
  const OJson& sg = s["secret_grants"][bid + "|tok|alpha"];
  ExpectRecord(
      sg,
      with({"id", "binding_id", "item_name", "session_token", "scope", "relaxed_by_window"}, times),
      "secret grant");
  EXPECT_EQ(RefCompact(sg["relaxed_by_window"]), "false");
  EXPECT_FALSE(sg.contains("expires_at"));
  EXPECT_TRUE(sg.contains("revoked_at"));

  // Hashes the path without the space and newline it was granted with; the next line does the same
  // for the references, sorted and joined by a newline.
  const std::string destHash = ToHex(Sha256Raw("/work/dest/.env"));
  const std::string setHash = ToHex(Sha256Raw("a-ref\nb-ref"));
  ASSERT_EQ(s["convenience_grants"].size(), 1u);
  const OJson& cg = s["convenience_grants"][bid + "|" + destHash + "|" + setHash];
  ExpectRecord(cg,
               with({"id", "project_binding_id", "lease_id", "destination_path_hash",
                     "resolved_set_hash", "granted_by", "scope"},
                    times),
               "convenience grant");
  EXPECT_EQ(cg["lease_id"], pl["id"]);
  EXPECT_EQ(cg["destination_path_hash"], destHash);
  EXPECT_EQ(cg["resolved_set_hash"], setHash);

  // These grants were made with 60s, so here "expires_at" must be present and only the other two
  // times may be left out.
  const std::vector<std::string> onceTimes = {"expires_at", "revoked_at?", "used_at?"};
  const OJson& reveal = s["plaintext_grants"]["tok|alpha|reveal"];
  ExpectRecord(
      reveal,
      with({"id", "session_token", "item_name", "action", "granted_by", "scope"}, onceTimes),
      "plaintext grant");
  EXPECT_EQ(reveal["item_name"], "alpha");
  EXPECT_TRUE(reveal.contains("used_at"));
  // Revoking also marks a grant that was already used, so both times stand in one record.
  EXPECT_TRUE(reveal.contains("revoked_at"));
  EXPECT_TRUE(s["plaintext_grants"].contains("tok|alpha|copy"));
  const OJson& mg = s["mutation_grants"][bid + "|tok|meta|delete"];
  ExpectRecord(
      mg,
      with({"id", "binding_id", "item_name", "session_token", "action", "granted_by", "scope"},
           onceTimes),
      "mutation grant");
  EXPECT_FALSE(mg.contains("revoked_at"));

  // Consumers.
  const std::vector<std::string> appTable = {"name",           "project_root", "command",
                                             "literal_env?",   "bindings",     "dotenv_env?",
                                             "launcher_path?", "created_at",   "updated_at"};
  ASSERT_EQ(MemberNames(s["app_consumers"]), (std::vector<std::string>{"app1", "app2", "app3"}));
  for (auto it = s["app_consumers"].begin(); it != s["app_consumers"].end(); ++it) {
    ExpectRecord(it.value(), appTable, "app consumer " + it.key());
    EXPECT_EQ(it.value()["name"], it.key());
  }
  EXPECT_EQ(RefCompact(s["app_consumers"]["app1"]["project_root"]), R"("")");
  EXPECT_EQ(RefCompact(s["app_consumers"]["app1"]["bindings"]), "null");
  EXPECT_EQ(RefCompact(s["app_consumers"]["app3"]["bindings"]), "[]");
  const OJson& a2 = s["app_consumers"]["app2"];
  EXPECT_EQ(RefCompact(a2["literal_env"]), R"({"A":"\u003c\u0026\u003e","MODE":"dev"})");
  EXPECT_EQ(RefCompact(a2["bindings"]),
            R"([{"secret_name":"alpha","delivery":"env","target":"API_KEY"},)"
            R"({"secret_name":"empty","delivery":"temp_dotenv","target":"FILE"}])");
  ASSERT_EQ(MemberNames(s["agent_consumers"]), std::vector<std::string>{"claude"});
  ExpectRecord(s["agent_consumers"]["claude"],
               {"name", "agent_id", "project_root?", "config_path", "created_at", "updated_at"},
               "agent consumer");
  EXPECT_FALSE(s["agent_consumers"]["claude"].contains("project_root"));

  // The review, keyed by root, a zero byte and the target.
  const std::string reviewKey = root + std::string(1, '\0') + "build";
  ASSERT_TRUE(s["manifest_reviews"].contains(reviewKey));
  EXPECT_NE(
      v.stateText.find(RefString(root).substr(0, RefString(root).size() - 1) + "\\u0000build\":"),
      std::string::npos);
  const OJson& review = s["manifest_reviews"][reviewKey];
  ExpectRecord(review, {"project_root", "target", "manifest_hash", "signature", "reviewed_at"},
               "review");
  ExpectRecord(review["signature"], {"command", "refs", "delivery", "outputs"}, "signature");
  for (const char* k : {"command", "refs", "delivery", "outputs"})
    EXPECT_TRUE(IsLowerHex(review["signature"][k].get<std::string>(), 64)) << k;

  // The policy.
  const OJson& policy = s["policy"];
  ExpectRecord(policy, {"version", "rules", "updated_at", "updated_by"}, "policy");
  EXPECT_TRUE(IsLowerHex(policy["version"].get<std::string>(), 24));
  EXPECT_EQ(policy["updated_by"], "alice");
  EXPECT_EQ(RefCompact(policy["rules"]),
            R"([{"id":"r1","match":{"consumer":"agent","secret":"alpha","scope":"project"},)"
            R"("decision":"allow","priority":-1},)"
            R"({"id":"r2","match":{"consumer":"app","secret":"meta","scope":"session"},)"
            R"("decision":"deny","ttl_s":30,"max_concurrent":2}])");

  // The configuration: all twenty keys, lists as arrays.
  EXPECT_EQ(
      RefCompact(s["config"]),
      Replace(Replace(kDefaultConfig, R"("backup.schedule":"off")", R"("backup.schedule":"daily")"),
              R"("integrations.disabled_targets":[])",
              R"("integrations.disabled_targets":["mcp","shell-hook"])"));
  expectAuditVerifies();
}

// A vault file as an outside writer makes it from the format alone.
struct OutsideVault {
  // A fixed key, so a test can check that the store unwraps this very key and keeps it when it
  // writes the file again.
  std::string vaultKey = std::string(32, '\x11');
  std::string password = std::string(kPassword);
  // The raw bytes that go into the derivation. The "salt" in kdf is the base64 of the same text;
  // if only one of them changes, the password no longer opens the wrap.
  std::string salt = "0123456789abcdef";
  // The older PBKDF2 form: no name.
  OJson kdf = {
      {"salt", RefBase64Encode("0123456789abcdef")}, {"key_length", 32}, {"iterations", 1000}};
  std::string stateText = R"({"items":{}})";

  // Seals whatever the members hold at the time of the call, so changes must be made before it.
  // Both seals take a fresh nonce, so two calls give different text. The order of the assignments
  // below becomes the member order in the file.
  OJson envelope() const {
    // Stays as it is when the kdf name is unknown or Argon2 refuses the parameters. The envelope
    // is still complete then, and the store can be tested on how it refuses the header.
    std::string passwordKey(32, '\0');
    const std::string name = kdf.value("name", "");
    if (name == "argon2id") {
      passwordKey = Argon2idRaw(password, salt, kdf.value("time", 0u), kdf.value("memory", 0u),
                                kdf.value("parallelism", 0u), 32)
                        .value_or(passwordKey);
    } else if (name.empty() || name == "pbkdf2-sha256") {
      // A missing iteration count is taken as 1 just to get a file written; the store must refuse
      // such a header on its own.
      passwordKey = Pbkdf2Sha256(password, salt, kdf.value("iterations", 1), 32);
    }
    auto [wrapNonce, wrapSealed] = AesGcmSeal(passwordKey, vaultKey);
    auto [dataNonce, dataSealed] = AesGcmSeal(vaultKey, stateText);
    OJson env;
    env["header"]["version"] = 1;
    env["header"]["created_at"] = "2025-01-02T03:04:05.5Z";
    env["header"]["updated_at"] = "2025-01-02T03:04:05.5Z";
    env["header"]["kdf"] = kdf;
    env["header"]["password_wrap"]["nonce"] = RefBase64Encode(wrapNonce);
    env["header"]["password_wrap"]["ciphertext"] = RefBase64Encode(wrapSealed);
    env["data"]["nonce"] = RefBase64Encode(dataNonce);
    env["data"]["ciphertext"] = RefBase64Encode(dataSealed);
    return env;
  }
};

// The suffix ".prev" writes the previous copy instead of the vault file. The directory gets mode
// 0700 and the file 0600, the same modes expectEnvelopeShape asks of the store. Other files in the
// directory are left alone.
void WriteVault(const paths::Paths& p, const std::string& text, const std::string& suffix = "") {
  std::filesystem::create_directories(p.HomeDir);
  std::filesystem::permissions(p.HomeDir, std::filesystem::perms::owner_all);
  WriteAll(p.StatePath + suffix, text);
  std::filesystem::permissions(p.StatePath + suffix, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
}

// The other direction: a vault in the older PBKDF2 form (no kdf name), written by the outside
// writer with a version other than 1, a convenience wrap made elsewhere, null and absent maps,
// unknown members and a refused configuration value, opens here, and the next write gives the
// file the rules say.
TEST_F(VaultConformance, OutsideWrittenOlderFormOpensAndIsNormalisedOnWrite) {
  OutsideVault outside;
  // Each odd part has its expected outcome below: the blank policy version becomes "0", the empty
  // rules list stays [] and does not turn into null, the count of 0 falls back to the default 5,
  // "bogus.key" and "future_member" disappear, and the padded " ui.language " is accepted as
  // "ui.language".
  outside.stateText =
      R"({"items":null,"bindings":null,"app_consumers":null,)"
      R"("policy":{"version":" ","rules":[],"updated_at":"0001-01-01T00:00:00Z","updated_by":""},)"
      R"("config":{"backup.retention_count":0,"bogus.key":1," ui.language ":"en"},)"
      R"("future_member":{"x":1}})";
  OJson env = outside.envelope();
  env["header"]["version"] = 7;
  // Sealed under a key the store is never given, so the store cannot rebuild this wrap and must
  // carry it over unchanged.
  auto [convNonce, convSealed] = AesGcmSeal(std::string(32, '\x22'), outside.vaultKey);
  env["header"]["convenience_wrap"]["nonce"] = RefBase64Encode(convNonce);
  env["header"]["convenience_wrap"]["ciphertext"] = RefBase64Encode(convSealed);
  env["header"]["extra_header"] = true;
  env["extra"] = 1;
  WriteVault(paths_, RefIndented(env));

  auto h = store_.OpenWithPassword(kCtx, kPassword);
  ASSERT_TRUE(h) << Text(h.error());
  // The checks below need a write, since it is the written file that shows the normalised form.
  ASSERT_TRUE(h->UpsertItem("x", "kv", std::string_view("v"), {}));

  OpenedVault v;
  const OJson s = readState(&v);
  expectEnvelopeShape(v);
  EXPECT_EQ(v.vaultKey, outside.vaultKey);
  const OJson& header = v.envelope["header"];
  EXPECT_EQ(MemberNames(header),
            (std::vector<std::string>{"version", "created_at", "updated_at", "kdf", "password_wrap",
                                      "convenience_wrap"}));
  EXPECT_EQ(RefCompact(header["version"]), "7");
  EXPECT_EQ(header["created_at"], "2025-01-02T03:04:05.5Z");
  EXPECT_NE(header["updated_at"], "2025-01-02T03:04:05.5Z");
  // The name was absent in the source and must now be written as "", while "iterations" stays and
  // no Argon2 member appears.
  EXPECT_EQ(RefCompact(header["kdf"]), R"({"name":"","salt":)" +
                                           RefString(RefBase64Encode(outside.salt)) +
                                           R"(,"key_length":32,"iterations":1000})");
  EXPECT_EQ(header["convenience_wrap"], env["header"]["convenience_wrap"]);
  EXPECT_EQ(MemberNames(v.envelope), (std::vector<std::string>{"header", "data"}));

  EXPECT_EQ(MemberNames(s),
            (std::vector<std::string>{"items", "bindings", "project_leases", "secret_grants",
                                      "convenience_grants", "plaintext_grants", "mutation_grants",
                                      "app_consumers", "agent_consumers", "policy", "config"}));
  for (const char* map : {"bindings", "project_leases", "secret_grants", "convenience_grants",
                          "plaintext_grants", "mutation_grants"}) {
    // "bindings" was null and the others were absent; both forms must become {}. The two consumer
    // maps, one null and one absent, must both be written as null.
    EXPECT_EQ(RefCompact(s[map]), "{}") << map;
  }
  EXPECT_TRUE(s["app_consumers"].is_null());
  EXPECT_TRUE(s["agent_consumers"].is_null());
  EXPECT_EQ(RefCompact(s["policy"]),
            R"({"version":"0","rules":[],"updated_at":"0001-01-01T00:00:00Z",)"
            R"("updated_by":"system"})");
  EXPECT_EQ(RefCompact(s["config"]),
            Replace(kDefaultConfig, R"("ui.language":"system")", R"("ui.language":"en")"));
  ASSERT_EQ(s["items"].size(), 1u);
  EXPECT_EQ(s["items"].begin().value()["name"], "x");
}

// How much of the message a case pins down: all of it, only its fixed start when a detail follows,
// or just one word somewhere in it.
enum class Match { exact, prefix, contains };

// There are two places to do damage. `prepare` changes the inputs before sealing, so the envelope
// still fits together, while `write` alters the finished envelope or its text. `prepare` may be
// null, but `write` is called without a check and must be set.
struct DamagedVault {
  const char* name;
  std::function<void(OutsideVault&)> prepare;    // before the envelope is built
  std::function<std::string(OJson& env)> write;  // gives the file's text
  std::string want;
  Match match = Match::exact;
};

// Changes one base64 character in the middle of the text: it always carries data bits, unlike
// the characters next to "=" padding, whose low bits may be ignored.
std::string FlipLastBase64Char(std::string text) {
  // The text must not be empty. An A becomes B and anything else becomes A, so the result differs
  // from the input and is still valid base64.
  const size_t at = text.size() / 2;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

// Damaged and odd files written from outside, and the error an open gives for each.
TEST_F(VaultConformance, DamagedFilesGiveTheirErrors) {
  const auto asIs = [](OJson& env) { return RefIndented(env); };
  const std::vector<DamagedVault> cases = {
      {"wrong password", [](OutsideVault& o) { o.password = "another password"; }, asIs,
       "invalid master password"},
      {"kdf name in capitals", [](OutsideVault& o) { o.kdf["name"] = "Argon2id"; }, asIs,
       R"(unknown kdf "Argon2id" in envelope)"},
      {"argon2id without parallelism",
       [](OutsideVault& o) {
         // The old salt is copied into the new object before the assignment replaces kdf, so it
         // still matches the raw salt used for the derivation.
         o.kdf = {{"name", "argon2id"},
                  {"salt", o.kdf["salt"]},
                  {"key_length", 32},
                  {"time", 3},
                  {"memory", 65536}};
       },
       asIs, "invalid argon2id kdf params (time=3 memory=65536 parallelism=0)"},
      {"pbkdf2 without iterations",
       [](OutsideVault& o) {
         o.kdf = {{"name", "pbkdf2-sha256"}, {"salt", o.kdf["salt"]}, {"key_length", 32}};
       },
       asIs, "invalid pbkdf2 kdf params (iterations=0)"},
      {"salt not base64", [](OutsideVault& o) { o.kdf["salt"] = "***"; }, asIs,
       "decode salt: ", Match::prefix},
      {"salt decoded before the name is looked at",
       [](OutsideVault& o) {
         // Two faults at once, to pin down which is reported: the salt error must win over the
         // unknown name.
         o.kdf["name"] = "scrypt";
         o.kdf["salt"] = "***";
       },
       asIs, "decode salt: ", Match::prefix},
      {"argon2id time beyond the bound",
       [](OutsideVault& o) {
         // Argon2 itself accepts these values, so the file is sealed properly and only the store's
         // own limit can turn it away.
         o.kdf = {{"name", "argon2id"}, {"salt", o.kdf["salt"]}, {"key_length", 32},
                  {"time", 11},         {"memory", 8},           {"parallelism", 1}};
       },
       asIs, "time", Match::contains},
      {"changed byte in the data", nullptr,
       [](OJson& env) {
         // The state {"items":{}} has 12 bytes, 28 with the tag, which make 40 base64 characters.
         // Character 20 falls in byte 15, inside the tag; GCM would refuse a change in the
         // ciphertext just the same.
         env["data"]["ciphertext"] = FlipLastBase64Char(env["data"]["ciphertext"]);
         return RefIndented(env);
       },
       // The password opened the wrap: damage, not a wrong password (no previous copy here).
       "decrypt state: cipher authentication failed: ", Match::prefix},
      {"data nonce of 16 bytes", nullptr,
       [](OJson& env) {
         // Valid base64 of the wrong length, so decoding passes and the size check has to answer.
         env["data"]["nonce"] = RefBase64Encode(std::string(16, 'n'));
         return RefIndented(env);
       },
       "decrypt state: invalid nonce size"},
      {"data nonce not base64", nullptr,
       [](OJson& env) {
         // Four characters, a proper base64 length, so it is the alphabet that fails and not the
         // length.
         env["data"]["nonce"] = "@@@@";
         return RefIndented(env);
       },
       "decrypt state: decode nonce: ", Match::prefix},
      {"data ciphertext not base64, checked before the nonce size", nullptr,
       [](OJson& env) {
         env["data"]["nonce"] = RefBase64Encode(std::string(16, 'n'));
         env["data"]["ciphertext"] = "@@@@";
         return RefIndented(env);
       },
       "decrypt state: decode ciphertext: ", Match::prefix},
      {"password wrap of another key", nullptr,
       [](OJson& env) {
         // The wrap has the right shape but belongs to another key. GCM cannot tell that from a
         // mistyped password, so the message must be the same.
         auto [nonce, sealed] = AesGcmSeal(std::string(32, '\x33'), std::string(32, '\x11'));
         env["header"]["password_wrap"]["nonce"] = RefBase64Encode(nonce);
         env["header"]["password_wrap"]["ciphertext"] = RefBase64Encode(sealed);
         return RefIndented(env);
       },
       "invalid master password"},
      {"state that is not JSON", [](OutsideVault& o) { o.stateText = "{\"items\":"; }, asIs,
       "decrypt state: decode state: ", Match::prefix},
      {"truncated file", nullptr,
       [](OJson& env) {
         const std::string text = RefIndented(env);
         return text.substr(0, text.size() / 2);
       },
       "decode vault: ", Match::prefix},
      {"lone brace", nullptr, [](OJson&) { return std::string("{"); },
       "decode vault: ", Match::prefix},
  };
  for (const DamagedVault& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, the audit log and any previous copy included, so that each
    // open sees only its own file.
    std::filesystem::remove_all(paths_.HomeDir);
    OutsideVault outside;
    if (c.prepare) c.prepare(outside);
    OJson env = outside.envelope();
    WriteVault(paths_, c.write(env));
    auto h = store_.OpenWithPassword(kCtx, kPassword);
    // An open that wrongly succeeds ends the whole test, because there would be no error to read;
    // the remaining cases are then not run.
    ASSERT_FALSE(h);
    const std::string got = Text(h.error());
    switch (c.match) {
      case Match::exact:
        EXPECT_EQ(got, c.want);
        break;
      case Match::prefix:
        EXPECT_TRUE(got.starts_with(c.want)) << got;
        break;
      case Match::contains:
        EXPECT_NE(got.find(c.want), std::string::npos) << got;
        break;
    }
  }

  // With neither the vault file nor a previous copy, the answer must be that no vault exists, not
  // that one is damaged.
  std::filesystem::remove_all(paths_.HomeDir);
  auto missing = store_.OpenWithPassword(kCtx, kPassword);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Text(missing.error()), "vault not initialized");
}

// A vault file that does not decode or is missing, beside a good previous copy: the copy opens
// and the fallback is audited. A change needs the vault file itself.
TEST_F(VaultConformance, TruncatedOrMissingFileFallsBackToThePreviousCopy) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "truncated");
    std::filesystem::remove_all(paths_.HomeDir);
    OutsideVault outside;
    const std::string good = RefIndented(outside.envelope());
    // The last 7 characters are the closing quote of the data ciphertext, a newline, two spaces, a
    // brace, a newline and the final brace, so the text breaks off inside a string and does not
    // parse.
    WriteVault(paths_, good.substr(0, good.size() - 7));
    WriteVault(paths_, good, ".prev");
    if (missing) std::filesystem::remove(paths_.StatePath);
    auto h = store_.OpenWithPassword(kCtx, kPassword);
    ASSERT_TRUE(h) << Text(h.error());
    if (missing) {
      auto change = h->UpsertItem("x", "kv", std::string_view("v"), {});
      ASSERT_FALSE(change);
      // Refused as a vault that is not there, with the repair named instead of a new vault.
      EXPECT_TRUE(base::Is(change.error(), store::ErrVaultNotInitialized)) << Text(change.error());
      EXPECT_TRUE(base::Is(change.error(), store::ErrVaultFileMissing)) << Text(change.error());
      EXPECT_NE(Text(change.error()).find("velk vault rekey"), std::string::npos);
    }

    // Exactly one event is expected in both rounds, so the change refused in the missing round
    // must not add one of its own. The log starts empty each time because the home directory was
    // removed.
    expectOnlyAuditEvent("deny", "system",
                         R"({"action":"vault.envelope.fallback_to_prev","prev_path":)" +
                             RefString(paths_.StatePath + ".prev") + R"(,"state_path":)" +
                             RefString(paths_.StatePath) + "}");
  }
}

}  // namespace
}  // namespace velk::conformance
