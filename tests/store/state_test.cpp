/*
 * Pins down the JSON text of a stored state in both directions. Records are encoded through ToJson
 * and base::Encode and compared byte for byte with literal texts, then parsed back and compared as
 * values; whole states go through EncodeState and DecodeState in the same way. A populated state
 * and its literal text are shared by the round-trip test and by the test that decodes inputs along
 * two reading paths. Other tests rebuild the expected state text from the records' own encodings,
 * so the writer that works on whole states cannot drift from the one for single records. The
 * decode tests cover what input is tolerated, how it is normalized when written again, and which
 * errors malformed input gives.
 */
#include "store/state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "store/state_text.hpp"

// Records are built with designated initializers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::store {
namespace {

// A text that does not parse is reported as a non-fatal failure and replaced by a default Time, so
// a typing mistake in a test's timestamp shows up with its text while the rest of the test still
// runs. A default Time is written as 0001-01-01T00:00:00Z, the form seen in the expected texts for
// times a case leaves unset.
base::Time At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::Time{});
}

// The record writes `golden` exactly, and `golden` reads back as the record.
template <typename T>
void ExpectRecordJson(const T& rec, const std::string& golden) {
  // The comparison is on the encoded text, not on parsed JSON, so member order, escaping, and the
  // choice between null, an empty value and a left-out member are part of what is checked.
  EXPECT_EQ(base::Encode(ToJson(rec)), golden);
  auto parsed = base::Parse(golden);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // Starts from a default record, so a member that is absent from the text must equal its default
  // for the comparison below to hold. This is what ties the rules for leaving members out to the
  // record's default values.
  T back;
  base::Error err = FromJson(*parsed, back);
  // A fatal assertion returns from this helper alone, not from the calling test, so the cases
  // after a failed one still run. The helper has to return void for that to compile.
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(back == rec) << golden;
}

// The raw literals are joined by the compiler with nothing between them, so the text has no
// whitespace. Plain maps are written as {} when empty, while the two consumer maps and the
// policy's rules are null when absent. Manifest reviews, config and the keyed audit start do not
// appear at all in a new state.
const char kNewStateJson[] =
    R"({"items":{},"bindings":{},"project_leases":{},"secret_grants":{},)"
    R"("convenience_grants":{},"plaintext_grants":{},"mutation_grants":{},)"
    R"("app_consumers":null,"agent_consumers":null,)"
    R"("policy":{"version":"","rules":null,"updated_at":"0001-01-01T00:00:00Z","updated_by":""}})";

// Checks both directions against the fixed text, then looks at the three optionals directly. Null
// must read back as an optional without a value; reading it as an empty container would turn null
// into {} or [] at the next write.
TEST(State_NewState, WritesEmptyMapsNullConsumersAndEmptyPolicy) {
  EXPECT_EQ(EncodeState(NewState()), kNewStateJson);
  auto back = DecodeState(kNewStateJson);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == NewState());
  EXPECT_FALSE(back->app_consumers.has_value());
  EXPECT_FALSE(back->agent_consumers.has_value());
  EXPECT_FALSE(back->policy.Rules.has_value());
}

