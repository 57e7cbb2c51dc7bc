/*
 * Feeds manifest text to the decoder and checks the exact result, either the decoded fields or the
 * error text. Most validation cases start from one valid document: a case parses a new copy,
 * alters it, dumps it back to text and decodes that, so its expected error belongs to that one
 * change. Path cases add real directories and symbolic links, and the load cases put files, pipes
 * and links where the manifest is expected. The last tests cover the lookups on a decoded manifest
 * and the written form. The helpers reach into the document by position, so the order of entries
 * in the valid text matters.
 */
#include "store/manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "support/support.hpp"

namespace velk::store {
namespace {

using nlohmann::json;

// Built during static initialisation, so it is ready before the first test runs, and passed
// unchanged to the decode and load calls here.
const base::Environment kEnv = base::Environment::System();

// A manifest that uses every feature once and is valid.
const char* const kValid = R"({
  "version": "v1",
  "project": {"name": "demo"},
  "references": [
    {"alias": "secret_01", "item": "OPENAI_API_KEY"},
    {"alias": "any_alias", "item": "GOOGLE_ID"},
    {"alias": "secret_03", "item": "GOOGLE_SECRET"},
    {"alias": "secret_04", "item": "CERT"},
    {"alias": "secret_05", "item": "BROWSER"}
  ],
  "requirements": [
    {"ref": "secret_01", "kind": "kv", "required": true, "classification": "secret"},
    {"ref": "@GOOGLE_ID", "kind": "kv", "required": true, "classification": "public_config"},
    {"ref": "secret_03", "kind": "kv", "required": true, "classification": " secret "},
    {"ref": "secret_04", "kind": "file", "required": false, "classification": "secret"},
    {"ref": "secret_05", "kind": "kv", "required": false, "classification": "browser_session"}
  ],
  "credential_sets": [
    {"name": "google", "kind": "google_oauth_client",
     "members": {"client_id": "@GOOGLE_ID", "client_secret": "secret_03"}},
    {"name": "misc.set-1", "kind": "generic", "members": {"anything_goes": "secret_01"}}
  ],
  "targets": [{
    "name": "dev",
    "root": ".",
    "command": ["npm", "run", "dev"],
    "literal_env": {"MODE": "dev", "value": "literal names may be any word"},
    "delivery": [
      {"as": "env", "name": "OPENAI_API_KEY", "ref": "secret_01"},
      {"as": "env", "name": "GOOGLE_CLIENT_ID", "from_set": "Google", "role": "client_id"},
      {"as": "file", "name": "CERT_PATH", "ref": "secret_04"},
      {"as": "xcconfig", "name": "CLIENT_SECRET", "from_set": "google", "role": "client_secret",
       "output": "ios/Secrets.xcconfig"}
    ],
    "examples": [{"format": "env", "path": ".env.example"}]
  }]
})";

// Parses anew on each call, so what one case changes cannot reach the next.
json validDoc() { return json::parse(kValid); }
// The reference points into doc, so an edit through it changes the document that is dumped later.
// Writing to a missing key creates it. Do not keep the reference across an assignment to doc or a
// push_back on its targets.
json& target(json& doc) { return doc["targets"][0]; }
// The index follows the order in kValid: 0 is an env delivery by ref, 1 takes client_id from a
// set, 2 is the file delivery and 3 the xcconfig one with an output. Reordering them there would
// aim the cases at the wrong entry.
json& delivery(json& doc, int i) { return doc["targets"][0]["delivery"][i]; }
// Relies on the google_oauth_client set being the first one in kValid; the generic set after it
// has no such role rules.
json& google(json& doc) { return doc["credential_sets"][0]; }

// An empty string means the text was accepted, which is why the case tables write "" for valid
// input. With the default empty root, paths are judged by their text alone and the disk is not
// consulted.
std::string decodeError(std::string_view text, std::string_view root = "") {
  auto m = DecodeRepoManifest(root, text, kEnv);
  return m ? "" : m.error().message();
}

// The other tests build on this one: a case that alters kValid proves something only while the
// unaltered text decodes.
TEST(Manifest, Decode_ValidManifestKeepsWhatTheFileSays) {
  auto m = DecodeRepoManifest("", kValid, kEnv);
  // Must be an ASSERT, because the lines below read through m, which holds no manifest after a
  // failure.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "v1");
  EXPECT_EQ(m->project.name, "demo");
  ASSERT_EQ(m->requirements.size(), 5u);
  // Validation accepts the classification with its blanks, yet the stored string keeps them. Code
  // that reads this field has to trim before comparing.
  EXPECT_EQ(m->requirements[2].classification, " secret ");  // not trimmed
  EXPECT_TRUE(m->requirements[0].required);
  ASSERT_EQ(m->targets.size(), 1u);
  // The command is an optional, so this holds only if it is present and has these three arguments
  // in this order.
  EXPECT_EQ(m->targets[0].command, (std::vector<std::string>{"npm", "run", "dev"}));
  EXPECT_EQ(m->targets[0].literal_env.at("MODE"), "dev");
  EXPECT_EQ(m->targets[0].delivery[3].output, "ios/Secrets.xcconfig");
  EXPECT_EQ(m->credential_sets[0].members.at("client_secret"), "secret_03");
}

