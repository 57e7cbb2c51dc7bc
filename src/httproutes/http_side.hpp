// The daemon's local HTTP API: its start next to the socket, the gates in front of every
// route, what the route handlers share and the throttle of master-password attempts.
//
// The daemon starts it with `startHTTPSide`: it takes the signing key from its steps' `hmacKey`,
// builds the validator, the router of the route table (http_route_table.hpp) and the handler
// chain (signature gate, reveal attestation gate, router), binds the listeners, writes the
// port file and serves until the daemon's context ends. Without a key (the keyring is unavailable
// on Linux outside the test mode) it fails with "HMAC secret not provisioned: ..." and the daemon
// keeps serving its socket alone.
//
// Everything here is safe to use from the HTTP server's connection threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "broker/broker.hpp"
#include "daemonclient/manager.hpp"
#include "httpapi/auth.hpp"
#include "httpapi/http.hpp"
#include "httpapi/reveal.hpp"
#include "paths/paths.hpp"
#include "reveal/reveal.hpp"

namespace velk::broker {
class rpcServer;
}  // namespace velk::broker

namespace velk::store {
class Keyring;
}

namespace velk::httproutes {

struct httpSide;
class revealCache;

// The local HTTP API cannot start for want of what it needs (no signing key, or not part of
// this build). The daemon then serves its socket alone and reports why in its status.
inline const base::Error ErrHTTPSideUnavailable =
    base::Error::Sentinel("local HTTP API is not part of this build");

// A started local HTTP API: the operation that closes it, and the host and port it listens on.
struct httpSideHandle {
  std::function<void()> close;
  std::string host;
  std::int64_t port = 0;
};

// The daemon's key source: the keyring's key; in the test mode (VELK_TEST exactly "1" in `env`)
// a fresh random key when the keyring has none. Errors: those of `LoadProvisionedHMACKey`,
// "generate test HTTP HMAC key: ...".
base::Result<base::SecureBytes> defaultHTTPHMACKey(const base::Context& ctx,
                                                   const base::Environment& env);

// The steps of the local HTTP API that reach beyond the daemon's own state. Each starts out as
// the real one in `env` (which must outlive them); tests replace them before the side is
// started.
struct httpSideSteps {
  explicit httpSideSteps(const base::Environment& env);

  // The signing key (`defaultHTTPHMACKey`).
  std::function<base::Result<base::SecureBytes>(const base::Context&)> hmacKey;
  // Whether the admin routes may be reached over TCP (never; only tests lift it).
  bool adminOverTCP = false;
  // Ends the process at once with status 75 after an accepted restart.
  std::function<void()> exitForRestart;
  // The keyring handed to vault creation and to the backup passphrase custody (the platform's
  // keyring, which is unavailable on Linux).
  std::function<std::shared_ptr<store::Keyring>()> keyring;
  // Revokes every session in process after a rotation (`LockVault` of the broker).
  std::function<base::Error(const broker::brokerRPC& broker,
                            const daemonclient::LockVaultRequest& request,
                            daemonclient::LockVaultResponse& reply)>
      lockVault;
  // The item a reveal request names (`defaultRevealItem`, http_reveal_routes.hpp).
  std::function<base::Result<reveal::Payload>(const base::Context& ctx, const paths::Paths& paths,
                                              std::string_view reference)>
      revealItem;
  // Where the side logs the causes of failures it keeps from the client (standard error;
  // nothing when null).
  std::ostream* errorLog;
};

base::Result<httpSideHandle> startHTTPSide(
    const base::Context& ctx, const std::shared_ptr<broker::rpcServer>& server,
    const std::shared_ptr<base::Channel<base::Error>>& errors, const paths::Paths& paths,
    httpSideSteps steps);

// Writes "velk daemon http <code>: <err>" to `log` (nothing when either is null).
void logHTTPError(std::ostream* log, std::string_view code, const base::Error& err);
// Logs "velk daemon http <code>: <err>" to `log` and answers the public envelope.
void writeRedactedHTTPError(std::ostream* log, httpapi::Response& w, int status,
                            std::string_view code, std::string_view title, const base::Error& err);
// True when the request may reach an admin route of `side`; else answers 403 "forbidden".
bool requireLocalAdminTransport(const httpSide& side, httpapi::Response& w,
                                const httpapi::Request& r);
// Answers 200 with `value` written by the one JSON response writer ("_schema" 1 first).
void writeJSON(httpapi::Response& w, const base::OrderedJson& value);
// A lenient body: empty (or white space alone) reads as {}, only the first JSON value is read
// (by `base::ParseFirst`; what follows it is not), unknown keys are ignored. Errors are the
// parser's, or "body must be a JSON object".
base::Result<base::Json> readLenientBody(const httpapi::Request& r);
// The broker as the routes call it: the daemon's shared stores, no socket peer, in process.
broker::brokerRPC inProcessBroker(const broker::rpcServer& server);

// The failed master-password attempts per caller. An attempt is reserved before the password
// is tried, so attempts that arrive together cannot all pass the check: at most three
// attempts (failed or running) count within five minutes.
class masterPasswordThrottle {
 public:
  static constexpr base::Duration kWindow = std::chrono::seconds(300);
  static constexpr std::size_t kThreshold = 3;