TEST(State_Records, WriteMembersInOrderAndLeaveOutEmptyOnes) {
  SCOPED_TRACE("item: no classification, empty metadata, null value, no deleted_at");
  {
    // The unset value must come out as null, whereas the unset classification and deletion time
    // leave no member behind. Metadata is written as {} even though nothing in it is set.
    Item item{.ID = "i1", .Name = "TOKEN", .Kind = "kv"};
    // Four fractional digits have to survive as they are: .1234 may be neither padded with zeros
    // nor cut to milliseconds, and the whole-second time below must gain no fraction.
    item.CreatedAt = At("2026-12-13T17:24:21.1234Z");
    item.UpdatedAt = At("2026-12-13T17:24:22Z");
    ExpectRecordJson(item, R"({"id":"i1","name":"TOKEN","kind":"kv","value":null,"metadata":{},)"
                           R"("created_at":"2026-12-13T17:24:21.1234Z",)"
                           R"("updated_at":"2026-12-13T17:24:22Z"})");
  }
  {
    SCOPED_TRACE("item: every member, escaped text, empty value kept as empty string");
    Item item{.Classification = "configuration",
              .ID = "i2",
              .Name = "<a&b>",
              .Kind = "file",
              .Value = std::string(),
              .Metadata = {.Notes = "n",
                           .Tags = {"x", "y"},
                           .ProjectBindings = {"/p"},
                           .HumanLabel = "Label",
                           .Policy = "session"},
              .DeletedAt = At("2026-01-01T00:00:00.000000001Z")};
    ExpectRecordJson(item,
                     R"({"classification":"configuration","id":"i2","name":"\u003ca\u0026b\u003e",)"
                     R"("kind":"file","value":"","metadata":{"notes":"n","tags":["x","y"],)"
                     R"("project_bindings":["/p"],"human_label":"Label","policy":"session"},)"
                     R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
                     R"("deleted_at":"2026-01-01T00:00:00.000000001Z"})");
  }
  {
    SCOPED_TRACE("binding without aliases writes an empty object");
    // Aliases come out as {} and the hook flag as false although neither is set, so a reader of
    // the text finds both members in a binding that has no aliases and no hook.
    ExpectRecordJson(Binding{.ID = "b", .CanonicalRoot = "/r", .DefaultCapturePolicy = "auto"},
                     R"({"id":"b","canonical_root":"/r","aliases":{},)"
                     R"("default_capture_policy":"auto","hook_installed":false})");
  }
  {
    SCOPED_TRACE("app consumer: no command, no bindings list, no optional members");
    // An app consumer writes an empty project root as "" and an unset command as null. Its literal
    // environment and launcher path are left out when empty, which is what the trace text means by
    // optional members.
    ExpectRecordJson(AppConsumer{.Name = "web"},
                     R"({"name":"web","project_root":"","command":null,"bindings":null,)"
                     R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  }
  {
    SCOPED_TRACE("app consumer: an empty bindings list stays an empty list");
    // Bindings is an optional list, so "no list" and "an empty list" are different values. This
    // case has the list engaged with no elements and expects []; the case above leaves it unset
    // and expects null. Merging the two would make one of them fail to read back equal.
    ExpectRecordJson(
        AppConsumer{.Name = "web", .Command = {"npm"}, .Bindings = std::vector<AppBinding>{}},
        R"({"name":"web","project_root":"","command":["npm"],"bindings":[],)"
        R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  }
  {
    SCOPED_TRACE("agent consumer without project root");
    // Unlike an app consumer, an agent consumer drops the project root member when it is empty
    // instead of writing "".
    ExpectRecordJson(AgentConsumer{.Name = "c", .AgentID = "codex", .ConfigPath = "/cfg"},
                     R"({"name":"c","agent_id":"codex","config_path":"/cfg",)"
                     R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  }
  {
    SCOPED_TRACE("plaintext grant always writes expires_at");
    // The expiry is written as the zero time when unset, while the unset time of use is left out.
    // A reader therefore has to recognize the zero time as "no expiry set" and cannot go by the
    // member being absent.
    ExpectRecordJson(PlaintextGrant{.ID = "g", .Scope = "once"},
                     R"({"id":"g","session_token":"","item_name":"","action":"","granted_by":"",)"
                     R"("scope":"once","expires_at":"0001-01-01T00:00:00Z"})");
  }
  {
    SCOPED_TRACE("mutation grant always writes expires_at");
    // Has the same unset expiry as the plaintext grant, but with the time of use filled in, to
    // show that it follows the expiry in the text once it is present.
    ExpectRecordJson(
        MutationGrant{
            .ID = "g", .Action = "delete", .Scope = "once", .UsedAt = At("2026-02-03T04:05:06Z")},
        R"({"id":"g","binding_id":"","item_name":"","session_token":"",)"
        R"("action":"delete","granted_by":"","scope":"once",)"
        R"("expires_at":"0001-01-01T00:00:00Z","used_at":"2026-02-03T04:05:06Z"})");
  }
  {
    SCOPED_TRACE("session lease leaves out all three times");
    // A lease treats its expiry differently from the two grants above: an unset one is left out,
    // not written as the zero time. The window lease in the populated state further down shows the
    // same member when it is set.
    ExpectRecordJson(
        ProjectLease{.ID = "l", .BindingID = "b", .SessionToken = "t", .Scope = "session"},
        R"({"id":"l","binding_id":"b","session_token":"t","scope":"session"})");
  }
  {
    SCOPED_TRACE("policy rule leaves out zero numbers, keeps negative priority");
    // Zero is what gets a number left out, not being below one: the TTL and the concurrency limit
    // stay zero and vanish, while a priority of -1 is kept. Match is filled by position, so its
    // members must stay in the order consumer, secret, scope.
    ExpectRecordJson(
        PolicyRule{.ID = "r", .Match = {"c", "s", "x"}, .Decision = "deny", .Priority = -1},
        R"({"id":"r","match":{"consumer":"c","secret":"s","scope":"x"},)"
        R"("decision":"deny","priority":-1})");
  }
  {
    SCOPED_TRACE("policy document with an empty rule list");
    // An engaged but empty rule list is written as [], in contrast to the null that an absent list
    // gives in the new state's policy.
    ExpectRecordJson(
        PolicyDocument{.Version = "0", .Rules = std::vector<PolicyRule>{}, .UpdatedBy = "system"},
        R"({"version":"0","rules":[],"updated_at":"0001-01-01T00:00:00Z",)"
        R"("updated_by":"system"})");
  }
  {
    SCOPED_TRACE("references and exposures");
    // These small records carry no times. Classification comes first in the text when it is set,
    // as it does in an item.
    ExpectRecordJson(VisibleReference{.Classification = "confidential",
                                      .Alias = "secret_01",
                                      .ItemName = "K",
                                      .Kind = "kv",
                                      .PolicyLevel = "auto",
                                      .LeaseStatus = "inactive"},
                     R"({"classification":"confidential","alias":"secret_01","item_name":"K",)"
                     R"("kind":"kv","policy_level":"auto","lease_status":"inactive"})");
    // Only the four members filled in here appear in the text, with no null or empty member beside
    // them.
    ExpectRecordJson(
        ResolvedReference{
            .Reference = "@K", .NamedReference = "@K", .ItemName = "K", .ItemKind = "kv"},
        R"({"reference":"@K","named_reference":"@K","item_name":"K",)"
        R"("item_kind":"kv"})");
    ExpectRecordJson(ItemExposure{.ProjectRoot = "/p", .Reference = "secret_01"},
                     R"({"project_root":"/p","reference":"secret_01"})");
  }
}

// Only the exact text "configuration" is taken as such. An empty, unknown or differently
// capitalized classification, such as "Configuration", counts as confidential, so a misspelled one
// errs on the side of hiding the value. Confidential() must agree with the effective
// classification, not with the stored text.
TEST(State_Items, EffectiveClassification) {
  struct Case {
    std::string classification;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"", "confidential"},
                                         {"confidential", "confidential"},
                                         {"configuration", "configuration"},
                                         {"Configuration", "confidential"},
                                         {"other", "confidential"}}) {
    Item item{.Classification = c.classification};
    EXPECT_EQ(item.EffectiveClassification(), c.want) << c.classification;
    EXPECT_EQ(item.Confidential(), c.want == "confidential") << c.classification;
  }
}

// A state holding every record kind once or twice, and its exact encoding.
State PopulatedState() {
  // This function and the literal text that follows it have to be changed together. Where a
  // record's map key is made of several parts, it repeats the record's own fields joined by a bar,
  // for instance binding ID, session token and item name for a secret grant.
  State s;
  // Item values are written as base64, so the HTML characters in this one are not escaped: the six
  // bytes sk-<&> become c2stPCY+, and the plus sign stays as it is.
  s.items["0123"] = Item{.ID = "0123",
                         .Name = "OPENAI_API_KEY",
                         .Kind = "kv",
                         .Value = std::string("sk-<&>"),
                         .Metadata = {.Tags = {"ai"}, .Policy = "access"},
                         .CreatedAt = At("2026-12-13T17:24:21.1234Z"),
                         .UpdatedAt = At("2026-12-13T17:24:21.5Z")};
  // The explicit length of 9 is needed because the value starts with a zero byte, at which a plain
  // C string would end. The nine bytes 00 ff 20 and "binary" encode to AP8gYmluYXJ5, which shows
  // that values need not be valid UTF-8.
  s.items["4567"] = Item{.Classification = "configuration",
                         .ID = "4567",
                         .Name = "CERT",
                         .Kind = "file",
                         .Value = std::string("\x00\xff binary", 9),
                         .CreatedAt = At("2026-01-01T00:00:00Z"),
                         .UpdatedAt = At("2026-01-02T00:00:00Z"),
                         .DeletedAt = At("2026-01-02T00:00:00Z")};
  s.bindings["/home/u/proj"] = Binding{.ID = "aabbccddeeff001122334455",
                                       .CanonicalRoot = "/home/u/proj",
                                       .Aliases = {{"secret_01", "OPENAI_API_KEY"}},
                                       .DefaultCapturePolicy = "auto",
                                       .HookInstalled = true};
  s.project_leases["bid|tok"] = ProjectLease{.ID = "l1",
                                             .BindingID = "bid",
                                             .SessionToken = "tok",
                                             .Scope = "window",
                                             .ExpiresAt = At("2026-03-01T10:00:00Z")};
  s.secret_grants["bid|tok|OPENAI_API_KEY"] = SecretGrant{.ID = "s1",
                                                          .BindingID = "bid",
                                                          .ItemName = "OPENAI_API_KEY",
                                                          .SessionToken = "tok",
                                                          .Scope = "once",
                                                          .RelaxedByWindow = true,
                                                          .UsedAt = At("2026-03-01T09:00:00Z")};
  s.convenience_grants["bid|h1|h2"] = ConvenienceGrant{.ID = "c1",
                                                       .ProjectBindingID = "bid",
                                                       .LeaseID = "l1",
                                                       .DestinationPathHash = "h1",
                                                       .ResolvedSetHash = "h2",
                                                       .GrantedBy = "user",
                                                       .Scope = "session",
                                                       .RevokedAt = At("2026-03-02T00:00:00Z")};
  s.plaintext_grants["tok|OPENAI_API_KEY|reveal"] =
      PlaintextGrant{.ID = "p1",
                     .SessionToken = "tok",
                     .ItemName = "OPENAI_API_KEY",
                     .Action = "reveal",
                     .GrantedBy = "user",
                     .Scope = "once",
                     .ExpiresAt = At("2026-03-01T09:01:00Z")};
  s.mutation_grants["bid|tok|OPENAI_API_KEY|delete"] =
      MutationGrant{.ID = "m1",
                    .BindingID = "bid",
                    .ItemName = "OPENAI_API_KEY",
                    .SessionToken = "tok",
                    .Action = "delete",
                    .GrantedBy = "user",
                    .Scope = "once",
                    .ExpiresAt = At("2026-03-01T09:02:00Z")};
  // The map sits inside an optional, so it has to be created before the next statement may
  // dereference it. Without this line that access would be undefined behavior.
  s.app_consumers.emplace();
  (*s.app_consumers)["web"] =
      AppConsumer{.Name = "web",
                  .ProjectRoot = "/home/u/proj",
                  .Command = {"npm", "start"},
                  .LiteralEnv = {{"PORT", "3000"}},
                  .Bindings = std::vector<AppBinding>{{"OPENAI_API_KEY", "env", "OPENAI_API_KEY"}},
                  .LauncherPath = "/home/u/.velk/bin/web",
                  .CreatedAt = At("2026-01-01T00:00:00Z"),
                  .UpdatedAt = At("2026-01-01T00:00:00Z")};
  s.agent_consumers.emplace();  // present but empty: written as {}
  s.manifest_reviews[std::string("/home/u/proj\0dev", 16)] =
      ManifestReview{.ProjectRoot = "/home/u/proj",
                     .Target = "dev",
                     .ManifestHash = "mh",
                     .Signature = {"c", "r", "d", "o"},
                     .ReviewedAt = At("2026-01-03T00:00:00Z")};
  // The rule's priority is left at zero and so is missing from the expected text, while its TTL of
  // 60 and its limit of 2 are written.
  s.policy = PolicyDocument{.Version = "0a0b0c0d0e0f101112131415",
                            .Rules = std::vector<PolicyRule>{{.ID = "r1",
                                                              .Match = {"codex", "*", "project"},
                                                              .Decision = "allow",
                                                              .TTLSeconds = 60,
                                                              .MaxConcurrent = 2}},
                            .UpdatedAt = At("2026-01-04T00:00:00Z"),
                            .UpdatedBy = "user"};
  // Config values may be of differing JSON types: here a string, a number, a list and a boolean.
  // The entries are added out of order on purpose of the check: ui.language goes in first but is
  // expected third, after backup and integrations, since keys are written in byte order.
  s.config["ui.language"] = "en";
  s.config["backup.retention_count"] = 5;
  s.config["integrations.disabled_targets"] = base::Json::array({"mcp"});
  s.config["vault.auto_relock_enabled"] = true;
  s.keyed_audit_start = KeyedAuditStart{.Sequence = 3, .Hash = "ab"};
  return s;
}

// Must match the encoder's output byte for byte, including member order and the absence of
// whitespace. It also serves as an input to the test that compares the two reading paths, so it
// has to stay decodable.
const char kPopulatedStateJson[] =
    R"({"items":{)"
    R"("0123":{"id":"0123","name":"OPENAI_API_KEY","kind":"kv","value":"c2stPCY+",)"
    R"("metadata":{"tags":["ai"],"policy":"access"},)"
    R"("created_at":"2026-12-13T17:24:21.1234Z","updated_at":"2026-12-13T17:24:21.5Z"},)"
    R"("4567":{"classification":"configuration","id":"4567","name":"CERT","kind":"file",)"
    R"("value":"AP8gYmluYXJ5","metadata":{},"created_at":"2026-01-01T00:00:00Z",)"
    R"("updated_at":"2026-01-02T00:00:00Z","deleted_at":"2026-01-02T00:00:00Z"}},)"
    R"("bindings":{"/home/u/proj":{"id":"aabbccddeeff001122334455",)"
    R"("canonical_root":"/home/u/proj","aliases":{"secret_01":"OPENAI_API_KEY"},)"
    R"("default_capture_policy":"auto","hook_installed":true}},)"
    R"("project_leases":{"bid|tok":{"id":"l1","binding_id":"bid","session_token":"tok",)"
    R"("scope":"window","expires_at":"2026-03-01T10:00:00Z"}},)"
    R"("secret_grants":{"bid|tok|OPENAI_API_KEY":{"id":"s1","binding_id":"bid",)"
    R"("item_name":"OPENAI_API_KEY","session_token":"tok","scope":"once",)"
    R"("relaxed_by_window":true,"used_at":"2026-03-01T09:00:00Z"}},)"
    R"("convenience_grants":{"bid|h1|h2":{"id":"c1","project_binding_id":"bid",)"
    R"("lease_id":"l1","destination_path_hash":"h1","resolved_set_hash":"h2",)"
    R"("granted_by":"user","scope":"session","revoked_at":"2026-03-02T00:00:00Z"}},)"
    R"("plaintext_grants":{"tok|OPENAI_API_KEY|reveal":{"id":"p1","session_token":"tok",)"
    R"("item_name":"OPENAI_API_KEY","action":"reveal","granted_by":"user","scope":"once",)"
    R"("expires_at":"2026-03-01T09:01:00Z"}},)"
    R"("mutation_grants":{"bid|tok|OPENAI_API_KEY|delete":{"id":"m1","binding_id":"bid",)"
    R"("item_name":"OPENAI_API_KEY","session_token":"tok","action":"delete",)"
    R"("granted_by":"user","scope":"once","expires_at":"2026-03-01T09:02:00Z"}},)"
    R"("app_consumers":{"web":{"name":"web","project_root":"/home/u/proj",)"
    R"("command":["npm","start"],"literal_env":{"PORT":"3000"},)"
    R"("bindings":[{"secret_name":"OPENAI_API_KEY","delivery":"env",)"
    R"("target":"OPENAI_API_KEY"}],"launcher_path":"/home/u/.velk/bin/web",)"
    R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}},)"
    R"("agent_consumers":{},)"
    R"("manifest_reviews":{"/home/u/proj\u0000dev":{"project_root":"/home/u/proj",)"
    R"("target":"dev","manifest_hash":"mh",)"
    R"("signature":{"command":"c","refs":"r","delivery":"d","outputs":"o"},)"
    R"("reviewed_at":"2026-01-03T00:00:00Z"}},)"
    R"("policy":{"version":"0a0b0c0d0e0f101112131415","rules":[{"id":"r1",)"
    R"("match":{"consumer":"codex","secret":"*","scope":"project"},"decision":"allow",)"
    R"("ttl_s":60,"max_concurrent":2}],"updated_at":"2026-01-04T00:00:00Z",)"
    R"("updated_by":"user"},)"
    R"("config":{"backup.retention_count":5,"integrations.disabled_targets":["mcp"],)"
    R"("ui.language":"en","vault.auto_relock_enabled":true},)"
    R"("keyed_audit_start":{"sequence":3,"hash":"ab"}})";

