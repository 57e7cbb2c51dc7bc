// The decrypted vault state and every record kept in it, with their JSON form.
//
// The state is what the vault file seals: items, project bindings, the five kinds of grant,
// app and agent consumers, manifest reviews, the policy document and the configuration
// document. Its JSON bytes feed the sealed blob and backups, so `EncodeState` writes members in
// the records' declaration order and map keys in ascending byte order, through base::json.
// Decoding is tolerant the way the vault reader needs: unknown members are ignored, member
// names match without regard to case, a null member reads as empty, invalid UTF-8 reads as
// U+FFFD; integer fields refuse fractions.
//
// Records are plain values: copy them freely; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace velk::store {

// Words of the records, kept as text so unknown values read and write back unchanged.
using ItemKind = std::string;              // "kv" | "file"
using ItemClassification = std::string;    // "confidential" | "configuration" | "" (confidential)
using SecretPolicy = std::string;          // "auto" | "access" | "session"
using GrantScope = std::string;            // "once" | "session" | "window"
using PlaintextAction = std::string;       // "reveal" | "copy"
using SecretMutationAction = std::string;  // "delete" | "expose" | "hide" (or the older "export")
using AppDeliveryMode = std::string;       // "env" | "temp_file" | "temp_dotenv"

// --- Items -------------------------------------------------------------------------------------

// Descriptive data of an item; every member is left out of the JSON when empty.
struct ItemMetadata {
  std::string Notes;                         // "notes"
  std::vector<std::string> Tags;             // "tags"
  std::vector<std::string> ProjectBindings;  // "project_bindings"
  std::string HumanLabel;                    // "human_label"
  SecretPolicy Policy;                       // "policy"

  friend bool operator==(const ItemMetadata&, const ItemMetadata&) = default;
};

// One stored secret or file, kept under its id in the state's "items".
struct Item {
  ItemClassification Classification;        // "classification", left out when empty
  std::string ID;                           // "id"
  std::string Name;                         // "name"
  ItemKind Kind;                            // "kind"
  std::optional<base::SecretString> Value;  // "value": base64 bytes; null when absent
  ItemMetadata Metadata;                    // "metadata"
  base::Time CreatedAt;                     // "created_at"
  base::Time UpdatedAt;                     // "updated_at"
  std::optional<base::Time> DeletedAt;      // "deleted_at", left out when absent

  // "configuration" when Classification is exactly that word, else "confidential".
  ItemClassification EffectiveClassification() const {
    return Classification == "configuration" ? "configuration" : "confidential";
  }
  bool Confidential() const { return EffectiveClassification() == "confidential"; }

  friend bool operator==(const Item&, const Item&) = default;
};

// --- Consumers -----------------------------------------------------------------------------------

// One secret delivered to an app.
struct AppBinding {
  std::string SecretName;    // "secret_name"
  AppDeliveryMode Delivery;  // "delivery"
  std::string Target;        // "target"

  friend bool operator==(const AppBinding&, const AppBinding&) = default;
};

// A program launched with secrets, kept under its name in "app_consumers".
struct AppConsumer {
  std::string Name;                                 // "name"
  std::string ProjectRoot;                          // "project_root", always written
  std::vector<std::string> Command;                 // "command" (null when empty)
  std::map<std::string, std::string> LiteralEnv;    // "literal_env", left out when empty
  std::optional<std::vector<AppBinding>> Bindings;  // "bindings": null when no list was given
  std::string DotenvEnv;                            // "dotenv_env", left out when empty
  std::string LauncherPath;                         // "launcher_path", left out when empty
  base::Time CreatedAt;                             // "created_at"
  base::Time UpdatedAt;                             // "updated_at"

  friend bool operator==(const AppConsumer&, const AppConsumer&) = default;
};

// A coding agent connected to the MCP server, kept under its name in "agent_consumers".
struct AgentConsumer {
  std::string Name;         // "name"
  std::string AgentID;      // "agent_id"
  std::string ProjectRoot;  // "project_root", left out when empty
  std::string ConfigPath;   // "config_path"
  base::Time CreatedAt;     // "created_at"
  base::Time UpdatedAt;     // "updated_at"

  friend bool operator==(const AgentConsumer&, const AgentConsumer&) = default;
};

