/*
 * Runs the daemon's HTTP side: it starts the server, checks requests before they are routed, and
 * serves the health, unlock, lock, fingerprint and restart requests. `startHTTPSide` loads the
 * key, builds the shared `httpSide` and nests the handlers, so a request passes the signature
 * check, then the reveal attestation, then the router with its gates. The handlers reach the vault
 * through an in-process broker and record what they do in the audit log. Error replies made with
 * `writeRedactedHTTPError` send the cause to the log and a bare code and title to the client. Two
 * counters under their own locks, one for failed signatures and one for password attempts, limit
 * what repeated failures can do.
 */
#include "httproutes/http_side.hpp"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_secret.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "broker/rpc_server.hpp"
#include "httpapi/hmac_key.hpp"
#include "httpapi/server.hpp"
#include "httproutes/http_reveal_routes.hpp"
#include "httproutes/http_route_table.hpp"
#include "jsonwire/jsonwire.hpp"
#include "store/errors.hpp"
#include "store/keyring.hpp"
#include "store/store.hpp"

namespace velk::httproutes {
namespace {

using httpapi::Request;
using httpapi::Response;

// The restart reply is given this long to leave before the process ends. It is a plain wait;
// nothing confirms that the reply was sent.
constexpr base::Duration kRestartDelay = std::chrono::milliseconds(100);
// The lifetime asked for when an unlock opens its session, 30 minutes. The reply's `remaining_ttl`
// is worked out from the returned expiry, not from this number.
constexpr std::int64_t kAppSessionTTLSeconds = 1800;
constexpr std::string_view kAppHostLabel = "VELK.app";
constexpr std::string_view kAdminOverTCPRefused =
    "vault admin operations require the local unix socket on this platform";

// Only the exact value `1` counts; an unset variable or `true` leaves test mode off.
bool testMode(const base::Environment& env) {
  return env.processes.Getenv("VELK_TEST").value_or("") == "1";
}

// The build's developer team identifier for the companion application's requirement.
constexpr std::string_view kAppTeamID = "VELKDEVTEAM";

// The attestor for reveal requests: the companion application of this team.
base::Result<std::shared_ptr<httpapi::Attestor>> newVELKAppAttestor() {
  auto requirement = httpapi::VELKAppDesignatedRequirement(kAppTeamID);
  if (!requirement) return base::Fail(requirement.error());
  return httpapi::NewDesignatedRequirementAttestor(*requirement);
}

// The signature gate: a refused reveal request is audited and answered 403, an oversized
// body 413, every other failure 401; the client sees only the public envelope. Anyone who
// reaches the port can fail the check, so its log lines (to `log`) and audit events are
// rate-limited on the clock of `env`, which outlives the handler.
httpapi::Handler hmacValidatorMiddleware(std::shared_ptr<httpapi::Validator> validator,
                                         httpapi::AttestationRecorder recorder, std::ostream* log,
                                         httpapi::Handler next, const base::Environment& env) {
  // Audit events and log lines have separate budgets, because only refused reveal requests use the
  // first while every failed check uses the second. Shared pointers let copies of the handler
  // count together.
  auto audited = std::make_shared<failedSignatureLimiter>();
  auto logged = std::make_shared<failedSignatureLimiter>();
  return [validator = std::move(validator), recorder = std::move(recorder), next = std::move(next),
          audited, logged, log, &env](Request& r, Response& w) {
    // Without a validator nothing is forwarded; the request ends in a 500.
    if (!validator) {
      writeRedactedHTTPError(log, w, 500, "config_error", "Server misconfigured",
                             base::Error::New("hmac validator unavailable"));
      return;
    }
    // An empty error means the signature was accepted. Attestation, routing and the transport gate
    // all lie behind `next`, so they see only requests that passed here.
    base::Error err = validator->Validate(r);
    if (!err) {
      next(r, w);
      return;
    }
    const bool reveal = httpapi::IsRevealRequest(r);
    if (reveal && recorder) {
      // While the budget lasts, the event carries the real cause. The first one beyond it is
      // replaced by a notice that further events are held back, and later ones leave no event
      // until a new window starts.
      switch (audited->next(env.clock.Now())) {
        case failedSignatureLimiter::verdict::record:
          recorder(r, err);
          break;
        case failedSignatureLimiter::verdict::announce:
          recorder(r, base::Error::New(std::string(kFailedSignatureAuditSuppressed)));
          break;
        case failedSignatureLimiter::verdict::suppress:
          break;
      }
    }
    int status = 401;
    std::string_view code = "unauthorized", title = "Unauthorized";
    // The reveal test comes first, so an oversized reveal request is answered 403 and not 413.
    if (reveal) {
      status = 403, code = "forbidden", title = "Forbidden";
    } else if (base::Is(err, httpapi::ErrBodyTooLarge)) {
      status = 413, code = "request_too_large", title = "Request Entity Too Large";
    }
    // This must follow the choice of status, since it may overwrite `err`, and the body-size test
    // above needs the original error.
    switch (logged->next(env.clock.Now())) {
      case failedSignatureLimiter::verdict::record:
        break;
      case failedSignatureLimiter::verdict::announce:
        err = base::Error::New(std::string(kFailedSignatureLogSuppressed));
        break;
      case failedSignatureLimiter::verdict::suppress:
        err = {};  // answered, but not logged
        break;
    }
    writeRedactedHTTPError(log, w, status, code, title, err);
  };
}

}  // namespace

// The reply is constant and reads no shared state, so it is the same whether the vault is open or
// locked.
void handleHealth(const std::shared_ptr<httpSide>&, Request&, Response& w) {
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.body = "{\"ok\":true}\n";  // a HEAD reply leaves it out
}

// Opening the vault here serves as proof that the caller may unlock it: the opened handle is
// dropped at the end of its branch, and what lasts is the session opened afterwards.
void handleUnlock(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  // The body and its decoded tree hold the master password: both are wiped on the way out.
  base::ScopeExit wipeBody([&r] { base::SecureWipe(r.body.data(), r.body.size()); });
  auto body = lenientBody(*side, r, w);
  if (!body) return;
  // Declared after `body`, so it runs before the tree is destroyed. `password` below is a view
  // into this tree and must not be used once it is wiped.
  base::ScopeExit wipeTree([&body] { base::WipeStrings(*body); });
  const std::string method = base::TrimSpace(stringMember(*body, "method"));
  const base::Context ctx = base::Context::Background();
  store::Store vault =
      store::Store::NewForPaths(side->server->paths, side->server->env(),
                                std::make_shared<store::unsupportedKeyring>());
  if (method == "device-owner") {
    auto opened = vault.OpenWithConvenienceUnlock(ctx);
    if (!opened) {
      writeRedactedHTTPError(side->steps.errorLog, w, 423, "vault_locked", "Vault locked",
                             opened.error());
      return;
    }
  } else if (method == "master-password") {
    const base::Json* given = base::Member(*body, "master_password");
    std::string_view password;
    if (given != nullptr && given->is_string()) password = given->get_ref<const std::string&>();
    // Trimming serves this test alone; the password goes to the vault with its own spaces intact.
    if (base::TrimSpaceView(password).empty()) {
      httpapi::WriteErrorEnvelope(w, 400, "bad_request", "Bad request",
                                  "master_password is required");
      return;
    }
    const std::string caller = masterPasswordCallerKey(r);
    const base::Time at = side->server->env().clock.Now();
    // The attempt is booked before the password is checked, so parallel requests cannot all slip
    // under the limit while the checks run. The outcome then settles it: success clears the
    // caller's record, a wrong password leaves the booking, another failure takes it back.
    if (const base::Duration wait = side->throttle.reserve(caller, at); wait.count() > 0) {
      w.setHeader("Retry-After", std::to_string(retryAfterSeconds(wait)));
      httpapi::WriteErrorEnvelope(w, 429, "master_password_rate_limited", "Too many attempts",
                                  "too many failed unlock attempts; wait before retrying");
      return;
    }
    auto opened = vault.OpenWithPassword(ctx, password);
    if (opened) {
      side->throttle.clear(caller);
    } else if (base::Is(opened.error(), store::ErrInvalidMasterPassword)) {
      httpapi::WriteErrorEnvelope(w, 403, "invalid_master_password", "Invalid master password",
                                  "master password is incorrect");
      return;  // the reserved attempt stays as the failure
    } else {
      // The vault failed for a reason other than the password, so this must not count against the
      // caller. `at` is the very time given to `reserve`, by which the booking is found again.
      side->throttle.release(caller, at);
      writeRedactedHTTPError(side->steps.errorLog, w, 423, "vault_locked", "Vault locked",
                             opened.error());
      return;
    }
  } else {
    httpapi::WriteErrorEnvelope(w, 400, "bad_request", "Bad request",
                                "unlock method must be device-owner or master-password");
    return;
  }

  daemonclient::OpenSessionResponse session;
  if (base::Error err = side->openAppSession(session)) {
    writeRedactedHTTPError(side->steps.errorLog, w, 500, "unlock_failed", "Unlock failed", err);
    return;
  }
  // Written only after the session exists, so a failed unlock leaves no approval. By now `method`
  // is one of the two accepted words, not free text from the client.
  side->broker().appendAudit(
      "approve", "daemon",
      {{"action", "vault.unlock"}, {"auth_method", method}, {"internal", true}});
  base::OrderedJson reply = base::OrderedJson::object();
  reply["unlocked"] = true;
  reply["remaining_ttl"] = secondsUntil(session.ExpiresAt, side->server->env());
  writeJSON(w, reply);
}

void handleLock(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  auto body = lenientBody(*side, r, w);
  if (!body) return;
  daemonclient::LockVaultResponse locked;
  // A missing or non-string `cause` reaches the broker as an empty string; the lock goes ahead all
  // the same.
  if (base::Error err = side->broker().LockVault({stringMember(*body, "cause")}, locked)) {
    writeRedactedHTTPError(side->steps.errorLog, w, 500, "lock_failed", "Lock failed", err);
    return;
  }
  base::OrderedJson reply = base::OrderedJson::object();
  reply["revoked_count"] = locked.RevokedCount;
  reply["locked"] = true;
  writeJSON(w, reply);
}

void handleKeyFingerprint(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  base::Json details = httpAuditDetails(r, "daemon.http_key.fingerprint");
  // Both outcomes are audited before the reply is written: an empty key as a denial, a fingerprint
  // given out as an approval.
  if (side->key.size() == 0) {
    details["result"] = "missing_key";
    side->appendDaemonSecurityAudit("deny", details);
    httpapi::WriteErrorEnvelope(w, 503, "hmac_key_unavailable", "HMAC key unavailable",
                                "daemon HTTP HMAC key is not available");
    return;
  }
  details["result"] = "revealed";
  side->appendDaemonSecurityAudit("approve", details);
  std::string fingerprint = httpapi::HMACKeyFingerprintForKey(side->key);
  // The cast to `unsigned char` is needed because `std::toupper` is undefined for negative values,
  // which a plain `char` may hold.
  for (char& c : fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  base::OrderedJson reply = base::OrderedJson::object();
  reply["_schema"] = 1;
  reply["fingerprint"] = fingerprint;
  writeJSON(w, reply);
}

void handleRestart(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  auto body = lenientBody(*side, r, w);
  if (!body) return;
  std::string reason = base::TrimSpace(stringMember(*body, "reason"));
  if (reason.empty()) reason = "operator";
  daemonclient::LockVaultResponse locked;
  // Locking comes first, and if it fails the process keeps running and the client gets a 500. The
  // broker is given a fixed cause; the caller's `reason` is only echoed in the reply.
  if (base::Error err = side->broker().LockVault({"daemon-restart"}, locked)) {
    writeRedactedHTTPError(side->steps.errorLog, w, 500, "restart_failed", "Restart failed", err);
    return;
  }
  base::OrderedJson reply = base::OrderedJson::object();
  reply["accepted"] = true;
  reply["reason"] = reason;
  writeJSON(w, reply);
  // The reply goes out before the process ends; the normal shutdown does not run.
  std::thread([exit = side->steps.exitForRestart] {
    // The thread is detached and outlives the handler, so it works on its own copy of the exit
    // step and touches neither the request nor the response.
    std::this_thread::sleep_for(kRestartDelay);
    exit();
  }).detach();
}

broker::brokerRPC httpSide::broker() const { return inProcessBroker(*server); }

base::Error httpSide::openAppSession(daemonclient::OpenSessionResponse& session) const {
  daemonclient::OpenSessionRequest open;
  open.HostLabel = std::string(kAppHostLabel);
  open.ConsumerName = std::string(kAppHostLabel);
  open.TTLSeconds = kAppSessionTTLSeconds;
  open.Internal = true;
  return broker().OpenSession(open, session);
}

// Appends one entry and reports the outcome. A log that cannot be opened is treated as a failed
// append, and neither failure reaches the caller, whose request goes on.
void httpSide::appendDaemonSecurityAudit(std::string_view type, const base::Json& details) const {
  base::Error outcome;
  audit::LogPtr log = audit::NewForPaths(server->paths, server->env());
  if (!log) {
    outcome = broker::ErrAuditLoggerUnavailable;
  } else if (auto appended = log->Append(type, "daemon", details); !appended) {
    outcome = appended.error();
  }
  // Success is reported too, as an empty error, so the audit state hears of both outcomes.
  if (server->auditState) server->auditState->RecordAppendResult(outcome);
  // Listeners are told only after a successful append, when there is a new entry to read.
  if (!outcome && server->events) {
    server->events->publish("audit.changed", "{\"type\":" + base::EncodeString(type) + "}");
  }
}

// Receives failures of both the signature check and the attestation. The client chooses the path,
// so `loggedPath` bounds its length before it enters the audit log.
void httpSide::recordAttestationFailure(const Request& r, const base::Error& err) const {
  base::Json details = {{"action", "transport.attestation.failed"},
                        {"path", r.target.empty() ? "" : loggedPath(r.escapedPath())},
                        {"error", err.message()}};
  server->appendPeerRejectAudit(details);
}

// Sets the status to 200 itself, so it is for successful replies. Headers such as an ETag may be
// added afterwards.
void writeJSON(Response& w, const base::OrderedJson& value) {
  std::ostringstream out;
  (void)jsonwire::WriteResponse(out, value);
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.body = out.str();
}

// An expiry in the past gives 0 and not a negative number; fractions are kept, so 1500 ms gives
// 1.5.
double secondsUntil(base::Time until, const base::Environment& env) {
  const base::Duration left = until.Sub(env.clock.Now());
  return left.count() <= 0 ? 0.0 : std::chrono::duration<double>(left).count();
}

// A blank body counts as an empty object, so a client may leave the body out and the handler sees
// only missing members. Other JSON, such as `[1]` or `null`, is an error.
base::Result<base::Json> readLenientBody(const Request& r) {
  if (base::TrimSpaceView(r.body).empty()) return base::Json::object();
  auto value = base::ParseFirst(r.body);
  if (!value) return base::Fail(value.error());
  if (!value->is_object()) return base::Fail(base::Error::New("body must be a JSON object"));
  return value;
}

// An empty result means the 400 reply is already in `w`, and the caller must return without
// writing another.
std::optional<base::Json> lenientBody(const httpSide& side, const Request& r, Response& w) {
  auto body = readLenientBody(r);
  if (!body) {
    writeRedactedHTTPError(side.steps.errorLog, w, 400, "bad_request", "Bad request", body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

// Absent and wrongly typed members look alike to the caller: `{"method": 5}` reads as an empty
// method, which `handleUnlock` refuses with 400.
std::string stringMember(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// Supplies the real steps. Two of them keep a reference to `env`, which must outlive this object
// and its copies. The restart step uses `std::_Exit`, which runs no destructors or exit handlers,
// so whatever must be kept has to be written before it is called.
httpSideSteps::httpSideSteps(const base::Environment& env)
    : hmacKey([&env](const base::Context& ctx) { return defaultHTTPHMACKey(ctx, env); }),
      exitForRestart([] { std::_Exit(75); }),
      keyring([] { return store::NewDefaultKeyring(); }),
      lockVault(
          [](const broker::brokerRPC& broker, const daemonclient::LockVaultRequest& request,
             daemonclient::LockVaultResponse& reply) { return broker.LockVault(request, reply); }),
      revealItem([&env](const base::Context& ctx, const paths::Paths& paths,
                        std::string_view reference) {
        return defaultRevealItem(ctx, paths, reference, env);
      }),
      errorLog(&std::cerr) {}

base::Result<base::SecureBytes> defaultHTTPHMACKey(const base::Context&,
                                                   const base::Environment& env) {
  auto keyring = store::NewDefaultKeyring();
  auto key = httpapi::LoadProvisionedHMACKey(keyring.get(), env);
  // A provisioned key is preferred even in test mode, and outside it a load failure is returned as
  // it is. Only a failed load in test mode goes on to a random key, which is not stored here, so
  // another call gives a different one.
  if (key || !testMode(env)) return key;
  base::SecureBytes fresh(httpapi::kHMACKeyBytes);
  if (base::Error err = env.random.Fill(std::span<uint8_t>(fresh.data(), fresh.size()))) {
    return base::Fail(base::Errorf(err, "generate test HTTP HMAC key: {}", err));
  }
  return fresh;
}

// An empty error writes nothing, which is how the signature gate answers a request without logging
// it.
void logHTTPError(std::ostream* log, std::string_view code, const base::Error& err) {
  if (!err || log == nullptr) return;
  *log << fmt::format("velk daemon http {}: {}\n", code, err.message());
  // Flushed at once, since `std::_Exit` need not write out buffered lines.
  log->flush();
}

// The error's message goes to the log alone; the client's envelope is built from the code and
// title, so neither should contain private detail.
void writeRedactedHTTPError(std::ostream* log, Response& w, int status, std::string_view code,
                            std::string_view title, const base::Error& err) {
  logHTTPError(log, code, err);
  httpapi::WritePublicErrorEnvelope(w, status, code, title);
}

// On false the 403 reply is already written and the caller must stop. `adminOverTCP` lifts the
// restriction for the whole side, not for one request.
bool requireLocalAdminTransport(const httpSide& side, Response& w, const Request& r) {
  if (httpapi::IsUnixTransport(r)) return true;
  if (side.steps.adminOverTCP) return true;
  writeRedactedHTTPError(side.steps.errorLog, w, 403, "forbidden", "Forbidden",
                         base::Error::New(std::string(kAdminOverTCPRefused)));
  return false;
}

broker::brokerRPC inProcessBroker(const broker::rpcServer& server) {
  broker::brokerRPC b = server.broker(0);
  // Set on this local object, so other brokers of the same server are not marked.
  b.inProcess = true;
  return b;
}

base::Result<httpSideHandle> startHTTPSide(
    const base::Context& ctx, const std::shared_ptr<broker::rpcServer>& server,
    const std::shared_ptr<base::Channel<base::Error>>& errors, const paths::Paths& given,
    httpSideSteps steps) {
  // The key step has to run before `steps` is moved into the side below.
  auto key = steps.hmacKey(ctx);
  if (!key) {
    // Without a key the daemon serves its socket alone (ErrHTTPSideUnavailable).
    return base::Fail(
        base::Error::WithCause("HMAC secret not provisioned: " + key.error().message(),
                               base::Error::Join({key.error(), ErrHTTPSideUnavailable})));
  }
  const base::Environment& env = server->env();
  auto validator = httpapi::NewValidator(*key, {}, {}, 0, [&env] { return env.clock.Now(); });
  if (!validator) return base::Fail(validator.error());
  auto side = std::make_shared<httpSide>(std::move(steps));
  side->server = server;
  side->key = *key;
  side->reveals = std::make_shared<revealCache>();

  auto attestor = newVELKAppAttestor();
  if (!attestor) return base::Fail(attestor.error());
  // The recorder holds the side by shared pointer, as it is called from handlers long after this
  // function has returned.
  auto recorder = [side](const Request& r, const base::Error& err) {
    side->recordAttestationFailure(r, err);
  };
  auto router = std::make_shared<httpapi::Router>(newRouter(side));
  // Nested from the inside out: the router is innermost and the signature check outermost. The
  // same recorder serves both checks, and `env` is held by reference, so it must outlive the
  // server.
  httpapi::Handler chain =
      hmacValidatorMiddleware(*validator, recorder, side->steps.errorLog,
                              httpapi::RevealAttestationMiddlewareWithAudit(
                                  [router](Request& r, Response& w) { router->Serve(r, w); },
                                  *attestor, httpapi::PeerPIDFromContext, recorder),
                              env);

  const paths::Paths p = daemonclient::normalizeHTTPPaths(given, env);
  httpapi::Options options;
  options.handler = std::move(chain);
  options.UnixSocketPath = p.HTTPUnixSocketPath;
  options.PeerPID = server->peerPID;
  options.PeerUID = server->peerUID;
  options.StartedAt = server->startedAt;
  auto started = httpapi::NewServer(p, std::move(options), env);
  if (!started) {
    return base::Fail(base::Errorf(started.error(), "start http api: {}", started.error()));
  }
  std::shared_ptr<httpapi::Server> http = *started;
  const httpapi::PortFileState& ports = http->portState();

  auto serving = std::make_shared<std::thread>([http, ctx, errors] {
    // An error after `ctx` is done belongs to an ordinary shutdown and is not reported. `TrySend`
    // is used so that the thread does not wait for a reader.
    if (base::Error err = http->Serve(ctx); err && !ctx.Done() && errors) {
      errors->TrySend(base::Errorf(err, "serve http api: {}", err));
    }
  });
  httpSideHandle handle;
  // Closing must come before the join, which would otherwise wait for `Serve` to return. The
  // joinable test lets a later second call pass. The owner must call this before dropping the
  // handle, as destroying a thread that is still joinable ends the process.
  handle.close = [http, serving] {
    (void)http->Close();
    if (serving->joinable()) serving->join();
  };
  if (ports.V4 == 0 && ports.V6 != 0) {
    handle.host = "::1";
    handle.port = ports.V6;
  } else {
    handle.host = "127.0.0.1";
    handle.port = ports.V4;
  }
  return handle;
}

// --- what failed signatures may write ---------------------------------------------------------

failedSignatureLimiter::verdict failedSignatureLimiter::next(base::Time now) {
  base::MutexLock lock(mu_);
  // A new window starts on the first call, once the old one has run out, or when the clock has
  // moved back before its start; without the last case a backward step could hold the limiter shut
  // for long.
  if (seen_ == 0 || !now.Before(windowStart_.Add(kWindow)) || now.Before(windowStart_)) {
    windowStart_ = now;
    seen_ = 0;
  }
  ++seen_;
  // With a `kPerWindow` of 5, calls 1 to 5 are recorded, call 6 announces the silence and calls
  // from 7 on are suppressed.
  if (seen_ <= kPerWindow) return verdict::record;
  return seen_ == kPerWindow + 1 ? verdict::announce : verdict::suppress;
}

std::string loggedPath(std::string_view path) {
  if (path.size() <= kLoggedPathLimit) return std::string(path);
  // `path[cut]` is the first byte to be dropped and exists because the path is longer than the
  // limit. If it is the second byte of a two-byte character, the cut moves back one and the whole
  // character goes. The marker is added on top of the limit.
  std::size_t cut = kLoggedPathLimit;
  // Back up to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
  return std::string(path.substr(0, cut)) + std::string(kTruncatedMarker);
}

// --- the master-password throttle -------------------------------------------------------------

base::Duration masterPasswordThrottle::reserve(const std::string& caller, base::Time now) {
  base::MutexLock lock(mu_);
  std::vector<base::Time>& times = attempts_[caller];
  const base::Time cutoff = now.Add(-kWindow);
  // Expired attempts are dropped before counting. One exactly `kWindow` old is not before the
  // cutoff and still counts.
  std::erase_if(times, [&](const base::Time& t) { return t.Before(cutoff); });
  if (times.size() >= kThreshold) {
    // Times are appended as attempts come in, so the front is taken as the oldest and its expiry
    // frees the next place. With a 60 s window, an oldest attempt 45 s ago gives a wait of 15 s.
    const base::Duration wait = times.front().Add(kWindow).Sub(now);
    // Zero means the attempt was accepted, so a refusal must never return it; an oldest attempt
    // expiring right now would otherwise do so.
    return std::max<base::Duration>(wait, std::chrono::seconds(1));
  }
  times.push_back(now);
  return base::Duration::zero();
}

void masterPasswordThrottle::release(const std::string& caller, base::Time at) {
  base::MutexLock lock(mu_);
  auto it = attempts_.find(caller);
  if (it == attempts_.end()) return;
  // Takes back a single booking even if two share the same time, so a parallel attempt by the same
  // caller keeps its own.
  if (auto t = std::find(it->second.begin(), it->second.end(), at); t != it->second.end()) {
    it->second.erase(t);
  }
  // Callers without bookings are removed, so the map does not keep empty entries.
  if (it->second.empty()) attempts_.erase(it);
}

void masterPasswordThrottle::clear(const std::string& caller) {
  base::MutexLock lock(mu_);
  attempts_.erase(caller);
}

// Expired attempts are included until the next `reserve` for this caller drops them.
std::size_t masterPasswordThrottle::attempts(const std::string& caller) {
  base::MutexLock lock(mu_);
  auto it = attempts_.find(caller);
  return it == attempts_.end() ? 0 : it->second.size();
}

// Names the caller whose attempts are counted together: the user id on the unix socket, otherwise
// the remote host. The port is left out because it changes between connections, and each new one
// would start a fresh count.
std::string masterPasswordCallerKey(const Request& r) {
  if (r.unixTransport && r.peerUID) return "uid:" + std::to_string(*r.peerUID);
  const std::string addr = base::TrimSpace(r.remoteAddr);
  if (addr.empty()) return "remote:unknown";
  const auto colon = addr.rfind(':');
  if (colon != std::string::npos && colon + 1 < addr.size()) {
    std::string host = addr.substr(0, colon);
    if (base::HasPrefix(host, "[") && base::HasSuffix(host, "]")) {
      host = host.substr(1, host.size() - 2);
    }
    if (!host.empty() && (host.find(':') == std::string::npos || addr[0] == '[')) {
      return "remote:" + host;
    }
  }
  return "remote:" + addr;
}

std::int64_t retryAfterSeconds(base::Duration wait) {
  // Rounded up, so that 1.2 s becomes 2; rounding down would invite the client back while it is
  // still refused.
  return static_cast<std::int64_t>(std::ceil(std::chrono::duration<double>(wait).count()));
}

// Members without a value are left out, so a reader of the log must not expect them all; the
// process id appears only when it is positive.
base::Json httpAuditDetails(const Request& r, std::string_view action) {
  base::Json details = {{"action", std::string(action)}};
  if (!r.target.empty()) details["path"] = r.escapedPath();
  if (const std::string addr = base::TrimSpace(r.remoteAddr); !addr.empty()) {
    details["remote_addr"] = addr;
  }
  if (const std::string agent = base::TrimSpace(r.header("User-Agent")); !agent.empty()) {
    details["user_agent"] = agent;
  }
  if (r.peerPID > 0) details["peer_pid"] = r.peerPID;
  return details;
}

}  // namespace velk::httproutes