// Encodes, decodes the literal text and then encodes the decoded state again. The last step does
// not lean on State's equality operator: data lost in reading would show up in the text even if
// the comparison overlooked it.
TEST(State_RoundTrip, PopulatedStateWritesExactTextAndReadsBack) {
  const State s = PopulatedState();
  EXPECT_EQ(EncodeState(s), kPopulatedStateJson);
  auto back = DecodeState(kPopulatedStateJson);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == s);
  EXPECT_EQ(EncodeState(*back), kPopulatedStateJson);
}

// The state is written straight to text: each record as its own JSON writes it, texts that need
// escapes (quotes, HTML characters, control bytes, invalid UTF-8) included, and a binding with
// many aliases in their byte order.
TEST(State_Encode, StateTextIsEachRecordsOwnJson) {
  State s;
  // The name mixes a quote, a backslash, a newline, a valid two-byte character and a byte that is
  // not valid UTF-8. The notes end in U+2028, a line separator that some JSON writers escape, and
  // one tag is a bare control byte. The update time is left unset so that the zero time passes
  // through the state writer too.
  Item item{.Classification = "configuration",
            .ID = "i<1>",
            .Name = "A&B \"q\" \\ \n \xc3\xa9 \xff",
            .Kind = "kv",
            .Metadata = {.Notes = "n\xe2\x80\xa8", .Tags = {"t<", "\x01"}, .Policy = "access"},
            .CreatedAt = At("2026-12-13T10:00:00.000000005Z"),
            .DeletedAt = At("2026-12-14T10:00:00Z")};
  // The length is given because the value has a zero byte in the middle; without it the string
  // would end after the first letter.
  item.Value = std::string("v\0<", 3);
  s.items[item.ID] = item;
  // The canonical root doubles as the map key below, so its < has to be escaped in two places:
  // once as a key and once as a member's value.
  Binding b{.ID = "b", .CanonicalRoot = "/r<", .DefaultCapturePolicy = "auto",
            .HookInstalled = true};
  // Byte order differs from the order of insertion here: secret_10 sorts before secret_2 although
  // it is added later. The alias a&, added last, sorts ahead of them all and brings an escape into
  // a key and an invalid byte into its value.
  for (int i = 0; i < 300; ++i) b.Aliases["secret_" + std::to_string(i)] = "ITEM_" + std::to_string(i);
  b.Aliases["a&"] = "x\xfe";
  s.bindings[b.CanonicalRoot] = b;
  ProjectLease lease{.ID = "l", .BindingID = "b", .SessionToken = "tok\"en", .Scope = "once"};
  s.project_leases["k\""] = lease;
  s.app_consumers.emplace();
  AppConsumer app{.Name = "app", .Command = {}, .LiteralEnv = {{"K", "<v>"}}};
  (*s.app_consumers)["app"] = app;
  s.policy.Rules = std::vector<PolicyRule>{{.ID = "r", .Decision = "allow", .Priority = -3}};
  s.config["telemetry"] = base::Json{{"a", 1.5}, {"b", "<"}};
  s.keyed_audit_start = KeyedAuditStart{7, "h&"};
  // The outer frame is spelled out by hand, while the records inside it are encoded one by one
  // with ToJson and base::Encode. A change to a record's own form thus carries over to the
  // expected text, and a state writer that does not follow it fails. Manifest reviews are empty in
  // this state and so have no member between the agent consumers and the policy.
  const std::string want =
      "{\"items\":{" + base::EncodeString(item.ID) + ":" + base::Encode(ToJson(item)) +
      "},\"bindings\":{" + base::EncodeString(b.CanonicalRoot) + ":" + base::Encode(ToJson(b)) +
      "},\"project_leases\":{" + base::EncodeString("k\"") + ":" + base::Encode(ToJson(lease)) +
      R"(},"secret_grants":{},"convenience_grants":{},"plaintext_grants":{},"mutation_grants":{},)"
      R"("app_consumers":{"app":)" + base::Encode(ToJson(app)) +
      R"(},"agent_consumers":null,"policy":)" + base::Encode(ToJson(s.policy)) +
      ",\"config\":{\"telemetry\":" + base::Encode(s.config["telemetry"]) +
      "},\"keyed_audit_start\":" + base::Encode(ToJson(*s.keyed_audit_start)) + "}";
  EXPECT_EQ(EncodeState(s), want);
}

