// Configuration keys: the key table, the rules, the effective document and one-key changes.
#include "store/config.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/text.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

// The key follows the general error text, so a message names the setting that was refused and then
// what is wrong with it.
Error invalid(std::string_view key, std::string_view problem) {
  return Errorf(ErrConfigInvalid, "{}: {} {}", ErrConfigInvalid, key, problem);
}

// The texts of a list whose every element is text, or none.
std::optional<std::vector<std::string>> stringList(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    // One element of another type refuses the whole list. An empty array is still a list and gives
    // an empty vector, not nullopt.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The set has already removed duplicates and put the members in byte order, so two lists with the
// same members are stored as the same array.
Json sortedArray(const std::set<std::string>& members) {
  Json out = Json::array();
  for (const std::string& m : members) out.push_back(m);
  return out;
}

// Each row pairs a key with its default and a rule built for that same key, so error messages
// cannot name another one. Defaults are not run through their rules: a new row's default must
// already be in the form its rule would return.
std::map<std::string, configSpec, std::less<>> buildSpecs() {
  auto row = [](std::string_view key, Json defaultValue, auto makeRule) {
    return std::pair<const std::string, configSpec>(
        std::string(key), configSpec{std::move(defaultValue), makeRule(std::string(key))});
  };
  auto intRange = [](std::int64_t lo, std::int64_t hi) {
    // The limits are captured by value because the returned function is called after intRange has
    // returned.
    return [=](std::string key) { return validateIntRange(std::move(key), lo, hi); };
  };
  auto boolean = [](std::string key) { return validateBool(std::move(key)); };
  auto oneOf = [](std::vector<std::string> allowed) {
    return [=](std::string key) { return validateEnum(std::move(key), allowed); };
  };
  auto bounded = [](std::size_t maxBytes) {
    return [=](std::string key) { return validateString(std::move(key), maxBytes); };
  };
  auto anyStrings = [](std::string key) { return validateAnyStringSlice(std::move(key)); };
  auto membersOf = [](std::vector<std::string> allowed) {
    return [=](std::string key) { return validateStringSlice(std::move(key), allowed); };
  };

  return {
      row(kConfigVaultIdleRelockS, 600, intRange(30, 86400)),
      row(kConfigVaultAutoRelockEnabled, true, boolean),
      row(kConfigVaultBiometricUnlockEnabled, true, boolean),
      row(kConfigAuditRetentionDays, 90, intRange(1, 3650)),
      row(kConfigAuditExportFormatDefault, "ndjson", oneOf({"ndjson"})),
      row(kConfigRevealScrubSeconds, 30, intRange(5, 3600)),
      row(kConfigClipboardScrubSeconds, 60, intRange(5, 3600)),
      row(kConfigNotificationsApprovalsEnabled, true, boolean),
      row(kConfigNotificationsExpiringLeaseThresholdS, 1800, intRange(60, 86400)),
      row(kConfigNotificationsCriticalConsumerIDs, Json::array(), anyStrings),
      row(kConfigUILanguage, "system", oneOf({"system", "en"})),
      row(kConfigUIReduceMotionOverride, "system", oneOf({"system", "on", "off"})),
      row(kConfigUIDifferentiateWithoutColor, false, boolean),
      row(kConfigUpdatesChannel, "stable", oneOf({"stable", "beta"})),
      row(kConfigIntegrationsDisabledTargets, Json::array(),
          membersOf({"env-injection", "mcp", "shell-hook"})),
      row(kConfigBackupSchedule, "off", oneOf({"off", "daily", "weekly"})),
      row(kConfigBackupRetentionCount, 5, intRange(1, 90)),
      row(kConfigBackupDestinationPath, "", bounded(4096)),
      row(kConfigBackupLastBackupAt, "", bounded(128)),
      row(kConfigBackupLastBackupPath, "", bounded(4096)),
  };
}

}  // namespace

