// Project bindings: canonical roots, neutral aliases, named references, the project view merged
// with the manifest, hiding and exposures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::TempDir;
using testing::VaultTest;

// Shared by the tests as the context argument of each vault call; nothing here cancels it or gives
// it a deadline.
const base::Context kCtx = base::Background();

// --- Plain functions ----------------------------------------------------------------------------

TEST(NeutralAlias, PicksFirstFreeNumberForKind) {
  std::map<std::string, std::string> ninetyNine;
  // The numbers are padded to at least two digits, so this fills secret_01 to secret_99. The first
  // free number is then 100, which the same padding prints with three digits.
  for (int n = 1; n <= 99; ++n) ninetyNine[fmt::format("secret_{:02d}", n)] = "x";
  struct Case {
    const char* name;
    std::string kind;
    std::map<std::string, std::string> aliases;
    std::string want;
  } cases[] = {
      {"empty table", "kv", {}, "secret_01"},
      {"gap is reused", "kv", {{"secret_01", "A"}, {"secret_03", "C"}}, "secret_02"},
      {"file kind", "file", {{"secret_01", "A"}}, "file_01"},
      {"other kind", "cert", {{"secret_01", "A"}}, "credential_01"},
      {"kind compared exactly", "KV", {}, "credential_01"},
      {"past ninety-nine", "kv", ninetyNine, "secret_100"},
      {"other spellings of a number do not take it",
       "kv",
       {{"secret_1", "A"}, {"secret_001", "B"}, {"secret_00", "C"}, {"secret_01x", "D"}},
       "secret_01"},
      {"other words do not count", "kv", {{"file_01", "A"}, {"secretx_01", "B"}}, "secret_01"},
      {"gap after ten",
       "kv",
       {{"secret_01", "A"},
        {"secret_02", "B"},
        {"secret_03", "C"},
        {"secret_04", "D"},
        {"secret_05", "E"},
        {"secret_06", "F"},
        {"secret_07", "G"},
        {"secret_08", "H"},
        {"secret_09", "I"},
        {"secret_10", "J"},
        {"secret_12", "L"}},
       "secret_11"},
  };
  for (const Case& c : cases) {
    // The text after << is printed only when the comparison fails, so the row's name tells which
    // case broke.
    EXPECT_EQ(GenerateNeutralAlias(c.kind, c.aliases), c.want) << c.name;
  }
}