// A state of thousands of items has them written on several threads: for any number of threads
// and any split of the items into runs the text is the one each record's own JSON gives.
TEST(State_Encode, ItemsWrittenOnSeveralThreadsGiveTheSameText) {
  // Builds a state whose size is the parameter and whose items differ in the ways that change
  // their text: names with and without escapes, set and unset values, present and absent deletion
  // times.
  auto stateOf = [](size_t items) {
    State s;
    for (size_t i = 0; i < items; ++i) {
      // The multiplication scatters the IDs so that insertion order is not key order: i = 1 gives
      // 00001eef, while i = 13 gives 102947 - 100003 = 2944, or 00000b80, which sorts earlier.
      // 7919 and 100003 share no factor, so IDs stay distinct for fewer than 100003 items; a
      // repeated ID would overwrite an item and shrink the state below the requested size.
      Item item{.ID = fmt::format("{:08x}", i * 7919 % 100003),
                .Name = i % 5 == 0 ? fmt::format("N<{}> \"q\" \xc3\xa9 \xff", i)
                                   : fmt::format("SERVICE_{}_KEY", i),
                .Kind = i % 3 == 0 ? "file" : "kv",
                .CreatedAt = base::Time::FromUnix(1797156000 + static_cast<int64_t>(i), 1000 * i)};
      // Every fourth item, starting with the first, keeps its value unset and is written with
      // null, so null and base64 values alternate within a run of items.
      if (i % 4 != 0) item.Value = fmt::format("sk-{}", i);
      if (i % 11 == 0) item.DeletedAt = item.CreatedAt;
      s.items[item.ID] = item;
    }
    // Gives the text after the items some content, so that joining the item runs to the rest of
    // the state is checked with more than empty maps.
    s.bindings["/p"] = Binding{.ID = "b", .CanonicalRoot = "/p", .Aliases = {{"a", "SERVICE_1_KEY"}}};
    return s;
  };
  // The sizes cover no items, a single item, both sides of 4096, and 8195, which none of the
  // thread counts from 2 up divides evenly, so the items cannot be split into equal runs there.
  for (size_t items : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{8195}}) {
    const State s = stateOf(items);
    std::string want = "{\"items\":{";
    bool first = true;
    for (const auto& [id, item] : s.items) {
      if (!first) want += ',';
      first = false;
      want += base::EncodeString(id) + ":" + base::Encode(ToJson(item));
    }
    // The text after the items comes from the same state with its items removed. That text starts
    // with the ten characters {"items":{ and goes on with the brace that closes the map, so
    // dropping those ten leaves exactly what has to follow the last item.
    State rest = s;
    rest.items.clear();
    const std::string restText = EncodeState(rest);
    want += restText.substr(std::string_view("{\"items\":{").size());
    // Nine threads is more than there are items in the two smallest states, so runs without items
    // must add neither text nor stray commas. The view is compared within the same expression
    // because the encoded text it refers to is a temporary.
    for (size_t threads : {1, 2, 3, 4, 9}) {
      EXPECT_EQ(EncodeStateText(s, threads).view(), want) << items << " items, " << threads;
    }
    // The call without a thread count has to give the same text, whatever number of threads it
    // settles on.
    EXPECT_EQ(EncodeState(s), want) << items << " items";
  }
}

