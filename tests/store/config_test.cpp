// Configuration keys: every key's rule over accepted and refused values with their messages,
// the integer reading of JSON numbers, the effective document, and one-key changes in a vault.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::VaultTest;

// Parses the literal JSON used in the tables below. A parse failure is reported through EXPECT,
// since a gtest ASSERT cannot be used in a function that returns a value. The test is marked
// failed with the offending text, and the caller carries on with a default Json.
base::Json J(std::string_view text) {
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : base::Json();
}

// The effective document of a vault that never stored a setting.
constexpr std::string_view kDefaults =
    R"({"audit.export_format_default":"ndjson","audit.retention_days":90,)"
    R"("backup.destination_path":"","backup.last_backup_at":"","backup.last_backup_path":"",)"
    R"("backup.retention_count":5,"backup.schedule":"off","clipboard.scrub_seconds":60,)"
    R"("integrations.disabled_targets":[],"notifications.approvals_enabled":true,)"
    R"("notifications.critical_consumer_ids":[],)"
    R"("notifications.expiring_lease_threshold_s":1800,"reveal.scrub_seconds":30,)"
    R"("ui.differentiate_without_color":false,"ui.language":"system",)"
    R"("ui.reduce_motion_override":"system","updates.channel":"stable",)"
    R"("vault.auto_relock_enabled":true,"vault.biometric_unlock_enabled":true,)"
    R"("vault.idle_relock_s":600})";

// Turns a whole document into one string, so a single comparison with kDefaults checks every key,
// every value and the absence of extra keys. The match is on exact text: kDefaults therefore has
// to list its keys in the order the encoder emits them, with no spaces.
std::string Encode(const ConfigDocument& doc) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : doc) j[k] = v;
  return base::Encode(j);
}

// --- Rules ---------------------------------------------------------------------------------

struct RuleCase {
  // Shown through SCOPED_TRACE when a check fails, as the table loop would otherwise not say which
  // row it was on.
  std::string name;
  std::string key;
  base::Json value;
  std::string want;  // the normalised value's JSON, or the refusal's message
  // Decides how want is read: false compares it with the encoded result, true with the error
  // message.
  bool refused = false;
};

// The expected text is encoded JSON, so a string result needs its quotes, as in R"("en")" for the
// input " en ".
RuleCase Accepts(std::string name, std::string key, base::Json value, std::string want) {
  return {std::move(name), std::move(key), std::move(value), std::move(want), false};
}
// The message is compared in full, including the "config invalid: " prefix and the key name.
RuleCase Refuses(std::string name, std::string key, base::Json value, std::string message) {
  return {std::move(name), std::move(key), std::move(value), std::move(message), true};
}

