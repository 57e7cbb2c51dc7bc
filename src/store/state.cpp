// JSON form of the vault state and its records.
#include "store/state.hpp"

#include <utility>

#include "base/crypto.hpp"

namespace velk::store {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error FieldTypeError(const Json& v, std::string_view key, std::string_view type) {
  return base::NewError("json: cannot unmarshal {} into field {} of type {}", KindName(v), key,
                        type);
}

// The names that decoding errors give the records.
constexpr std::string_view NameOf(const ItemMetadata&) { return "ItemMetadata"; }
constexpr std::string_view NameOf(const Item&) { return "Item"; }
constexpr std::string_view NameOf(const AppBinding&) { return "AppBinding"; }
constexpr std::string_view NameOf(const AppConsumer&) { return "AppConsumer"; }
constexpr std::string_view NameOf(const AgentConsumer&) { return "AgentConsumer"; }
constexpr std::string_view NameOf(const Binding&) { return "Binding"; }
constexpr std::string_view NameOf(const VisibleReference&) { return "VisibleReference"; }
constexpr std::string_view NameOf(const ResolvedReference&) { return "ResolvedReference"; }
constexpr std::string_view NameOf(const ItemExposure&) { return "ItemExposure"; }
constexpr std::string_view NameOf(const ProjectLease&) { return "ProjectLease"; }
constexpr std::string_view NameOf(const SecretGrant&) { return "SecretGrant"; }
constexpr std::string_view NameOf(const ConvenienceGrant&) { return "ConvenienceGrant"; }
constexpr std::string_view NameOf(const PlaintextGrant&) { return "PlaintextGrant"; }
constexpr std::string_view NameOf(const MutationGrant&) { return "MutationGrant"; }
constexpr std::string_view NameOf(const ManifestSignature&) { return "ManifestSignature"; }
constexpr std::string_view NameOf(const ManifestReview&) { return "ManifestReview"; }
constexpr std::string_view NameOf(const PolicyMatch&) { return "PolicyMatch"; }
constexpr std::string_view NameOf(const PolicyRule&) { return "PolicyRule"; }
constexpr std::string_view NameOf(const PolicyDocument&) { return "PolicyDocument"; }

std::string TimeText(const base::Time& t) { return base::FormatRFC3339Nano(t); }

// --- Writing -------------------------------------------------------------------------------------

void PutOptionalTime(OrderedJson& o, const char* key, const std::optional<base::Time>& t) {
  if (t) o[key] = TimeText(*t);
}

void PutNonEmpty(OrderedJson& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}

OrderedJson StringList(const std::vector<std::string>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Go habit of a list without "omitempty": an empty list is written as null.
OrderedJson StringListOrNull(const std::vector<std::string>& list) {
  return list.empty() ? OrderedJson(nullptr) : StringList(list);
}

// Free-form string maps keep their keys in byte order, as std::map does.
OrderedJson StringMap(const std::map<std::string, std::string>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <typename T>
OrderedJson RecordList(const std::vector<T>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& v : list) a.push_back(ToJson(v));
  return a;
}

// A map of records written straight to text: building one big ordered object would cost a
// linear search per member.
template <typename T>
void AppendRecordMap(std::string& out, const std::map<std::string, T>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += base::EncodeString(k);
    out += ':';
    out += base::Encode(ToJson(v));
  }
  out += '}';
}

void AppendConfig(std::string& out, const ConfigDocument& config) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : config) {
    if (!first) out += ',';
    first = false;
    out += base::EncodeString(k);
    out += ':';
    out += base::Encode(v);
  }
  out += '}';
}

void AppendName(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += base::EncodeString(name);
  out += ':';
}

// --- Reading -------------------------------------------------------------------------------------

// Reads the members of one record object. The first failure is kept in `err` and every later
// read does nothing, so a record's reader is a flat list of calls followed by `return f.err`.
class Fields {
 public:
  Fields(const Json& j, std::string_view type) : obj_(j) {
    if (!j.is_null() && !j.is_object()) {
      err = base::NewError("json: cannot unmarshal {} into {}", KindName(j), type);
    }
  }