const std::map<std::string, configSpec, std::less<>>& configSpecs() {
  // Built on first use, once even when several threads arrive together, and constant from then on,
  // so the reference may be kept for the life of the program.
  static const std::map<std::string, configSpec, std::less<>> specs = buildSpecs();
  return specs;
}

Error FromJson(const Json& j, ConfigValue& out) {
  // A null resets the value and is not an error, whereas any other non-object is refused with
  // `out` left as it was.
  if (j.is_null()) {
    out = ConfigValue{};
    return {};
  }
  if (!j.is_object()) {
    return base::NewError("json: cannot unmarshal {} into ConfigValue", base::KindName(j));
  }
  const Json* value = base::Member(j, "value");
  // A missing "value" member reads as null; other members are ignored.
  out.Value = value ? *value : Json();
  return {};
}

std::optional<std::int64_t> intFromConfigValue(const Json& value, ConfigIntBounds bounds) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Truncation is defined only inside [-2^63, 2^63); outside it no int64 reads back as d.
    if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
    const auto i = static_cast<std::int64_t>(d);
    // Reading the integer back shows whether a fraction was cut off: 90.0 gives 90, but 90.5
    // truncates to 90, which differs, and is refused.
    if (static_cast<double>(i) != d) return std::nullopt;
    return i;
  }
  if (!value.is_number_integer()) return std::nullopt;
  std::int64_t i = 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Larger unsigned values have no signed counterpart and would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    i = static_cast<std::int64_t>(u);
  } else {
    i = value.get<std::int64_t>();
  }
  if (i < bounds.lo || i > bounds.hi) return std::nullopt;
  return i;
}

configRule validateIntRange(std::string key, std::int64_t minimum, std::int64_t maximum) {
  return [key = std::move(key), minimum, maximum](const Json& value) -> Result<Json> {
    auto i = intFromConfigValue(value);
    if (!i) return Fail(invalid(key, "must be an integer"));
    // Both ends are allowed: with a range of 30 to 86400, 30 passes and 29 does not.
    if (*i < minimum || *i > maximum) {
      return Fail(invalid(key, fmt::format("must be between {} and {}", minimum, maximum)));
    }
    // The integer is returned rather than the value as given, so 90.0 is stored as 90.
    return Json(*i);
  };
}

configRule validateBool(std::string key) {
  return [key = std::move(key)](const Json& value) -> Result<Json> {
    // Nothing is converted: the number 1 and the text "true" are both refused.
    if (!value.is_boolean()) return Fail(invalid(key, "must be a boolean"));
    return value;
  };
}

configRule validateEnum(std::string key, std::vector<std::string> allowed) {
  return [key = std::move(key), allowed = std::move(allowed)](const Json& value) -> Result<Json> {
    if (!value.is_string()) return Fail(invalid(key, "must be a string"));
    // Only the surrounding white space is forgiven, not case: " beta " is stored as "beta", while
    // "Beta" is refused.
    std::string trimmed = base::TrimSpace(value.get_ref<const std::string&>());
    for (const std::string& a : allowed) {
      if (trimmed == a) return Json(std::move(trimmed));
    }
    return Fail(invalid(key, "must be one of " + base::Join(allowed, ", ")));
  };
}

configRule validateString(std::string key, std::size_t maxBytes) {
  return [key = std::move(key), maxBytes](const Json& value) -> Result<Json> {
    if (!value.is_string()) return Fail(invalid(key, "must be a string"));
    std::string trimmed = base::TrimSpace(value.get_ref<const std::string&>());
    // The limit counts bytes, not characters, and applies after trimming. Empty text passes, which
    // the keys with an empty default rely on.
    if (trimmed.size() > maxBytes) return Fail(invalid(key, "is too long"));
    return Json(std::move(trimmed));
  };
}