TEST(ConfigRules, AcceptNormaliseAndRefuseWithTheirMessages) {
  // Put on both sides of a 4096-character path this gives 4100 characters, which must still pass.
  // That fixes the order of the rule: trim first, then measure the length.
  const std::string pad(2, ' ');
  // Integer rows sit on or just beyond the inclusive limits, for example 30 and 86400 accepted, 29
  // and 86401 refused. A value that is no whole number gets the "must be an integer" message,
  // while a whole number out of range gets the "must be between" one. The two list rules treat
  // blanks differently: the member list refuses a blank element, the free list drops it. Elements
  // are judged in order, so ["ssh", ""] reports the unknown target and not the empty one.
  const std::vector<RuleCase> cases = {
      // integer ranges
      Accepts("idle from JSON integer", "vault.idle_relock_s", J("600"), "600"),
      Accepts("idle whole double", "vault.idle_relock_s", J("600.0"), "600"),
      Accepts("idle native integer", "vault.idle_relock_s", base::Json(std::int64_t{900}), "900"),
      Accepts("idle lower bound", "vault.idle_relock_s", J("30"), "30"),
      Accepts("idle upper bound", "vault.idle_relock_s", J("86400"), "86400"),
      Refuses("idle as text", "vault.idle_relock_s", J(R"("600")"),
              "config invalid: vault.idle_relock_s must be an integer"),
      Refuses("idle fraction", "vault.idle_relock_s", J("600.5"),
              "config invalid: vault.idle_relock_s must be an integer"),
      Refuses("idle NaN", "vault.idle_relock_s", base::Json(std::nan("")),
              "config invalid: vault.idle_relock_s must be an integer"),
      Refuses("idle boolean", "vault.idle_relock_s", J("true"),
              "config invalid: vault.idle_relock_s must be an integer"),
      Refuses("idle null", "vault.idle_relock_s", J("null"),
              "config invalid: vault.idle_relock_s must be an integer"),
      Refuses("idle above", "vault.idle_relock_s", J("86401"),
              "config invalid: vault.idle_relock_s must be between 30 and 86400"),
      Refuses("idle below", "vault.idle_relock_s", J("29"),
              "config invalid: vault.idle_relock_s must be between 30 and 86400"),
      Refuses("idle negative", "vault.idle_relock_s", J("-600"),
              "config invalid: vault.idle_relock_s must be between 30 and 86400"),
      Accepts("retention days bounds", "audit.retention_days", J("3650"), "3650"),
      Refuses("retention days zero", "audit.retention_days", J("0"),
              "config invalid: audit.retention_days must be between 1 and 3650"),
      Refuses("reveal scrub below", "reveal.scrub_seconds", J("4"),
              "config invalid: reveal.scrub_seconds must be between 5 and 3600"),
      Accepts("clipboard scrub top", "clipboard.scrub_seconds", J("3600"), "3600"),
      Refuses("clipboard scrub above", "clipboard.scrub_seconds", J("3601"),
              "config invalid: clipboard.scrub_seconds must be between 5 and 3600"),
      Refuses("lease threshold below", "notifications.expiring_lease_threshold_s", J("59"),
              "config invalid: notifications.expiring_lease_threshold_s must be between 60 and "
              "86400"),
      Accepts("backup retention top", "backup.retention_count", J("90"), "90"),
      Refuses("backup retention zero", "backup.retention_count", J("0"),
              "config invalid: backup.retention_count must be between 1 and 90"),
      // booleans
      Accepts("auto relock false", "vault.auto_relock_enabled", J("false"), "false"),
      Accepts("biometric true", "vault.biometric_unlock_enabled", J("true"), "true"),
      Accepts("approvals false", "notifications.approvals_enabled", J("false"), "false"),
      Refuses("boolean as text", "ui.differentiate_without_color", J(R"("true")"),
              "config invalid: ui.differentiate_without_color must be a boolean"),
      Refuses("boolean as number", "vault.auto_relock_enabled", J("1"),
              "config invalid: vault.auto_relock_enabled must be a boolean"),
      // enumerations
      Accepts("language trimmed", "ui.language", J(R"(" en ")"), R"("en")"),
      Refuses("language case matters", "ui.language", J(R"("EN")"),
              "config invalid: ui.language must be one of system, en"),
      Refuses("language not text", "ui.language", J("1"),
              "config invalid: ui.language must be a string"),
      Accepts("export format", "audit.export_format_default", J(R"("ndjson")"), R"("ndjson")"),
      Refuses("export format other", "audit.export_format_default", J(R"("csv")"),
              "config invalid: audit.export_format_default must be one of ndjson"),
      Accepts("motion off", "ui.reduce_motion_override", J(R"("off")"), R"("off")"),
      Refuses("motion other", "ui.reduce_motion_override", J(R"("yes")"),
              "config invalid: ui.reduce_motion_override must be one of system, on, off"),
      Accepts("channel beta", "updates.channel", J(R"("beta")"), R"("beta")"),
      Refuses("channel other", "updates.channel", J(R"("nightly")"),
              "config invalid: updates.channel must be one of stable, beta"),
      Accepts("schedule weekly", "backup.schedule", J("\"\\tweekly\\n\""), R"("weekly")"),
      Refuses("schedule blank", "backup.schedule", J(R"("  ")"),
              "config invalid: backup.schedule must be one of off, daily, weekly"),
      // bounded strings
      Accepts("destination at limit after trimming", "backup.destination_path",
              base::Json(pad + std::string(4096, 'a') + pad),
              base::EncodeString(std::string(4096, 'a'))),
      Refuses("destination over limit", "backup.destination_path",
              base::Json(std::string(4097, 'a')),
              "config invalid: backup.destination_path is too long"),
      Accepts("destination empty", "backup.destination_path", J(R"("")"), R"("")"),
      Refuses("destination not text", "backup.destination_path", J("null"),
              "config invalid: backup.destination_path must be a string"),
      Accepts("last backup at limit", "backup.last_backup_at", base::Json(std::string(128, '1')),
              base::EncodeString(std::string(128, '1'))),
      Refuses("last backup at over", "backup.last_backup_at", base::Json(std::string(129, '1')),
              "config invalid: backup.last_backup_at is too long"),
      Refuses("last backup path over", "backup.last_backup_path",
              base::Json(std::string(4097, '/')),
              "config invalid: backup.last_backup_path is too long"),
      // member list
      Accepts("targets trimmed, once, sorted", "integrations.disabled_targets",
              J(R"(["shell-hook", " mcp", "mcp"])"), R"(["mcp","shell-hook"])"),
      Accepts("targets empty", "integrations.disabled_targets", J("[]"), "[]"),
      Refuses("targets empty element", "integrations.disabled_targets", J(R"(["mcp", " "])"),
              "config invalid: integrations.disabled_targets cannot include empty targets"),
      Refuses("targets unknown", "integrations.disabled_targets", J(R"(["ssh"])"),
              "config invalid: integrations.disabled_targets must include only env-injection, "
              "mcp, shell-hook"),
      Refuses("targets first fault decides", "integrations.disabled_targets", J(R"(["ssh", ""])"),
              "config invalid: integrations.disabled_targets must include only env-injection, "
              "mcp, shell-hook"),
      Refuses("targets bare text", "integrations.disabled_targets", J(R"("mcp")"),
              "config invalid: integrations.disabled_targets must be an array of strings"),
      Refuses("targets non-text element", "integrations.disabled_targets", J(R"(["mcp", 1])"),
              "config invalid: integrations.disabled_targets must be an array of strings"),
      // free list
      Accepts("consumers deduplicated, blanks dropped, sorted",
              "notifications.critical_consumer_ids", J(R"(["b", " a", "", "b ", "  "])"),
              R"(["a","b"])"),
      Accepts("consumers empty", "notifications.critical_consumer_ids", J("[]"), "[]"),
      Refuses("consumers null", "notifications.critical_consumer_ids", J("null"),
              "config invalid: notifications.critical_consumer_ids must be an array of strings"),
      Refuses("consumers with object", "notifications.critical_consumer_ids", J(R"(["a", {}])"),
              "config invalid: notifications.critical_consumer_ids must be an array of strings"),
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is looked up in the table by key, so each row exercises the same validate function
    // that is registered for that setting.
    auto spec = configSpecs().find(c.key);
    // Must stop the test here, because the next step dereferences the iterator. An ASSERT leaves
    // the whole test, so the rows after a misspelt key are not run.
    ASSERT_NE(spec, configSpecs().end());
    auto got = spec->second.validate(c.value);
    if (c.refused) {
      // Checked before error() is read, which is only meaningful when no value is present.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      // The error has to match the sentinel as well as the text, so callers can test for the kind
      // of failure without parsing the message.
      EXPECT_TRUE(base::Is(got.error(), ErrConfigInvalid));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Comparing encoded text makes list order count: ["shell-hook", " mcp", "mcp"] has to come
      // back exactly as ["mcp","shell-hook"].
      EXPECT_EQ(base::Encode(*got), c.want);
    }
  }
}

