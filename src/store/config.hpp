// The vault's configuration keys: the fixed table of twenty dotted keys with their defaults and
// rules, and the normalisation that turns any stored document into the effective one.
//
// The table is built on first use and only read afterwards, so it is safe to read from several
// threads. A rule takes a value of any JSON type (numbers read from JSON may be doubles, lists
// are arrays of generic values) and gives the normalised value or an error wrapping
// ErrConfigInvalid that names the key.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "store/state.hpp"

namespace velk::store {

inline constexpr std::string_view kConfigVaultIdleRelockS = "vault.idle_relock_s";
inline constexpr std::string_view kConfigVaultAutoRelockEnabled = "vault.auto_relock_enabled";
inline constexpr std::string_view kConfigVaultBiometricUnlockEnabled =
    "vault.biometric_unlock_enabled";
inline constexpr std::string_view kConfigAuditRetentionDays = "audit.retention_days";
inline constexpr std::string_view kConfigAuditExportFormatDefault = "audit.export_format_default";
inline constexpr std::string_view kConfigRevealScrubSeconds = "reveal.scrub_seconds";
inline constexpr std::string_view kConfigClipboardScrubSeconds = "clipboard.scrub_seconds";
inline constexpr std::string_view kConfigNotificationsApprovalsEnabled =
    "notifications.approvals_enabled";
inline constexpr std::string_view kConfigNotificationsExpiringLeaseThresholdS =
    "notifications.expiring_lease_threshold_s";
inline constexpr std::string_view kConfigNotificationsCriticalConsumerIDs =
    "notifications.critical_consumer_ids";
inline constexpr std::string_view kConfigUILanguage = "ui.language";
inline constexpr std::string_view kConfigUIReduceMotionOverride = "ui.reduce_motion_override";
inline constexpr std::string_view kConfigUIDifferentiateWithoutColor =
    "ui.differentiate_without_color";
inline constexpr std::string_view kConfigUpdatesChannel = "updates.channel";
inline constexpr std::string_view kConfigIntegrationsDisabledTargets =
    "integrations.disabled_targets";
inline constexpr std::string_view kConfigBackupSchedule = "backup.schedule";
inline constexpr std::string_view kConfigBackupRetentionCount = "backup.retention_count";
inline constexpr std::string_view kConfigBackupDestinationPath = "backup.destination_path";
inline constexpr std::string_view kConfigBackupLastBackupAt = "backup.last_backup_at";
inline constexpr std::string_view kConfigBackupLastBackupPath = "backup.last_backup_path";

// A key's rule: the normalised value, or an error wrapping ErrConfigInvalid.
using configRule = std::function<base::Result<base::Json>(const base::Json& value)>;

// One row of the key table.
struct configSpec {
  base::Json defaultValue;  // the value of a key the vault does not hold (or holds refused)
  configRule validate;
};

// The twenty keys, in byte order.
const std::map<std::string, configSpec, std::less<>>& configSpecs();

// The body the local HTTP API accepts for one key: {"value": any JSON value}.
struct ConfigValue {
  base::Json Value;  // "value"
};
// Finds "value" without regard to case; absent or null reads as null.
base::Error FromJson(const base::Json& j, ConfigValue& out);

// The bounds within which a 64-bit integer counts as an integer; by default the whole signed
// 64-bit range.
struct ConfigIntBounds {
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  std::int64_t hi = std::numeric_limits<std::int64_t>::max();
};

// The integer a value stands for: an integer JSON number within `bounds`, or a double whose
// truncation to int64 converts back to the same number (600.0, not 600.5 or NaN). Anything else
// (text, booleans, null, lists) is none.
std::optional<std::int64_t> intFromConfigValue(const base::Json& value,
                                               ConfigIntBounds bounds = {});

// The rule constructors; `key` names the key in messages. Allowed values and members are
// listed in messages in the order given.
configRule validateIntRange(std::string key, std::int64_t minimum, std::int64_t maximum);
configRule validateBool(std::string key);
configRule validateEnum(std::string key, std::vector<std::string> allowed);
configRule validateString(std::string key, std::size_t maxBytes);
configRule validateStringSlice(std::string key, std::vector<std::string> allowedMembers);
configRule validateAnyStringSlice(std::string key);

// The effective document of a stored one: every key of the table, each at its stored value as
// its rule normalises it (keys trimmed), else at its default. Keys outside the table and
// refused values are dropped silently. `stored` is not changed.
ConfigDocument normalizeConfigDocument(const ConfigDocument& stored);

}  // namespace velk::store