  void Str(std::string_view key, std::string& out) { Assign(base::GetString(obj_, key), out); }
  void Int(std::string_view key, std::int64_t& out) { Assign(base::GetInt64(obj_, key), out); }
  void Bool(std::string_view key, bool& out) { Assign(base::GetBool(obj_, key), out); }
  void StrList(std::string_view key, std::vector<std::string>& out) {
    Assign(base::GetStringList(obj_, key), out);
  }
  void StrMap(std::string_view key, std::map<std::string, std::string>& out) {
    Assign(base::GetStringMap(obj_, key), out);
  }

  // A time; null or absent reads as the zero time.
  void Time(std::string_view key, base::Time& out) {
    std::optional<base::Time> t;
    OptTime(key, t);
    out = t.value_or(base::Time{});
  }

  // A time that may be absent; null reads as absent.
  void OptTime(std::string_view key, std::optional<base::Time>& out) {
    out.reset();
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      err = FieldTypeError(*v, key, "time");
      return;
    }
    auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) {
      err = t.error();
      return;
    }
    out = *t;
  }

  // Bytes as standard base64; null or absent reads as absent.
  void Bytes(std::string_view key, std::optional<std::string>& out) {
    out.reset();
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      err = FieldTypeError(*v, key, "[]byte");
      return;
    }
    auto b = base::Base64Decode(v->get_ref<const std::string&>());
    if (!b) {
      err = b.error();
      return;
    }
    out.emplace(b->begin(), b->end());
  }

  template <typename T>
  void Record(std::string_view key, T& out) {
    out = T{};
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) {
      err = FieldTypeError(*v, key, NameOf(out));
      return;
    }
    err = FromJson(*v, out);
  }

  // A list of records; null or absent reads as absent.
  template <typename T>
  void OptRecordList(std::string_view key, std::optional<std::vector<T>>& out) {
    out.reset();
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) {
      err = FieldTypeError(*v, key, fmt::format("[]{}", NameOf(T{})));
      return;
    }
    std::vector<T> list;
    list.reserve(v->size());
    for (const Json& e : *v) {
      T rec;
      if ((err = FromJson(e, rec))) return;
      list.push_back(std::move(rec));
    }
    out = std::move(list);
  }

  // An object of records keyed by text; null or absent reads as absent.
  template <typename T>
  void OptRecordMap(std::string_view key, std::optional<std::map<std::string, T>>& out) {
    out.reset();
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) {
      err = FieldTypeError(*v, key, fmt::format("map[string]{}", NameOf(T{})));
      return;
    }
    std::map<std::string, T> m;
    for (const auto& [k, e] : v->items()) {
      T rec;
      if ((err = FromJson(e, rec))) return;
      m.emplace(k, std::move(rec));
    }
    out = std::move(m);
  }

  // Like OptRecordMap, reading null or absent as empty.
  template <typename T>
  void RecordMap(std::string_view key, std::map<std::string, T>& out) {
    std::optional<std::map<std::string, T>> m;
    OptRecordMap(key, m);
    out = m ? std::move(*m) : std::map<std::string, T>{};
  }

  // An object of free JSON values; null or absent reads as empty.
  void ValueMap(std::string_view key, ConfigDocument& out) {
    out.clear();
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) {
      err = FieldTypeError(*v, key, "ConfigDocument");
      return;
    }
    for (const auto& [k, e] : v->items()) out.emplace(k, e);
  }

  Error err;

 private:
  // The member, or nullptr when absent, null, or after an earlier failure.
  const Json* Find(std::string_view key) const {
    if (err || !obj_.is_object()) return nullptr;
    const Json* v = base::Member(obj_, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }

  template <typename T>
  void Assign(base::Result<T> r, T& out) {
    if (err) return;
    if (!r) {
      err = r.error();
      return;
    }
    out = std::move(*r);
  }

  const Json& obj_;
};

}  // namespace

// --- Items -------------------------------------------------------------------------------------

OrderedJson ToJson(const ItemMetadata& v) {
  OrderedJson o = OrderedJson::object();
  PutNonEmpty(o, "notes", v.Notes);
  if (!v.Tags.empty()) o["tags"] = StringList(v.Tags);
  if (!v.ProjectBindings.empty()) o["project_bindings"] = StringList(v.ProjectBindings);
  PutNonEmpty(o, "human_label", v.HumanLabel);
  PutNonEmpty(o, "policy", v.Policy);
  return o;
}