// Covers what is settled before the rules on content: JSON syntax, member types, and how keys are
// matched whatever their letter case.
TEST(Manifest, Decode_FormAndCase) {
  struct Case {
    // Here want is the start of the message rather than all of it, so that the parser's own
    // details may vary; an empty want demands success.
    std::string name, text, want;
  };
  // A bare null decodes to an empty manifest, and references without a version pass because the
  // version is demanded only once other parts are declared. The last case shows that unknown keys
  // are dropped, and that "token" is not among the forbidden names although "tokens" is.
  const std::vector<Case> cases = {
      {"bare null", "null", ""},
      {"only references, no version",
       R"({"references":[{"alias":"a","item":"b"}],"default_capture_policy":"session"})", ""},
      {"empty file", "", "decode repo manifest: unexpected end of JSON input"},
      {"trailing data", R"({"version":"v1"} {})", "decode repo manifest: "},
      {"not an object", "[]", "decode repo manifest: json: cannot unmarshal array into "},
      {"wrong member type", R"({"version":1})", "decode repo manifest: json: cannot unmarshal "},
      {"wrong list type", R"({"targets":{}})", "decode repo manifest: json: cannot unmarshal "},
      {"unknown keys ignored", R"({"version":"v1","extra":{"deep":[1,2]},"token":"x"})", ""},
  };
  for (const auto& c : cases) {
    std::string got = decodeError(c.text);
    // An empty want needs its own branch: as a prefix it would match any error message and the
    // case could not fail.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      // A message shorter than want is taken whole by substr and then compares unequal, so a
      // cut-off message fails instead of throwing.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    }
  }

  // Keys match in any letter case while values stay as written: " v1 " satisfies the version check
  // and is still stored with its blanks.
  auto m = DecodeRepoManifest("", R"({"VERSION":" v1 ","Project":{"NAME":"x"},
      "TARGETS":[{"Name":"a"},{"name":"b","command":null},{"name":"c","COMMAND":[]}]})", kEnv);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, " v1 ");
  EXPECT_EQ(m->project.name, "x");
  ASSERT_EQ(m->targets.size(), 3u);
  EXPECT_EQ(m->targets[0].name, "a");
  // An absent command and a null one both leave the optional empty, while [] gives a present,
  // empty list. Callers can therefore tell "no command" from "a command without arguments".
  EXPECT_FALSE(m->targets[0].command.has_value());
  EXPECT_FALSE(m->targets[1].command.has_value());
  ASSERT_TRUE(m->targets[2].command.has_value());
  EXPECT_TRUE(m->targets[2].command->empty());
}

// The search for forbidden keys covers every depth, including objects under unknown keys and
// inside nested arrays. It runs ahead of typed decoding and validation:
// {"targets":[{"literal_env":null}]} also lacks a version, yet the literal_env message is the one
// reported.
TEST(Manifest, Decode_RefusesLocalAuthorityAnywhere) {
  const std::string prefix =
      "repo manifest must not contain local authority or secret value field ";
  // Keys are compared trimmed and in lower case, but the message quotes them as written, so "
  // grants " keeps its blanks. What the key holds does not matter, as null and {} show. Whole
  // names are matched, so "token" and "cookie_jar" pass. Variables in literal_env under the exact
  // key "targets" are exempt, because a program may need a variable called "value".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"value":"x"})", prefix + R"("value")"},
      {R"({"version":"v1","references":[{"alias":"a","item":"b","Tokens":"x"}]})",
       prefix + R"("Tokens")"},
      {R"({"unknown":{"deeper":[{" grants ":1}]}})", prefix + R"(" grants ")"},
      {R"({"SESSION_TOKEN":null})", prefix + R"("SESSION_TOKEN")"},
      {R"({"project":{"Browser_Session_State":{}}})", prefix + R"("Browser_Session_State")"},
      {R"({"x":[[{"workspace_trust":true}]]})", prefix + R"("workspace_trust")"},
      {R"({"convenience_GRANTS":[]})", prefix + R"("convenience_GRANTS")"},
      {"{\"indexed_db\":1}", prefix + R"("indexed_db")"},
      // The Kelvin sign lower-cases to k.
      {"{\"TO\u212AENS\":1}", prefix + "\"TO\u212AENS\""},
      // Under a targets key in another case, literal variables are ordinary keys again.
      {R"({"version":"v1","Targets":[{"name":"t","literal_env":{"value":"x"}}]})",
       prefix + R"("value")"},
      {R"({"targets":[{"literal_env":null}]})",
       "target literal_env must be an object of string values"},
      {R"({"targets":[{"literal_env":["A"]}]})",
       "target literal_env must be an object of string values"},
      {R"({"targets":[{"literal_env":{"A":1}}]})",
       R"(target literal_env value for "A" must be a string)"},
      {R"({"token":"x","cookie_jar":1})", ""},
      {R"({"version":"v1","targets":[{"name":"t","literal_env":{"value":"x","Tokens":"y"}}]})", ""},
  };
  for (const auto& [text, want] : cases) {
    // Compares the whole message, unlike the prefix test above, since these texts come from the
    // manifest code and name the offending key.
    EXPECT_EQ(decodeError(text), want) << text;
  }
}