// --- Bindings and references ---------------------------------------------------------------------

// One project's binding, kept under its canonical root in "bindings". A project view that is
// not stored has the same shape with an empty ID.
struct Binding {
  std::string ID;                              // "id"
  std::string CanonicalRoot;                   // "canonical_root"
  std::map<std::string, std::string> Aliases;  // "aliases": alias -> item name; {} when none
  SecretPolicy DefaultCapturePolicy;           // "default_capture_policy"
  bool HookInstalled = false;                  // "hook_installed"

  friend bool operator==(const Binding&, const Binding&) = default;
};

// One value-free row of a project view.
struct VisibleReference {
  ItemClassification Classification;  // "classification"
  std::string Alias;                  // "alias"
  std::string ItemName;               // "item_name"
  std::string NamedReference;         // "named_reference", left out when empty
  ItemKind Kind;                      // "kind"
  SecretPolicy PolicyLevel;           // "policy_level"
  std::string LeaseStatus;            // "lease_status"

  friend bool operator==(const VisibleReference&, const VisibleReference&) = default;
};

// The result of resolving one reference.
struct ResolvedReference {
  std::string Reference;       // "reference"
  std::string Alias;           // "alias", left out when empty
  std::string NamedReference;  // "named_reference", left out when empty
  std::string ItemName;        // "item_name"
  std::string ItemKind;        // "item_kind"

  friend bool operator==(const ResolvedReference&, const ResolvedReference&) = default;
};

// One place where an item is exposed.
struct ItemExposure {
  std::string ProjectRoot;  // "project_root"
  std::string Reference;    // "reference"

  friend bool operator==(const ItemExposure&, const ItemExposure&) = default;
};

// --- Grants --------------------------------------------------------------------------------------
// Optional times are left out of the JSON when absent.

// A table of grants whose keys hold a session token: the keys wipe themselves when freed, and
// the table is searched by any text (a key built as `SecretString`, a `std::string_view`).
template <typename G>
using TokenKeyedGrants = std::map<base::SecretString, G, std::less<>>;

// A session's lease on a project binding; key binding id | session token.
struct ProjectLease {
  std::string ID;                       // "id"
  std::string BindingID;                // "binding_id"
  base::SecretString SessionToken;      // "session_token"
  GrantScope Scope;                     // "scope"
  std::optional<base::Time> ExpiresAt;  // "expires_at"
  std::optional<base::Time> RevokedAt;  // "revoked_at"
  std::optional<base::Time> UsedAt;     // "used_at"

  friend bool operator==(const ProjectLease&, const ProjectLease&) = default;
};

// A session's grant to use one item in one project; key binding id | session token | item name.
struct SecretGrant {
  std::string ID;                       // "id"
  std::string BindingID;                // "binding_id"
  std::string ItemName;                 // "item_name"
  base::SecretString SessionToken;      // "session_token"
  GrantScope Scope;                     // "scope"
  bool RelaxedByWindow = false;         // "relaxed_by_window"
  std::optional<base::Time> ExpiresAt;  // "expires_at"
  std::optional<base::Time> RevokedAt;  // "revoked_at"
  std::optional<base::Time> UsedAt;     // "used_at"

  friend bool operator==(const SecretGrant&, const SecretGrant&) = default;
};

// Approval of one write of values into one destination file; key binding id | destination hash
// | resolved set hash.
struct ConvenienceGrant {
  std::string ID;                       // "id"
  std::string ProjectBindingID;         // "project_binding_id"
  std::string LeaseID;                  // "lease_id"
  std::string DestinationPathHash;      // "destination_path_hash"
  std::string ResolvedSetHash;          // "resolved_set_hash"
  std::string GrantedBy;                // "granted_by"
  GrantScope Scope;                     // "scope"
  std::optional<base::Time> ExpiresAt;  // "expires_at"
  std::optional<base::Time> RevokedAt;  // "revoked_at"
  std::optional<base::Time> UsedAt;     // "used_at"

  friend bool operator==(const ConvenienceGrant&, const ConvenienceGrant&) = default;
};