// Forming a reference trims the name and gives "" for a blank one. Parsing has three outcomes: the
// name, an empty string for a bare "@", and nullopt when the trimmed text does not begin with "@".
// Callers need the last two kept apart: "@" is a named reference without a name, "API_KEY" is no
// named reference at all.
TEST(NamedReferences, FormAndParse) {
  EXPECT_EQ(NamedReference(" API_KEY "), "@API_KEY");
  EXPECT_EQ(NamedReference("  "), "");

  struct Case {
    std::string ref;
    std::optional<std::string> want;
  } cases[] = {
      {"@API_KEY", "API_KEY"},   {"  @ API_KEY  ", "API_KEY"}, {"@", ""},
      {"API_KEY", std::nullopt}, {"", std::nullopt},           {"x@y", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseNamedReference(c.ref), c.want) << c.ref;

  // Item "A" has two aliases here. The lookup must give the smallest, secret_01, although
  // secret_02 is listed first. Item names are compared exactly, so "a" finds nothing and yields an
  // empty string.
  Binding b;
  b.Aliases = {{"secret_02", "A"}, {"secret_01", "A"}, {"secret_00x", "B"}};
  EXPECT_EQ(bindingAliasForItem(b, "A"), "secret_01");
  EXPECT_EQ(bindingAliasForItem(b, "a"), "");
}

// Neither trimming nor case folding is done: whatever is not exactly "access" or "session" becomes
// "auto", so " session" with its leading space loses its meaning instead of being rejected.
TEST(NormalizePolicy, KeepsOnlyExactAccessAndSession) {
  EXPECT_EQ(normalizePolicy("access"), "access");
  EXPECT_EQ(normalizePolicy("session"), "session");
  EXPECT_EQ(normalizePolicy("Access"), "auto");
  EXPECT_EQ(normalizePolicy(" session"), "auto");
  EXPECT_EQ(normalizePolicy(""), "auto");
}

TEST(ReferenceErrors, Texts) {
  EXPECT_EQ(ErrReferenceNotExposed.message(), "reference not found: not exposed to project");
  // The not-exposed error is a kind of the not-found error. Code that tests only for
  // ErrReferenceNotFound therefore still catches it, while code that cares can test for the
  // narrower one.
  EXPECT_TRUE(base::Is(ErrReferenceNotExposed, ErrReferenceNotFound));

  // The item is added to the text only when the reference does not already spell it. "@A" with
  // item "A" prints the reference alone, but "@ A" with "A" prints both, because "@ A" differs
  // from "@A". Empty fields are left out.
  struct Case {
    ReferenceNotExposedError e;
    std::string want;
  } cases[] = {
      {{"@A", "A"}, R"(reference not found: not exposed to project: reference "@A")"},
      {{"@ A", "A"}, R"(reference not found: not exposed to project: reference "@ A" item "A")"},
      {{"@A", ""}, R"(reference not found: not exposed to project: reference "@A")"},
      {{"", "A"}, R"(reference not found: not exposed to project: item "A")"},
      {{"", ""}, "reference not found: not exposed to project"},
  };
  for (const Case& c : cases) {
    base::Error err = c.e.AsError();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(base::Is(err, ErrReferenceNotExposed));
    EXPECT_TRUE(base::Is(err, ErrReferenceNotFound));
  }
  // An empty item is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(base::Encode(ToJson(ReferenceNotExposedError{"@A", ""})), R"({"reference":"@A"})");

  // The fields are filled in order: project root, alias, item name. The message needs all three,
  // the item name twice: once as the missing secret and once in the suggested command.
  MissingBindingItemError missing{"/p", "secret_01", "API_KEY"};
  EXPECT_EQ(missing.AsError().message(),
            "project \"/p\" references missing secret \"API_KEY\" as \"secret_01\"; create it "
            "with `velk secret add --vault-only API_KEY` or remove the reference from "
            ".velk.manifest.json");
  // The error must match the ErrItemNotFound sentinel and also give back its typed form, since
  // callers read the alias and item name from the latter.
  EXPECT_TRUE(base::Is(missing.AsError(), ErrItemNotFound));
  ASSERT_NE(base::As<MissingBindingItemError>(missing.AsError()), nullptr);
  // A name from a committed manifest cannot turn the suggested command into two commands.
  MissingBindingItemError hostile{"/p", "a", "X; rm -rf ~"};
  // The space and semicolon make the name need single quotes, so the shell reads it as one
  // argument. A plain name such as API_KEY above is printed without quotes.
  EXPECT_NE(hostile.Text().find("`velk secret add --vault-only 'X; rm -rf ~'`"), std::string::npos);
}

// --- Canonical paths ----------------------------------------------------------------------------

void gitInit(const std::string& dir) {
  // ASSERT_EQ needs a function returning void and leaves only this helper when it fails: the
  // calling test is marked failed but runs on. The path is put between single quotes for the
  // shell, so it must not contain one itself.
  ASSERT_EQ(std::system(("git init -q '" + dir + "' >/dev/null 2>&1").c_str()), 0);
}

// Expected paths have to go through this because the temporary directory may itself be reached
// through a symlink, and the code under test returns resolved paths. canonical() throws if the
// path does not exist, so create the directory first.
std::string realPath(const std::string& p) { return std::filesystem::canonical(p).string(); }

// The path and the root are checked side by side for the same input. The path is resolved and
// normalised; the root then climbs to the top of the enclosing git repository, if there is one. So
// "/link/sub" gives the path "/repo/sub" but the root "/repo".
TEST(CanonicalPaths, ResolveSymlinksRepositoriesAndMissingPaths) {
  TempDir tmp;
  const std::string base = realPath(tmp.path());
  const std::string repo = base + "/repo";
  std::filesystem::create_directories(repo + "/sub/deeper");
  gitInit(repo);
  std::filesystem::create_directories(base + "/plain/dir");
  // The link points at the repository's top directory, so paths through it must come out under
  // repo, with no trace of "link".
  std::filesystem::create_directory_symlink(repo, base + "/link");

  struct Case {
    const char* name;
    std::string dir;
    std::string wantPath;
    std::string wantRoot;
  } cases[] = {
      {"plain directory", base + "/plain/dir/", base + "/plain/dir", base + "/plain/dir"},
      {"dot segments cleaned", base + "/plain/./dir/../dir", base + "/plain/dir",
       base + "/plain/dir"},
      {"repository subdirectory", repo + "/sub/deeper", repo + "/sub/deeper", repo},
      {"symlinked root", base + "/link", repo, repo},
      {"through symlink below root", base + "/link/sub", repo + "/sub", repo},
      {"missing path stays cleaned", base + "/plain/nope//x", base + "/plain/nope/x",
       base + "/plain/nope/x"},
  };
  // The rows outside the repository expect the root to equal the path. That holds only while the
  // temporary directory does not itself lie inside a git repository. A missing path is no error
  // either: it is normalised as text, so "nope//x" becomes "nope/x".
  const base::Environment env = base::Environment::System();
  for (const Case& c : cases) {
    auto path = CanonicalProjectPath(c.dir, env);
    ASSERT_TRUE(path) << c.name << ": " << path.error().message();
    EXPECT_EQ(*path, c.wantPath) << c.name;
    auto root = CanonicalProjectRoot(kCtx, c.dir, env);
    ASSERT_TRUE(root) << c.name;
    EXPECT_EQ(*root, c.wantRoot) << c.name;
  }

  // An empty directory stands for the current working directory, which is why the expected value
  // is the resolved ".".
  auto cwd = CanonicalProjectPath("", env);
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, realPath("."));
}

// --- Vault operations ---------------------------------------------------------------------------

class BindingsTest : public VaultTest {
 protected:
  // The base fixture is built before h_, so dir_ exists by the time the body runs. project_ is
  // stored in resolved form because bindings are keyed by canonical root: the tests look up
  // bindings.at(project_), which would throw for another spelling of the same directory. It is a
  // plain directory until a test calls gitInit on it.
  BindingsTest() : h_(InitAndOpen()) {
    project_ = realPath(dir_.path()) + "/project";
    std::filesystem::create_directories(project_);
  }

  // Items are created directly in the state so these tests do not depend on the item rules.
  void AddItem(const std::string& name, const std::string& kind = "kv",
               const std::string& policy = "") {
    base::Error err = h_.Mutate([&](State& s) -> base::Error {
      Item item;
      // The ID is derived from the name so that other steps can reach the item in the table as
      // "id-" plus its name. Adding the same name twice would overwrite the first item.
      item.ID = "id-" + name;
      item.Name = name;
      item.Kind = kind;
      item.Metadata.Policy = policy;
      s.items[item.ID] = item;
      return {};
    });
    ASSERT_FALSE(err) << err.message();
  }
  // The item stays in the table and only gets a deletion time, so tests can tell that lookups
  // honour the mark and do not merely fail to find an entry. at() throws if AddItem was not called
  // for this name.
  void MarkDeleted(const std::string& name) {
    ASSERT_FALSE(h_.Mutate([&](State& s) -> base::Error {
      s.items.at("id-" + name).DeletedAt = base::Time::FromUnix(1, 0);
      return {};
    }));
  }
  // Takes raw JSON text, not a structure, so that tests can also write duplicate aliases, refused
  // fields and text that is not JSON.
  void WriteManifest(const std::string& dir, const std::string& json) {
    ASSERT_FALSE(base::WriteFileAtomic(dir + "/.velk.manifest.json", json));
  }
  // An empty dir means project_. ASSERT macros cannot be used in a function that returns a value,
  // so a failure is recorded with EXPECT and "" is returned, which then fails the caller's
  // comparison with the expected alias as well.
  std::string Bind(const std::string& item, const std::string& dir = "") {
    auto alias = h_.BindItemAlias(kCtx, dir.empty() ? project_ : dir, item);
    EXPECT_TRUE(alias) << alias.error().message();
    return alias ? *alias : "";
  }
  int CountEvents(const std::string& type) {
    int n = 0;
    // The comparison yields 0 or 1, so adding it counts the events whose type matches exactly.
    for (const audit::Event& e : AuditEvents()) n += e.Type == type;
    return n;
  }
  // Opens the vault afresh with the password, so the returned state shows what was really written,
  // not what h_ holds in memory. Use it where a test is about persistence.
  State Reopened() {
    auto h = store_.OpenWithPassword(kCtx, testing::kPassword);
    EXPECT_TRUE(h);
    return h ? h->state() : State{};
  }

