// Imports: the dotenv grammar (comments, the export prefix, quoting and escapes, CRLF, the line
// limit), dotenv and JSON credential imports into a vault, binding the imported items, and
// that an import is one write of the vault that a refused entry leaves untouched.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::VaultTest;

using Entries = std::vector<DotEnvEntry>;

// A row with an empty wantErr expects success and compares want. Rows that stop after want leave
// wantErr empty, so they are success cases. When wantErr is set, want is not looked at.
struct DotEnvCase {
  std::string name;
  std::string input;
  Entries want;
  std::string wantErr;  // non-empty: the parse fails with this message
};

// Builds a line of exactly the given size without its newline: two bytes of "K=" and the rest
// value, so Line(65535) carries a value of 65533 bytes. The size must be at least 2, since the
// unsigned subtraction would wrap below that.
std::string Line(size_t bytes) { return "K=" + std::string(bytes - 2, 'v'); }

// The limit rows pin the boundary from both sides. A line may hold 65535 bytes, counting a
// carriage return but not the newline. Line(65534) plus CR just fits and yields a value of 65532
// bytes, as the CR is then dropped; Line(65535) plus CR reaches 65536 and is refused.
TEST(ParseDotEnv, Table) {
  // Inputs in R"(...)" hand the parser real backslashes, while plain literals hand it the bytes
  // themselves. A double-quoted value with an escape the parser does not accept is no error: the
  // whole value comes back as written, quotes included, as "C:\q" does.
  const std::vector<DotEnvCase> cases = {
      {"comments, blank lines, export prefix, no trailing comments",
       "   # indented comment\n\nexport KEY =  value # not a comment\n",
       {{"KEY", "value # not a comment"}}},
      {"value holding =", "A=b=c", {{"A", "b=c"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"empty key", "=v\n", {{"", "v"}}},
      {"double-quoted escapes", R"(A="x\ny\u00e9\t\\\"")", {{"A", "x\ny\xc3\xa9\t\\\""}}},
      {"hex, octal and long escapes", R"(A="\x41\101\U0001F600")", {{"A", "AA\xf0\x9f\x98\x80"}}},
      {"hex escape gives a raw byte", R"(A="\xff")", {{"A", "\xff"}}},
      {"invalid UTF-8 becomes U+FFFD", "A=\"a\xff\"", {{"A", "a\xef\xbf\xbd"}}},
      {"escape outside the set keeps the quotes", R"(A="C:\q")", {{"A", R"("C:\q")"}}},
      {"escaped single quote in double quotes", R"(A="it\'s")", {{"A", R"("it\'s")"}}},
      {"octal above 377", R"(A="\400")", {{"A", R"("\400")"}}},
      {"code point above 10FFFF", R"(A="\U00110000")", {{"A", R"("\U00110000")"}}},
      {"surrogate", R"(A="\ud800")", {{"A", R"("\ud800")"}}},
      {"unescaped quote inside", R"(A="a"b")", {{"A", R"("a"b")"}}},
      {"single-quoted keeps escapes literally", R"(A='x\n\u00e9')", {{"A", R"(x\n\u00e9)"}}},
      {"single-quoted single character", "A='x'", {{"A", "x"}}},
      {"single-quoted escape", R"(A='\t')", {{"A", "\t"}}},
      {"single-quoted escaped quote", R"(A='\'')", {{"A", "'"}}},
      {"two single quotes", "A=''", {{"A", ""}}},
      {"lone single quote", "A='", {{"A", "'"}}},
      {"back quotes, no escapes, CR dropped", "A=`a\\n\rb`", {{"A", "a\\nb"}}},
      {"back quote inside", "A=`a`b`", {{"A", "`a`b`"}}},
      {"export followed by a tab is no prefix", "export\tA=1", {{"export\tA", "1"}}},
      {"capitalised export is no prefix", "EXPORT A=1", {{"EXPORT A", "1"}}},
      {"export as a key", "export=1", {{"export", "1"}}},
      {"unicode white space trimmed", "\xc2\xa0 A \xe3\x80\x80= 1\xe2\x80\x83", {{"A", "1"}}},
      {"CRLF line ends", "A=1\r\nB=\"2\"\r\nC=3\r", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"repeated key kept twice", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"line without =", "A=1\nnot an entry\n", {}, "invalid env line 2: expected NAME=VALUE"},
      {"line without = after the prefix",
       "export \tfoo",
       {},
       "invalid env line 1: expected NAME=VALUE"},
      {"longest line", Line(65535) + "\nB=1", {{"K", std::string(65533, 'v')}, {"B", "1"}}},
      {"longest last line without newline", Line(65535), {{"K", std::string(65533, 'v')}}},
      {"carriage return counts", Line(65534) + "\r\n", {{"K", std::string(65532, 'v')}}},
      {"line too long",
       "A=1\n" + Line(65536) + "\n",
       {},
       "scan env file: bufio.Scanner: token too long"},
      {"too long with its carriage return",
       Line(65535) + "\r\n",
       {},
       "scan env file: bufio.Scanner: token too long"},
  };
  for (const DotEnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotEnv(c.input);
    if (!c.wantErr.empty()) {
      // ASSERT leaves the test at once, so error() is not called on a result that holds a value.
      // It also means the rows after a failing one do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not reached on a
    // successful result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Compares the whole vector, so order and repeated keys count: A=1 followed by A=2 has to give
    // two entries, not one.
    EXPECT_EQ(*got, c.want);
  }
}

