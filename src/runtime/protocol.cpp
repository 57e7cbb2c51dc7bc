/*
 * Converts the protocol records to and from JSON and frames the request and reply lines. Each
 * record has one `fields` list that both directions walk, so its keys, their order and the
 * omission rules are stated once. Encoding goes through encodeRecord and an encodeValue overload
 * picked by member type; decoding goes through decodeRecord and decodeMember in the same way, and
 * a nested record recurses. The message functions at the end paste already encoded JSON into one
 * line.
 */
#include "runtime/protocol.hpp"

#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>

#include "base/secret.hpp"

namespace velk::runtime {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// Affects encoding only; decoding pays no attention to it.
enum class Omit { never, whenEmpty };

// One member of a record: its JSON key, the field and whether an empty value is left out.
template <class R, class M>
struct Field {
  // Points at a string literal from the lists below, so the view stays valid for the whole run.
  std::string_view key;
  M R::*member;
  Omit omit = Omit::never;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Omit omit = Omit::never) {
  return {key, member, omit};
}

// The member list of each record, in declaration order, and the name its type errors use.
constexpr auto fields(const PingRequest*) { return std::tuple<>(); }
// The pointer parameter only selects the overload by record type; callers pass null and it is not
// read.
constexpr auto fields(const PingResponse*) {
  return std::tuple(field("name", &PingResponse::Name), field("version", &PingResponse::Version),
                    field("server_time", &PingResponse::ServerTime));
}
constexpr auto fields(const LockVaultRequest*) {
  return std::tuple(field("cause", &LockVaultRequest::Cause, Omit::whenEmpty));
}
constexpr auto fields(const LockVaultResponse*) {
  return std::tuple(field("revoked_count", &LockVaultResponse::RevokedCount),
                    field("locked", &LockVaultResponse::Locked));
}
constexpr auto fields(const OpenSessionRequest*) {
  using R = OpenSessionRequest;
  // A ttl_seconds of 0 is still written, while a ttl_millis of 0 is left out.
  return std::tuple(field("host_label", &R::HostLabel), field("project_root", &R::ProjectRoot),
                    field("ttl_seconds", &R::TTLSeconds),
                    field("ttl_millis", &R::TTLMillis, Omit::whenEmpty),
                    field("agent_safe", &R::AgentSafe, Omit::whenEmpty),
                    field("consumer_name", &R::ConsumerName, Omit::whenEmpty),
                    field("internal", &R::Internal, Omit::whenEmpty),
                    field("audit_hmac_key", &R::AuditHMACKey, Omit::whenEmpty));
}
constexpr auto fields(const OpenSessionResponse*) {
  using R = OpenSessionResponse;
  return std::tuple(field("session_id", &R::SessionID), field("session_token", &R::SessionToken),
                    field("local_user", &R::LocalUser), field("host_label", &R::HostLabel),
                    field("project_root", &R::ProjectRoot),
                    field("agent_safe", &R::AgentSafe, Omit::whenEmpty),
                    field("consumer_name", &R::ConsumerName, Omit::whenEmpty),
                    field("internal", &R::Internal, Omit::whenEmpty),
                    field("last_seen_at", &R::LastSeenAt), field("expires_at", &R::ExpiresAt));
}
constexpr auto fields(const ResolveSessionRequest*) {
  return std::tuple(field("session_token", &ResolveSessionRequest::SessionToken));
}
constexpr auto fields(const ResolveSessionResponse*) {
  return std::tuple(field("session", &ResolveSessionResponse::Session));
}
constexpr auto fields(const RevokeSessionRequest*) {
  return std::tuple(field("session_token", &RevokeSessionRequest::SessionToken));
}
constexpr auto fields(const RevokeSessionResponse*) {
  return std::tuple(field("revoked", &RevokeSessionResponse::Revoked),
                    field("revoked_count", &RevokeSessionResponse::RevokedCount, Omit::whenEmpty));
}
constexpr auto fields(const RevokeAllSessionsRequest*) { return std::tuple<>(); }
constexpr auto fields(const RevokeAllSessionsResponse*) {
  return std::tuple(field("revoked_count", &RevokeAllSessionsResponse::RevokedCount));
}
constexpr auto fields(const SessionView*) {
  using R = SessionView;
  return std::tuple(
      field("id", &R::ID), field("local_user", &R::LocalUser), field("host_label", &R::HostLabel),
      field("project_root", &R::ProjectRoot), field("agent_safe", &R::AgentSafe, Omit::whenEmpty),
      field("consumer_name", &R::ConsumerName, Omit::whenEmpty),
      field("internal", &R::Internal, Omit::whenEmpty), field("opened_at", &R::OpenedAt),
      field("expires_at", &R::ExpiresAt), field("last_seen_at", &R::LastSeenAt));
}

// Declared without a body, so a record that has a decoder but no name below does not build.
template <class T>
constexpr std::string_view typeName();
// The # operator turns the record name into text: PingRequest becomes "runtime.PingRequest".
#define VELK_RECORD_NAME(T)                  \
  template <>                                \
  constexpr std::string_view typeName<T>() { \
    return "runtime." #T;                    \
  }
VELK_RECORD_NAME(PingRequest)
VELK_RECORD_NAME(PingResponse)
VELK_RECORD_NAME(LockVaultRequest)
VELK_RECORD_NAME(LockVaultResponse)
VELK_RECORD_NAME(OpenSessionRequest)
VELK_RECORD_NAME(OpenSessionResponse)
VELK_RECORD_NAME(ResolveSessionRequest)
VELK_RECORD_NAME(ResolveSessionResponse)
VELK_RECORD_NAME(RevokeSessionRequest)
VELK_RECORD_NAME(RevokeSessionResponse)
VELK_RECORD_NAME(RevokeAllSessionsRequest)
VELK_RECORD_NAME(RevokeAllSessionsResponse)
VELK_RECORD_NAME(SessionView)
#undef VELK_RECORD_NAME

template <class T>
concept Record = requires(const T* p) {
  fields(p);
};

// --- Encoding ------------------------------------------------------------------------------

bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(bool v) { return !v; }
// Zero counts as empty, so a RevokeSessionResponse with RevokedCount 0 is sent without
// "revoked_count".
bool isEmpty(std::int64_t v) { return v == 0; }
bool isEmpty(const base::SecureBytes& v) { return v.size() == 0; }

// Declared early because encodeRecord and the encodeValue overload for nested records call each
// other.
template <Record T>
OrderedJson encodeRecord(const T& record);

OrderedJson encodeValue(const std::string& v) { return v; }
OrderedJson encodeValue(bool v) { return v; }
OrderedJson encodeValue(std::int64_t v) { return v; }
OrderedJson encodeValue(const base::Time& v) { return base::FormatRFC3339Nano(v); }
OrderedJson encodeValue(const base::SecureBytes& v) { return base::Base64Encode(v); }
template <Record T>
OrderedJson encodeValue(const T& v) {
  return encodeRecord(v);
}

template <Record T>
OrderedJson encodeRecord(const T& record) {
  // Starts as an object rather than null, so a record without fields encodes as {}.
  OrderedJson j = OrderedJson::object();
  // The fold runs the inner lambda once per field in list order, and OrderedJson keeps insertion
  // order, so the output follows the list. The `return` inside skips one member, not the rest of
  // the record.
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& value = record.*(f.member);
           // A member type without an isEmpty overload skips this test and is written whatever its
           // omit setting.
           if constexpr (requires { isEmpty(value); }) {
             if (f.omit == Omit::whenEmpty && isEmpty(value)) return;
           }
           j[std::string(f.key)] = encodeValue(value);
         }()),
         ...);
      },
      fields(static_cast<const T*>(nullptr)));
  return j;
}