  Handle h_;
  std::string project_;
};

TEST_F(BindingsTest, UpsertBindingNormalisesAndKeepsHookFlag) {
  // One call covers the normalising: "/." is dropped from the root, alias and item names lose
  // their outer spaces, and "Access" falls back to "auto" as in normalizePolicy.
  auto b = h_.UpsertBinding(kCtx, project_ + "/.", {{" a ", " b "}}, "Access", true);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->ID.size(), 24u);
  EXPECT_EQ(b->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(b->CanonicalRoot, project_);
  EXPECT_EQ(b->Aliases, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(b->DefaultCapturePolicy, "auto");
  EXPECT_TRUE(b->HookInstalled);

  // A second upsert of the same root updates the record instead of replacing it. The ID stays, the
  // new alias joins the old one and the policy becomes "session". The hook flag stays true
  // although false is passed: an upsert can turn it on but not off.
  auto again = h_.UpsertBinding(kCtx, project_, {{"c", "d"}}, "session", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, b->ID);
  EXPECT_TRUE(again->HookInstalled);
  EXPECT_EQ(again->DefaultCapturePolicy, "session");
  EXPECT_EQ(again->Aliases, (std::map<std::string, std::string>{{"a", "b"}, {"c", "d"}}));

  // The record as another opening of the vault reads it back.
  State s = Reopened();
  ASSERT_EQ(s.bindings.size(), 1u);
  EXPECT_EQ(base::Encode(ToJson(s.bindings.at(project_))),
            R"({"id":")" + b->ID + R"(","canonical_root":")" + project_ +
                R"(","aliases":{"a":"b","c":"d"},"default_capture_policy":"session",)"
                R"("hook_installed":true})");
  // Each of the two upserts leaves one event. Its details hold the root only, not the aliases or
  // the policy.
  EXPECT_EQ(CountEvents("binding.upsert"), 2);
  auto events = AuditEvents();
  EXPECT_EQ(events.back().Type, "binding.upsert");
  EXPECT_EQ(events.back().Actor, "user");
  EXPECT_EQ(events.back().Details, (base::Json{{"root", project_}}));
}

// The word of an alias comes from the item's kind and each word has its own numbering. CERT
// therefore gets file_01 although three secret aliases already exist, and the unknown kind "token"
// falls under credential.
TEST_F(BindingsTest, BindItemAliasNumbersByKindAndReusesFreedNumbers) {
  AddItem("A");
  AddItem("B");
  AddItem("C");
  AddItem("CERT", "file");
  AddItem("OTHER", "token");
  EXPECT_EQ(Bind("A"), "secret_01");
  EXPECT_EQ(Bind("B"), "secret_02");
  EXPECT_EQ(Bind("C"), "secret_03");
  EXPECT_EQ(Bind("CERT"), "file_01");
  EXPECT_EQ(Bind("OTHER"), "credential_01");

  // The result has two layers: the outer one tells whether the call succeeded, the inner optional
  // whether the item had aliases to remove. Hence the double dereference to reach the list.
  auto hidden = h_.HideItemFromProject(kCtx, project_, "B");
  ASSERT_TRUE(hidden);
  ASSERT_TRUE(hidden->has_value());
  EXPECT_EQ(**hidden, std::vector<std::string>{"secret_02"});
  AddItem("D");
  // Hiding B freed secret_02, so D takes it. When B is bound again, 01, 02 and 03 are held by A, D
  // and C, and it gets secret_04: an item has no claim to its former number.
  EXPECT_EQ(Bind("D"), "secret_02");
  EXPECT_EQ(Bind("B"), "secret_04");
}