// A default has to be a fixed point of its rule: accepted, and returned unchanged. A default list
// that was unsorted, or a default string with outer spaces, would fail here even though the rule
// accepts it.
TEST(ConfigRules, EveryDefaultPassesItsOwnRule) {
  // Adding or removing a key means changing this count, the other checks for 20 further down, and
  // kDefaults.
  ASSERT_EQ(configSpecs().size(), 20u);
  for (const auto& [key, spec] : configSpecs()) {
    SCOPED_TRACE(key);
    auto got = spec.validate(spec.defaultValue);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(base::Encode(*got), base::Encode(spec.defaultValue));
  }
}

// Covers the number reading on its own, without the range of any particular key. Failure is an
// empty optional, with no message and no clamping to the nearest limit.
TEST(ConfigRules, IntFromConfigValueReadsWholeNumbersOnly) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    base::Json value;
    std::optional<std::int64_t> want;
  };
  // The limits are lopsided for doubles. -2^63 is exactly representable and is a valid int64, so
  // it is read as kMin. 2^63 is one more than kMax and has to be refused, yet kMax itself rounds
  // up to 2^63 when converted to double, so a plain "not greater than kMax" test on doubles would
  // let it through. Converting such a value to int64 is undefined behaviour in C++, so the range
  // has to be settled before the cast.
  const std::vector<Case> cases = {
      {"JSON integer", J("600"), 600},
      {"negative integer", J("-7"), -7},
      {"int64 extremes", base::Json(kMin), kMin},
      {"int64 max", J("9223372036854775807"), kMax},
      {"above int64", J("9223372036854775808"), std::nullopt},
      {"whole double", J("600.0"), 600},
      {"negative zero", J("-0.0"), 0},
      {"fraction", J("600.5"), std::nullopt},
      {"double -2^63", base::Json(-9223372036854775808.0), kMin},
      {"double 2^63", base::Json(9223372036854775808.0), std::nullopt},
      {"huge double", J("1e300"), std::nullopt},
      {"NaN", base::Json(std::nan("")), std::nullopt},
      {"infinity", base::Json(INFINITY), std::nullopt},
      {"text", J(R"("600")"), std::nullopt},
      {"boolean", J("true"), std::nullopt},
      {"null", J("null"), std::nullopt},
      {"list", J("[600]"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intFromConfigValue(c.value), c.want);
  }
}