// --- Decoding ------------------------------------------------------------------------------

template <Record T>
Error decodeRecord(const Json& j, T& out);

// This and the other scalar overloads assign the output only after the lookup succeeded, so a
// failure leaves the field as it was.
Error decodeMember(const Json& obj, std::string_view key, std::string& out) {
  auto v = base::GetString(obj, key);
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}
Error decodeMember(const Json& obj, std::string_view key, bool& out) {
  auto v = base::GetBool(obj, key);
  if (!v) return v.error();
  out = *v;
  return {};
}
Error decodeMember(const Json& obj, std::string_view key, std::int64_t& out) {
  auto v = base::GetInt64(obj, key);
  if (!v) return v.error();
  out = *v;
  return {};
}
Error decodeMember(const Json& obj, std::string_view key, base::Time& out) {
  auto text = base::GetString(obj, key);
  if (!text) return text.error();
  // The string lookup above reports a member of the wrong kind. An absent or null member that
  // passes it returns here with the time unchanged, instead of having its text parsed as a
  // timestamp.
  const Json* member = base::Member(obj, key);
  if (member == nullptr || member->is_null()) return {};
  auto t = base::ParseRFC3339(*text);
  if (!t) return t.error();
  out = *t;
  return {};
}
Error decodeMember(const Json& obj, std::string_view key, base::SecureBytes& out) {
  auto text = base::GetString(obj, key);
  if (!text) return text.error();
  // The text must be base64. The field is replaced only once both the lookup and the decoding have
  // succeeded.
  auto bytes = base::Base64DecodeSecret(*text);
  if (!bytes) return bytes.error();
  out = base::SecureBytes(bytes->view());
  return {};
}
template <Record T>
Error decodeMember(const Json& obj, std::string_view key, T& out) {
  // An absent nested record leaves the output untouched; a null one does too, by way of
  // decodeRecord.
  const Json* member = base::Member(obj, key);
  if (member == nullptr) return {};
  return decodeRecord(*member, out);
}