// One altered copy of kValid and the complete message it must produce. The decoder reports a
// single error, so a change that breaks several rules also pins which of them is checked first.
struct FaultCase {
  std::string name;
  // Takes the document by reference and may edit it in place or replace it altogether.
  std::function<void(json&)> change;
  std::string want;  // "" = valid
};

// Uses EXPECT rather than ASSERT, so that one wrong message does not hide the results of the
// remaining cases.
void runFaults(const std::vector<FaultCase>& cases) {
  for (const auto& c : cases) {
    json doc = validDoc();
    c.change(doc);
    // The change travels through real JSON text, so the parser and the search for forbidden keys
    // take part as well. dump() throws on strings that are not UTF-8, so a case must keep its text
    // valid.
    EXPECT_EQ(decodeError(doc.dump()), c.want) << c.name;
  }
}

// Requirements are checked before credential sets and targets. Renaming the first ref to secret_99
// also breaks the set and the delivery that use secret_01, but the error names the requirement.
TEST(Manifest, Validate_VersionAndRequirements) {
  // Blanks are not treated alike: the version and refs are trimmed, and kValid has a
  // classification with blanks, yet " kv" is refused as a kind. Letter case counts for the version
  // and for kinds.
  runFaults({
      {"unchanged", [](json&) {}, ""},
      {"v1 with blanks", [](json& d) { d["version"] = " v1\t"; }, ""},
      {"capital V1", [](json& d) { d["version"] = "V1"; },
       R"(unsupported repo manifest version "V1")"},
      {"v2", [](json& d) { d["version"] = "v2"; }, R"(unsupported repo manifest version "v2")"},
      {"missing with requirements", [](json& d) { d.erase("version"); },
       "repo manifest version is required when requirements or targets are declared"},
      {"missing with only a project description",
       [](json& d) {
         // Replaces the whole document. The nested braces become objects because each inner pair
         // starts with a string. A project description alone is enough to demand a version, though
         // references alone are not.
         d = {{"project", {{"description", "x"}}}};
       },
       "repo manifest version is required when requirements or targets are declared"},
      {"blank ref", [](json& d) { d["requirements"][0]["ref"] = "  "; },
       "manifest requirement ref is required"},
      {"duplicate ref",
       [](json& d) {
         // The blanks show that refs are trimmed before they are compared; the message prints the
         // trimmed form. "required" is left out, which is allowed.
         d["requirements"].push_back(
             {{"ref", " secret_01 "}, {"kind", "kv"}, {"classification", "secret"}});
       },
       R"(duplicate manifest requirement ref "secret_01")"},
      {"kind in capitals", [](json& d) { d["requirements"][0]["kind"] = "KV"; },
       R"(unknown manifest requirement kind "KV" for secret_01)"},
      {"kind with blanks", [](json& d) { d["requirements"][0]["kind"] = " kv"; },
       R"(unknown manifest requirement kind " kv" for secret_01)"},
      {"classification", [](json& d) { d["requirements"][0]["classification"] = "private"; },
       R"(unknown manifest requirement classification "private" for secret_01)"},
      {"alias not declared", [](json& d) { d["requirements"][0]["ref"] = "secret_99"; },
       R"(manifest requirement "secret_99" is not declared in references)"},
      {"named reference declared by item whatever the alias",
       [](json& d) {
         // After the @ comes an item name, trimmed and looked up among the items of the
         // references. The item is the one that secret_01 stands for, yet this is no duplicate,
         // because refs are compared as text and not by the item they lead to.
         d["requirements"].push_back(
             {{"ref", "@ OPENAI_API_KEY"}, {"kind", "kv"}, {"classification", "secret"}});
       },
       ""},
      {"named reference not declared",
       [](json& d) {
         // The same lookup for an item that no reference declares, so the @ form does not get
         // around the references list.
         d["requirements"].push_back(
             {{"ref", "@NOPE"}, {"kind", "kv"}, {"classification", "secret"}});
       },
       R"(manifest requirement "@NOPE" is not declared in references)"},
      {"alias is not an item",
       [](json& d) {
         // Without the @ the text is looked up as an alias. OPENAI_API_KEY is declared as an item,
         // and that does not help here.
         d["requirements"].push_back(
             {{"ref", "OPENAI_API_KEY"}, {"kind", "kv"}, {"classification", "secret"}});
       },
       R"(manifest requirement "OPENAI_API_KEY" is not declared in references)"},
  });
}

