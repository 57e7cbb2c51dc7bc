/*
 * Turns the protocol's records into JSON and back, and frames them as request and reply lines.
 * Each `Describe` lists a record's member names once, and the codec macro derives both `ToJson`
 * and `FromJson` from that list, so the two directions cannot drift apart. The `Encode` functions
 * then join already encoded JSON into the message text without parsing it.
 */
#include "daemonclient/protocol.hpp"

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::daemonclient {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;
using base::RecordOf;

// The members of each record, in declaration order.

template <typename V, RecordOf<PingRequest> R>
void Describe(V&, R&) {}

// The order of the calls is the order of the members on the wire, and the quoted names are the
// protocol: changing one breaks peers that still use the old name.
template <typename V, RecordOf<PingResponse> R>
void Describe(V& v, R& r) {
  v.Str("name", r.Name);
  v.Str("version", r.Version);
  v.Time("server_time", r.ServerTime);
}

template <typename V, RecordOf<LockVaultRequest> R>
void Describe(V& v, R& r) {
  v.Str("cause", r.Cause, Empty::omit);
}

template <typename V, RecordOf<LockVaultResponse> R>
void Describe(V& v, R& r) {
  // Written even when 0, unlike the count in `RevokeSessionResponse`.
  v.Int("revoked_count", r.RevokedCount);
  v.Bool("locked", r.Locked);
}

template <typename V, RecordOf<OpenSessionRequest> R>
void Describe(V& v, R& r) {
  v.Str("host_label", r.HostLabel);
  v.Str("project_root", r.ProjectRoot);
  v.Int("ttl_seconds", r.TTLSeconds);
  // Leaving out a zero loses nothing, since a missing member is read back as empty; the same holds
  // for the other `Empty::omit` members.
  v.Int("ttl_millis", r.TTLMillis, Empty::omit);
  v.Bool("agent_safe", r.AgentSafe, Empty::omit);
  v.Str("consumer_name", r.ConsumerName, Empty::omit);
  v.Bool("internal", r.Internal, Empty::omit);
  // Raw key bytes need not be valid text, so they travel as base64.
  v.Base64("audit_hmac_key", r.AuditHMACKey, Empty::omit);
}

template <typename V, RecordOf<OpenSessionResponse> R>
void Describe(V& v, R& r) {
  v.Str("session_id", r.SessionID);
  v.Str("session_token", r.SessionToken);
  v.Str("local_user", r.LocalUser);
  v.Str("host_label", r.HostLabel);
  v.Str("project_root", r.ProjectRoot);
  v.Bool("agent_safe", r.AgentSafe, Empty::omit);
  v.Str("consumer_name", r.ConsumerName, Empty::omit);
  v.Bool("internal", r.Internal, Empty::omit);
  v.Time("last_seen_at", r.LastSeenAt);
  v.Time("expires_at", r.ExpiresAt);
}

template <typename V, RecordOf<ResolveSessionRequest> R>
void Describe(V& v, R& r) {
  v.Str("session_token", r.SessionToken);
}

template <typename V, RecordOf<ResolveSessionResponse> R>
void Describe(V& v, R& r) {
  // The session is nested as an object of its own, while `OpenSessionResponse` spreads its members
  // at the top level.
  v.Record("session", r.Session);
}

template <typename V, RecordOf<RevokeSessionRequest> R>
void Describe(V& v, R& r) {
  v.Str("session_token", r.SessionToken);
}

template <typename V, RecordOf<RevokeSessionResponse> R>
void Describe(V& v, R& r) {
  v.Bool("revoked", r.Revoked);
  v.Int("revoked_count", r.RevokedCount, Empty::omit);
}

// The empty body is still needed, because the codec below is built on each record's `Describe`.
template <typename V, RecordOf<RevokeAllSessionsRequest> R>
void Describe(V&, R&) {}

template <typename V, RecordOf<RevokeAllSessionsResponse> R>
void Describe(V& v, R& r) {
  v.Int("revoked_count", r.RevokedCount);
}

// Each line defines both functions for one record. The macro also puts the type's name into the
// decode error, so renaming a struct changes that text.
VELK_RUNTIME_RECORD_CODEC(PingRequest)
VELK_RUNTIME_RECORD_CODEC(PingResponse)
VELK_RUNTIME_RECORD_CODEC(LockVaultRequest)
VELK_RUNTIME_RECORD_CODEC(LockVaultResponse)
VELK_RUNTIME_RECORD_CODEC(OpenSessionRequest)
VELK_RUNTIME_RECORD_CODEC(OpenSessionResponse)
VELK_RUNTIME_RECORD_CODEC(ResolveSessionRequest)
VELK_RUNTIME_RECORD_CODEC(ResolveSessionResponse)
VELK_RUNTIME_RECORD_CODEC(RevokeSessionRequest)
VELK_RUNTIME_RECORD_CODEC(RevokeSessionResponse)
VELK_RUNTIME_RECORD_CODEC(RevokeAllSessionsRequest)
VELK_RUNTIME_RECORD_CODEC(RevokeAllSessionsResponse)

std::string EncodeRequest(std::string_view method, std::string_view paramsJson, std::uint64_t id) {
  // The parameters may carry secrets: the message is sized once, so that growing it leaves no
  // partial copies behind, and its sender wipes it.
  const std::string name = base::EncodeString(method);
  const std::string number = std::to_string(id);
  std::string out;
  // The fixed pieces below add up to 30 bytes (10 + 11 + 7 + 2), so 32 covers them; longer pieces
  // need a larger number here, or the string may reallocate.
  out.reserve(32 + name.size() + paramsJson.size() + number.size());
  out += "{\"method\":";
  out += name;
  out += ",\"params\":[";
  // Inserted as it stands, so it must already be one valid JSON value; only the method name is
  // escaped here.
  out += paramsJson;
  out += "],\"id\":";
  out += number;
  out += "}\n";
  return out;
}

// The id is echoed as raw JSON, which keeps its type: 7 stays a number and "7" a string.
std::string EncodeReply(std::string_view rawID, std::string_view resultJson) {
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
  // The text is free-form, so it is encoded as a JSON string; a quote or newline in it would
  // otherwise break the message.
  out += base::EncodeString(errorText);
  out += "}\n";
  return out;
}

}  // namespace velk::daemonclient