configRule validateStringSlice(std::string key, std::vector<std::string> allowedMembers) {
  return [key = std::move(key),
          allowed = std::move(allowedMembers)](const Json& value) -> Result<Json> {
    auto list = stringList(value);
    if (!list) return Fail(invalid(key, "must be an array of strings"));
    std::set<std::string> members;
    for (const std::string& element : *list) {
      std::string trimmed = base::TrimSpace(element);
      // Checked before membership so that a blank element gets its own message.
      if (trimmed.empty()) return Fail(invalid(key, "cannot include empty targets"));
      // One unknown member refuses the whole list instead of being dropped. From ["shell-hook", "
      // mcp", "mcp"] the result is ["mcp", "shell-hook"], and an empty list is valid.
      if (std::find(allowed.begin(), allowed.end(), trimmed) == allowed.end()) {
        return Fail(invalid(key, "must include only " + base::Join(allowed, ", ")));
      }
      members.insert(std::move(trimmed));
    }
    return sortedArray(members);
  };
}

configRule validateAnyStringSlice(std::string key) {
  return [key = std::move(key)](const Json& value) -> Result<Json> {
    auto list = stringList(value);
    if (!list) return Fail(invalid(key, "must be an array of strings"));
    std::set<std::string> members;
    for (const std::string& element : *list) {
      std::string trimmed = base::TrimSpace(element);
      // Blank elements are dropped silently here, where validateStringSlice refuses them: [" b",
      // "a", ""] gives ["a", "b"].
      if (!trimmed.empty()) members.insert(std::move(trimmed));
    }
    return sortedArray(members);
  };
}

ConfigDocument normalizeConfigDocument(const ConfigDocument& stored) {
  const auto& specs = configSpecs();
  ConfigDocument doc;
  // Starting from the defaults means that every key of the table is in the result, whatever the
  // stored document holds.
  for (const auto& [key, spec] : specs) doc.emplace(key, spec.defaultValue);
  for (const auto& [rawKey, value] : stored) {
    const std::string key = base::TrimSpace(rawKey);
    auto spec = specs.find(key);
    // Keys that the table does not know are left out of the result.
    if (spec == specs.end()) continue;
    auto normalized = spec->second.validate(value);
    // A stored value its rule refuses leaves the default in place, so reading never fails: 0 for a
    // setting ranged 1 to 3650 with default 90 reads as 90.
    if (!normalized) continue;
    doc[key] = std::move(*normalized);
  }
  return doc;
}

// The stored document is only read; stale entries stay in it until SetConfigValue next writes.
ConfigDocument Handle::GetConfig() const { return normalizeConfigDocument(state_.config); }

Result<ConfigDocument> Handle::SetConfigValue(std::string_view key, const Json& value,
                                              std::optional<std::string_view> actor,
                                              const Json& callerDetails) {
  const std::string trimmedKey = base::TrimSpace(key);
  std::string who = actor ? base::TrimSpace(*actor) : std::string();
  // A missing actor and a blank one are both recorded as "user".
  if (who.empty()) who = "user";

  const auto& specs = configSpecs();
  auto spec = specs.find(trimmedKey);
  if (spec == specs.end()) {
    return Fail(Errorf(ErrConfigKeyNotFound, "{}: {}", ErrConfigKeyNotFound, trimmedKey));
  }
  // Checked before the change starts, so a bad value alters nothing and records no event.
  auto normalized = spec->second.validate(value);
  if (!normalized) return Fail(normalized.error());

  Error err = Mutate(
      [&](State& state) -> Error {
        // The whole document is rewritten in normal form, not just one key: unknown entries
        // disappear, invalid ones become defaults, and defaults not stored before are now written
        // out.
        ConfigDocument doc = normalizeConfigDocument(state.config);
        doc[trimmedKey] = *normalized;
        state.config = std::move(doc);
        return {};
      },
      AuditEvent{"config.update", who,
                 withCallerDetails(Json{{"key", trimmedKey}}, callerDetails)});
  if (err) return Fail(err);
  // Read again from the handle's state, so the caller gets the full effective document and not
  // only the key it set.
  return GetConfig();
}

}  // namespace velk::store