// The project view refuses an alias that the stored binding and the manifest map to different
// items, so a new alias skips those the manifest declares for other items. One it declares for
// the item itself is no clash; a manifest that cannot be read declares nothing here.
TEST_F(BindingsTest, BindItemAliasSkipsAliasesTheManifestDeclaresForOtherItems) {
  for (const char* name : {"NEW", "M1", "M2", "OLD"}) AddItem(name);
  struct Case {
    const char* name;
    std::string manifest;                       // empty: no manifest file
    std::map<std::string, std::string> stored;  // aliases stored before the bind
    std::string want;
  } cases[] = {
      {"no manifest", "", {}, "secret_01"},
      {"no manifest, stored aliases", "", {{"secret_01", "OLD"}}, "secret_02"},
      {"manifest takes secret_01",
       R"({"references":[{"alias":"secret_01","item":"M1"}]})",
       {},
       "secret_02"},
      {"manifest takes secret_01 and secret_02",
       R"({"references":[{"alias":"secret_02","item":"M2"},{"alias":"secret_01","item":"M1"}]})",
       {},
       "secret_03"},
      {"manifest and stored binding take one each",
       R"({"references":[{"alias":"secret_02","item":"M2"}]})",
       {{"secret_01", "OLD"}},
       "secret_03"},
      {"manifest maps secret_01 to the item itself",
       R"({"references":[{"alias":"secret_01","item":"NEW"},{"alias":"secret_02","item":"M2"}]})",
       {},
       "secret_01"},
      {"a later manifest entry of an alias wins",
       R"({"references":[{"alias":"secret_01","item":"NEW"},{"alias":"secret_01","item":"M1"}]})",
       {},
       "secret_02"},
      {"manifest alias of another kind's word",
       R"({"references":[{"alias":"file_01","item":"M1"}]})",
       {},
       "secret_01"},
      {"unreadable manifest", "{not json", {}, "secret_01"},
  };
  const std::string base = realPath(dir_.path());
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a directory of its own, hence a binding of its own. That lets NEW be bound
    // anew every time; in a shared directory the second case would simply get back the alias
    // stored by the first.
    const std::string dir = base + "/case-" + std::to_string(++n);
    std::filesystem::create_directories(dir);
    if (!c.stored.empty()) {
      ASSERT_TRUE(h_.UpsertBinding(kCtx, dir, c.stored, "auto", false));
    }
    if (!c.manifest.empty()) WriteManifest(dir, c.manifest);

    EXPECT_EQ(Bind("NEW", dir), c.want) << c.name;
    std::map<std::string, std::string> wantStored = c.stored;
    // Binding adds exactly one entry to the stored table. The manifest's aliases only steer the
    // choice of number and are not copied into the vault.
    wantStored[c.want] = "NEW";
    EXPECT_EQ(h_.state().bindings.at(dir).Aliases, wantStored) << c.name;
    if (c.manifest.starts_with("{not")) continue;  // the view reports the manifest's error
    // Resolving goes through the merged view, which fails on a clash, so success here proves that
    // the chosen alias fits the manifest. In the row where a later entry wins, secret_01 ends up
    // meaning M1, so NEW has to be secret_02.
    auto ref = h_.ResolveReference(kCtx, dir, "@NEW");
    ASSERT_TRUE(ref) << c.name << ": " << ref.error().message();
    EXPECT_EQ(ref->Alias, c.want) << c.name;
  }
}

TEST_F(BindingsTest, BindItemAliasTwiceWritesOnce) {
  AddItem("A", "kv", "session");
  EXPECT_EQ(Bind("A"), "secret_01");
  // The raw vault is compared before and after the second bind. Equal content, together with the
  // single event counted below, shows that an existing alias is returned without writing anything.
  const std::string vault = ReadVault();
  EXPECT_EQ(Bind("A"), "secret_01");
  EXPECT_EQ(ReadVault(), vault);
  EXPECT_EQ(CountEvents("binding.alias_bind"), 1);

  const Binding& b = h_.state().bindings.at(project_);
  EXPECT_EQ(b.DefaultCapturePolicy, "session");  // a new binding takes the item's policy
  EXPECT_FALSE(b.HookInstalled);
  const audit::Event last = AuditEvents().back();
  EXPECT_EQ(last.Type, "binding.alias_bind");
  EXPECT_EQ(last.Details, (base::Json{{"root", project_}, {"alias", "secret_01"}, {"item", "A"}}));
}

TEST_F(BindingsTest, BindItemAliasRefusesMissingAndDeletedItems) {
  AddItem("GONE");
  MarkDeleted("GONE");
  for (const char* name : {"NOPE", "GONE", " GONE"}) {
    auto alias = h_.BindItemAlias(kCtx, project_, name);
    ASSERT_FALSE(alias) << name;
    EXPECT_TRUE(base::Is(alias.error(), ErrItemNotFound)) << name;
  }
  // A refused bind must not leave an empty binding behind for the project, so the stored state is
  // read back.
  EXPECT_TRUE(Reopened().bindings.empty());
}

TEST_F(BindingsTest, SymlinkedRootIsOneBinding) {
  // The repository is what joins the directories here: "/src" climbs to project_ only because of
  // it. Without this call, binding from "/src" would use that directory as its own root and the
  // test would see two bindings.
  gitInit(project_);
  std::filesystem::create_directories(project_ + "/src");
  const std::string link = realPath(dir_.path()) + "/link";
  std::filesystem::create_directory_symlink(project_, link);
  AddItem("A");
  AddItem("B");

  EXPECT_EQ(Bind("A", link), "secret_01");
  EXPECT_EQ(Bind("B", project_ + "/src"), "secret_02");
  // An empty alias table removes nothing: both aliases survive and only the hook flag changes. The
  // path with link and trailing slash must lead to the same record.
  auto ok = h_.UpsertBinding(kCtx, link + "/", {}, "auto", true);
  ASSERT_TRUE(ok);

  State s = Reopened();
  ASSERT_EQ(s.bindings.size(), 1u);
  const Binding& b = s.bindings.at(project_);
  EXPECT_EQ(b.Aliases.size(), 2u);
  EXPECT_TRUE(b.HookInstalled);
  auto viaLink = h_.ResolveReference(kCtx, link + "/src", "@B");
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  EXPECT_EQ(viaLink->Alias, "secret_02");
}

TEST_F(BindingsTest, BoundSubdirectoryKeepsItsOwnBinding) {
  gitInit(project_);
  const std::string sub = project_ + "/tools";
  const std::string other = project_ + "/docs";
  std::filesystem::create_directories(sub);
  std::filesystem::create_directories(other);
  AddItem("A");
  AddItem("B");
  // UpsertBinding stores under the directory it is given, even inside a repository. BindItemAlias
  // looks for a binding first: tools now has its own, so A goes there, while docs has none and B
  // goes to the repository root. The upsert must come before the bind, or A would land in the
  // root's binding too.
  ASSERT_TRUE(h_.UpsertBinding(kCtx, sub, {}, "", false));
  EXPECT_EQ(Bind("A", sub), "secret_01");
  EXPECT_EQ(Bind("B", other), "secret_01");

  // Shows the lookup itself: a binding stored for the directory comes before the repository root.
  // The two alias tables are independent, so both can use secret_01 for different items.
  EXPECT_EQ(*h_.bindingRoot(kCtx, sub), sub);
  EXPECT_EQ(*h_.bindingRoot(kCtx, other), project_);
  EXPECT_EQ(h_.state().bindings.at(sub).Aliases.at("secret_01"), "A");
  EXPECT_EQ(h_.state().bindings.at(project_).Aliases.at("secret_01"), "B");
}