// One permission to reveal or copy an item's plaintext; key session token | item name | action.
struct PlaintextGrant {
  std::string ID;                       // "id"
  base::SecretString SessionToken;      // "session_token"
  std::string ItemName;                 // "item_name"
  PlaintextAction Action;               // "action"
  std::string GrantedBy;                // "granted_by"
  GrantScope Scope;                     // "scope"
  base::Time ExpiresAt;                 // "expires_at", always written
  std::optional<base::Time> RevokedAt;  // "revoked_at"
  std::optional<base::Time> UsedAt;     // "used_at"

  friend bool operator==(const PlaintextGrant&, const PlaintextGrant&) = default;
};

// One permission to delete, expose or hide an item of a project; key binding id | session token
// | item name | action.
struct MutationGrant {
  std::string ID;                       // "id"
  std::string BindingID;                // "binding_id"
  std::string ItemName;                 // "item_name"
  base::SecretString SessionToken;      // "session_token"
  SecretMutationAction Action;          // "action"
  std::string GrantedBy;                // "granted_by"
  GrantScope Scope;                     // "scope"
  base::Time ExpiresAt;                 // "expires_at", always written
  std::optional<base::Time> RevokedAt;  // "revoked_at"
  std::optional<base::Time> UsedAt;     // "used_at"

  friend bool operator==(const MutationGrant&, const MutationGrant&) = default;
};

// --- Manifest reviews ----------------------------------------------------------------------------

// The value-free fingerprint of a manifest target: four lower-case hex SHA-256 texts.
struct ManifestSignature {
  std::string Command;   // "command"
  std::string Refs;      // "refs"
  std::string Delivery;  // "delivery"
  std::string Outputs;   // "outputs"

  friend bool operator==(const ManifestSignature&, const ManifestSignature&) = default;
};

// A target as the local user last accepted it; kept under "root\0target" in "manifest_reviews".
struct ManifestReview {
  std::string ProjectRoot;      // "project_root"
  std::string Target;           // "target"
  std::string ManifestHash;     // "manifest_hash"
  ManifestSignature Signature;  // "signature"
  base::Time ReviewedAt;        // "reviewed_at"

  friend bool operator==(const ManifestReview&, const ManifestReview&) = default;
};

// --- Policy --------------------------------------------------------------------------------------

struct PolicyMatch {
  std::string Consumer;  // "consumer"
  std::string Secret;    // "secret"
  std::string Scope;     // "scope"

  friend bool operator==(const PolicyMatch&, const PolicyMatch&) = default;
};

struct PolicyRule {
  std::string ID;                  // "id"
  PolicyMatch Match;               // "match"
  std::string Decision;            // "decision"
  std::int64_t TTLSeconds = 0;     // "ttl_s", left out when 0
  std::int64_t MaxConcurrent = 0;  // "max_concurrent", left out when 0
  std::int64_t Priority = 0;       // "priority", left out when 0

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

// The access policy document; every member always written.
struct PolicyDocument {
  std::string Version;                           // "version"
  std::optional<std::vector<PolicyRule>> Rules;  // "rules": null when never given
  base::Time UpdatedAt;                          // "updated_at"
  std::string UpdatedBy;                         // "updated_by"

  friend bool operator==(const PolicyDocument&, const PolicyDocument&) = default;
};

// --- Configuration -------------------------------------------------------------------------------

// Configuration key -> JSON value; written in byte order of the keys.
using ConfigDocument = std::map<std::string, base::Json>;

// --- The audit chain ------------------------------------------------------------------------------

// Where this vault's keyed audit chain began: the sequence and hash of the first keyed event
// this vault vouches for in the audit log. Recorded once, when the chain is first seeded (or,
// for a vault that predates the record, when it is first opened with a keyed log).
struct KeyedAuditStart {
  std::int64_t Sequence = 0;  // "sequence"
  std::string Hash;           // "hash"