TEST(ConfigRules, IntegerBoundsAreReplaceable) {
  // Both ends belong to the range: 10 is read, while 11 and -11 give the same empty result as a
  // value that is not an integer.
  const ConfigIntBounds bounds{-10, 10};
  EXPECT_EQ(intFromConfigValue(J("10"), bounds), 10);
  EXPECT_EQ(intFromConfigValue(J("11"), bounds), std::nullopt);
  EXPECT_EQ(intFromConfigValue(J("-11"), bounds), std::nullopt);
}

// --- Effective document --------------------------------------------------------------------

TEST(ConfigDocumentNormalisation, EmptyGivesTheTwentyDefaults) {
  // With nothing stored, the whole result comes from the defaults of the key table.
  EXPECT_EQ(Encode(normalizeConfigDocument({})), kDefaults);
}

TEST(ConfigDocumentNormalisation, KeepsValidValuesAndDropsTheRest) {
  // Each entry takes a different path through normalisation. Keys that are not mentioned here,
  // such as "updates.channel", have to be filled in from their defaults.
  ConfigDocument stored = {
      {"backup.retention_count", J("0")},   // refused: default stays
      {"bogus.key", J("1")},                // outside the table: dropped
      {" ui.language ", J(R"(" en ")")},    // key and value trimmed
      {"vault.idle_relock_s", J("120.0")},  // whole double stored as integer
      {"integrations.disabled_targets", J(R"(["shell-hook","mcp"])")},
  };
  // Taken before the call, so that the comparison after it shows whether normalisation altered its
  // argument.
  const ConfigDocument copy = stored;
  ConfigDocument doc = normalizeConfigDocument(stored);
  EXPECT_EQ(stored, copy);
  // Five entries go in and twenty come out: the unknown key adds nothing, and the missing ones are
  // supplied.
  EXPECT_EQ(doc.size(), 20u);
  // The stored 0 is below the minimum of 1. It is replaced by the default 5, not raised to 1, and
  // one bad value does not make the whole document fail.
  EXPECT_EQ(base::Encode(doc.at("backup.retention_count")), "5");
  EXPECT_EQ(doc.count("bogus.key"), 0u);
  // The padded spelling must not survive beside the trimmed key, or the document would hold the
  // setting twice.
  EXPECT_EQ(doc.count(" ui.language "), 0u);
  EXPECT_EQ(base::Encode(doc.at("ui.language")), R"("en")");
  EXPECT_EQ(base::Encode(doc.at("vault.idle_relock_s")), "120");
  EXPECT_EQ(base::Encode(doc.at("integrations.disabled_targets")), R"(["mcp","shell-hook"])");
}