TEST_F(BindingsTest, ResolveReferenceTable) {
  AddItem("API_KEY");
  AddItem("TWICE");
  AddItem("HIDDEN");
  EXPECT_EQ(Bind("API_KEY"), "secret_01");
  // The upsert does not check that items exist, so secret_09 can point at an item that was never
  // added. HIDDEN is in the vault but gets no alias. That gives the two different failures below:
  // "item not found" for secret_09 and "not exposed" for @HIDDEN, whereas a name unknown to the
  // vault is plainly not found.
  ASSERT_TRUE(h_.UpsertBinding(
      kCtx, project_,
      {{"secret_03", "TWICE"}, {"secret_02", "TWICE"}, {"secret_09", "DELETED_ELSEWHERE"}}, "auto",
      false));

  struct Case {
    std::string ref;
    std::string wantAlias;  // empty: an error is expected
    std::string wantItem;
    std::string wantError;
    bool notExposed = false;
  } cases[] = {
      {"  secret_01 ", "secret_01", "API_KEY", ""},
      {"@API_KEY", "secret_01", "API_KEY", ""},
      {" @ API_KEY ", "secret_01", "API_KEY", ""},
      {"@TWICE", "secret_02", "TWICE", ""},
      {"", "", "", "reference not found"},
      {"   ", "", "", "reference not found"},
      {"@", "", "", "reference not found"},
      {"@HIDDEN", "", "", R"(reference not found: not exposed to project: reference "@HIDDEN")",
       true},
      {"@NOTHING", "", "", R"(reference not found: "@NOTHING")"},
      // Only text of a reference's form is repeated: a neutral alias or "@NAME". Anything else
      // may be a value typed where the reference belongs.
      {" secret_07 ", "", "", R"(reference not found: "secret_07")"},
      {"file_123", "", "", R"(reference not found: "file_123")"},
      {"credential_04", "", "", R"(reference not found: "credential_04")"},
      {"bogus", "", "", "reference not found"},
      {"sk-live-abcdef123456", "", "", "reference not found"},
      {"Secret_01", "", "", "reference not found"},
      {"secret_1", "", "", "reference not found"},
      {"secret_01x", "", "", "reference not found"},
      {"secret_", "", "", "reference not found"},
      {"token_01", "", "", "reference not found"},
      {"secret_09", "", "", "item not found"},
  };
  for (const Case& c : cases) {
    auto got = h_.ResolveReference(kCtx, project_, c.ref);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
      // Reference repeats the input with only its outer spaces trimmed, while NamedReference is
      // built from the item found. For " @ API_KEY " the first is "@ API_KEY" and the second
      // "@API_KEY".
      EXPECT_EQ(got->Reference, base::TrimSpace(c.ref));
      EXPECT_EQ(got->Alias, c.wantAlias) << c.ref;
      EXPECT_EQ(got->NamedReference, "@" + c.wantItem);
      EXPECT_EQ(got->ItemName, c.wantItem);
      EXPECT_EQ(got->ItemKind, "kv");
      continue;
    }
    ASSERT_FALSE(got) << c.ref;
    EXPECT_EQ(got.error().message(), c.wantError) << c.ref;
    // A stored alias whose item is missing is a different failure from a reference that matches
    // nothing, so it must not match ErrReferenceNotFound.
    EXPECT_EQ(base::Is(got.error(), ErrReferenceNotFound), c.wantError != "item not found")
        << c.ref;
    EXPECT_EQ(base::Is(got.error(), ErrReferenceNotExposed), c.notExposed) << c.ref;
    EXPECT_EQ(base::As<ReferenceNotExposedError>(got.error()) != nullptr, c.notExposed);
  }
  auto resolved = h_.ResolveReference(kCtx, project_, "secret_01");
  EXPECT_EQ(base::Encode(ToJson(*resolved)),
            R"({"reference":"secret_01","alias":"secret_01","named_reference":"@API_KEY",)"
            R"("item_name":"API_KEY","item_kind":"kv"})");
}