  friend bool operator==(const KeyedAuditStart&, const KeyedAuditStart&) = default;
};

// --- The state -----------------------------------------------------------------------------------

// The whole decrypted vault state. Maps are keyed by text in byte order. The two consumer maps
// are absent (null in the file) until the first consumer of each kind is stored; the other
// maps have no absent form (null reads as empty; "manifest_reviews" and "config" are left out
// when empty, every other map is written as an object).
struct State {
  std::map<std::string, Item> items;                                    // by item id
  std::map<std::string, Binding> bindings;                              // by canonical root
  TokenKeyedGrants<ProjectLease> project_leases;                        // by grant key
  TokenKeyedGrants<SecretGrant> secret_grants;                          // by grant key
  std::map<std::string, ConvenienceGrant> convenience_grants;           // by grant key
  TokenKeyedGrants<PlaintextGrant> plaintext_grants;                    // by grant key
  TokenKeyedGrants<MutationGrant> mutation_grants;                      // by grant key
  std::optional<std::map<std::string, AppConsumer>> app_consumers;      // by name
  std::optional<std::map<std::string, AgentConsumer>> agent_consumers;  // by name
  std::map<std::string, ManifestReview> manifest_reviews;               // by review key
  PolicyDocument policy;
  ConfigDocument config;
  std::optional<KeyedAuditStart> keyed_audit_start;  // left out when absent (older vaults)

  friend bool operator==(const State&, const State&) = default;
};

// The state a new vault is created with: empty maps, no consumer maps, a policy with empty
// fields (zero time, null rules), no reviews and no configuration.
State NewState();

// The compact JSON of the state (members in the order above, map keys in byte order).
std::string EncodeState(const State& state);
// Reads the JSON of a state. Errors are the decoder's own, for example
// "unexpected end of JSON input" or
// "json: cannot unmarshal number 1.5 into field ttl_s of type int64". The policy and
// configuration documents come back as stored, not normalised.
base::Result<State> DecodeState(std::string_view text);

// Each record as an ordered JSON object (members in declaration order), for embedding in
// other documents; pass it to base::Encode for its bytes.
base::OrderedJson ToJson(const ItemMetadata& v);
base::OrderedJson ToJson(const Item& v);
base::OrderedJson ToJson(const AppBinding& v);
base::OrderedJson ToJson(const AppConsumer& v);
base::OrderedJson ToJson(const AgentConsumer& v);
base::OrderedJson ToJson(const Binding& v);
base::OrderedJson ToJson(const VisibleReference& v);
base::OrderedJson ToJson(const ResolvedReference& v);
base::OrderedJson ToJson(const ItemExposure& v);
base::OrderedJson ToJson(const ProjectLease& v);
base::OrderedJson ToJson(const SecretGrant& v);
base::OrderedJson ToJson(const ConvenienceGrant& v);
base::OrderedJson ToJson(const PlaintextGrant& v);
base::OrderedJson ToJson(const MutationGrant& v);
base::OrderedJson ToJson(const ManifestSignature& v);
base::OrderedJson ToJson(const ManifestReview& v);
base::OrderedJson ToJson(const PolicyMatch& v);
base::OrderedJson ToJson(const PolicyRule& v);
base::OrderedJson ToJson(const PolicyDocument& v);

// Each record from a parsed JSON value: null reads as the empty record, members are found
// without regard to case, unknown members are ignored. `out` is overwritten on success and
// unspecified on failure.
base::Error FromJson(const base::Json& j, ItemMetadata& out);
base::Error FromJson(const base::Json& j, Item& out);
base::Error FromJson(const base::Json& j, AppBinding& out);
base::Error FromJson(const base::Json& j, AppConsumer& out);
base::Error FromJson(const base::Json& j, AgentConsumer& out);
base::Error FromJson(const base::Json& j, Binding& out);
base::Error FromJson(const base::Json& j, VisibleReference& out);
base::Error FromJson(const base::Json& j, ResolvedReference& out);
base::Error FromJson(const base::Json& j, ItemExposure& out);
base::Error FromJson(const base::Json& j, ProjectLease& out);
base::Error FromJson(const base::Json& j, SecretGrant& out);
base::Error FromJson(const base::Json& j, ConvenienceGrant& out);
base::Error FromJson(const base::Json& j, PlaintextGrant& out);
base::Error FromJson(const base::Json& j, MutationGrant& out);
base::Error FromJson(const base::Json& j, ManifestSignature& out);
base::Error FromJson(const base::Json& j, ManifestReview& out);
base::Error FromJson(const base::Json& j, PolicyMatch& out);
base::Error FromJson(const base::Json& j, PolicyRule& out);
base::Error FromJson(const base::Json& j, PolicyDocument& out);
base::OrderedJson ToJson(const KeyedAuditStart& v);
base::Error FromJson(const base::Json& j, KeyedAuditStart& out);

}  // namespace velk::store