// Sets are checked after requirements and before targets. Removing client_secret also breaks the
// xcconfig delivery that takes this role, but the complaint comes from the set.
TEST(Manifest, Validate_CredentialSets) {
  // A declared name must be in lower case, though a delivery may refer to it in any case, as
  // kValid does with "Google". A role's spelling is checked before the list of roles the kind
  // supports, so "Client" is called unsafe and "scope" unsupported. client_id must be a kv item,
  // client_secret must be secret, and redirect_uri must be public_config.
  runFaults({
      {"upper-case name", [](json& d) { google(d)["name"] = "Google"; },
       R"(unsafe credential set name "Google")"},
      {"name with slash", [](json& d) { google(d)["name"] = "a/b"; },
       R"(unsafe credential set name "a/b")"},
      {"name too long", [](json& d) { google(d)["name"] = std::string(65, 'a'); },
       "unsafe credential set name \"" + std::string(65, 'a') + "\""},
      {"duplicate name",
       [](json& d) {
         // The new name is trimmed before the comparison, so both names in the message read
         // "google".
         d["credential_sets"].push_back(
             {{"name", " google "}, {"kind", "generic"}, {"members", {{"a", "secret_01"}}}});
       },
       R"(duplicate credential set name "google" conflicts with "google")"},
      {"unknown kind", [](json& d) { google(d)["kind"] = "oauth"; },
       R"(unknown credential set kind "oauth" for google)"},
      {"no members", [](json& d) { google(d)["members"] = json::object(); },
       R"(credential set "google" must declare at least one member)"},
      {"bad role", [](json& d) { google(d)["members"]["Client"] = "secret_01"; },
       R"(unsafe credential set role "Client" in google)"},
      {"member references unknown requirement",
       [](json& d) { google(d)["members"]["client_id"] = "secret_77"; },
       R"(credential set "google" role "client_id" references unknown requirement "secret_77")"},
      {"google without client_secret", [](json& d) { google(d)["members"].erase("client_secret"); },
       R"(credential set "google" kind google_oauth_client requires role "client_secret")"},
      {"google with a further role", [](json& d) { google(d)["members"]["scope"] = "secret_01"; },
       R"(credential set "google" kind google_oauth_client does not support role "scope")"},
      {"client_secret pointing at public config",
       [](json& d) { google(d)["members"]["client_secret"] = "@GOOGLE_ID"; },
       R"(credential set "google" role "client_secret" requires secret classification, got public_config)"},
      {"client_id pointing at a file",
       [](json& d) { google(d)["members"]["client_id"] = "secret_04"; },
       R"(credential set "google" role "client_id" requires kv item kind, got file)"},
      {"redirect_uri pointing at a secret",
       [](json& d) { google(d)["members"]["redirect_uri"] = "secret_01"; },
       R"(credential set "google" role "redirect_uri" requires public_config classification, got secret)"},
      {"redirect_uri as public config",
       [](json& d) { google(d)["members"]["redirect_uri"] = "@GOOGLE_ID"; }, ""},
  });
}

// Covers what belongs to a target itself: name, root, command, literal variables and examples. The
// rules for single deliveries have their own test below.
TEST(Manifest, Validate_Targets) {
  // Names and roots are trimmed before they are judged, so " /abs" is reported as "/abs". The
  // control character is printed as an escape, not raw. Variable names collide regardless of
  // letter case: the literal Openai_Api_Key blocks the delivery OPENAI_API_KEY, and the message
  // names the delivery.
  runFaults({
      {"upper-case name", [](json& d) { target(d)["name"] = "Dev"; },
       R"(unsafe manifest target name "Dev")"},
      {"name with control character", [](json& d) { target(d)["name"] = "de\u0085v"; },
       "unsafe manifest target name \"de\\u0085v\""},
      {"duplicate name",
       [](json& d) {
         // A target with nothing but a name is complete enough to reach the duplicate check, where
         // its blanks are ignored.
         d["targets"].push_back({{"name", " dev "}});
       },
       R"(duplicate manifest target name "dev" conflicts with "dev")"},
      {"root escapes", [](json& d) { target(d)["root"] = "../x"; },
       R"(target root "../x" escapes the project root)"},
      {"root absolute", [](json& d) { target(d)["root"] = " /abs"; },
       R"(target root "/abs" must be relative to the project root)"},
      {"blank command argument", [](json& d) { target(d)["command"][1] = " "; },
       R"(manifest target "dev" contains an empty or unsafe command argument)"},
      {"command argument with a tab", [](json& d) { target(d)["command"][1] = "a\tb"; },
       R"(manifest target "dev" contains an empty or unsafe command argument)"},
      {"bad literal name", [](json& d) { target(d)["literal_env"]["1X"] = "v"; },
       R"(manifest target "dev": invalid environment name "1X" in literal_env)"},
      {"reserved literal name", [](json& d) { target(d)["literal_env"]["velk_x"] = "v"; },
       R"(manifest target "dev": literal_env destination "velk_x" is reserved for VELK)"},
      {"dangerous literal name", [](json& d) { target(d)["literal_env"]["PYTHONPATH"] = "v"; },
       R"(unsafe literal_env destination "PYTHONPATH" in target "dev")"},
      {"literal and delivery differ in case",
       [](json& d) { target(d)["literal_env"]["Openai_Api_Key"] = "v"; },
       R"(duplicate delivery name "OPENAI_API_KEY" in target "dev")"},
      {"example format", [](json& d) { target(d)["examples"][0]["format"] = "yaml"; },
       R"(unknown manifest example format "yaml" in target "dev")"},
      {"example path missing", [](json& d) { target(d)["examples"][0]["path"] = ""; },
       "example path is required"},
  });
}