TEST_F(BindingsTest, ManifestAliasesMergeIntoTheView) {
  AddItem("API_KEY");
  AddItem("CERT", "file");
  ASSERT_TRUE(h_.Mutate([](State& s) -> base::Error {
                  s.items.at("id-CERT").Classification = "configuration";
                  s.items.at("id-CERT").Metadata.Policy = "access";
                  return {};
                }).ok());
  // The later file_01 entry replaces the earlier one, so the item OLD, which does not exist,
  // causes no error. The blank alias is dropped. Four entries thus leave two references.
  WriteManifest(project_, R"({"references":[
      {"alias":"secret_01","item":"API_KEY"},
      {"alias":"file_01","item":"OLD"},
      {"alias":"file_01","item":"CERT"},
      {"alias":"  ","item":"API_KEY"}],
    "default_capture_policy":"session"})");

  auto view = h_.ResolveBindingView(kCtx, project_);
  ASSERT_TRUE(view) << view.error().message();
  // No binding is stored yet: the view is built from the manifest alone, has an empty ID and takes
  // the manifest's policy. Listing an alias in the view does not expose its item; that is decided
  // when a reference is resolved.
  EXPECT_EQ(view->View.ID, "");
  EXPECT_EQ(view->View.CanonicalRoot, project_);
  EXPECT_EQ(view->View.DefaultCapturePolicy, "session");
  // References come in alias order, so file_01 precedes secret_01 although the manifest lists it
  // later. API_KEY has neither classification nor policy set and shows the defaults "confidential"
  // and "auto".
  ASSERT_EQ(view->References.size(), 2u);
  EXPECT_EQ(base::Encode(ToJson(view->References[0])),
            R"({"classification":"configuration","alias":"file_01","item_name":"CERT",)"
            R"("named_reference":"@CERT","kind":"file","policy_level":"access",)"
            R"("lease_status":"inactive"})");
  EXPECT_EQ(view->References[1].Alias, "secret_01");
  EXPECT_EQ(view->References[1].Classification, "confidential");
  EXPECT_EQ(view->References[1].PolicyLevel, "auto");

  // A stored binding's own policy wins over the manifest's; the same alias in both is fine.
  ASSERT_TRUE(h_.UpsertBinding(kCtx, project_, {{"secret_01", "API_KEY"}}, "access", false));
  view = h_.ResolveBindingView(kCtx, project_);
  ASSERT_TRUE(view);
  EXPECT_NE(view->View.ID, "");
  EXPECT_EQ(view->View.DefaultCapturePolicy, "access");
  EXPECT_EQ(view->References.size(), 2u);

  auto ref = h_.ResolveReference(kCtx, project_ + "/", "@API_KEY");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->Alias, "secret_01");

  // Hiding leaves the manifest's alias in the view, but it no longer resolves.
  auto hidden = h_.HideItemFromProject(kCtx, project_, "API_KEY");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(**hidden, std::vector<std::string>{"secret_01"});
  EXPECT_TRUE(base::Is(h_.ResolveReference(kCtx, project_, "@API_KEY").error(),
                       ErrReferenceNotExposed));
}

// `StillResolvesTo` answers as a comparison with the binding merged anew would, when the stored
// binding is the one the kept binding was merged from and the repository's manifest changed
// since in any way, with no binding stored, with one sharing aliases with the manifest, and with
// the manifest gone.
TEST_F(BindingsTest, StillResolvesToAnswersAsTheBindingMergedAnewCompares) {
  AddItem("API_KEY");
  AddItem("CERT", "file");
  AddItem("TOKEN");
  const std::string base = R"({"references":[{"alias":"secret_01","item":"API_KEY"},
      {"alias":"file_01","item":"CERT"}],"default_capture_policy":"session"})";
  // No row may map secret_01 or secret_02 to an item other than API_KEY or TOKEN respectively. The
  // second stage stores these aliases, and a clash would make resolvedBinding fail instead of
  // giving something to compare.
  const std::vector<std::pair<std::string, std::string>> manifests = {
      {"unchanged", base},
      {"alias added",
       R"({"references":[{"alias":"secret_01","item":"API_KEY"},{"alias":"file_01","item":"CERT"},
           {"alias":"secret_09","item":"TOKEN"}],"default_capture_policy":"session"})"},
      {"alias gone",
       R"({"references":[{"alias":"secret_01","item":"API_KEY"}],
           "default_capture_policy":"session"})"},
      {"alias retargeted",
       R"({"references":[{"alias":"secret_01","item":"API_KEY"},{"alias":"file_01","item":"TOKEN"}],
           "default_capture_policy":"session"})"},
      {"alias renamed",
       R"({"references":[{"alias":"secret_01","item":"API_KEY"},{"alias":"file_02","item":"CERT"}],
           "default_capture_policy":"session"})"},
      {"policy", R"({"references":[{"alias":"secret_01","item":"API_KEY"},
           {"alias":"file_01","item":"CERT"}],"default_capture_policy":"access"})"},
      {"stored alias declared too",
       R"({"references":[{"alias":"secret_01","item":"API_KEY"},{"alias":"file_01","item":"CERT"},
           {"alias":"secret_02","item":"TOKEN"}],"default_capture_policy":"session"})"},
      {"empty", R"({"references":[]})"},
      {"manifest gone", ""},
  };
  const auto check = [&](const std::string& stage) {
    for (const auto& [name, manifest] : manifests) {
      // The base manifest is restored at the start of every round, so each row is compared with
      // the same starting point and not with the change made by the row before it.
      WriteManifest(project_, base);
      auto kept = h_.resolvedBinding(kCtx, project_);
      ASSERT_TRUE(kept) << kept.error().message();
      if (manifest.empty()) {
        // An empty string marks the row without a manifest, so the file is removed; writing the
        // empty text would leave an unreadable manifest instead.
        std::filesystem::remove(project_ + "/.velk.manifest.json");
      } else {
        WriteManifest(project_, manifest);
      }
      auto now = h_.resolvedBinding(kCtx, project_);
      ASSERT_TRUE(now) << now.error().message();
      auto same = h_.StillResolvesTo(kCtx, project_, *kept);
      ASSERT_TRUE(same) << same.error().message();
      // The expected answer is computed, not listed, because it can differ between the stages.
      // Declaring secret_02 for TOKEN adds an alias when nothing is stored, but changes nothing in
      // the merged aliases once the binding already holds it.
      EXPECT_EQ(*same, *kept == *now) << stage << ": " << name;
    }
  };
  check("no binding stored");
  ASSERT_TRUE(h_.UpsertBinding(kCtx, project_, {{"secret_01", "API_KEY"}, {"secret_02", "TOKEN"}},
                               "", true));
  check("a binding stored");
}

