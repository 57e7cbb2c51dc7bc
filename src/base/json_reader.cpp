/*
 * Reads members of a JSON object into typed fields, with one shared error deciding whether later
 * reads still count. The plain reads pass a Result through Take, while the kind-checked finders go
 * through Find and wantKind. Both routes stop once err is set, so the first failure is the one
 * reported.
 */
#include "base/json_reader.hpp"

#include <nlohmann/json.hpp>

namespace velk::base {
namespace {

// `v` when it is absent or of the wanted kind (`wanted`); otherwise nullptr, with the type
// error kept in `err`.
const Json* wantKind(const Json* v, bool wanted, std::string_view key, std::string_view type,
                     Error& err) {
  // The null test must come first, since KindName below dereferences v. It also keeps an earlier
  // error from being overwritten, because Find returns nullptr after a failure.
  if (v == nullptr || wanted) return v;
  err = UnmarshalTypeError(KindName(*v), type, key);
  return nullptr;
}

}  // namespace

void MemberReader::Str(std::string_view key, SecretString& out) {
  if (err) return;
  std::string plain;
  // The std::string argument selects the plain overload, which records any type error in err.
  Str(key, plain);
  if (!err) out = std::move(plain);
}

void MemberReader::StrMap(std::string_view key, std::map<std::string, SecretString>& out) {
  std::map<std::string, std::string> plain;
  StrMap(key, plain);
  out.clear();
  for (auto& [name, value] : plain) out.emplace(name, std::move(value));
}

MemberReader::MemberReader(const Json& obj, std::string_view type) : obj_(&obj) {
  if (!obj.is_null() && !obj.is_object()) err = UnmarshalTypeError(KindName(obj), type);
}

const Json* MemberReader::Find(std::string_view key) const {
  if (err) return nullptr;
  const Json* v = Member(*obj_, key);
  // Folding JSON null into nullptr here means the kind-checked finders treat null as absent, not
  // as a type error.
  return v != nullptr && !v->is_null() ? v : nullptr;
}

const Json* MemberReader::FindObject(std::string_view key, std::string_view type) {
  const Json* v = Find(key);
  return wantKind(v, v != nullptr && v->is_object(), key, type, err);
}

const Json* MemberReader::FindArray(std::string_view key, std::string_view type) {
  const Json* v = Find(key);
  return wantKind(v, v != nullptr && v->is_array(), key, type, err);
}

const Json* MemberReader::FindString(std::string_view key, std::string_view type) {
  const Json* v = Find(key);
  return wantKind(v, v != nullptr && v->is_string(), key, type, err);
}

bool MemberReader::timeText(std::string_view key, std::string& text) {
  Str(key, text);
  // GetString yields empty text for an absent or null member, so this one test covers those cases
  // and a literal empty string.
  return !err && !text.empty();
}

void MemberReader::TimeText(std::string_view key, Time& out) {
  std::string text;
  if (timeText(key, text)) Take(ParseRFC3339(text), out);
}

void MemberReader::TimeText(std::string_view key, std::optional<Time>& out) {
  std::string text;
  if (timeText(key, text)) Take(ParseRFC3339(text), out);
}

}  // namespace velk::base
