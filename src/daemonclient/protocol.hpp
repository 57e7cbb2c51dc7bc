// The records of the daemon's socket protocol and their JSON forms.
//
// Every process reaches the per-user daemon over one unix stream socket with JSON-RPC 1.0:
// a request {"method":"VELK.<Name>","params":[<record>],"id":<n>} and a reply
// {"id":<as sent>,"result":<record or null>,"error":<text or null>}, each one compact JSON
// object followed by a newline (readers do not rely on the newline). Records keep their
// members in declaration order; members marked "omitted when empty" are left out then.
// Decoding matches member names without regard to case, ignores unknown members and reads
// null or missing members as empty. Plain values; safe to use from several threads.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "brokerstate/sessions.hpp"

namespace velk::daemonclient {

// The one service the daemon serves.
inline constexpr std::string_view kServiceName = "VELK";

struct PingRequest {};

struct PingResponse {
  std::string Name;       // "name": always "velk"
  std::string Version;    // "version"
  base::Time ServerTime;  // "server_time"
};

struct LockVaultRequest {
  std::string Cause;  // "cause", omitted when empty: why (empty means a manual lock)
};

struct LockVaultResponse {
  std::int64_t RevokedCount = 0;  // "revoked_count"
  bool Locked = false;            // "locked"
};

struct OpenSessionRequest {
  std::string HostLabel;           // "host_label" (required)
  std::string ProjectRoot;         // "project_root"
  std::int64_t TTLSeconds = 0;     // "ttl_seconds"
  std::int64_t TTLMillis = 0;      // "ttl_millis", omitted when 0; wins when positive
  bool AgentSafe = false;          // "agent_safe", omitted when false
  std::string ConsumerName;        // "consumer_name", omitted when empty
  bool Internal = false;           // "internal", omitted when false
  base::SecureBytes AuditHMACKey;  // "audit_hmac_key" (base64), omitted when empty
};

struct OpenSessionResponse {
  std::string SessionID;            // "session_id"
  base::SecretString SessionToken;  // "session_token"
  std::string LocalUser;            // "local_user"
  std::string HostLabel;            // "host_label"
  std::string ProjectRoot;          // "project_root"
  bool AgentSafe = false;           // "agent_safe", omitted when false
  std::string ConsumerName;         // "consumer_name", omitted when empty
  bool Internal = false;            // "internal", omitted when false
  base::Time LastSeenAt;            // "last_seen_at"
  base::Time ExpiresAt;             // "expires_at"
};

struct ResolveSessionRequest {
  base::SecretString SessionToken;  // "session_token"
};

struct ResolveSessionResponse {
  brokerstate::SessionView Session;  // "session"
};

struct RevokeSessionRequest {
  base::SecretString SessionToken;  // "session_token"
};

struct RevokeSessionResponse {
  bool Revoked = false;           // "revoked"
  std::int64_t RevokedCount = 0;  // "revoked_count", omitted when 0
};

struct RevokeAllSessionsRequest {};

struct RevokeAllSessionsResponse {
  std::int64_t RevokedCount = 0;  // "revoked_count"
};

// JSON forms (members in declaration order).
base::OrderedJson ToJson(const PingRequest& v);
base::OrderedJson ToJson(const PingResponse& v);
base::OrderedJson ToJson(const LockVaultRequest& v);
base::OrderedJson ToJson(const LockVaultResponse& v);
base::OrderedJson ToJson(const OpenSessionRequest& v);
base::OrderedJson ToJson(const OpenSessionResponse& v);
base::OrderedJson ToJson(const ResolveSessionRequest& v);
base::OrderedJson ToJson(const ResolveSessionResponse& v);
base::OrderedJson ToJson(const RevokeSessionRequest& v);
base::OrderedJson ToJson(const RevokeSessionResponse& v);
base::OrderedJson ToJson(const RevokeAllSessionsRequest& v);
base::OrderedJson ToJson(const RevokeAllSessionsResponse& v);

// Decoding. `out` is filled from `j` (null leaves it as it is); an error names the member.
// A value that is not an object: "json: cannot unmarshal <kind> into Go value of type
// runtime.<Record>".
base::Error FromJson(const base::Json& j, PingRequest& out);
base::Error FromJson(const base::Json& j, PingResponse& out);
base::Error FromJson(const base::Json& j, LockVaultRequest& out);
base::Error FromJson(const base::Json& j, LockVaultResponse& out);
base::Error FromJson(const base::Json& j, OpenSessionRequest& out);
base::Error FromJson(const base::Json& j, OpenSessionResponse& out);
base::Error FromJson(const base::Json& j, ResolveSessionRequest& out);
base::Error FromJson(const base::Json& j, ResolveSessionResponse& out);
base::Error FromJson(const base::Json& j, RevokeSessionRequest& out);
base::Error FromJson(const base::Json& j, RevokeSessionResponse& out);
base::Error FromJson(const base::Json& j, RevokeAllSessionsRequest& out);
base::Error FromJson(const base::Json& j, RevokeAllSessionsResponse& out);

// The request message: {"method":...,"params":[<params>],"id":<id>} and a newline, where
// `paramsJson` is the compact request record.
std::string EncodeRequest(std::string_view method, std::string_view paramsJson, std::uint64_t id);
// The reply message: {"id":<rawID>,"result":<resultJson>,"error":null} and a newline on
// success, {"id":<rawID>,"result":null,"error":"<text>"} on failure. `rawID` is compact JSON.
std::string EncodeReply(std::string_view rawID, std::string_view resultJson);
std::string EncodeErrorReply(std::string_view rawID, std::string_view errorText);

}  // namespace velk::daemonclient
