// Manifest targets: expansion, the fingerprint, reviews and drift.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::TempDir;
using testing::VaultTest;

// A target with every kind of delivery; tests derive variants by replacing text in it.
constexpr std::string_view kManifest = R"({
  "version": "v1",
  "references": [
    {"alias": "secret_01", "item": "API_KEY"},
    {"alias": "secret_02", "item": "OTHER_KEY"},
    {"alias": "file_01", "item": "CERT"},
    {"alias": "secret_03", "item": "CLIENT_ID"}
  ],
  "requirements": [
    {"ref": "secret_01", "kind": "kv", "required": true, "classification": "secret",
     "description": "main key"},
    {"ref": "secret_02", "kind": "kv", "required": false, "classification": "secret"},
    {"ref": "file_01", "kind": "file", "required": true, "classification": "secret"},
    {"ref": "@CLIENT_ID", "kind": "kv", "required": true, "classification": "public_config"}
  ],
  "credential_sets": [
    {"name": "oauth", "kind": "generic", "members": {"id": "@CLIENT_ID"}}
  ],
  "targets": [
    {"name": "deploy", "description": "ship it", "root": "",
     "command": ["./deploy.sh", "--prod"],
     "literal_env": {"MODE": "prod"},
     "delivery": [
       {"as": "env", "name": "API_KEY", "ref": "secret_01"},
       {"as": "env", "name": "API_KEY_COPY", "ref": "secret_01"},
       {"as": "file", "name": "CERT_PATH", "ref": "file_01"},
       {"as": "xcconfig", "name": "CLIENT", "from_set": "OAUTH", "role": "id",
        "output": "Config/app.xcconfig"}
     ],
     "examples": [{"format": "env", "path": ".env.example"}]},
    {"name": "bare"}
  ]
})";

// Only the first match of `from` is replaced, so a pattern has to be long enough to hit the
// intended place. A pattern that is absent fails the test and returns the text unchanged; without
// that check a case could silently run on the unmodified manifest.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// `canonical` resolves symlinks and throws when the path does not exist, so it is applied to the
// temp directory itself, before `project` is created below it.
std::string realPath(const std::string& p) { return std::filesystem::canonical(p).string(); }

}  // namespace

// Readable failure messages.
void PrintTo(const ManifestSignature& v, std::ostream* os) { *os << base::Encode(ToJson(v)); }
// Both overloads stand in `velk::store` itself, because GoogleTest finds them by
// argument-dependent lookup, which does not look into an unnamed namespace.
void PrintTo(const ManifestDrift& v, std::ostream* os) { *os << base::Encode(ToJson(v)); }

namespace {

// Each test starts with an open vault in `h_` and a project directory holding `kManifest`. Tests
// rewrite that manifest on disk, expand it again, and compare the result with the reviews kept in
// the vault.
class TargetsTest : public VaultTest {
 protected:
  TargetsTest() : h_(InitAndOpen()) {
    // The resolved path is needed because later tests compare it literally with the stored review
    // root and its key; a temp directory reached through a symlink would otherwise not match.
    project_ = realPath(dir_.path()) + "/project";
    // This creates `project_` as well as `tools`, so the manifest has a directory to be written
    // into.
    std::filesystem::create_directories(project_ + "/tools");
    WriteManifest(kManifest);
  }
  void WriteManifest(std::string_view json) {
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_FALSE(base::WriteFileAtomic(project_ + "/.velk.manifest.json", json));
  }
  // Reads the manifest as it is on disk at the time of the call, so `WriteManifest` has to come
  // first. On failure the test is marked failed and an empty expansion returned, which lets the
  // caller carry on without dereferencing an error.
  ManifestTargetExpansion Expand(const std::string& name = "deploy") {
    auto e = ExpandManifestTarget(project_, name, env_);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : ManifestTargetExpansion{};
  }
  ManifestDrift Drift(const ManifestTargetExpansion& e) {
    auto d = h_.ManifestTargetDrift(project_, e);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : ManifestDrift{};
  }