Error FromJson(const Json& j, ItemMetadata& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("notes", out.Notes);
  f.StrList("tags", out.Tags);
  f.StrList("project_bindings", out.ProjectBindings);
  f.Str("human_label", out.HumanLabel);
  f.Str("policy", out.Policy);
  return f.err;
}

OrderedJson ToJson(const Item& v) {
  OrderedJson o = OrderedJson::object();
  PutNonEmpty(o, "classification", v.Classification);
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["kind"] = v.Kind;
  o["value"] = v.Value ? OrderedJson(base::Base64Field(*v.Value)) : OrderedJson(nullptr);
  o["metadata"] = ToJson(v.Metadata);
  o["created_at"] = TimeText(v.CreatedAt);
  o["updated_at"] = TimeText(v.UpdatedAt);
  PutOptionalTime(o, "deleted_at", v.DeletedAt);
  return o;
}

Error FromJson(const Json& j, Item& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("classification", out.Classification);
  f.Str("id", out.ID);
  f.Str("name", out.Name);
  f.Str("kind", out.Kind);
  f.Bytes("value", out.Value);
  f.Record("metadata", out.Metadata);
  f.Time("created_at", out.CreatedAt);
  f.Time("updated_at", out.UpdatedAt);
  f.OptTime("deleted_at", out.DeletedAt);
  return f.err;
}

// --- Consumers -----------------------------------------------------------------------------------

OrderedJson ToJson(const AppBinding& v) {
  OrderedJson o = OrderedJson::object();
  o["secret_name"] = v.SecretName;
  o["delivery"] = v.Delivery;
  o["target"] = v.Target;
  return o;
}

Error FromJson(const Json& j, AppBinding& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("secret_name", out.SecretName);
  f.Str("delivery", out.Delivery);
  f.Str("target", out.Target);
  return f.err;
}

OrderedJson ToJson(const AppConsumer& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  o["project_root"] = v.ProjectRoot;
  o["command"] = StringListOrNull(v.Command);
  if (!v.LiteralEnv.empty()) o["literal_env"] = StringMap(v.LiteralEnv);
  o["bindings"] = v.Bindings ? RecordList(*v.Bindings) : OrderedJson(nullptr);
  PutNonEmpty(o, "dotenv_env", v.DotenvEnv);
  PutNonEmpty(o, "launcher_path", v.LauncherPath);
  o["created_at"] = TimeText(v.CreatedAt);
  o["updated_at"] = TimeText(v.UpdatedAt);
  return o;
}

Error FromJson(const Json& j, AppConsumer& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("name", out.Name);
  f.Str("project_root", out.ProjectRoot);
  f.StrList("command", out.Command);
  f.StrMap("literal_env", out.LiteralEnv);
  f.OptRecordList("bindings", out.Bindings);
  f.Str("dotenv_env", out.DotenvEnv);
  f.Str("launcher_path", out.LauncherPath);
  f.Time("created_at", out.CreatedAt);
  f.Time("updated_at", out.UpdatedAt);
  return f.err;
}

OrderedJson ToJson(const AgentConsumer& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  o["agent_id"] = v.AgentID;
  PutNonEmpty(o, "project_root", v.ProjectRoot);
  o["config_path"] = v.ConfigPath;
  o["created_at"] = TimeText(v.CreatedAt);
  o["updated_at"] = TimeText(v.UpdatedAt);
  return o;
}

Error FromJson(const Json& j, AgentConsumer& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("name", out.Name);
  f.Str("agent_id", out.AgentID);
  f.Str("project_root", out.ProjectRoot);
  f.Str("config_path", out.ConfigPath);
  f.Time("created_at", out.CreatedAt);
  f.Time("updated_at", out.UpdatedAt);
  return f.err;
}

// --- Bindings and references ---------------------------------------------------------------------

OrderedJson ToJson(const Binding& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["canonical_root"] = v.CanonicalRoot;
  o["aliases"] = StringMap(v.Aliases);
  o["default_capture_policy"] = v.DefaultCapturePolicy;
  o["hook_installed"] = v.HookInstalled;
  return o;
}

Error FromJson(const Json& j, Binding& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("id", out.ID);
  f.Str("canonical_root", out.CanonicalRoot);
  f.StrMap("aliases", out.Aliases);
  f.Str("default_capture_policy", out.DefaultCapturePolicy);
  f.Bool("hook_installed", out.HookInstalled);
  return f.err;
}