// A delivery must pass four kinds of check: its format and name, its source (a ref, or a set with
// a role), whether that source fits the format, and where its output goes.
TEST(Manifest, Validate_Deliveries) {
  // Shared start of the messages about the first delivery, which gets its value by ref.
  const std::string openai = R"(delivery "OPENAI_API_KEY" in target "dev" )";
  // The check of name prefixes ignores letter case, so Git_DIR and velk_token are refused. The
  // format rule works one way: a kv item may be delivered as a file, but a file item may not be
  // delivered as env. An unknown role is reported with the set name as the delivery wrote it,
  // "Google", not as the set declares it.
  runFaults({
      {"unknown format", [](json& d) { delivery(d, 0)["as"] = "json"; },
       R"(unknown delivery format "json" in target "dev")"},
      {"path in lower case", [](json& d) { delivery(d, 0)["name"] = "path"; },
       R"(unsafe delivery destination "path" in target "dev")"},
      {"Git_ prefix", [](json& d) { delivery(d, 0)["name"] = "Git_DIR"; },
       R"(unsafe delivery destination "Git_DIR" in target "dev")"},
      {"velk_ prefix", [](json& d) { delivery(d, 0)["name"] = "velk_token"; },
       R"(unsafe delivery destination "velk_token" in target "dev")"},
      {"DYLD_ prefix", [](json& d) { delivery(d, 0)["name"] = "DYLD_INSERT"; },
       R"(unsafe delivery destination "DYLD_INSERT" in target "dev")"},
      {"bad name", [](json& d) { delivery(d, 0)["name"] = "A-B"; },
       R"(unsafe delivery destination "A-B" in target "dev")"},
      {"ref and set", [](json& d) { delivery(d, 0)["from_set"] = "google"; },
       openai + "must use either ref or from_set/role, not both"},
      {"set without role",
       [](json& d) {
         // The ref has to go first; with it still there, from_set would trigger the "not both"
         // error instead of the missing-role one.
         delivery(d, 0).erase("ref");
         delivery(d, 0)["from_set"] = "google";
       },
       openai + "must declare both from_set and role"},
      {"role without set",
       [](json& d) {
         // Leaves the role as the only source, the mirror image of the case above.
         delivery(d, 0).erase("ref");
         delivery(d, 0)["role"] = "client_id";
       },
       openai + "must declare both from_set and role"},
      {"nothing", [](json& d) { delivery(d, 0)["ref"] = " "; },
       openai + "must declare ref or from_set/role"},
      {"unknown set", [](json& d) { delivery(d, 1)["from_set"] = "nope"; },
       R"(delivery "GOOGLE_CLIENT_ID" in target "dev" references unknown credential set "nope")"},
      {"unknown role", [](json& d) { delivery(d, 1)["role"] = "redirect_uri"; },
       R"(delivery "GOOGLE_CLIENT_ID" in target "dev" references unknown credential set role "redirect_uri" in Google)"},
      {"unknown requirement", [](json& d) { delivery(d, 0)["ref"] = "secret_42"; },
       openai + R"(references unknown requirement "secret_42")"},
      {"file requirement as env", [](json& d) { delivery(d, 2)["as"] = "env"; },
       R"(file requirement "secret_04" cannot be delivered as env in target "dev")"},
      {"kv requirement as file", [](json& d) { delivery(d, 0)["as"] = "file"; }, ""},
      {"browser session",
       [](json& d) {
         // Appended with an unused name and a valid kv source, so the browser_session
         // classification is the one thing left to refuse.
         target(d)["delivery"].push_back({{"as", "env"}, {"name", "B"}, {"ref", "secret_05"}});
       },
       R"(browser-session requirement "secret_05" in target "dev" requires an explicit high-risk capability path)"},
      {"two deliveries to one name",
       [](json& d) {
         // Differs from the first delivery in letter case and in format, env against file, and
         // still collides: both formats set a variable of that name. The message quotes the later
         // of the two.
         delivery(d, 2)["name"] = "openai_api_key";
         delivery(d, 2)["as"] = "file";
       },
       R"(duplicate delivery name "openai_api_key" in target "dev")"},
      {"output on env delivery", [](json& d) { delivery(d, 0)["output"] = "x.xcconfig"; },
       R"(output is not allowed for env delivery "OPENAI_API_KEY" in target "dev")"},
      // Delivery kinds are compared trimmed everywhere, so blanks around "xcconfig" still
      // allow an output.
      {"output with as in blanks", [](json& d) { delivery(d, 3)["as"] = " xcconfig"; }, ""},
      {"output of dot", [](json& d) { delivery(d, 3)["output"] = "."; },
       R"(delivery output "." must name a file below the project root)"},
      {"output climbing out", [](json& d) { delivery(d, 3)["output"] = "ios/../../x"; },
       R"(delivery output "ios/../../x" escapes the project root)"},
  });
}

