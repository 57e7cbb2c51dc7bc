// The JSON forms of the integration records.
//
// Each record's members are described once, in order, by a `Describe` template that both the
// writer and the reader walk, so the two never disagree on a name, an order or an omission.
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "integrations/integrations.hpp"

namespace velk::integrations {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;
using base::RecordOf;

namespace {

// On top of the shared members: a flag that may be absent (left out when absent; absent or null
// reads as absent).
class recordWriter : public base::RecordWriter {
 public:
  using RecordWriter::Bool;
  // The using declaration above keeps the base overloads visible, which this one would otherwise
  // hide. `*b` is a plain bool, so the call picks the base overload and does not recurse.
  void Bool(const char* key, const std::optional<bool>& b) {
    if (b) Bool(key, *b);
  }
};

class recordReader : public base::RecordReader {
 public:
  recordReader(const Json& j, std::string_view type) : RecordReader(j, type) {}

  using RecordReader::Bool;
  void Bool(std::string_view key, std::optional<bool>& out) {
    // Cleared first, so a record that is reused does not keep its earlier flag when the member is
    // absent.
    out.reset();
    if (Find(key) == nullptr) return;
    bool b = false;
    Bool(key, b);
    // `err` is shared by the whole record, so after a failure in this or an earlier member the
    // flag stays empty. With no error, a written false arrives as a set false, which
    // normalizeProfileRequest keeps, while an empty flag becomes true there.
    if (!err) out = b;
  }
};

}  // namespace

// The order of the calls is the order of the members in the output. The user profile file is read
// through this description but written by versionedMembers and saveMutableCatalog, so a new member
// has to be added there as well, or the next save loses it.
template <typename V, RecordOf<Profile> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("target_id", r.TargetID, Empty::omit);
  v.Str("name", r.Name);
  v.Str("target_pattern", r.TargetPattern);
  v.Str("scope", r.Scope);
  v.Bool("enabled", r.Enabled);
  // A file entry without this member leaves Version empty, which is what makes loadMutableCatalog
  // compute one.
  v.Str("version", r.Version, Empty::omit);
  v.Bool("managed", r.Managed, Empty::omit);
}

template <typename V, RecordOf<Integration> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("name", r.Name);
  v.Str("kind", r.Kind);
  v.Str("status", r.Status);
  v.TimeText("last_checked_at", r.LastCheckedAt);
  v.RecordList("profiles", r.Profiles, "[]integrations.Profile");
}

template <typename V, RecordOf<ProfileMutationRequest> R>
void Describe(V& v, R& r) {
  v.Str("target_id", r.TargetID, Empty::omit);
  v.Str("id", r.ID, Empty::omit);
  v.Str("name", r.Name);
  v.Str("target_pattern", r.TargetPattern);
  v.Str("scope", r.Scope);
  // Enabled is an optional here, unlike in Profile, so this call resolves to the overloads defined
  // above.
  v.Bool("enabled", r.Enabled);
}

template <typename V, RecordOf<ProfileMutationResponse> R>
void Describe(V& v, R& r) {
  v.Int("_schema", r.Schema);
  v.Record("profile", r.Profile);
}

template <typename V, RecordOf<ListResponse> R>
void Describe(V& v, R& r) {
  v.Int("_schema", r.Schema);
  v.RecordList("integrations", r.Integrations, "[]integrations.Integration");
}

template <typename V, RecordOf<ProfilesResponse> R>
void Describe(V& v, R& r) {
  v.Int("_schema", r.Schema);
  v.RecordList("profiles", r.Profiles, "[]integrations.Profile");
}

template <typename V, RecordOf<DoctorRequest> R>
void Describe(V& v, R& r) {
  v.Str("profile_id", r.ProfileID, Empty::omit);
}

template <typename V, RecordOf<DoctorCheck> R>
void Describe(V& v, R& r) {
  v.Str("name", r.Name);
  v.Bool("ok", r.OK);
  v.Str("message", r.Message, Empty::omit);
  // A check named "x" that passes with no message and no hint is written as
  // {"name":"x","ok":true}.
  v.Str("fix_hint", r.FixHint, Empty::omit);
}

template <typename V, RecordOf<DoctorResponse> R>
void Describe(V& v, R& r) {
  v.Int("_schema", r.Schema);
  v.Str("target_id", r.TargetID);
  // Left out when the report is on a target as a whole. The flags below have no omission, so a
  // false is still written.
  v.Str("profile_id", r.ProfileID, Empty::omit);
  v.Bool("ok", r.OK);
  v.Bool("runtime_probe", r.RuntimeProbe);
  v.RecordList("checks", r.Checks, "[]integrations.DoctorCheck");
  v.Int("duration_ms", r.DurationMS);
  v.TimeText("checked_at", r.CheckedAt);
}

// `#T` turns the type's name into a literal that joins the one before it: for Profile the reader
// gets "integrations.Profile". Renaming a struct therefore changes that text too.
#define VELK_INTEGRATION_RECORD_CODEC(T)                                        \
  OrderedJson ToJson(const T& v) { return base::WriteRecord<recordWriter>(v); } \
  Error FromJson(const Json& j, T& out) {                                       \
    return base::ReadRecord<recordReader>(j, out, "integrations." #T);          \
  }
// Each record declared in the header needs a Describe above and a line here; without the line, its
// ToJson and FromJson are declared but never defined, and callers fail to link.
VELK_INTEGRATION_RECORD_CODEC(Profile)
VELK_INTEGRATION_RECORD_CODEC(Integration)
VELK_INTEGRATION_RECORD_CODEC(ProfileMutationRequest)
VELK_INTEGRATION_RECORD_CODEC(ProfileMutationResponse)
VELK_INTEGRATION_RECORD_CODEC(ListResponse)
VELK_INTEGRATION_RECORD_CODEC(ProfilesResponse)
VELK_INTEGRATION_RECORD_CODEC(DoctorRequest)
VELK_INTEGRATION_RECORD_CODEC(DoctorCheck)
VELK_INTEGRATION_RECORD_CODEC(DoctorResponse)
#undef VELK_INTEGRATION_RECORD_CODEC

}  // namespace velk::integrations