// The map form folds the entries by key, with later lines winning: A is first 1, then 3, and ends
// as 3. One bad line fails the whole call instead of being left out of the map.
TEST(ParseDotEnv, MapKeepsLaterValue) {
  auto m = ParseDotEnvMap("A=1\nB=2\nA=3\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, base::SecretString>{{"A", "3"}, {"B", "2"}}));
  EXPECT_FALSE(ParseDotEnvMap("oops").has_value());
}

// An empty alias leaves its key out of the object instead of writing an empty string. Comparing
// encoded text also pins the key order: name, kind, alias.
TEST(ImportedItem, Json) {
  EXPECT_EQ(base::Encode(ToJson(ImportedItem{"A", "kv", ""})), R"({"name":"A","kind":"kv"})");
  EXPECT_EQ(base::Encode(ToJson(ImportedItem{"A", "kv", "secret_01"})),
            R"({"name":"A","kind":"kv","alias":"secret_01"})");
}

// Holds one open vault handle and a project directory for each test. Tests check three things
// separately: the items the handle lists, the bytes of the vault file, and the audit events. A
// refused import has to leave all three alone.
class ImportTest : public VaultTest {
 public:
  // The directory call yields something that tests true on error, hence EXPECT_FALSE. EXPECT is
  // used because the fatal ASSERT macros return from the function and cannot be used in a
  // constructor.
  ImportTest() : h_(InitAndOpen()), project_(base::JoinPath(dir_.path(), "project")) {
    EXPECT_FALSE(base::MkdirAll(project_));
  }
  // Files go beside the project directory, not into it, so the import path and the project root
  // stay independent of each other.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = base::JoinPath(dir_.path(), name);
    EXPECT_FALSE(base::WriteFileAtomic(path, content));
    return path;
  }
  // With no name given, a JSON file's item is named after the file without its extension; dotenv
  // items take their names from the keys.
  base::Result<std::vector<ImportedItem>> Import(const std::string& path,
                                                 ImportBind bind = ImportBind::no,
                                                 std::string_view name = "") {
    return h_.ImportPath(base::Background(), path, project_, bind, name);
  }
  // Lists what the open handle holds in memory, which can differ from the file on disk if a failed
  // import is only half undone. That is why failure tests check this as well as ReadVault.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Item& i : h_.ListItems()) out.push_back(i.Name);
    return out;
  }

  Handle h_;
  std::string project_;
};

// The result has one row per entry, not per item: B appears twice, yet the vault ends with a
// single B holding the later value, "three". The upper-case extension shows that the format is
// chosen without regard to case.
TEST_F(ImportTest, DotEnv_WritesOneItemPerEntryInOrder) {
  const std::string path = Write("app.ENV", "export B=\"two\"\nA=1\nB=three\n");
  auto rows = Import(path);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<ImportedItem>{{"B", "kv", ""}, {"A", "kv", ""}, {"B", "kv", ""}}));
  auto b = h_.GetItem("B");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Value, "three");
  EXPECT_EQ(b->Metadata, ItemMetadata{});
  int upserts = 0;
  // The comparison adds 1 or 0. Two items but three entries give three upserts, so a repeated key
  // is logged each time.
  for (const auto& e : AuditEvents()) upserts += e.Type == "item.upsert";
  EXPECT_EQ(upserts, 3);
}