OrderedJson ToJson(const VisibleReference& v) {
  OrderedJson o = OrderedJson::object();
  o["classification"] = v.Classification;
  o["alias"] = v.Alias;
  o["item_name"] = v.ItemName;
  PutNonEmpty(o, "named_reference", v.NamedReference);
  o["kind"] = v.Kind;
  o["policy_level"] = v.PolicyLevel;
  o["lease_status"] = v.LeaseStatus;
  return o;
}

Error FromJson(const Json& j, VisibleReference& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("classification", out.Classification);
  f.Str("alias", out.Alias);
  f.Str("item_name", out.ItemName);
  f.Str("named_reference", out.NamedReference);
  f.Str("kind", out.Kind);
  f.Str("policy_level", out.PolicyLevel);
  f.Str("lease_status", out.LeaseStatus);
  return f.err;
}

OrderedJson ToJson(const ResolvedReference& v) {
  OrderedJson o = OrderedJson::object();
  o["reference"] = v.Reference;
  PutNonEmpty(o, "alias", v.Alias);
  PutNonEmpty(o, "named_reference", v.NamedReference);
  o["item_name"] = v.ItemName;
  o["item_kind"] = v.ItemKind;
  return o;
}

Error FromJson(const Json& j, ResolvedReference& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("reference", out.Reference);
  f.Str("alias", out.Alias);
  f.Str("named_reference", out.NamedReference);
  f.Str("item_name", out.ItemName);
  f.Str("item_kind", out.ItemKind);
  return f.err;
}

OrderedJson ToJson(const ItemExposure& v) {
  OrderedJson o = OrderedJson::object();
  o["project_root"] = v.ProjectRoot;
  o["reference"] = v.Reference;
  return o;
}

Error FromJson(const Json& j, ItemExposure& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("project_root", out.ProjectRoot);
  f.Str("reference", out.Reference);
  return f.err;
}

// --- Grants --------------------------------------------------------------------------------------

OrderedJson ToJson(const ProjectLease& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["binding_id"] = v.BindingID;
  o["session_token"] = v.SessionToken;
  o["scope"] = v.Scope;
  PutOptionalTime(o, "expires_at", v.ExpiresAt);
  PutOptionalTime(o, "revoked_at", v.RevokedAt);
  PutOptionalTime(o, "used_at", v.UsedAt);
  return o;
}

Error FromJson(const Json& j, ProjectLease& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("id", out.ID);
  f.Str("binding_id", out.BindingID);
  f.Str("session_token", out.SessionToken);
  f.Str("scope", out.Scope);
  f.OptTime("expires_at", out.ExpiresAt);
  f.OptTime("revoked_at", out.RevokedAt);
  f.OptTime("used_at", out.UsedAt);
  return f.err;
}

OrderedJson ToJson(const SecretGrant& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["binding_id"] = v.BindingID;
  o["item_name"] = v.ItemName;
  o["session_token"] = v.SessionToken;
  o["scope"] = v.Scope;
  o["relaxed_by_window"] = v.RelaxedByWindow;
  PutOptionalTime(o, "expires_at", v.ExpiresAt);
  PutOptionalTime(o, "revoked_at", v.RevokedAt);
  PutOptionalTime(o, "used_at", v.UsedAt);
  return o;
}

Error FromJson(const Json& j, SecretGrant& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("id", out.ID);
  f.Str("binding_id", out.BindingID);
  f.Str("item_name", out.ItemName);
  f.Str("session_token", out.SessionToken);
  f.Str("scope", out.Scope);
  f.Bool("relaxed_by_window", out.RelaxedByWindow);
  f.OptTime("expires_at", out.ExpiresAt);
  f.OptTime("revoked_at", out.RevokedAt);
  f.OptTime("used_at", out.UsedAt);
  return f.err;
}

OrderedJson ToJson(const ConvenienceGrant& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["project_binding_id"] = v.ProjectBindingID;
  o["lease_id"] = v.LeaseID;
  o["destination_path_hash"] = v.DestinationPathHash;
  o["resolved_set_hash"] = v.ResolvedSetHash;
  o["granted_by"] = v.GrantedBy;
  o["scope"] = v.Scope;
  PutOptionalTime(o, "expires_at", v.ExpiresAt);
  PutOptionalTime(o, "revoked_at", v.RevokedAt);
  PutOptionalTime(o, "used_at", v.UsedAt);
  return o;
}