  // Zero and the attempt counted (until `release`d), or how long the caller must wait.
  base::Duration reserve(const std::string& caller, base::Time now);
  // Forgets the attempt reserved at `at` (its outcome does not count).
  void release(const std::string& caller, base::Time at);
  // Forgets every attempt of the caller (the password was right).
  void clear(const std::string& caller);
  // The attempts kept for the caller (for tests).
  std::size_t attempts(const std::string& caller);

 private:
  base::Mutex mu_;
  std::map<std::string, std::vector<base::Time>> attempts_ GUARDED_BY(mu_);
};

// What requests that failed their signature may write: anyone who can reach the loopback
// port can send them, so their log lines and audit events are bounded. At most `kPerWindow`
// records a minute are written; the first one beyond that writes a single notice that the rest
// of the minute is suppressed, and the others write nothing.
class failedSignatureLimiter {
 public:
  static constexpr std::size_t kPerWindow = 20;
  static constexpr base::Duration kWindow = std::chrono::minutes(1);
  enum class verdict { record, announce, suppress };

  verdict next(base::Time now);

 private:
  base::Mutex mu_;
  base::Time windowStart_ GUARDED_BY(mu_);
  std::size_t seen_ GUARDED_BY(mu_) = 0;
};

// The notices written in place of the records that the limiter suppresses.
inline constexpr std::string_view kFailedSignatureAuditSuppressed =
    "more requests failed their signature; further ones are not audited for the rest of the "
    "minute";
inline constexpr std::string_view kFailedSignatureLogSuppressed =
    "more requests failed their signature; further ones are not logged for the rest of the "
    "minute";

// The longest request path an audit event or a log line keeps, and the marker of a cut one.
inline constexpr std::size_t kLoggedPathLimit = 256;
inline constexpr std::string_view kTruncatedMarker = "...[truncated]";
// `path` cut to `kLoggedPathLimit` bytes (never inside a UTF-8 sequence) with the marker.
std::string loggedPath(std::string_view path);

// Every caller over the unix socket is the daemon's own user: "uid:<uid>"; TCP callers
// "remote:<host>", or "remote:<address>" when it does not split, else "remote:unknown".
std::string masterPasswordCallerKey(const httpapi::Request& r);
// The wait in whole seconds, rounded up.
std::int64_t retryAfterSeconds(base::Duration wait);
// {action, path, remote_addr?, user_agent?, peer_pid?}.
base::Json httpAuditDetails(const httpapi::Request& r, std::string_view action);

// What the routes share: the daemon's server state, the key copy (set before serving, read
// only afterwards) and the throttle. Route files register their handlers over one of these.
struct httpSide {
  explicit httpSide(httpSideSteps givenSteps) : steps(std::move(givenSteps)) {}

  std::shared_ptr<broker::rpcServer> server;
  base::SecureBytes key;
  masterPasswordThrottle throttle;
  httpSideSteps steps;
  // The reveal route's request ids, reveals in flight and callers' reveal times.
  std::shared_ptr<revealCache> reveals;

  // An in-process broker copy over the daemon's shared objects.
  broker::brokerRPC broker() const;
  // Opens the companion application's internal session "VELK.app" of 30 minutes.
  base::Error openAppSession(daemonclient::OpenSessionResponse& session) const;
  // Appends a security event through a fresh handle on the audit file (no audit key); the
  // outcome goes to the audit health and a success is announced as "audit.changed".
  void appendDaemonSecurityAudit(std::string_view type, const base::Json& details) const;
  void recordAttestationFailure(const httpapi::Request& r, const base::Error& err) const;
};

// Shared answers and body readers of the route handlers.
// Seconds from now (on the clock of `env`) until `until` with the fraction, 0 once past.
double secondsUntil(base::Time until, const base::Environment& env);
// The lenient body of the request (`readLenientBody`); when it cannot be read, answers the
// public 400 "bad_request" with the cause logged and gives nothing.
std::optional<base::Json> lenientBody(const httpSide& side, const httpapi::Request& r,
                                      httpapi::Response& w);
// The text of a string member (found as `Member` finds it), else "".
std::string stringMember(const base::Json& obj, std::string_view key);

// The routes of the side itself: GET and HEAD /v1/health, POST /v1/vault/unlock and
// /v1/vault/lock (after the admin gate), GET /v1/daemon/http-key/fingerprint and POST
// /v1/daemon/restart.
void handleHealth(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
void handleUnlock(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
void handleLock(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
void handleKeyFingerprint(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                          httpapi::Response& w);
void handleRestart(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                   httpapi::Response& w);

}  // namespace velk::httproutes