// Importing the same file again must find the aliases made the first time instead of handing out
// new ones. The file name is just ".env", which still counts as the dotenv format.
TEST_F(ImportTest, DotEnv_BindGivesStableAliases) {
  const std::string path = Write(".env", "A=1\nB=2\n");
  auto first = Import(path, ImportBind::yes);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  for (const ImportedItem& row : *first) EXPECT_FALSE(row.Alias.empty()) << row.Name;
  EXPECT_NE((*first)[0].Alias, (*first)[1].Alias);
  auto second = Import(path, ImportBind::yes);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

TEST_F(ImportTest, Failures) {
  const std::string badLine = Write("bad.env", "A=1\nnope\n");
  // The parser itself accepts "=2" as an entry with an empty key, so the refusal comes later, from
  // the item check. By then A=1 has been accepted, which makes this the case that shows a good
  // entry is not kept.
  const std::string emptyKey = Write("empty-key.env", "A=1\n=2\nC=3\n");
  const std::string notJson = Write("creds.json", "{\"a\":");
  const std::string emptyJson = Write("empty.json", "");
  // Taking the extension off ".json" leaves an empty name, and no other name is given.
  const std::string onlyExt = Write(".json", "{}");
  const std::string missing = base::JoinPath(dir_.path(), "missing.env");
  struct Case {
    std::string name, path, want;
  };
  // The first two paths are not created by the test, yet the error concerns the format: the
  // extension is judged before the file is opened.
  const std::vector<Case> cases = {
      {"unsupported extension", base::JoinPath(dir_.path(), "x.env.bak"),
       "unsupported import format for " + base::JoinPath(dir_.path(), "x.env.bak")},
      {"no extension", "/nowhere/dotenv", "unsupported import format for /nowhere/dotenv"},
      {"missing file", missing, "open env file: open " + missing + ": no such file or directory"},
      {"line without =", badLine, "invalid env line 2: expected NAME=VALUE"},
      {"not JSON", notJson, "decode json credential: unexpected end of JSON input"},
      {"empty JSON file", emptyJson, "decode json credential: unexpected end of JSON input"},
      {"file named only .json", onlyExt, "item name is required"},
      {"empty key after a good entry", emptyKey, R"(entry "" on line 2: item name is required)"},
  };
  // Baselines are taken once, before the loop. Each refused import must leave the vault as it was
  // for the next, so a leak in one case also shows up in those after it.
  const std::string vaultBefore = ReadVault();
  const size_t eventsBefore = AuditEvents().size();
  for (const Case& c : cases) {
    // Each case runs with and without binding, so that a refused import is also shown to leave no
    // alias behind.
    for (ImportBind bind : {ImportBind::no, ImportBind::yes}) {
      SCOPED_TRACE(c.name + (bind == ImportBind::yes ? " (bind)" : ""));
      auto r = Import(c.path, bind);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(Names(), std::vector<std::string>{});
      EXPECT_EQ(ReadVault(), vaultBefore);
      EXPECT_EQ(AuditEvents().size(), eventsBefore);
    }
  }
}

// The items and the aliases of an import are one write: the previous copy the write keeps is the
// vault as it was before the import. The events follow in the order separate upserts and binds
// give them: every upsert in file order, then one bind per alias made.
TEST_F(ImportTest, OneWriteThenTheEventsOfEachEntry) {
  // Gives the import an item that already exists and already has an alias, secret_01. OLD must
  // keep it, while A and B get the next free ones.
  ASSERT_TRUE(h_.UpsertItem("OLD", "kv", "x", {}).has_value());
  ASSERT_TRUE(h_.BindItemAlias(base::Background(), project_, "OLD").has_value());
  const std::string before = ReadVault();
  const size_t eventsBefore = AuditEvents().size();

  const std::string path = Write("app.env", "A=1\nOLD=2\nB=3\nA=4\n");
  auto rows = Import(path, ImportBind::yes);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<ImportedItem>{{"A", "kv", "secret_02"},
                                              {"OLD", "kv", "secret_01"},
                                              {"B", "kv", "secret_03"},
                                              {"A", "kv", "secret_02"}}));
  // If entries were written one at a time, the previous copy would hold a half-finished import
  // instead of the vault from before it.
  EXPECT_EQ(ReadOr(paths_.StatePath + ".prev"), before);
  EXPECT_EQ(h_.GetItem("A")->Value, "4");

  std::vector<std::string> got;
  const auto events = AuditEvents();
  // Skips the events logged by the setup above, so only those of the import are compared.
  for (size_t i = eventsBefore; i < events.size(); ++i) {
    got.push_back(events[i].Type + " " + base::Encode(events[i].Details));
  }
  // Bind events record the canonical root, which may be spelled differently from project_, for
  // instance where a symbolic link is involved.
  const std::string root = *CanonicalProjectRoot(base::Background(), project_, env_);
  // Four entries give four upserts but only two binds: OLD already had its alias, and the second A
  // reuses the one made for the first.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                R"(item.upsert {"kind":"kv","name":"A"})",
                R"(item.upsert {"kind":"kv","name":"OLD"})",
                R"(item.upsert {"kind":"kv","name":"B"})",
                R"(item.upsert {"kind":"kv","name":"A"})",
                R"(binding.alias_bind {"alias":"secret_02","item":"A","root":")" + root + R"("})",
                R"(binding.alias_bind {"alias":"secret_03","item":"B","root":")" + root + R"("})",
            }));
}