Error FromJson(const Json& j, ConvenienceGrant& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("id", out.ID);
  f.Str("project_binding_id", out.ProjectBindingID);
  f.Str("lease_id", out.LeaseID);
  f.Str("destination_path_hash", out.DestinationPathHash);
  f.Str("resolved_set_hash", out.ResolvedSetHash);
  f.Str("granted_by", out.GrantedBy);
  f.Str("scope", out.Scope);
  f.OptTime("expires_at", out.ExpiresAt);
  f.OptTime("revoked_at", out.RevokedAt);
  f.OptTime("used_at", out.UsedAt);
  return f.err;
}

OrderedJson ToJson(const PlaintextGrant& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["session_token"] = v.SessionToken;
  o["item_name"] = v.ItemName;
  o["action"] = v.Action;
  o["granted_by"] = v.GrantedBy;
  o["scope"] = v.Scope;
  o["expires_at"] = TimeText(v.ExpiresAt);
  PutOptionalTime(o, "revoked_at", v.RevokedAt);
  PutOptionalTime(o, "used_at", v.UsedAt);
  return o;
}

Error FromJson(const Json& j, PlaintextGrant& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("id", out.ID);
  f.Str("session_token", out.SessionToken);
  f.Str("item_name", out.ItemName);
  f.Str("action", out.Action);
  f.Str("granted_by", out.GrantedBy);
  f.Str("scope", out.Scope);
  f.Time("expires_at", out.ExpiresAt);
  f.OptTime("revoked_at", out.RevokedAt);
  f.OptTime("used_at", out.UsedAt);
  return f.err;
}

OrderedJson ToJson(const MutationGrant& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["binding_id"] = v.BindingID;
  o["item_name"] = v.ItemName;
  o["session_token"] = v.SessionToken;
  o["action"] = v.Action;
  o["granted_by"] = v.GrantedBy;
  o["scope"] = v.Scope;
  o["expires_at"] = TimeText(v.ExpiresAt);
  PutOptionalTime(o, "revoked_at", v.RevokedAt);
  PutOptionalTime(o, "used_at", v.UsedAt);
  return o;
}

Error FromJson(const Json& j, MutationGrant& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("id", out.ID);
  f.Str("binding_id", out.BindingID);
  f.Str("item_name", out.ItemName);
  f.Str("session_token", out.SessionToken);
  f.Str("action", out.Action);
  f.Str("granted_by", out.GrantedBy);
  f.Str("scope", out.Scope);
  f.Time("expires_at", out.ExpiresAt);
  f.OptTime("revoked_at", out.RevokedAt);
  f.OptTime("used_at", out.UsedAt);
  return f.err;
}

// --- Manifest reviews ----------------------------------------------------------------------------

OrderedJson ToJson(const ManifestSignature& v) {
  OrderedJson o = OrderedJson::object();
  o["command"] = v.Command;
  o["refs"] = v.Refs;
  o["delivery"] = v.Delivery;
  o["outputs"] = v.Outputs;
  return o;
}

Error FromJson(const Json& j, ManifestSignature& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("command", out.Command);
  f.Str("refs", out.Refs);
  f.Str("delivery", out.Delivery);
  f.Str("outputs", out.Outputs);
  return f.err;
}

OrderedJson ToJson(const ManifestReview& v) {
  OrderedJson o = OrderedJson::object();
  o["project_root"] = v.ProjectRoot;
  o["target"] = v.Target;
  o["manifest_hash"] = v.ManifestHash;
  o["signature"] = ToJson(v.Signature);
  o["reviewed_at"] = TimeText(v.ReviewedAt);
  return o;
}

Error FromJson(const Json& j, ManifestReview& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("project_root", out.ProjectRoot);
  f.Str("target", out.Target);
  f.Str("manifest_hash", out.ManifestHash);
  f.Record("signature", out.Signature);
  f.Time("reviewed_at", out.ReviewedAt);
  return f.err;
}

// --- Policy --------------------------------------------------------------------------------------