  Handle h_;
  std::string project_;
};

TEST_F(TargetsTest, ExpansionFlattensEveryDelivery) {
  // The blanks around the name are trimmed before the lookup, and the expansion carries the
  // trimmed name.
  ManifestTargetExpansion e = Expand(" deploy ");
  EXPECT_EQ(e.Name, "deploy");
  // The hash covers the raw bytes of the file, so even an edit that means nothing to the target
  // changes it.
  EXPECT_EQ(e.ManifestHash, base::Sha256Hex(*base::ReadFile(project_ + "/.velk.manifest.json")));
  EXPECT_EQ(e.Command, (std::vector<std::string>{"./deploy.sh", "--prod"}));
  EXPECT_EQ(e.LiteralEnv, (std::map<std::string, std::string>{{"MODE", "prod"}}));
  EXPECT_EQ(e.Env, (std::map<std::string, std::string>{{"API_KEY", "secret_01"},
                                                       {"API_KEY_COPY", "secret_01"}}));
  EXPECT_EQ(e.Files, (std::map<std::string, std::string>{{"CERT_PATH", "file_01"}}));
  // `from_set` finds the set without regard to case, and the role `id` then yields that member's
  // reference as written, `@CLIENT_ID`, although the alias `secret_03` names the same item.
  EXPECT_EQ(e.XCConfig, (std::map<std::string, std::string>{{"CLIENT", "@CLIENT_ID"}}));
  EXPECT_EQ(e.Outputs, (std::map<std::string, std::string>{{"CLIENT", "Config/app.xcconfig"}}));
  // One reference delivered twice is listed once.
  EXPECT_EQ(e.Refs, (std::vector<std::string>{"@CLIENT_ID", "file_01", "secret_01"}));
  // The destinations are sorted, and the names from `literal_env` (here `MODE`) count among them.
  EXPECT_EQ(e.Destinations,
            (std::vector<std::string>{"API_KEY", "API_KEY_COPY", "CERT_PATH", "CLIENT", "MODE"}));
  // The set's name as the manifest writes it, not as from_set spells it.
  EXPECT_EQ(e.CredentialSets, std::vector<std::string>{"oauth"});
  EXPECT_EQ(e.ExecutionRoot(project_), project_);

  ManifestTargetExpansion bare = Expand("bare");
  EXPECT_FALSE(bare.Command);
  EXPECT_FALSE(bare.Refs);
  EXPECT_FALSE(bare.Destinations);
  EXPECT_FALSE(bare.CredentialSets);
  EXPECT_TRUE(bare.Env.empty());
  ManifestSignature sig = bare.Signature();
  // An absent command or reference list is hashed as the JSON text `null`, while empty deliveries
  // and outputs are hashed as `[]`. Swapping one form for the other would change the signature and
  // make existing reviews look changed.
  EXPECT_EQ(sig.Command, base::Sha256Hex("null"));
  EXPECT_EQ(sig.Refs, base::Sha256Hex("null"));
  EXPECT_EQ(sig.Delivery, base::Sha256Hex("[]"));
  EXPECT_EQ(sig.Outputs, base::Sha256Hex("[]"));
}

TEST_F(TargetsTest, SignatureTexts) {
  ManifestSignature sig = Expand().Signature();
  EXPECT_EQ(sig.Command, base::Sha256Hex(R"(["./deploy.sh","--prod"])"));
  EXPECT_EQ(sig.Refs, base::Sha256Hex(R"(["@CLIENT_ID","file_01","secret_01"])"));
  const std::string literal = base::Sha256Hex(R"({"MODE":"prod"})");
  // Each delivery becomes `kind:name=reference` in a sorted list. The literal environment joins it
  // as one entry holding the hash of its JSON, so a changed value such as `staging` for `prod`
  // alters the delivery part.
  EXPECT_EQ(sig.Delivery,
            base::Sha256Hex(R"(["env:API_KEY=secret_01","env:API_KEY_COPY=secret_01",)"
                            R"("file:CERT_PATH=file_01","literal_env:)" +
                            literal + R"(","xcconfig:CLIENT=@CLIENT_ID"])"));
  EXPECT_EQ(sig.Outputs, base::Sha256Hex(R"(["CLIENT=Config/app.xcconfig"])"));
}

TEST_F(TargetsTest, DeliveryKindWithBlanksIsNotDropped) {
  WriteManifest(replaced(kManifest, R"("as": "file")", R"("as": " file ")"));
  ManifestTargetExpansion e = Expand();
  EXPECT_EQ(e.Files, (std::map<std::string, std::string>{{"CERT_PATH", "file_01"}}));
  // `e` was expanded before the lambda puts the original manifest back, so the two signatures come
  // from different files whichever argument is evaluated first.
  EXPECT_EQ(e.Signature(), [&] {
    WriteManifest(kManifest);
    return Expand().Signature();
  }());
}