// Values short enough to live inside the string object and long enough to live on the heap, with
// every byte value, absent and empty, write and read back byte for byte.
TEST(State_RoundTrip, ItemValuesOfEveryLengthKeepTheirBytes) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  // With libstdc++, strings of up to 15 bytes live inside the object, so 15 and 16 fall on either
  // side of that limit. The single zero byte needs its explicit length, and the length of 9 takes
  // in the terminating zero after the eight bytes spelled out in that literal. The 70000-byte
  // entry makes for a long base64 text.
  const std::optional<std::string> values[] = {
      std::nullopt,
      std::string(),
      std::string("\x00", 1),
      std::string(15, 'k'),
      std::string(16, 'k'),
      std::string("\xff\xfe<&>\"\\\n", 9),
      allBytes,
      std::string(70000, '\x01'),
  };
  for (const auto& value : values) {
    // An absent value is traced as -1 to tell it from an empty one, traced as 0. The cast gives
    // both branches a signed type; mixed with size_t, the -1 could turn into a huge number.
    SCOPED_TRACE(value ? static_cast<long long>(value->size()) : -1LL);
    State s = NewState();
    Item item{.ID = "i1", .Name = "K", .Kind = "kv"};
    if (value) item.Value = *value;
    s.items["i1"] = item;
    const std::string encoded = EncodeState(s);
    auto back = DecodeState(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    const auto& got = back->items.at("i1").Value;
    // Checked fatally before the bytes are compared, because the view below may be taken only from
    // a value that is present. It also catches an absent value that comes back as an empty one.
    ASSERT_EQ(got.has_value(), value.has_value());
    if (value) {
      EXPECT_EQ(got->view(), *value);
    }
    EXPECT_EQ(EncodeState(*back), encoded);
  }
}