using velk::testsupport::TempDir;

// Creates missing parents too. Inside this namespace the plain name means this helper, so the
// system call has to be written ::mkdir. A failed ASSERT in here leaves the helper, not the test
// that called it.
void mkdir(const std::string& p) { ASSERT_FALSE(base::MkdirAll(p)) << p; }
// Takes the target first, then the link. The target is stored as given, and a relative one is
// resolved from the directory that holds the link, not from the working directory.
void symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// A path can look harmless as text and still leave the project through a link. With a project root
// given, the decoder therefore resolves what exists on disk and compares the real locations.
TEST(Manifest, Validate_PathsStayInsideAfterSymlinks) {
  TempDir tmp;
  // The directory itself comes into being with the first mkdir below, which creates parents.
  const std::string root = tmp.file("proj");
  mkdir(root + "/sub");
  mkdir(tmp.file("outside"));
  symlink("../outside", root + "/out");                           // directory link leaving
  // The directory outside exists but the file does not. The link has to be followed all the same,
  // since writing through it would create the file outside the project.
  symlink(tmp.file("outside/new.xcconfig"), root + "/dangling");  // dangling link leaving
  symlink("sub", root + "/inner");                                // link staying inside
  // If only one side of the comparison were resolved, every path below this root would seem to
  // leave it.
  symlink("proj", tmp.file("rootlink"));                          // the root reached by a link
  // Its name begins with the root's name, so a comparison of bare string prefixes would take
  // proj-evil/x for a path inside proj.
  mkdir(tmp.file("proj-evil"));
  symlink("../proj-evil", root + "/sibling");  // leaving for a sibling named like the root

  struct Case {
    std::string name, projectRoot, output, want;
  };
  // Outputs need not exist yet. For out/a/b/c.xcconfig neither a nor b exists, yet the link at out
  // still decides. The last case uses the same kind of path without a root and is accepted, which
  // shows that the refusals above come from the disk.
  const std::vector<Case> cases = {
      {"plain new file", root, "ios/Secrets.xcconfig", ""},
      {"through a link inside", root, "inner/a/b.xcconfig", ""},
      {"root given through a link", tmp.file("rootlink"), "sub/x.xcconfig", ""},
      {"not yet existing below a link leaving", root, "out/new.xcconfig",
       R"(delivery output "out/new.xcconfig" escapes the project root)"},
      {"deeper below a link leaving", root, "out/a/b/c.xcconfig",
       R"(delivery output "out/a/b/c.xcconfig" escapes the project root)"},
      {"dangling link leaving", root, "dangling",
       R"(delivery output "dangling" escapes the project root)"},
      {"link into a sibling sharing the root's name", root, "sibling/x.xcconfig",
       R"(delivery output "sibling/x.xcconfig" escapes the project root)"},
      {"root through a link, output leaving", tmp.file("rootlink"), "out/x",
       R"(delivery output "out/x" escapes the project root)"},
      {"no project root: disk not consulted", "", "out/new.xcconfig", ""},
  };
  for (const auto& c : cases) {
    json doc = validDoc();
    // Changes the xcconfig delivery, as output is not allowed for an env delivery.
    delivery(doc, 3)["output"] = c.output;
    EXPECT_EQ(decodeError(doc.dump(), c.projectRoot), c.want) << c.name;
  }

  json doc = validDoc();
  // The target's root and the example paths are held to the same rule as outputs.
  target(doc)["root"] = "out";
  EXPECT_EQ(decodeError(doc.dump(), root), R"(target root "out" escapes the project root)");
  // Starts over from a valid document; otherwise the bad root would still be there and be reported
  // in place of the example path.
  doc = validDoc();
  target(doc)["examples"][0]["path"] = "out/.env.example";
  EXPECT_EQ(decodeError(doc.dump(), root),
            R"(example path "out/.env.example" escapes the project root)");
}

