// The JSON forms of the integration records.
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "integrations/integrations.hpp"

namespace velk::integrations {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

template <class T>
OrderedJson listJson(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const T& item : items) a.push_back(ToJson(item));
  return a;
}

// Reads the member `key` as a list of records; absent or null reads as an empty list.
template <class T>
void readList(base::MemberReader& r, std::string_view key, std::string_view type,
              std::vector<T>& out) {
  out.clear();
  const Json* list = r.FindArray(key, type);
  if (list == nullptr) return;
  for (const Json& j : *list) {
    T item;
    if ((r.err = FromJson(j, item))) return;
    out.push_back(std::move(item));
  }
}

}  // namespace

OrderedJson ToJson(const Profile& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  if (!v.TargetID.empty()) j["target_id"] = v.TargetID;
  j["name"] = v.Name;
  j["target_pattern"] = v.TargetPattern;
  j["scope"] = v.Scope;
  j["enabled"] = v.Enabled;
  if (!v.Version.empty()) j["version"] = v.Version;
  if (v.Managed) j["managed"] = true;
  return j;
}

Error FromJson(const Json& j, Profile& out) {
  base::MemberReader r(j, "integrations.Profile");
  r.Str("id", out.ID);
  r.Str("target_id", out.TargetID);
  r.Str("name", out.Name);
  r.Str("target_pattern", out.TargetPattern);
  r.Str("scope", out.Scope);
  r.Bool("enabled", out.Enabled);
  r.Str("version", out.Version);
  r.Bool("managed", out.Managed);
  return r.err;
}

OrderedJson ToJson(const Integration& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["kind"] = v.Kind;
  j["status"] = v.Status;
  j["last_checked_at"] = base::FormatRFC3339Nano(v.LastCheckedAt);
  j["profiles"] = listJson(v.Profiles);
  return j;
}

Error FromJson(const Json& j, Integration& out) {
  base::MemberReader r(j, "integrations.Integration");
  r.Str("id", out.ID);
  r.Str("name", out.Name);
  r.Str("kind", out.Kind);
  r.Str("status", out.Status);
  r.TimeText("last_checked_at", out.LastCheckedAt);
  readList(r, "profiles", "[]integrations.Profile", out.Profiles);
  return r.err;
}

OrderedJson ToJson(const ProfileMutationRequest& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.TargetID.empty()) j["target_id"] = v.TargetID;
  if (!v.ID.empty()) j["id"] = v.ID;
  j["name"] = v.Name;
  j["target_pattern"] = v.TargetPattern;
  j["scope"] = v.Scope;
  if (v.Enabled) j["enabled"] = *v.Enabled;
  return j;
}

Error FromJson(const Json& j, ProfileMutationRequest& out) {
  base::MemberReader r(j, "integrations.ProfileMutationRequest");
  r.Str("target_id", out.TargetID);
  r.Str("id", out.ID);
  r.Str("name", out.Name);
  r.Str("target_pattern", out.TargetPattern);
  r.Str("scope", out.Scope);
  out.Enabled.reset();
  if (r.Find("enabled") != nullptr) {
    bool enabled = false;
    r.Bool("enabled", enabled);
    if (!r.err) out.Enabled = enabled;
  }
  return r.err;
}

OrderedJson ToJson(const ProfileMutationResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["_schema"] = v.Schema;
  j["profile"] = ToJson(v.Profile);
  return j;
}

Error FromJson(const Json& j, ProfileMutationResponse& out) {
  base::MemberReader r(j, "integrations.ProfileMutationResponse");
  r.Int("_schema", out.Schema);
  if (const Json* p = r.Find("profile")) {
    if (Error err = FromJson(*p, out.Profile); err && !r.err) r.err = err;
  }
  return r.err;
}

OrderedJson ToJson(const ListResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["_schema"] = v.Schema;
  j["integrations"] = listJson(v.Integrations);
  return j;
}

Error FromJson(const Json& j, ListResponse& out) {
  base::MemberReader r(j, "integrations.ListResponse");
  r.Int("_schema", out.Schema);
  readList(r, "integrations", "[]integrations.Integration", out.Integrations);
  return r.err;
}

OrderedJson ToJson(const ProfilesResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["_schema"] = v.Schema;
  j["profiles"] = listJson(v.Profiles);
  return j;
}

Error FromJson(const Json& j, ProfilesResponse& out) {
  base::MemberReader r(j, "integrations.ProfilesResponse");
  r.Int("_schema", out.Schema);
  readList(r, "profiles", "[]integrations.Profile", out.Profiles);
  return r.err;
}

OrderedJson ToJson(const DoctorRequest& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.ProfileID.empty()) j["profile_id"] = v.ProfileID;
  return j;
}

Error FromJson(const Json& j, DoctorRequest& out) {
  base::MemberReader r(j, "integrations.DoctorRequest");
  r.Str("profile_id", out.ProfileID);
  return r.err;
}

OrderedJson ToJson(const DoctorCheck& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.Name;
  j["ok"] = v.OK;
  if (!v.Message.empty()) j["message"] = v.Message;
  if (!v.FixHint.empty()) j["fix_hint"] = v.FixHint;
  return j;
}

Error FromJson(const Json& j, DoctorCheck& out) {
  base::MemberReader r(j, "integrations.DoctorCheck");
  r.Str("name", out.Name);
  r.Bool("ok", out.OK);
  r.Str("message", out.Message);
  r.Str("fix_hint", out.FixHint);
  return r.err;
}

OrderedJson ToJson(const DoctorResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["_schema"] = v.Schema;
  j["target_id"] = v.TargetID;
  if (!v.ProfileID.empty()) j["profile_id"] = v.ProfileID;
  j["ok"] = v.OK;
  j["runtime_probe"] = v.RuntimeProbe;
  j["checks"] = listJson(v.Checks);
  j["duration_ms"] = v.DurationMS;
  j["checked_at"] = base::FormatRFC3339Nano(v.CheckedAt);
  return j;
}

Error FromJson(const Json& j, DoctorResponse& out) {
  base::MemberReader r(j, "integrations.DoctorResponse");
  r.Int("_schema", out.Schema);
  r.Str("target_id", out.TargetID);
  r.Str("profile_id", out.ProfileID);
  r.Bool("ok", out.OK);
  r.Bool("runtime_probe", out.RuntimeProbe);
  readList(r, "checks", "[]integrations.DoctorCheck", out.Checks);
  r.Int("duration_ms", out.DurationMS);
  r.TimeText("checked_at", out.CheckedAt);
  return r.err;
}

}  // namespace velk::integrations