OrderedJson ToJson(const PolicyMatch& v) {
  OrderedJson o = OrderedJson::object();
  o["consumer"] = v.Consumer;
  o["secret"] = v.Secret;
  o["scope"] = v.Scope;
  return o;
}

Error FromJson(const Json& j, PolicyMatch& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("consumer", out.Consumer);
  f.Str("secret", out.Secret);
  f.Str("scope", out.Scope);
  return f.err;
}

OrderedJson ToJson(const PolicyRule& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["match"] = ToJson(v.Match);
  o["decision"] = v.Decision;
  if (v.TTLSeconds != 0) o["ttl_s"] = v.TTLSeconds;
  if (v.MaxConcurrent != 0) o["max_concurrent"] = v.MaxConcurrent;
  if (v.Priority != 0) o["priority"] = v.Priority;
  return o;
}

Error FromJson(const Json& j, PolicyRule& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("id", out.ID);
  f.Record("match", out.Match);
  f.Str("decision", out.Decision);
  f.Int("ttl_s", out.TTLSeconds);
  f.Int("max_concurrent", out.MaxConcurrent);
  f.Int("priority", out.Priority);
  return f.err;
}

OrderedJson ToJson(const PolicyDocument& v) {
  OrderedJson o = OrderedJson::object();
  o["version"] = v.Version;
  o["rules"] = v.Rules ? RecordList(*v.Rules) : OrderedJson(nullptr);
  o["updated_at"] = TimeText(v.UpdatedAt);
  o["updated_by"] = v.UpdatedBy;
  return o;
}

Error FromJson(const Json& j, PolicyDocument& out) {
  Fields f(j, NameOf(out));
  out = {};
  f.Str("version", out.Version);
  f.OptRecordList("rules", out.Rules);
  f.Time("updated_at", out.UpdatedAt);
  f.Str("updated_by", out.UpdatedBy);
  return f.err;
}

// --- The state -----------------------------------------------------------------------------------

State NewState() { return State{}; }

std::string EncodeState(const State& s) {
  std::string out = "{";
  AppendName(out, "items", /*first=*/true);
  AppendRecordMap(out, s.items);
  AppendName(out, "bindings");
  AppendRecordMap(out, s.bindings);
  AppendName(out, "project_leases");
  AppendRecordMap(out, s.project_leases);
  AppendName(out, "secret_grants");
  AppendRecordMap(out, s.secret_grants);
  AppendName(out, "convenience_grants");
  AppendRecordMap(out, s.convenience_grants);
  AppendName(out, "plaintext_grants");
  AppendRecordMap(out, s.plaintext_grants);
  AppendName(out, "mutation_grants");
  AppendRecordMap(out, s.mutation_grants);
  AppendName(out, "app_consumers");
  if (s.app_consumers) {
    AppendRecordMap(out, *s.app_consumers);
  } else {
    out += "null";
  }
  AppendName(out, "agent_consumers");
  if (s.agent_consumers) {
    AppendRecordMap(out, *s.agent_consumers);
  } else {
    out += "null";
  }
  if (!s.manifest_reviews.empty()) {
    AppendName(out, "manifest_reviews");
    AppendRecordMap(out, s.manifest_reviews);
  }
  AppendName(out, "policy");
  out += base::Encode(ToJson(s.policy));
  if (!s.config.empty()) {
    AppendName(out, "config");
    AppendConfig(out, s.config);
  }
  out += '}';
  return out;
}

base::Result<State> DecodeState(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  const Json& j = *parsed;
  State s;
  Fields f(j, "State");
  f.RecordMap("items", s.items);
  f.RecordMap("bindings", s.bindings);
  f.RecordMap("project_leases", s.project_leases);
  f.RecordMap("secret_grants", s.secret_grants);
  f.RecordMap("convenience_grants", s.convenience_grants);
  f.RecordMap("plaintext_grants", s.plaintext_grants);
  f.RecordMap("mutation_grants", s.mutation_grants);
  f.OptRecordMap("app_consumers", s.app_consumers);
  f.OptRecordMap("agent_consumers", s.agent_consumers);
  f.RecordMap("manifest_reviews", s.manifest_reviews);
  f.Record("policy", s.policy);
  f.ValueMap("config", s.config);
  if (f.err) return base::Fail(f.err);
  return s;
}

}  // namespace velk::store