// Nothing can lie outside "/". It is the one root that already ends in a separator, so a
// containment test that simply appended another would look for "//" and refuse every path.
TEST(Manifest, Validate_ProjectAtFilesystemRoot) {
  json doc = validDoc();
  EXPECT_EQ(decodeError(doc.dump(), "/"), "");
}

// The lookups trim what they are given but differ on letter case: targets and items must match
// exactly, while set names match in any case.
TEST(Manifest, Queries) {
  auto m = DecodeRepoManifest("", kValid, kEnv);
  ASSERT_TRUE(m) << m.error().message();

  ASSERT_NE(m->Target(" dev "), nullptr);
  EXPECT_EQ(m->Target("DEV"), nullptr);
  EXPECT_EQ(m->Target("nope"), nullptr);

  ASSERT_NE(m->Requirement("@GOOGLE_ID"), nullptr);
  EXPECT_EQ(m->Requirement("@GOOGLE_ID")->classification, "public_config");
  // Refs are matched in their exact case, unlike the set names below.
  EXPECT_EQ(m->Requirement("@google_id"), nullptr);

  ASSERT_NE(m->CredentialSet(" GOOGLE "), nullptr);
  EXPECT_EQ(m->CredentialSet("GOOGLE")->name, "google");
  EXPECT_EQ(m->CredentialSet("other"), nullptr);

  const auto& d = m->targets[0].delivery;
  EXPECT_EQ(m->DeliveryCredentialSet(d[0]), nullptr);
  // Compares addresses: the result points into the manifest's own list and is no copy, so it must
  // not outlive m. The delivery says "Google", so this lookup ignores case too.
  EXPECT_EQ(m->DeliveryCredentialSet(d[1]), &m->credential_sets[0]);
  EXPECT_EQ(m->DeliveryRef(d[0]), "secret_01");
  // The ref comes back as the set's member spells it, with its @. Turning it into an item name is
  // a further step, ItemNameForRef.
  EXPECT_EQ(m->DeliveryRef(d[1]), "@GOOGLE_ID");
  EXPECT_EQ(m->DeliveryRef(d[3]), "secret_03");
  // Built by hand in field order: as, name, ref, from_set, role, output. The role is one that this
  // kind of set supports, but the set in kValid does not have it, so there is no ref to return.
  ManifestDelivery unknownRole{"env", "X", "", "google", "redirect_uri", ""};
  EXPECT_EQ(m->DeliveryRef(unknownRole), std::nullopt);
  // Validation would refuse such a delivery; the lookup still answers with nullopt instead of
  // relying on that.
  ManifestDelivery unknownSet{"env", "X", "", "nope", "client_id", ""};
  EXPECT_EQ(m->DeliveryRef(unknownSet), std::nullopt);

  EXPECT_EQ(m->ItemNameForRef(" @ SOMETHING "), "SOMETHING");  // whether declared or not
  EXPECT_EQ(m->ItemNameForRef("secret_01 "), "OPENAI_API_KEY");
  EXPECT_EQ(m->ItemNameForRef("secret_99"), std::nullopt);
  // An @ with no name after it gives nullopt, not an empty item name.
  EXPECT_EQ(m->ItemNameForRef("@"), std::nullopt);
}

// The identity belongs to the file's bytes, and absence is an error that callers can tell from the
// others.
TEST(Manifest, Load_IdentityAndMissingFile) {
  TempDir tmp;
  auto missing = LoadRepoManifestWithIdentity(tmp.path(), kEnv);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().message();

  const std::string file = tmp.file(kRepoManifestFileName);
  // The writer returns an error value, so false means that it succeeded.
  ASSERT_FALSE(base::WriteFileAtomic(file, kValid));
  auto loaded = LoadRepoManifestWithIdentity(tmp.path(), kEnv);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The hash is taken over the text as stored, not over the decoded manifest, so a change in
  // blanks alone gives another identity. SHA-256 in hexadecimal is 64 characters.
  EXPECT_EQ(loaded->identity, base::Sha256Hex(kValid));
  EXPECT_EQ(loaded->identity.size(), 64u);
  EXPECT_EQ(loaded->manifest.targets.size(), 1u);

  // Replaces the valid file, so the same directory now yields a refusal. The decoder's message
  // arrives as it is, with no path put in front.
  ASSERT_FALSE(base::WriteFileAtomic(file, R"({"value":1})"));
  auto refused = LoadRepoManifest(tmp.path(), kEnv);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(repo manifest must not contain local authority or secret value field "value")");
}

