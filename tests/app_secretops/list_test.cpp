// `velk secret list` and `velk secret search`: the value-free views in JSON and human form.
#include <regex>

#include "app/secretops/list_json.hpp"
#include "family_fixture.hpp"

namespace velk::app::secretops {
namespace {

using testing::CommandRun;

class ListTest : public testing::SecretFamilyTest {
 protected:
  // Each value starts with value-of-, so one search of the output for that text finds a leak of
  // any stored value. The handle closes at the end of the call, before the command opens the vault
  // itself.
  void put(const std::string& name, const std::string& kind = "kv") {
    store::Handle h = open();
    ASSERT_TRUE(h.UpsertItem(name, kind, "value-of-" + name, {}).has_value());
  }
};

TEST_F(ListTest, EmptyVault) {
  CommandRun json = run({"list", "--json"});
  ASSERT_FALSE(json.err) << json.err.message();
  // The whole output is compared: an empty vault gives an empty array, not null or a missing
  // member, and the text ends in one line feed.
  EXPECT_EQ(json.out, "{\"_schema\":1,\"secrets\":[]}\n");
  CommandRun human = run({"list"});
  ASSERT_FALSE(human.err) << human.err.message();
  EXPECT_NE(human.out.find("Vault secrets"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("No secrets stored in the vault."), std::string::npos) << human.out;
}

// ZED is stored before ALPHA so that insertion order would fail the check. GONE is stored and
// deleted, so a listing that included deleted items would show three entries instead of two.
TEST_F(ListTest, ListsEveryLiveSecretInNameOrderAndRefusesExtraWords) {
  put("ZED");
  put("ALPHA", "file");
  put("GONE");
  // DeleteItem returns an error value, so false means that the deletion worked.
  ASSERT_FALSE(open().DeleteItem("GONE"));
  ASSERT_TRUE(open().SetItemClassification("ZED", "configuration").has_value());

  // The list takes no words: one is misuse, and nothing is listed.
  CommandRun extra = run({"list", "extra", "words", "--json"});
  ASSERT_TRUE(extra.err);
  EXPECT_EQ(extra.err.message(), "usage: velk secret list [--json]");
  EXPECT_EQ(extra.out, "");

  CommandRun r = run({"list", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out.find("value-of-"), std::string::npos);
  auto parsed = base::Parse(r.out);
  ASSERT_TRUE(parsed.has_value());
  const base::Json& secrets = (*parsed)["secrets"];
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets[0]["name"], "ALPHA");
  EXPECT_EQ(secrets[0]["kind"], "file");
  // ALPHA was stored without a classification, so this is the default, while ZED shows the one set
  // explicitly above.
  EXPECT_EQ(secrets[0]["classification"], "confidential");
  EXPECT_EQ(secrets[0]["named_reference"], "@ALPHA");
  // A secret without exposures still carries the member, as an empty array.
  EXPECT_EQ(secrets[0]["exposures"], base::Json::array());
  EXPECT_EQ(secrets[1]["name"], "ZED");
  EXPECT_EQ(secrets[1]["classification"], "configuration");
  // The pattern must match the whole text, so it accepts whole seconds in UTC such as
  // 2026-01-02T03:04:05Z and rejects fractions or a numeric offset.
  const std::regex seconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(secrets[1]["created_at"].get<std::string>(), seconds));
  EXPECT_TRUE(std::regex_match(secrets[1]["updated_at"].get<std::string>(), seconds));
  // Checked on the raw text because parsing would lose the order of the members: the schema number
  // comes first and each entry opens with its classification.
  EXPECT_TRUE(r.out.starts_with("{\"_schema\":1,\"secrets\":[{\"classification\":"));

  CommandRun human = run({"list"});
  ASSERT_FALSE(human.err) << human.err.message();
  EXPECT_NE(human.out.find("2 secrets available in the vault."), std::string::npos);
  EXPECT_NE(human.out.find("[vault-only]"), std::string::npos);
  // Compares the positions of the two names in the text, so the human view must keep the same name
  // order as the JSON.
  EXPECT_LT(human.out.find("ALPHA"), human.out.find("ZED"));
  EXPECT_EQ(human.out.find("GONE"), std::string::npos);
  EXPECT_EQ(human.out.find("value-of-"), std::string::npos);
  // Listing shows no values, so it leaves nothing in the audit trail.
  EXPECT_TRUE(audits_.empty());
}

// Binding an alias in the project is what turns a secret from vault-only into shared. The alias
// text comes from the store, so the test compares with the returned value and not with a fixed
// name.
TEST_F(ListTest, ListShowsExposures) {
  put("TOKEN");
  auto alias = open().BindItemAlias(base::Context::Background(), root_, "TOKEN");
  ASSERT_TRUE(alias.has_value()) << alias.error().message();
  CommandRun r = run({"list", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto parsed = base::Parse(r.out);
  ASSERT_TRUE(parsed.has_value());
  const base::Json& exposures = (*parsed)["secrets"][0]["exposures"];
  ASSERT_EQ(exposures.size(), 1u);
  EXPECT_EQ(exposures[0]["reference"], *alias);

  CommandRun human = run({"list"});
  EXPECT_NE(human.out.find("[shared]"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find(*alias), std::string::npos) << human.out;
}

// The query is trimmed and lower-cased, and so are the names for the comparison: " API " becomes
// "api", which is found in OPENAI_API_KEY and my_api_token but not in DATABASE_URL. Hence two
// matches, while total still counts all three secrets.
TEST_F(ListTest, SearchMatchesLowerCasedSubstrings) {
  put("OPENAI_API_KEY");
  put("my_api_token");
  put("DATABASE_URL");
  CommandRun r = run({"search", " API ", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto parsed = base::Parse(r.out);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["total"], 3);
  EXPECT_EQ((*parsed)["match_count"], 2);
  ASSERT_EQ((*parsed)["secrets"].size(), 2u);
  // The order is by byte, so the upper-case O (4F) sorts before the lower-case m (6D).
  EXPECT_EQ((*parsed)["secrets"][0]["name"], "OPENAI_API_KEY");
  EXPECT_EQ((*parsed)["secrets"][1]["name"], "my_api_token");

  CommandRun none = run({"search", "nothing", "--json"});
  ASSERT_FALSE(none.err) << none.err.message();
  // A search without matches is a success with an empty array, so a script can tell it from a
  // failure by the error alone.
  EXPECT_EQ(none.out, "{\"_schema\":1,\"match_count\":0,\"secrets\":[],\"total\":3}\n");
  CommandRun noneHuman = run({"search", "nothing"});
  EXPECT_NE(noneHuman.out.find("No matches for \"nothing\" in the vault (3 secrets searched)."),
            std::string::npos)
      << noneHuman.out;
}

// With nothing stored, the search shows the empty list's message instead of "No matches", which
// would suggest that there were secrets to search.
TEST_F(ListTest, SearchInAnEmptyVaultShowsTheEmptyList) {
  CommandRun r = run({"search", "x"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("No secrets stored in the vault."), std::string::npos) << r.out;
}

// A missing word, a second word and a word of blanks all give the usage line. opens_ stays 0 over
// all four runs, so the arguments are checked before the vault is opened and a mistyped command
// needs no password.
TEST_F(ListTest, SearchNeedsExactlyOneNonBlankWordBeforeTheVault) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"search"}, {"search", "a", "b"}, {"search", "  "}}) {
    EXPECT_EQ(run(args).err.message(), "usage: velk secret search <substr> [--json]");
  }
  // The flag parser reports the flag with one dash even though two were typed.
  EXPECT_EQ(run({"search", "--bogus"}).err.message(), "flag provided but not defined: -bogus");
  EXPECT_EQ(opens_, 0);
}

}  // namespace
}  // namespace velk::app::secretops

namespace velk::app::secretops {
namespace {

// The list's JSON is written straight to text: it must give the bytes the general encoder gives
// the document of the same views, escapes and left-out members included.
TEST(SecretListJSON, SameBytesAsTheDocument) {
  // The ordinary view: every member is filled, and two exposures need a separator between them.
  const MetadataView plain{.Classification = "confidential",
                           .Name = "API_KEY",
                           .NamedReference = "@API_KEY",
                           .Kind = "kv",
                           .CreatedAt = "2026-01-02T03:04:05Z",
                           .UpdatedAt = "2026-01-02T03:04:06Z",
                           .Exposures = {{"/src/app", "secret_01"}, {"/src/web", "secret_07"}}};
  // NamedReference, both times and the exposures keep their defaults and the name is empty, so
  // this view shows which members are left out and which are written empty.
  const MetadataView bare{.Classification = "configuration", .Name = "", .Kind = "file"};
  // The name mixes what an encoder may treat specially: quote, backslash, angle brackets,
  // ampersand, control bytes, the line separator U+2028, a lone FF that is not valid UTF-8, and a
  // two-byte letter. The blank after \xFF matters, since the c, a and f of the next word would
  // otherwise be read as more hex digits.
  const MetadataView odd{.Classification = "confidential",
                         .Name = "quote\" back\\slash <tag> & \x01\t\n \xE2\x80\xA8 \xFF caf\xC3\xA9",
                         .NamedReference = "@<odd>",
                         .Kind = "kv",
                         .CreatedAt = "",
                         .UpdatedAt = "u",
                         .Exposures = {{"/a \"b\"/<c>", "x&y"}}};
  // The last case repeats plain at both ends, so separators between entries and a duplicate view
  // are covered as well as each view alone.
  const std::vector<std::pair<std::string, std::vector<MetadataView>>> cases = {
      {"none", {}},
      {"one", {plain}},
      {"no reference, no exposures", {bare}},
      {"escapes", {odd}},
      {"several", {plain, bare, odd, plain}},
  };
  for (const auto& [name, views] : cases) {
    // The expected text is built the long way, each view through ToJson and the document through
    // base::Encode. A member or escape changed on one path and not on the other makes the bytes
    // differ here.
    base::OrderedJson list = base::OrderedJson::array();
    for (const MetadataView& v : views) list.push_back(ToJson(v));
    base::OrderedJson payload = base::OrderedJson::object();
    payload["secrets"] = std::move(list);
    EXPECT_EQ(encodeSecretList(views), base::Encode(payload)) << name;
  }
}

}  // namespace
}  // namespace velk::app::secretops