// Decodes `in` and expects it to write back as `want`.
void ExpectNormalizedTo(const std::string& in, const std::string& want) {
  // A fatal failure here leaves the helper, not the test, so the remaining cases of a table are
  // still tried.
  auto s = DecodeState(in);
  ASSERT_TRUE(s.has_value()) << in << ": " << s.error().message();
  EXPECT_EQ(EncodeState(*s), want) << in;
}

TEST(State_Decode, ToleratesNullsUnknownMembersAndCase) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Holds just the policy member, without the closing brace of the state, so that a case can put
  // config after it or close the object itself.
  const std::string policy =
      R"("policy":{"version":"","rules":null,"updated_at":"0001-01-01T00:00:00Z","updated_by":""})";
  // Ends in a comma, so the consumer members are appended to it directly.
  const std::string emptyGrants =
      R"("project_leases":{},"secret_grants":{},"convenience_grants":{},)"
      R"("plaintext_grants":{},"mutation_grants":{},)";
  // A null record keeps its map entry and reads as an empty record. Empty manifest reviews and
  // config vanish when written again, but empty consumer maps stay as {}. A time of
  // 03:04:05.5+02:00 becomes 01:04:05.5Z. Config keys come out as B, a, b, since capitals sort
  // first in byte order, and nested keys are sorted too. Two invalid bytes in a row give two
  // replacement characters, written as raw UTF-8 and therefore placed in an ordinary literal
  // between the raw ones.
  const std::vector<Case> cases = {
      {"empty object reads as the new state", "{}", kNewStateJson},
      {"null reads as the new state", "null", kNewStateJson},
      {"null maps read as empty, null consumers stay null",
       R"({"items":null,"bindings":null,"project_leases":null,"secret_grants":null,)"
       R"("convenience_grants":null,"plaintext_grants":null,"mutation_grants":null,)"
       R"("app_consumers":null,"agent_consumers":null,"manifest_reviews":null,)"
       R"("policy":null,"config":null})",
       kNewStateJson},
      {"empty consumer maps stay present",
       R"({"app_consumers":{},"agent_consumers":{},"manifest_reviews":{},"config":{}})",
       R"({"items":{},"bindings":{},)" + emptyGrants +
           R"("app_consumers":{},"agent_consumers":{},)" + policy + "}"},
      {"unknown members are ignored at every depth",
       R"({"extra":[1,2],"bindings":{"/r":{"id":"b","aliases":null,"what":{"x":1}}}})",
       R"({"items":{},"bindings":{"/r":{"id":"b","canonical_root":"","aliases":{},)"
       R"("default_capture_policy":"","hook_installed":false}},)" +
           emptyGrants + R"("app_consumers":null,"agent_consumers":null,)" + policy + "}"},
      {"member names match without regard to case; times with offsets read as UTC",
       R"({"ITEMS":{"k":{"ID":"k","Name":"n","KIND":"kv","Value":"YQ==",)"
       R"("Created_At":"2026-01-02T03:04:05.5+02:00","METADATA":{"Tags":["t"]}}}})",
       R"({"items":{"k":{"id":"k","name":"n","kind":"kv","value":"YQ==",)"
       R"("metadata":{"tags":["t"]},"created_at":"2026-01-02T01:04:05.5Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"}},"bindings":{},)" +
           emptyGrants + R"("app_consumers":null,"agent_consumers":null,)" + policy + "}"},
      {"a null record and null members read as empty",
       R"({"agent_consumers":{"a":null,"b":{"name":null,"created_at":null}}})",
       R"({"items":{},"bindings":{},)" + emptyGrants +
           R"("app_consumers":null,"agent_consumers":{)"
           R"("a":{"name":"","agent_id":"","config_path":"","created_at":"0001-01-01T00:00:00Z",)"
           R"("updated_at":"0001-01-01T00:00:00Z"},)"
           R"("b":{"name":"","agent_id":"","config_path":"","created_at":"0001-01-01T00:00:00Z",)"
           R"("updated_at":"0001-01-01T00:00:00Z"}},)" +
           policy + "}"},
      {"map keys are written in byte order",
       R"({"config":{"b":1,"B":2,"a":{"z":1,"y":[2.5,"<"]}}})",
       R"({"items":{},"bindings":{},)" + emptyGrants +
           R"("app_consumers":null,"agent_consumers":null,)" + policy +
           R"(,"config":{"B":2,"a":{"y":[2.5,"\u003c"],"z":1},"b":1}})"},
      {"invalid UTF-8 reads as U+FFFD per byte", "{\"bindings\":{\"/r\":{\"id\":\"a\xff\xfe\"}}}",
       R"({"items":{},"bindings":{"/r":{"id":"a)"
       "\xef\xbf\xbd\xef\xbf\xbd"
       R"(","canonical_root":"","aliases":{},"default_capture_policy":"","hook_installed":false}},)" +
           emptyGrants + R"("app_consumers":null,"agent_consumers":null,)" + policy + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNormalizedTo(c.in, c.want);
  }
}