// A bound import hands out no alias the project's manifest declares for another item: the
// project stays usable, and an item the manifest declares keeps its own alias.
TEST_F(ImportTest, BindSkipsAliasesTheManifestDeclares) {
  // The manifest reserves secret_01 for an item that is not imported, so A moves on to secret_02.
  // B takes its declared secret_03, and C must step over that to secret_04.
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(project_, ".velk.manifest.json"),
                                     R"({"references":[{"alias":"secret_01","item":"ELSEWHERE"},
                                                       {"alias":"secret_03","item":"B"}]})"));
  auto rows = Import(Write("app.env", "A=1\nB=2\nC=3\n"), ImportBind::yes);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows,
            (std::vector<ImportedItem>{
                {"A", "kv", "secret_02"}, {"B", "kv", "secret_03"}, {"C", "kv", "secret_04"}}));
  for (const char* name : {"A", "B", "C"}) {
    // Resolving by item name from the project checks that the new bindings and the manifest agree,
    // beyond the aliases merely looking right in the rows.
    auto ref = h_.ResolveReference(base::Background(), project_, std::string("@") + name);
    EXPECT_TRUE(ref.has_value()) << name << ": " << ref.error().message();
  }
}

TEST_F(ImportTest, AFailedWriteLeavesVaultAndLogAsTheyWere) {
  const std::string path = Write("app.env", "A=1\nB=2\n");
  const std::string before = ReadVault();
  const size_t eventsBefore = AuditEvents().size();
  // Makes renames through the environment fail from here on, although the handle is already open.
  // The first one hit is the rename that keeps the previous vault copy, as the expected message
  // shows.
  env_.files.Rename = [](std::string_view, std::string_view) {
    return base::NewError("disk full");
  };
  auto r = Import(path, ImportBind::yes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "rename prev vault: disk full");
  EXPECT_EQ(ReadVault(), before);
  // Events must follow a successful write; logging them earlier would record upserts that did not
  // happen.
  EXPECT_EQ(AuditEvents().size(), eventsBefore);
  // The new items must also be gone from the handle's memory, or a later successful write could
  // store them after all.
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

// Standard input is imported from memory: dotenv text as a file's, a JSON document under the
// name the caller gives (none: refused).
TEST_F(ImportTest, FromMemory) {
  auto env = h_.ImportData(base::Background(), ImportFormat::env, "export A=\"1\"\nB=2\n", project_,
                           ImportBind::yes, "");
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(*env, (std::vector<ImportedItem>{{"A", "kv", "secret_01"}, {"B", "kv", "secret_02"}}));
  EXPECT_EQ(h_.GetItem("A")->Value, "1");

  auto json = h_.ImportData(base::Background(), ImportFormat::json, "{\"t\":1}", project_,
                            ImportBind::no, "stdin");
  ASSERT_TRUE(json.has_value()) << json.error().message();
  EXPECT_EQ(*json, (std::vector<ImportedItem>{{"stdin", "file", ""}}));
  EXPECT_EQ(h_.GetItem("stdin")->Metadata.Tags, std::vector<std::string>{"json"});

  // Taken after the two good imports, so the refused cases run against a vault that already holds
  // A, B and stdin.
  const std::string before = ReadVault();
  struct Case {
    std::string name;
    ImportFormat format;
    std::string data, itemName, want;
  };
  const std::vector<Case> cases = {
      {"JSON without a name", ImportFormat::json, "{}", " ", "item name is required"},
      {"not JSON", ImportFormat::json, "{", "x",
       "decode json credential: unexpected end of JSON input"},
      {"line without =", ImportFormat::env, "A=1\nnope", "",
       "invalid env line 2: expected NAME=VALUE"},
      {"blank key", ImportFormat::env, "A=9\n\n  = 2\n", "",
       R"(entry "" on line 3: item name is required)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        h_.ImportData(base::Background(), c.format, c.data, project_, ImportBind::yes, c.itemName);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(ReadVault(), before);
  }
}

TEST_F(ImportTest, Json_StoresFileBytesTaggedJson) {
  // The odd spacing, final newline and non-ASCII character would change if the document were
  // parsed and written out again, so they show that the stored value is the input's own bytes.
  const std::string bytes = "{\n  \"type\": \"service_account\", \"k\": \"\xc3\xa9\"\n}\n";
  const std::string path = Write("gcp-creds.JSON", bytes);
  auto rows = Import(path);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<ImportedItem>{{"gcp-creds", "file", ""}}));
  auto item = h_.GetItem("gcp-creds");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Kind, "file");
  EXPECT_EQ(item->Value, bytes);
  EXPECT_EQ(item->Metadata.Tags, std::vector<std::string>{"json"});

  // A given name is passed on (and trimmed by the item store); any JSON value passes.
  const std::string scalar = Write("n.json", "42");
  // The given name takes the place of the file's own, "n".
  auto named = Import(scalar, ImportBind::yes, "  service  ");
  ASSERT_TRUE(named.has_value()) << named.error().message();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].Name, "service");
  EXPECT_FALSE((*named)[0].Alias.empty());
}