TEST(ConfigValueBody, ReadsTheValueMember) {
  struct Case {
    std::string name, body, want;
  };
  // An absent member and a null body both succeed and leave a null value. Refusing null is left to
  // the rule of the key, as the "idle null" row above shows.
  const std::vector<Case> cases = {
      {"number", R"({"value":600})", "600"},
      {"case-free member", R"({"VALUE":["mcp"]})", R"(["mcp"])"},
      {"absent", R"({"other":1})", "null"},
      {"null body", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so a value read by one row cannot be mistaken for the result of
    // the "absent" row.
    ConfigValue v;
    // The returned error converts to true on failure, so false means the body was read.
    ASSERT_FALSE(FromJson(J(c.body), v));
    EXPECT_EQ(base::Encode(v.Value), c.want);
  }
  // A body that is neither an object nor null is a failure, and the message names the JSON kind
  // that was found.
  ConfigValue v;
  EXPECT_EQ(FromJson(J("[1]"), v).message(), "json: cannot unmarshal array into ConfigValue");
}

// --- Changes in a vault --------------------------------------------------------------------

class ConfigVaultTest : public VaultTest {
 protected:
  // Opens a further handle on the same store with the fixture's password. It does not close
  // handles that are already open, so tests use it both to see what was saved and to have two
  // handles at once.
  Handle Reopen() {
    auto h = store_.OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(h.has_value());
    return std::move(*h);
  }
};

TEST_F(ConfigVaultTest, FreshVaultHasTheDefaults) {
  Handle h = InitAndOpen();
  // Same expected text as for the pure function, which ties GetConfig on a new vault to the
  // normalisation of an empty document.
  EXPECT_EQ(Encode(h.GetConfig()), kDefaults);
}

TEST_F(ConfigVaultTest, SetStoresTheNormalisedValueUnderTheTrimmedKeyAndAuditsIt) {
  Handle h = InitAndOpen();
  // Key and value are both padded: the key has to be trimmed before the lookup and the value by
  // its rule.
  auto doc = h.SetConfigValue(" backup.schedule ", base::Json(" daily "));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(base::Encode(doc->at("backup.schedule")), R"("daily")");
  EXPECT_EQ(doc->size(), 20u);

  // The file now holds every key, normalised.
  Handle other = Reopen();
  // Reads the raw stored map instead of GetConfig, which would fill in defaults and report twenty
  // keys even if just one had been saved.
  EXPECT_EQ(other.state().config.size(), 20u);
  EXPECT_EQ(base::Encode(other.state().config.at("backup.schedule")), R"("daily")");

  // Only the last event is examined, so whatever creating and opening the vault may have logged
  // does not matter.
  auto events = AuditEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Type, "config.update");
  EXPECT_EQ(events.back().Actor, "user");
  // The details hold the trimmed key and nothing else; the new value is not written to the audit
  // log.
  EXPECT_EQ(base::Encode(events.back().Details), R"({"key":"backup.schedule"})");
}

TEST_F(ConfigVaultTest, ActorIsTrimmedAndBlankMeansUser) {
  Handle h = InitAndOpen();
  struct Case {
    std::optional<std::string_view> actor;
    std::string want;
  };
  // A missing actor and a blank one both become "user". The language is already "en" by the last
  // row, yet "daemon" has to appear as the newest actor, so setting an unchanged value is still
  // audited.
  for (const Case& c :
       std::vector<Case>{{std::nullopt, "user"}, {"  ", "user"}, {" daemon ", "daemon"}}) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(h.SetConfigValue("ui.language", base::Json("en"), c.actor).has_value());
    EXPECT_EQ(AuditEvents().back().Actor, c.want);
  }
}