TEST(State_Decode, RefusesMalformedInputWithClearErrors) {
  struct Case {
    const char* name;
    std::string in;
    std::string wantError;
  };
  // A wrong type for a member is reported with the member's name and the type expected there,
  // whereas a wrong type for a whole map entry names just the record type. The base64 error counts
  // from zero within the value: in a!== the exclamation mark is at byte 1. Messages are compared
  // whole, so rewording one in the decoder means changing it here.
  const std::vector<Case> cases = {
      {"fraction in an integer field", R"({"policy":{"rules":[{"id":"r","ttl_s":1.5}]}})",
       "json: cannot unmarshal number 1.5 into field ttl_s of type int64"},
      {"cut input", R"({"items":{)", "unexpected end of JSON input"},
      {"not an object", "[]", "json: cannot unmarshal array into State"},
      {"a map that is a list", R"({"items":[]})",
       "json: cannot unmarshal array into field items of type map[string]Item"},
      {"a record that is text", R"({"bindings":{"/r":"x"}})",
       "json: cannot unmarshal string into Binding"},
      {"a time that is a number", R"({"items":{"k":{"created_at":5}}})",
       "json: cannot unmarshal number into field created_at of type time"},
      {"bytes that are not base64", R"({"items":{"k":{"value":"a!=="}}})",
       "illegal base64 data at input byte 1"},
      {"a rules member that is an object", R"({"policy":{"rules":{}}})",
       "json: cannot unmarshal object into field rules of type []PolicyRule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = DecodeState(c.in);
    // Fatal, because the error read on the next line exists only when decoding has failed.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.wantError);
  }
}

// The state's own form is read straight from the text; anything that reader does not take
// (here: an unknown member in front of the rest) goes to the general reader. Both must give the
// same state, or the same error, for every input.
TEST(State_Decode, ItsOwnFormAndTheGeneralFormReadAlike) {
  // One complete item entry with its members in the order the encoder writes them. One input below
  // uses it twice to get the same key with the same content.
  const std::string item =
      R"("k":{"id":"k","name":"N","kind":"kv","value":"YQ==","metadata":{},)"
      R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})";
  // No outcome is listed, since the test asks just that both paths agree; a new input therefore
  // needs no expected result, but it must have an object at the top. The list mixes accepted and
  // refused texts: repeated and unsorted keys, members out of order, nulls, escapes, missing
  // base64 padding and cut input. Among the integers are the two ends of the int64 range, the
  // number one past its upper end, and the spellings 1.0, 1e2, 01 and a lone minus sign.
  const std::vector<std::string> inputs = {
      kPopulatedStateJson,
      kNewStateJson,
      base::EncodeIndent(*base::Parse(kPopulatedStateJson)),
      "{}",
      " { } ",
      R"({"items":{)" + item + "}}",
      R"({"items":{)" + item + "," + item + "}}",
      R"({"items":{"b":{"id":"b"},"a":{"id":"a"},"c":{"id":"c"}}})",
      R"({"items":{"a":{"id":"a"},"b":{"id":"b"},"a":{"id":"x"}}})",
      R"({"project_leases":{"b|t":{"id":"1"},"a|t":{"id":"2"},"b|t":{"id":"3"}}})",
      R"({"items":{"k":{}},"bindings":{"/r":null}})",
      R"({"items":{"k":{"id":"k","id":"j"}}})",
      R"({"items":{"k":{"name":"N","id":"k"}}})",
      R"({"items":{"k":{"id":"k","extra":1}}})",
      R"({"items":{"k":{"id":null,"value":null,"metadata":null,"created_at":null}}})",
      R"({"items":{"k\u00e9\n":{"name":"caf\u00e9 \"q\" <&> \t","metadata":{"notes":"é"}}}})",
      "{\"items\":{\"k\":{\"name\":\"a\xff\xfe b\",\"metadata\":{\"tags\":[\"\xc3\"]}}}}",
      R"({"items":{"k":{"metadata":{"tags":["a",null],"project_bindings":[]}}}})",
      R"({"items":{"k":{"value":"a!=="}}})",
      R"({"items":{"k":{"value":"YQ"}}})",
      R"({"items":{"k":{"value":5}}})",
      R"({"items":{"k":{"created_at":""}}})",
      R"({"items":{"k":{"created_at":"2026-01-02T03:04:05.5+02:00","deleted_at":null}}})",
      R"({"items":{"k":{"created_at":5}}})",
      R"({"project_leases":{"b|t\u00e9":{"session_token":"t\u00e9"},"b|t":null}})",
      R"({"plaintext_grants":{"t|k|reveal":{},"t|k|reveal":{"id":"x"}}})",
      R"({"mutation_grants":{"b|t|k|hide":{"session_token":5}}})",
      R"({"bindings":{"/r":{"aliases":{"a":"b","a":"c"},"hook_installed":null}}})",
      R"({"bindings":{"/r":{"aliases":{"a":null}}}})",
      R"({"bindings":{"/r":{"hook_installed":1}}})",
      R"({"policy":{"rules":[{"ttl_s":-0,"max_concurrent":9223372036854775807,"priority":-9223372036854775808}]}})",
      R"({"policy":{"rules":[{"ttl_s":9223372036854775808}]}})",
      R"({"policy":{"rules":[{"ttl_s":1.0}]}})",
      R"({"policy":{"rules":[{"ttl_s":1e2}]}})",
      R"({"policy":{"rules":[{"ttl_s":01}]}})",
      R"({"policy":{"rules":[{"ttl_s":-}]}})",
      R"({"policy":{"rules":[null,{}]}})",
      R"({"policy":{"rules":{}}})",
      R"({"config":{"a":{"b":["}",{"c":"\"]"}]},"d":null}})",
      R"({"config":{"a":}})",
      R"({"config":[]})",
      R"({"keyed_audit_start":null})",
      R"({"keyed_audit_start":{"sequence":2,"hash":"h"}})",
      R"({"keyed_audit_start":{"hash":"h","sequence":2}})",
      R"({"keyed_audit_start":{"sequence":1.5,"hash":"h"}})",
      R"({"keyed_audit_start":[]})",
      R"({"items":{"k":{"id":"k"}}}x)",
      R"({"items":{"k":{"id":"k"})",
      R"({"items":{"k":{"id":"k\"})",
      R"({"items":{"k":{"id":"k"}},})",
      R"({"items":{"k":{"id":"k",}}})",
      R"({"items":{"k":{"id":"k" "name":"n"}}})",
      R"({"items":{null:{}}})",
      R"({"items":nul})",
      R"({"items":{"k":{"id":"a	b"}}})",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    ASSERT_FALSE(in.empty());
    // Looked up, not assumed to be at index 0, because one input begins with a space.
    const size_t open = in.find('{');
    ASSERT_NE(open, std::string::npos);
    const size_t next = in.find_first_not_of(" ", open + 1);
    // Decides whether the inserted member needs a comma. In { } nothing follows it, and a trailing
    // comma would make the text malformed and the comparison meaningless; in a filled object the
    // comma has to be there.
    const bool empty = next != std::string::npos && in[next] == '}';
    std::string general = in;
    // For example, {"config":[]} becomes {"~":0,"config":[]}. The state has no member of that
    // name, so it adds nothing to the result and serves purely to steer the text to the general
    // reader.
    general.insert(open + 1, empty ? R"("~":0)" : R"("~":0,)");
    auto direct = DecodeState(in);
    auto generic = DecodeState(general);
    // The streamed message is evaluated only when the check fails. Exactly one of the two results
    // then holds an error, and the condition picks that one.
    EXPECT_EQ(direct.has_value(), generic.has_value())
        << (direct ? generic.error().message() : direct.error().message());
    // With one side decoded and the other refused there is nothing to compare, and the code below
    // would read a value or an error that is not there.
    if (direct.has_value() != generic.has_value()) continue;
    if (direct) {
      EXPECT_TRUE(*direct == *generic) << EncodeState(*direct) << "\n" << EncodeState(*generic);
    } else {
      // The inserted member moves the later text along by up to six characters, so messages can
      // agree only if they do not count positions from the start of the whole input.
      EXPECT_EQ(direct.error().message(), generic.error().message());
    }
  }
}

// Checks the refusal alone and leaves the wording open. The three inputs are a word in place of a
// timestamp, a string in place of a boolean, and 1e30, which is a whole number but far above the
// int64 maximum of about 9.2e18.
TEST(State_Decode, BadTimeAndBooleanAreRefused) {
  for (const char* in : {R"({"items":{"k":{"updated_at":"yesterday"}}})",
                         R"({"bindings":{"/r":{"hook_installed":"yes"}}})",
                         R"({"policy":{"rules":[{"priority":1e30}]}})"}) {
    EXPECT_FALSE(DecodeState(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace velk::store