TEST_F(TargetsTest, ExpansionErrors) {
  auto unknown = ExpandManifestTarget(project_, " nope", env_);
  ASSERT_FALSE(unknown);
  // The message quotes the name as the caller passed it, leading blank included, although the
  // lookup trims.
  EXPECT_EQ(unknown.error().message(), R"(unknown manifest target " nope")");

  TempDir empty;
  auto missing = ExpandManifestTarget(empty.path(), "deploy", env_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST_F(TargetsTest, ExecutionRootFollowsTheCleanedRoot) {
  struct Case {
    std::string root;
    std::string want;
  } cases[] = {
      {"", project_},
      {" . ", project_},
      {"./", project_},
      {"tools", project_ + "/tools"},
      {" ./tools// ", project_ + "/tools"},
  };
  for (const Case& c : cases) {
    // Setting `Root` alone is enough here. For example, ` ./tools// ` is trimmed and cleaned to
    // `tools`, then joined to the project path.
    ManifestTargetExpansion e;
    e.Root = c.root;
    EXPECT_EQ(e.ExecutionRoot(project_), c.want) << c.root;
  }
}

TEST_F(TargetsTest, ReviewThenDriftForEachKindOfChange) {
  ManifestTargetExpansion reviewed = Expand();
  ManifestDrift never = Drift(reviewed);
  // Without a review nothing counts as changed: `Known` and every flag are false, the previous
  // hash is empty, and only the current hash is filled in.
  EXPECT_EQ(never,
            (ManifestDrift{false, false, false, false, false, false, "", reviewed.ManifestHash}));
  // The empty previous hash is left out of the JSON altogether.
  EXPECT_EQ(base::Encode(ToJson(never)),
            R"({"known":false,"changed":false,"command_changed":false,"refs_changed":false,)"
            R"("delivery_changed":false,"outputs_changed":false,"current_manifest_hash":")" +
                reviewed.ManifestHash + R"("})");

  // This is the only review the test records, so every case below is compared with the original
  // manifest.
  ASSERT_FALSE(h_.RecordManifestTargetReview(project_, reviewed));
  EXPECT_EQ(Drift(reviewed), (ManifestDrift{true, false, false, false, false, false,
                                            reviewed.ManifestHash, reviewed.ManifestHash}));

  // The flags say which signature parts must differ. A working directory counts as part of the
  // command, but `./` equals an empty root. Renaming a destination alters delivery alone, since
  // `secret_01` is still used; pointing `API_KEY_COPY` at `secret_02` also adds a reference, so
  // both flags are set.
  struct Case {
    const char* name;
    std::string from, to;
    bool command, refs, delivery, outputs;
  } cases[] = {
      {"description", R"("ship it")", R"("ship it now")", false, false, false, false},
      {"examples", R"(".env.example")", R"(".env.sample")", false, false, false, false},
      {"requirement description", R"("main key")", R"("the key")", false, false, false, false},
      {"root spelled as dot", R"("root": "")", R"("root": "./")", false, false, false, false},
      {"delivery order",
       R"({"as": "env", "name": "API_KEY", "ref": "secret_01"},
       {"as": "env", "name": "API_KEY_COPY", "ref": "secret_01"},)",
       R"({"as": "env", "name": "API_KEY_COPY", "ref": "secret_01"},
       {"as": "env", "name": "API_KEY", "ref": "secret_01"},)",
       false, false, false, false},
      {"argument order", R"(["./deploy.sh", "--prod"])", R"(["--prod", "./deploy.sh"])", true,
       false, false, false},
      {"working directory", R"("root": "")", R"("root": "tools")", true, false, false, false},
      {"literal_env value", R"({"MODE": "prod"})", R"({"MODE": "staging"})", false, false, true,
       false},
      {"destination", R"("name": "API_KEY_COPY")", R"("name": "API_KEY_TWO")", false, false, true,
       false},
      {"reference", R"("name": "API_KEY_COPY", "ref": "secret_01")",
       R"("name": "API_KEY_COPY", "ref": "secret_02")", false, true, true, false},
      {"xcconfig output", R"("Config/app.xcconfig")", R"("Config/other.xcconfig")", false, false,
       false, true},
  };
  for (const Case& c : cases) {
    // Every case edits the pristine `kManifest`, so changes do not add up from one case to the
    // next.
    WriteManifest(replaced(kManifest, c.from, c.to));
    ManifestTargetExpansion now = Expand();
    ManifestDrift d = Drift(now);
    EXPECT_TRUE(d.Known) << c.name;
    EXPECT_NE(now.ManifestHash, reviewed.ManifestHash) << c.name;
    EXPECT_EQ(d.PreviousManifestHash, reviewed.ManifestHash) << c.name;
    EXPECT_EQ(d.CurrentManifestHash, now.ManifestHash) << c.name;
    EXPECT_EQ(d.CommandChanged, c.command) << c.name;
    EXPECT_EQ(d.RefsChanged, c.refs) << c.name;
    EXPECT_EQ(d.DeliveryChanged, c.delivery) << c.name;
    EXPECT_EQ(d.OutputsChanged, c.outputs) << c.name;
    // A different manifest hash does not set `Changed` by itself: the description case has a new
    // hash and must still report no change.
    EXPECT_EQ(d.Changed, c.command || c.refs || c.delivery || c.outputs) << c.name;
  }
}