// Keeps this process's address space within `headroom` of what it uses now, so that a read
// without a bound fails with bad_alloc instead of taking the machine's memory.
class AddressSpaceCap {
 public:
  // Measures first and limits afterwards, because a fixed figure could lie below what the process
  // already has mapped and make harmless allocations fail.
  explicit AddressSpaceCap(size_t headroom) {
    ok_ = ::getrlimit(RLIMIT_AS, &saved_) == 0;
    // On Linux the first number in this file is the size of the process's address space, counted
    // in pages.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    if (!ok_ || !(statm >> pages)) return;
    struct rlimit cap = saved_;
    // Lowers the soft limit and leaves the hard one, so that the old value can be restored without
    // privileges; min keeps the soft limit from exceeding the hard one. For example, 50000 pages
    // of 4096 bytes plus 1 GiB of headroom give 204800000 + 1073741824 = 1278541824 bytes.
    cap.rlim_cur = std::min<rlim_t>(
        saved_.rlim_max, pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + headroom);
    ok_ = ::setrlimit(RLIMIT_AS, &cap) == 0;
  }
  // Puts the saved limits back, so the next case measures and caps afresh.
  ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &saved_); }
  bool ok() const { return ok_; }

 private:
  // Both limits as they were before the cap; the destructor needs them.
  struct rlimit saved_ {};
  bool ok_ = false;
};

// A repository decides what its manifest is: a link to an endless device, a FIFO or a huge file
// is refused with the path named, without waiting on it and without reading past the limit.
TEST(Manifest, Load_RefusesWhatIsNotABoundedRegularFile) {
  struct Case {
    const char* name;
    // Creates the obstacle at the manifest's path. An ASSERT inside it ends the lambda and not the
    // test.
    std::function<void(const std::string& path)> plant;
    const char* want;  // after "read <path>: "
  };
  // Opening a FIFO for reading normally waits until a writer appears, and /dev/zero never reports
  // an end, so a plain open-and-read would hang or grow without bound on these two.
  const Case cases[] = {
      {"link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "not a regular file"},
      {"one byte over the limit",
       [](const std::string& p) {
         // The text is valid JSON, so size is the one reason to refuse it: 4 + (limit - 3) is the
         // limit plus one, 4194305 bytes for 4 MiB.
         std::string text = "null" + std::string(kRepoManifestMaxBytes - 3, ' ');
         ASSERT_FALSE(base::WriteFileAtomic(p, text));
       },
       "larger than 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string file = tmp.file(kRepoManifestFileName);
    c.plant(file);
    // Set after the obstacle is in place, so only the load is constrained. Declared after tmp, it
    // is also destroyed first, and the directory is cleaned up under the normal limits. The
    // headroom of 1 GiB is ample for a read that stops near 4 MiB.
    AddressSpaceCap cap(size_t{1} << 30);
    ASSERT_TRUE(cap.ok());
    auto loaded = LoadRepoManifestWithIdentity(tmp.path(), kEnv);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "read " + file + ": " + c.want);
    // A caller that treats a missing manifest as normal must not mistake a refused one for it.
    EXPECT_FALSE(base::Is(loaded.error(), base::ErrNotExist));
  }

  // Exactly at the limit is still a manifest (blanks around a JSON null); a missing one is the
  // absence that callers test for, with the open's own text.
  TempDir tmp;
  const std::string file = tmp.file(kRepoManifestFileName);
  auto missing = LoadRepoManifest(tmp.path(), kEnv);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + file + ": no such file or directory");
  // Here 4 + (limit - 4) is exactly the limit, so together with the case one byte longer this
  // fixes the boundary as inclusive.
  ASSERT_FALSE(base::WriteFileAtomic(file, "null" + std::string(kRepoManifestMaxBytes - 4, ' ')));
  auto atLimit = LoadRepoManifest(tmp.path(), kEnv);
  EXPECT_TRUE(atLimit) << atLimit.error().message();
}

// Encoding must settle at once: text that was written, read and written again may not change.
TEST(Manifest, Encode_WrittenFormReadsBack) {
  // An empty project and absent references are still written, as {} and null, while requirements,
  // credential sets and targets disappear when empty. The form uses two blanks of indentation and
  // ends with a newline.
  EXPECT_EQ(EncodeRepoManifest(RepoManifest{.version = "v1"}),
            "{\n  \"version\": \"v1\",\n  \"project\": {},\n  \"references\": null\n}\n");

  auto m = DecodeRepoManifest("", kValid, kEnv);
  ASSERT_TRUE(m) << m.error().message();
  std::string text = EncodeRepoManifest(*m);
  auto again = DecodeRepoManifest("", text, kEnv);
  ASSERT_TRUE(again) << again.error().message();
  // Compares against the first encoding and not against kValid, whose layout is written by hand.
  EXPECT_EQ(EncodeRepoManifest(*again), text);
  // Optional members stay out when empty; members and literal_env keys come out sorted.
  EXPECT_EQ(text.find("\"description\""), std::string::npos);
  // The order is by bytes, in which capitals come before lower-case letters.
  EXPECT_LT(text.find("\"MODE\""), text.find("\"value\""));
  EXPECT_LT(text.find("\"client_id\""), text.find("\"client_secret\""));
}

}  // namespace
}  // namespace velk::store