// A repository's own manifest names items but never exposes them: its aliases resolve only to
// items that the vault's binding exposes to the project.
TEST_F(BindingsTest, ManifestReferencesResolveOnlyToExposedItems) {
  AddItem("PROD_DB_PASSWORD");
  AddItem("API_KEY");
  WriteManifest(project_, R"({"references":[{"alias":"x","item":"PROD_DB_PASSWORD"},
                                            {"alias":"k","item":"API_KEY"}]})");
  // For an alias the message also names the item, since "x" alone does not tell which one is
  // meant. A named reference already contains it, so the item is left out.
  const std::string xNotExposed =
      R"(reference not found: not exposed to project: reference "x" item "PROD_DB_PASSWORD")";
  const std::string namedNotExposed =
      R"(reference not found: not exposed to project: reference "@PROD_DB_PASSWORD")";
  struct Case {
    std::string when;
    std::string ref;
    std::string wantError;  // empty: resolves to the item
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto got = h_.ResolveReference(kCtx, project_, c.ref);
      if (c.wantError.empty()) {
        EXPECT_TRUE(got) << c.when << " " << c.ref << ": " << got.error().message();
        continue;
      }
      ASSERT_FALSE(got) << c.when << " " << c.ref;
      EXPECT_EQ(got.error().message(), c.wantError) << c.when << " " << c.ref;
      EXPECT_TRUE(base::Is(got.error(), ErrReferenceNotExposed)) << c.when << " " << c.ref;
    }
  };
  // The steps build on each other: first nothing is bound, then API_KEY, then PROD_DB_PASSWORD.
  // Moving a Bind call changes what the checks around it should see.
  check({{"unbound", "x", xNotExposed}, {"unbound", "@PROD_DB_PASSWORD", namedNotExposed}});
  EXPECT_EQ(Bind("API_KEY"), "secret_01");
  // Exposure goes by item, not by alias. The binding holds API_KEY under secret_01 only, yet the
  // manifest's own alias "k" now resolves as well, while "x" stays refused because its item has no
  // stored alias.
  check({{"bound", "x", xNotExposed},
         {"bound", "@PROD_DB_PASSWORD", namedNotExposed},
         {"bound", "k", ""},
         {"bound", "@API_KEY", ""}});
  EXPECT_EQ(Bind("PROD_DB_PASSWORD"), "secret_02");
  check({{"exposed", "x", ""}, {"exposed", "@PROD_DB_PASSWORD", ""}});
}

TEST_F(BindingsTest, ManifestAndStoredAliasConflict) {
  AddItem("A");
  AddItem("B");
  ASSERT_TRUE(h_.UpsertBinding(kCtx, project_, {{"secret_01", "B"}}, "auto", false));
  WriteManifest(project_, R"({"references":[{"alias":"secret_01","item":"A"}]})");
  const std::string want = R"(binding alias conflict: alias "secret_01" maps to "A" and "B")";

  auto view = h_.ResolveBindingView(kCtx, project_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), want);
  EXPECT_TRUE(base::Is(view.error(), ErrBindingAliasConflict));
  // The tables are merged before the reference is looked at, so one clash blocks the whole
  // project. Even "bogus", which would otherwise be a plain not-found, reports the conflict.
  for (const char* ref : {"secret_01", "@A", "@B", "bogus"}) {
    auto got = h_.ResolveReference(kCtx, project_, ref);
    ASSERT_FALSE(got) << ref;
    EXPECT_EQ(got.error().message(), want) << ref;
  }
}

TEST_F(BindingsTest, ManifestAliasOfMissingItem) {
  WriteManifest(project_, R"({"references":[{"alias":"secret_01","item":"API_KEY"}]})");
  auto view = h_.ResolveBindingView(kCtx, project_);
  ASSERT_FALSE(view);
  EXPECT_TRUE(base::Is(view.error(), ErrItemNotFound));
  const auto* missing = base::As<MissingBindingItemError>(view.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->ProjectRoot, project_);
  EXPECT_EQ(missing->Alias, "secret_01");
  EXPECT_EQ(missing->ItemName, "API_KEY");

  // Nothing is bound here, so the item is not exposed either, but its absence from the vault is
  // reported first. Resolving gives the short message, without the project and alias that the
  // view's error carries.
  auto ref = h_.ResolveReference(kCtx, project_, "secret_01");
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().message(), "item not found");
}

// The binding alone decides as the whole view does: the same members, and the same error, the
// missing item named being the one of the smallest alias in the merged table whichever table
// holds it.
TEST_F(BindingsTest, CheckBindingViewDecidesAsTheView) {
  AddItem("A");
  AddItem("B");
  AddItem("GONE");
  MarkDeleted("GONE");
  using Aliases = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::optional<Aliases> stored;  // nullopt: no binding stored
    std::string manifest;           // empty: no manifest file
  };
  // The rows with missing items place the smallest alias in either table. With secret_01 stored
  // for GONE and a_1 in the manifest for NOPE, a_1 sorts first and must be the one reported. With
  // a_0 stored and z_9 in the manifest, it is the stored one. GONE is marked deleted and NOPE was
  // never added; both count as missing.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, ""},
      {"stored, all live", Aliases{{"secret_01", "A"}, {"secret_02", "B"}}, ""},
      {"manifest only", std::nullopt,
       R"({"references":[{"alias":"m","item":"A"}],"default_capture_policy":"access"})"},
      {"stored alias of a deleted item",
       Aliases{{"secret_01", "A"}, {"secret_02", "GONE"}, {"secret_03", "B"}}, ""},
      {"manifest's missing item first", Aliases{{"secret_01", "GONE"}},
       R"({"references":[{"alias":"a_1","item":"NOPE"}]})"},
      {"stored missing item first", Aliases{{"a_0", "GONE"}, {"b", "A"}},
       R"({"references":[{"alias":"z_9","item":"NOPE"},{"alias":"b","item":"A"}]})"},
      {"one alias in both, its item missing", Aliases{{"secret_01", "A"}, {"secret_05", "NOPE"}},
       R"({"references":[{"alias":"secret_05","item":"NOPE"}]})"},
      {"both tables live, interleaved", Aliases{{"b", "A"}, {"d", "B"}},
       R"({"references":[{"alias":"a","item":"B"},{"alias":"c","item":"A"},{"alias":"b","item":"A"}]})"},
      {"conflict", Aliases{{"secret_01", "B"}},
       R"({"references":[{"alias":"secret_01","item":"A"}]})"},
      {"invalid manifest", std::nullopt, R"({"references":[],"grants":[]})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string dir = project_ + "-" + std::to_string(i);
    std::filesystem::create_directories(dir);
    if (c.stored) {
      ASSERT_TRUE(h_.UpsertBinding(kCtx, dir, *c.stored, "", false)) << c.name;
    }
    if (!c.manifest.empty()) WriteManifest(dir, c.manifest);

    auto view = h_.ResolveBindingView(kCtx, dir);
    auto binding = h_.CheckBindingView(kCtx, dir);
    // The view is the yardstick: no expected results are listed in the table, so a new row needs
    // only its inputs. Both calls must agree on success, on the message, and on whether the error
    // is the typed one.
    ASSERT_EQ(view.has_value(), binding.has_value()) << c.name;
    if (!view) {
      EXPECT_EQ(binding.error().message(), view.error().message()) << c.name;
      const auto* want = base::As<MissingBindingItemError>(view.error());
      const auto* got = base::As<MissingBindingItemError>(binding.error());
      ASSERT_EQ(want == nullptr, got == nullptr) << c.name;
      if (want != nullptr) {
        EXPECT_EQ(got->Alias, want->Alias) << c.name;
      }
      continue;
    }
    Binding members = view->View;
    // CheckBindingView returns the binding without its alias table, so the view's aliases are
    // cleared before comparing the remaining members.
    members.Aliases.clear();
    EXPECT_EQ(*binding, members) << c.name;
  }
}