TEST_F(ConfigVaultTest, RefusalsLeaveTheVaultUntouched) {
  Handle h = InitAndOpen();
  // Both baselines are taken after the vault is opened, so what setup writes is already included
  // in them.
  const std::string before = ReadVault();
  const std::size_t eventsBefore = AuditEvents().size();

  auto unknown = h.SetConfigValue("  no.such.key ", base::Json(1));
  ASSERT_FALSE(unknown.has_value());
  // The message carries the trimmed key, though the call passed it with spaces around it.
  EXPECT_EQ(unknown.error().message(), "config key not found: no.such.key");
  EXPECT_TRUE(base::Is(unknown.error(), ErrConfigKeyNotFound));

  // 91 is one above the upper limit of 90. Unlike normalisation, which falls back to the default,
  // a direct set reports the error to the caller.
  auto invalid = h.SetConfigValue("backup.retention_count", base::Json(91));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(),
            "config invalid: backup.retention_count must be between 1 and 90");
  EXPECT_TRUE(base::Is(invalid.error(), ErrConfigInvalid));

  // Checked after both refusals, so neither may have written the vault or added an audit event.
  EXPECT_EQ(ReadVault(), before);
  EXPECT_EQ(AuditEvents().size(), eventsBefore);
}

TEST_F(ConfigVaultTest, StoredRefusedValuesAndUnknownKeysAreCorrectedOnTheNextSet) {
  Handle h = InitAndOpen();
  // Writes straight into the state, since SetConfigValue would refuse both entries. The empty
  // Error returned by the callback signals success.
  ASSERT_FALSE(h.Mutate([](State& s) {
    s.config["backup.retention_count"] = 0;
    s.config["bogus.key"] = "x";
    return base::Error{};
  }));
  Handle reopened = Reopen();
  // Reading already hides the bad entries: 0 shows as the default 5 and the unknown key is gone,
  // before any new setting has been saved.
  ConfigDocument effective = reopened.GetConfig();
  EXPECT_EQ(base::Encode(effective.at("backup.retention_count")), "5");
  EXPECT_EQ(effective.count("bogus.key"), 0u);

  // Changes an unrelated key on purpose. The set saves the whole normalised document, and that is
  // what repairs the other entries.
  ASSERT_TRUE(reopened.SetConfigValue("updates.channel", base::Json("beta")).has_value());
  // Copied by value, because the handle returned by Reopen() is a temporary that is destroyed at
  // the end of this statement.
  const ConfigDocument stored = Reopen().state().config;
  EXPECT_EQ(base::Encode(stored.at("backup.retention_count")), "5");
  EXPECT_EQ(stored.count("bogus.key"), 0u);
  EXPECT_EQ(base::Encode(stored.at("updates.channel")), R"("beta")");
}

TEST_F(ConfigVaultTest, ChangesThroughTwoHandlesKeepEachOther) {
  Handle first = InitAndOpen();
  // Opened before the first handle writes, so the state it loaded still lacks the "beta" channel.
  Handle second = Reopen();
  ASSERT_TRUE(first.SetConfigValue("updates.channel", base::Json("beta")).has_value());
  // Each set saves all twenty keys. If this one started from the state loaded at opening, it would
  // write "updates.channel" back as "stable", so it has to build on what is stored now.
  auto doc = second.SetConfigValue("backup.schedule", base::Json("weekly"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(base::Encode(doc->at("updates.channel")), R"("beta")");
  // The document returned above could be right while the saved one is not, so both settings are
  // read again through new handles.
  EXPECT_EQ(base::Encode(Reopen().GetConfig().at("updates.channel")), R"("beta")");
  EXPECT_EQ(base::Encode(Reopen().GetConfig().at("backup.schedule")), R"("weekly")");
}

}  // namespace
}  // namespace velk::store