template <Record T>
Error decodeRecord(const Json& j, T& out) {
  // Null is accepted and changes nothing, so a call with an empty parameter array runs with the
  // request as it was constructed.
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return base::UnmarshalTypeError(base::KindName(j),
                                    "Go value of type " + std::string(typeName<T>()));
  }
  Error err;
  // Once err is set, the conditional stops calling decodeMember, so the first failure in list
  // order is the one returned. Fields decoded before it keep their new values, so the output may
  // be partly filled on error. Members whose keys are not listed are not looked up.
  std::apply(
      [&](const auto&... f) { ((err = err ? err : decodeMember(j, f.key, out.*(f.member))), ...); },
      fields(static_cast<const T*>(nullptr)));
  return err;
}

}  // namespace

// Defines the public pair of functions for one record. The templates above are local to this file,
// so a new record needs a line here, besides its field list and name, before other files can
// convert it.
#define VELK_RECORD_CODEC(T)                                 \
  OrderedJson ToJson(const T& v) { return encodeRecord(v); } \
  Error FromJson(const Json& j, T& out) { return decodeRecord(j, out); }
VELK_RECORD_CODEC(PingRequest)
VELK_RECORD_CODEC(PingResponse)
VELK_RECORD_CODEC(LockVaultRequest)
VELK_RECORD_CODEC(LockVaultResponse)
VELK_RECORD_CODEC(OpenSessionRequest)
VELK_RECORD_CODEC(OpenSessionResponse)
VELK_RECORD_CODEC(ResolveSessionRequest)
VELK_RECORD_CODEC(ResolveSessionResponse)
VELK_RECORD_CODEC(RevokeSessionRequest)
VELK_RECORD_CODEC(RevokeSessionResponse)
VELK_RECORD_CODEC(RevokeAllSessionsRequest)
VELK_RECORD_CODEC(RevokeAllSessionsResponse)
VELK_RECORD_CODEC(SessionView)
#undef VELK_RECORD_CODEC

std::string EncodeRequest(std::string_view method, std::string_view paramsJson, std::uint64_t id) {
  // The method is quoted and escaped here, but paramsJson is pasted as it is and must already be
  // valid JSON. Method "VELK.Ping", parameter {} and id 7 give
  // {"method":"VELK.Ping","params":[{}],"id":7} and a newline; an empty paramsJson gives an empty
  // array.
  std::string out = "{\"method\":";
  out += base::EncodeString(method);
  out += ",\"params\":[";
  out += paramsJson;
  out += "],\"id\":";
  out += std::to_string(id);
  out += "}\n";
  return out;
}

std::string EncodeReply(std::string_view rawID, std::string_view resultJson) {
  // Both arguments are pasted unescaped, so each must be a complete JSON value. An id of 7 with
  // the result {} gives {"id":7,"result":{},"error":null}.
  std::string out = "{\"id\":";
  out += rawID;
  out += ",\"result\":";
  out += resultJson;
  out += ",\"error\":null}\n";
  return out;
}

std::string EncodeErrorReply(std::string_view rawID, std::string_view errorText) {
  std::string out = "{\"id\":";
  out += rawID;
  out += ",\"result\":null,\"error\":";
  // The error is plain text, unlike the id, so it must be quoted and escaped before it goes into
  // the line.
  out += base::EncodeString(errorText);
  out += "}\n";
  return out;
}

}  // namespace velk::runtime