TEST_F(BindingsTest, InvalidManifestFailsTheView) {
  // The field is refused for being present at all: "grants" is empty here and the whole view still
  // fails.
  WriteManifest(project_, R"({"references":[],"grants":[]})");
  auto view = h_.ResolveBindingView(kCtx, project_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(),
            R"(repo manifest must not contain local authority or secret value field "grants")");
}

TEST_F(BindingsTest, HideWithoutAliasReturnsNoListAndNoEvent) {
  AddItem("A");
  AddItem("B");
  // Hiding what is not there is a success with an empty optional, both when the project has no
  // binding and when its binding lacks the item. Neither case may touch the vault or leave an
  // event.
  auto none = h_.HideItemFromProject(kCtx, project_, "A");  // no binding at all
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  Bind("A");
  const std::string vault = ReadVault();
  none = h_.HideItemFromProject(kCtx, project_, "B");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(ReadVault(), vault);
  EXPECT_EQ(CountEvents("binding.alias_hide"), 0);

  ASSERT_TRUE(h_.UpsertBinding(kCtx, project_, {{"zz", "A"}, {"aa", "A"}}, "auto", false));
  auto hidden = h_.HideItemFromProject(kCtx, project_, "A");
  ASSERT_TRUE(hidden);
  // All aliases of the item go at once, including the secret_01 that Bind made earlier, and they
  // are returned in sorted order. The binding itself remains with an empty table.
  EXPECT_EQ(**hidden, (std::vector<std::string>{"aa", "secret_01", "zz"}));
  EXPECT_TRUE(Reopened().bindings.at(project_).Aliases.empty());
  EXPECT_EQ(
      AuditEvents().back().Details,
      (base::Json{{"root", project_}, {"item", "A"}, {"references", {"aa", "secret_01", "zz"}}}));
}

// Exposures are gathered over all stored bindings and ordered by root, then by alias, whatever the
// order of binding. In project_, "extra" therefore comes before "secret_01" although it was added
// last. Item names must match exactly, so "a" has none.
TEST_F(BindingsTest, ItemExposuresAcrossProjects) {
  AddItem("A");
  const std::string second = realPath(dir_.path()) + "/another";
  std::filesystem::create_directories(second);
  EXPECT_TRUE(h_.ItemExposures("A").empty());
  Bind("A", second);
  Bind("A");
  ASSERT_TRUE(h_.UpsertBinding(kCtx, project_, {{"extra", "A"}}, "", false));

  // ".../another" sorts before ".../project".
  std::vector<ItemExposure> want = {
      {second, "secret_01"}, {project_, "extra"}, {project_, "secret_01"}};
  EXPECT_EQ(h_.ItemExposures("A"), want);
  EXPECT_TRUE(h_.ItemExposures("a").empty());
}

TEST_F(BindingsTest, DeleteBindingKeepsGrantsAndAudits) {
  AddItem("A");
  Bind("A");
  // DeleteBinding returns an error value that is false when there is none, so ASSERT_FALSE means
  // that it succeeded.
  ASSERT_FALSE(h_.DeleteBinding(kCtx, project_));
  EXPECT_TRUE(Reopened().bindings.empty());
  EXPECT_EQ(AuditEvents().back().Type, "binding.delete");
  EXPECT_EQ(AuditEvents().back().Details, (base::Json{{"root", project_}}));
  // Nothing to remove is no error.
  EXPECT_FALSE(h_.DeleteBinding(kCtx, project_));
}

TEST_F(BindingsTest, ChangesMadeByAnotherHandleSurvive) {
  AddItem("A");
  AddItem("B");
  // This handle must be opened before A is bound, so that its own copy of the state lacks that
  // alias. Going by the copy alone it would pick secret_01 for B; getting secret_02 shows that the
  // file was read again before the change.
  auto other = store_.OpenWithPassword(kCtx, testing::kPassword);
  ASSERT_TRUE(other);
  EXPECT_EQ(Bind("A"), "secret_01");
  // The second handle has not seen the first alias; its change is made on the file as it is.
  auto alias = other->BindItemAlias(kCtx, project_, "B");
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, "secret_02");
  EXPECT_EQ(Reopened().bindings.at(project_).Aliases.size(), 2u);
}

}  // namespace
}  // namespace velk::store