TEST_F(TargetsTest, ReviewIsStoredUnderTheCanonicalRoot) {
  const std::string link = realPath(dir_.path()) + "/link";
  std::filesystem::create_directory_symlink(project_, link);
  auto savedClock = env_.clock.Now;
  // The fixed time is 1700000000 seconds plus 120000000 nanoseconds, which the stored review must
  // show as `2023-11-14T22:13:20.12Z`, without trailing zeros.
  env_.clock.Now = [] { return base::Time::FromUnix(1700000000, 120000000); };
  ManifestTargetExpansion e = Expand();
  base::Error err = h_.RecordManifestTargetReview(link + "/", e);
  // The clock is put back before the ASSERT, which could leave the test early.
  env_.clock.Now = savedClock;
  ASSERT_FALSE(err) << err.message();
  // The review was recorded through the symlink with a trailing slash, yet the lookup by
  // `project_` finds it.
  EXPECT_TRUE(Drift(e).Known);

  // Opening the vault again reads what was written to disk rather than the state held by `h_`.
  auto reopened = store_.OpenWithPassword(base::Background(), testing::kPassword);
  ASSERT_TRUE(reopened);
  const auto& reviews = reopened->state().manifest_reviews;
  ASSERT_EQ(reviews.size(), 1u);
  // The key is root, NUL byte, target name. The NUL is built as a one-character string because
  // appending the literal `"\0"` would add nothing.
  EXPECT_EQ(reviews.begin()->first, project_ + std::string(1, '\0') + "deploy");
  ManifestSignature sig = e.Signature();
  EXPECT_EQ(base::Encode(ToJson(reviews.begin()->second)),
            R"({"project_root":")" + project_ + R"(","target":"deploy","manifest_hash":")" +
                e.ManifestHash + R"(","signature":{"command":")" + sig.Command + R"(","refs":")" +
                sig.Refs + R"(","delivery":")" + sig.Delivery + R"(","outputs":")" + sig.Outputs +
                R"("},"reviewed_at":"2023-11-14T22:13:20.12Z"})");
}

TEST_F(TargetsTest, ReviewOfAnotherRootCountsAsChanged) {
  ManifestTargetExpansion e = Expand();
  ASSERT_FALSE(h_.RecordManifestTargetReview(project_, e));
  // A review whose recorded root differs from its key (a vault edited by other means).
  ASSERT_FALSE(h_.Mutate([](State& s) -> base::Error {
    // Only the recorded root is altered. The map key stays, so the lookup still finds the review.
    s.manifest_reviews.begin()->second.ProjectRoot = "/elsewhere";
    return {};
  }));
  ManifestDrift d = Drift(e);
  EXPECT_TRUE(d.Known);
  EXPECT_TRUE(d.Changed);
  // `Changed` can therefore be true with no part flag set, and callers cannot derive it from the
  // four flags.
  EXPECT_FALSE(d.CommandChanged || d.RefsChanged || d.DeliveryChanged || d.OutputsChanged);
}

TEST_F(TargetsTest, BlankNameIsNeverReviewed) {
  ManifestTargetExpansion e = Expand();
  e.Name = "  ";
  const std::string vault = ReadVault();
  // Recording a name made only of blanks reports no error but leaves the vault file byte for byte
  // the same.
  EXPECT_FALSE(h_.RecordManifestTargetReview(project_, e));
  EXPECT_EQ(ReadVault(), vault);
  // Here even the current manifest hash stays empty, unlike the drift of a named target that has
  // no review.
  EXPECT_EQ(Drift(e), ManifestDrift{});
}

}  // namespace
}  // namespace velk::store