// Editors on some systems start a file with a UTF-8 byte order mark. It is no part of the
// document: the file is accepted, and what is stored (and later delivered) starts at the JSON.
TEST_F(ImportTest, Json_ALeadingByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string doc = "{\"type\": \"service_account\"}\n";
  auto fromFile = Import(Write("bom.json", bom + doc));
  ASSERT_TRUE(fromFile.has_value()) << fromFile.error().message();
  EXPECT_EQ(h_.GetItem("bom")->Value, doc);
  auto fromMemory = h_.ImportData(base::Background(), ImportFormat::json, bom + "[1]", project_,
                                  ImportBind::no, "piped");
  ASSERT_TRUE(fromMemory.has_value()) << fromMemory.error().message();
  EXPECT_EQ(h_.GetItem("piped")->Value, "[1]");

  struct Case {
    std::string name, data, want;
  };
  // Just one mark, at the very first byte, is skipped. Alone it leaves an empty document; after a
  // space or another mark it is an ordinary wrong character. The message shows its first byte, EF,
  // as code point U+00EF, which in UTF-8 is C3 AF.
  const std::vector<Case> refused = {
      {"only a mark", bom, "decode json credential: unexpected end of JSON input"},
      {"a mark after white space", " " + bom + "{}",
       "decode json credential: invalid character '\xC3\xAF' looking for beginning of value"},
      {"two marks", bom + bom + "{}",
       "decode json credential: invalid character '\xC3\xAF' looking for beginning of value"},
  };
  // The vault already holds "bom" and "piped" here, so the check is that it stays the same, not
  // that it is empty.
  const std::string before = ReadVault();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = h_.ImportData(base::Background(), ImportFormat::json, c.data, project_, ImportBind::no,
                           "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(ReadVault(), before);
  }
}

}  // namespace
}  // namespace velk::store
