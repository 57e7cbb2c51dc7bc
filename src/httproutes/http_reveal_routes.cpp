/*
 * Answers reveal requests by sealing one item's value under a key bound to that item and request
 * id. A request passes the route and id checks, then the cached answers, then the test for a live
 * session. After that, begin names one leader per id, and duplicates wait on its marker. The
 * leader checks the rate, looks the item up, seals it, writes the audit event and only then fills
 * in the success. revealCache guards its maps with one mutex, and each begin that names a leader
 * needs a finish for the same id, or waiters block for good.
 */
#include "httproutes/http_reveal_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/crypto_aad.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "broker/access_matrix_methods.hpp"
#include "broker/rpc_server.hpp"
#include "httpapi/reveal.hpp"
#include "store/errors.hpp"
#include "store/keyring.hpp"
#include "store/store.hpp"

namespace velk::httproutes {
namespace {

using httpapi::Request;
using httpapi::Response;

// Sent to the client as ttl_s; keep it equal to revealCache::kLifetime, which decides how long a
// retry really finds the answer.
constexpr std::int64_t kRevealTTLSeconds = 60;

// Takes both letter cases. Request ids are later compared as sent, so one UUID in upper and in
// lower case makes two separate reveals.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers without a known pid share the name "pid:unknown", and with it one rate limit and each
// other's cached answers.
std::string revealActor(const Request& r) {
  return r.peerPID > 0 ? "pid:" + std::to_string(r.peerPID) : "pid:unknown";
}

// A missing store and a locked one both give an empty list, which handleHTTPReveal treats as a
// locked vault.
std::vector<std::string> liveSessionIDs(brokerstate::SessionStore* sessions) {
  std::vector<std::string> ids;
  if (sessions == nullptr || sessions->IsLocked()) return ids;
  for (const brokerstate::Session& s : sessions->Snapshot()) ids.push_back(s.ID);
  return ids;
}

// One common id is enough. An empty list on either side gives false, so pruning with no live
// session drops every row.
bool sharesSession(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& id) {
    return std::find(b.begin(), b.end(), id) != b.end();
  });
}

base::Error usedForAnother(std::string_view id, std::string_view how) {
  return base::NewError("VELK-Request-Id {} {} for a different reveal request", base::Quote(id),
                        how);
}

// The sealed record of one reveal, followed by a line feed.
base::Result<std::string> sealedReply(base::ByteView httpKey, std::string_view requestID,
                                      const reveal::Payload& item, base::Time retrievedAt) {
  // The key uses the item's own id, not the reference in the path. The client finds that id and
  // the request id in the record and needs both to derive the same key.
  const base::SecureBytes key = deriveRevealKey(httpKey, item.ID, requestID);
  // An item without a value is sealed as empty text instead of failing.
  const std::string_view value = item.Value ? item.Value->view() : std::string_view();
  auto sealed = base::AesGcmSealWithAAD(key, value, revealAdditionalData(item.ID, requestID));
  if (!sealed) return base::Fail(base::Errorf(sealed.error(), "seal reveal: {}", sealed.error()));
  // The sealed bytes start with the nonce; nonce and box are views into them, so sealed must
  // outlive both.
  const base::ByteView nonce(sealed->data(), base::kAesGcmNonceSize);
  const base::ByteView box(sealed->data() + base::kAesGcmNonceSize,
                           sealed->size() - base::kAesGcmNonceSize);
  base::OrderedJson record = base::OrderedJson::object();
  record["_schema"] = 1;
  record["id"] = item.ID;
  record["name"] = item.Name;
  record["version"] = base::FormatRFC3339Nano(item.UpdatedAt);
  record["value"] = base::Base64Encode(box);
  record["algorithm"] = std::string(kRevealAlgorithm);
  record["nonce"] = base::Base64Encode(nonce);
  record["retrieved_at"] = base::FormatRFC3339Nano(retrievedAt);
  record["ttl_s"] = kRevealTTLSeconds;
  record["request_id"] = std::string(requestID);
  auto text = base::EncodeChecked(record);
  if (!text) return base::Fail(text.error());
  return *text + "\n";
}

// The "read" event that must be written before a value leaves; its outcome goes to the audit
// health.
base::Error appendRevealAudit(const broker::rpcServer& server, std::string_view actor,
                              std::string_view requestID, const reveal::Payload& item) {
  base::Error outcome;
  // A missing audit logger counts as a failed append, so no value leaves without its event.
  if (!server.audit) {
    outcome = broker::ErrAuditLoggerUnavailable;
  } else if (auto appended = server.audit->Append("read", actor,
                                                  base::Json{{"action", "secret.reveal"},
                                                             {"surface", "http"},
                                                             {"item_id", item.ID},
                                                             {"item_name", item.Name},
                                                             {"request_id", std::string(requestID)},
                                                             {"outcome", "encrypted"}});
             !appended) {
    outcome = appended.error();
  }
  // Runs after good and failed appends alike; on success outcome is still the empty error.
  if (server.auditState) server.auditState->RecordAppendResult(outcome);
  return outcome;
}

// The leader's part of a reveal: everything after the request id was claimed. Answers `w`;
// true when it answered the sealed value.
bool leadReveal(const std::shared_ptr<httpSide>& side, revealCache& cache, const Request& r,
                Response& w, std::string_view ref, std::string_view requestID,
                std::string_view actor) {
  const base::Environment& env = side->server->env();
  // Only leaders reach this, so cached retries and waiting duplicates cost nothing. The attempt is
  // counted before the lookup, so a reveal that then fails still uses up one of the ten.
  if (!cache.allow(actor, env.clock.Now())) {
    httpapi::WriteErrorEnvelope(w, 429, "rate_limited", "Rate limited", "too many reveal requests");
    return false;
  }
  const paths::Paths& paths = side->server->paths;
  auto item = reveal::Run(base::Context::Background(), ref,
                          [&](const base::Context& ctx, std::string_view reference) {
                            return side->steps.revealItem(ctx, paths, reference);
                          });
  if (!item) {
    const base::Error& err = item.error();
    // These known failures get fixed texts; any other error goes through the redacting writer and
    // the error log.
    if (base::Is(err, store::ErrItemNotFound)) {
      httpapi::WriteErrorEnvelope(w, 404, "not_found", "Not found", "secret not found");
    } else if (base::Is(err, store::ErrKeyringUnavailable) ||
               base::Is(err, store::ErrInvalidMasterPassword) ||
               base::Is(err, store::ErrVaultNotInitialized)) {
      httpapi::WriteErrorEnvelope(w, 423, "vault_locked", "Vault locked",
                                  "vault contents are not available to the daemon");
    } else {
      writeRedactedHTTPError(side->steps.errorLog, w, 500, "reveal_failed", "Reveal failed", err);
    }
    return false;
  }
  // Without a secret key the HMAC would rest only on the label and the two ids, and the record
  // itself shows both ids.
  if (side->key.size() == 0) {
    httpapi::WriteErrorEnvelope(w, 500, "reveal_failed", "Reveal failed",
                                "HTTP reveal key is unavailable");
    return false;
  }
  // Sealing comes before the audit event, because the event reports the outcome "encrypted" and
  // must not do so for a value that failed to seal.
  auto body = sealedReply(side->key, requestID, *item, env.clock.Now());
  if (!body) {
    writeRedactedHTTPError(side->steps.errorLog, w, 500, "reveal_failed", "Reveal failed",
                           body.error());
    return false;
  }
  // When the event cannot be written, the sealed body is dropped and the client gets the 500
  // instead.
  if (base::Error err = appendRevealAudit(*side->server, actor, requestID, *item)) {
    writeRedactedHTTPError(side->steps.errorLog, w, 500, "audit_failed", "Audit failed", err);
    return false;
  }
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.body = std::move(*body);
  return true;
}

void handleHTTPReveal(const std::shared_ptr<httpSide>& side, revealCache& cache, Request& r,
                      Response& w) {
  const httpapi::RevealRef ref = httpapi::RevealSecretRef(r);
  if (!ref.isReveal) {
    writeRedactedHTTPError(side->steps.errorLog, w, 404, "not_found", "Not found",
                           base::Error::New("not a reveal route"));
    return;
  }
  const std::string requestID = base::TrimSpace(r.header("VELK-Request-Id"));
  if (!isUUIDV7(requestID)) {
    httpapi::WriteErrorEnvelope(w, 400, "bad_request", "Bad request",
                                "VELK-Request-Id must be a UUIDv7 value");
    return;
  }
  const std::string actor = revealActor(r);
  brokerstate::SessionStore* sessions = side->server->sessions.get();
  // This one snapshot serves get, begin and finish. The cached row is thus tied to the sessions
  // live at the start, and if they all end during the reveal, the next lookup drops it.
  std::vector<std::string> live = liveSessionIDs(sessions);
  const base::Environment& env = side->server->env();

  // Comes before the empty-session test without leaking an old answer: with no live session get
  // first prunes every row, so a locked vault falls through to the 423.
  auto cached = cache.get(requestID, actor, ref.ref, env.clock.Now(), live);
  if (!cached) {
    writeRedactedHTTPError(side->steps.errorLog, w, 409, "request_id_conflict",
                           "Request ID conflict", cached.error());
    return;
  }
  if (*cached) {
    w = **cached;
    return;
  }
  if (live.empty()) {
    httpapi::WriteErrorEnvelope(w, 423, "vault_locked", "Vault locked",
                                "unlock the vault before revealing secrets");
    return;
  }
  // Another thread may have started or finished the same id since get, so begin looks again under
  // the lock that also registers the leader.
  auto begun = cache.begin(requestID, actor, ref.ref, env.clock.Now(), live);
  if (!begun) {
    writeRedactedHTTPError(side->steps.errorLog, w, 409, "request_id_conflict",
                           "Request ID conflict", begun.error());
    return;
  }
  if (!begun->leader) {
    // A duplicate gets the first request's answer, whatever it was.
    w = cache.wait(begun->marker);
    return;
  }
  // Stays false when leadReveal throws, so the error reaches the waiters but is not cached.
  bool succeeded = false;
  try {
    succeeded = leadReveal(side, cache, r, w, ref.ref, requestID, actor);
  } catch (...) {
    // Waiters must never block on a leader that is gone.
    writeRedactedHTTPError(side->steps.errorLog, w, 500, "reveal_failed", "Reveal failed",
                           base::Error::New("reveal ended unexpectedly"));
  }
  // Failures are finished too, which frees the id for a new try. The clock is read again, so the
  // lifetime counts from the end of the work.
  cache.finish(requestID, w, succeeded, env.clock.Now(), std::move(live));
}

}  // namespace

base::Result<reveal::Payload> defaultRevealItem(const base::Context& ctx,
                                                     const paths::Paths& paths,
                                                     std::string_view reference,
                                                     const base::Environment& env) {
  const store::Store vault =
      store::Store::NewForPaths(paths, env, std::make_shared<store::unsupportedKeyring>());
  auto handle = vault.OpenWithConvenienceUnlock(ctx);
  if (!handle) return base::Fail(handle.error());
  return reveal::Find(*handle, reference);
}

// The length test comes first and keeps every index below, up to id[14], in range.
bool isUUIDV7(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHex(id[i])) return false;
  }
  return id[14] == '7';
}

// The NUL keeps the two ids apart: "ab" with "c" and "a" with "bc" would otherwise give the same
// bytes.
std::string revealAdditionalData(std::string_view itemID, std::string_view requestID) {
  std::string data(itemID);
  data.push_back('\0');
  data.append(requestID);
  return data;
}

base::SecureBytes deriveRevealKey(base::ByteView httpKey, std::string_view itemID,
                                  std::string_view requestID) {
  std::string input(kRevealKeyLabel);
  input.push_back('\0');
  input += revealAdditionalData(itemID, requestID);
  base::Digest256 mac = base::HmacSha256(httpKey, input);
  base::SecureBytes key(mac.data(), mac.size());
  // The digest is key material too, so it is wiped once key has been built from it.
  base::SecureWipe(mac.data(), mac.size());
  return key;
}

void revealCache::pruneLocked(base::Time now, const std::vector<std::string>& liveSessions) {
  std::erase_if(rows_, [&](const auto& entry) {
    const row& kept = entry.second;
    // A row is already dead at its expiry instant: one cached at second 0 is dropped at second 60.
    return !kept.expiresAt.After(now) || !sharesSession(kept.sessionIDs, liveSessions);
  });
}

base::Result<std::optional<httpapi::Response>> revealCache::get(
    std::string_view id, std::string_view actor, std::string_view ref, base::Time now,
    const std::vector<std::string>& liveSessions) {
  base::MutexLock lock(mu_);
  pruneLocked(now, liveSessions);
  auto it = rows_.find(id);
  if (it == rows_.end()) return std::optional<httpapi::Response>();
  // Runs after pruning, so an id conflicts only while its row lives; later another caller may use
  // it.
  if (it->second.actor != actor || it->second.ref != ref) {
    return base::Fail(usedForAnother(id, "was already used"));
  }
  return std::optional<httpapi::Response>(it->second.reply);
}

base::Result<revealCache::begun> revealCache::begin(std::string_view id, std::string_view actor,
                                                    std::string_view ref, base::Time now,
                                                    const std::vector<std::string>& liveSessions) {
  base::MutexLock lock(mu_);
  pruneLocked(now, liveSessions);
  if (auto it = rows_.find(id); it != rows_.end()) {
    if (it->second.actor != actor || it->second.ref != ref) {
      return base::Fail(usedForAnother(id, "was already used"));
    }
    // A finished row is handed out as a marker that is already done, so wait returns at once. It
    // never enters inflight_ and needs no finish.
    auto done = std::make_shared<inflight>();
    done->actor = it->second.actor;
    done->ref = it->second.ref;
    done->done = true;
    done->reply = it->second.reply;
    return begun{std::move(done), false};
  }
  if (auto it = inflight_.find(id); it != inflight_.end()) {
    if (it->second->actor != actor || it->second->ref != ref) {
      return base::Fail(usedForAnother(id, "is already in use"));
    }
    return begun{it->second, false};
  }
  // Registered under the same lock as the lookups above, so two threads cannot both become leader
  // for one id.
  auto marker = std::make_shared<inflight>();
  marker->actor = std::string(actor);
  marker->ref = std::string(ref);
  inflight_.emplace(std::string(id), marker);
  return begun{std::move(marker), true};
}

void revealCache::finish(std::string_view id, const httpapi::Response& reply, bool succeeded,
                         base::Time now, std::vector<std::string> liveSessions) {
  {
    base::MutexLock lock(mu_);
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    // Keeps the marker alive past the erase, which drops the map's own reference.
    std::shared_ptr<inflight> marker = it->second;
    inflight_.erase(it);
    marker->reply = reply;
    marker->done = true;
    if (succeeded) {
      // Stored under the same lock as the erase; a gap between them would let a retry find the id
      // in neither map and start a second reveal.
      rows_.insert_or_assign(std::string(id), row{now.Add(kLifetime), marker->actor, marker->ref,
                                                  std::move(liveSessions), reply});
    }
  }
  // All markers share this condition, so everyone is woken; waking just one could pick a waiter of
  // another reveal.
  finished_.notify_all();
}

httpapi::Response revealCache::wait(const std::shared_ptr<inflight>& marker) {
  base::UniqueLock lock(mu_);
  // The predicate covers a marker finished before the wait began and wakeups meant for other ids.
  finished_.wait(lock, [&]() REQUIRES(mu_) { return marker->done; });
  return marker->reply;
}

bool revealCache::allow(std::string_view actor, base::Time now) {
  base::MutexLock lock(mu_);
  std::vector<base::Time>& times = rates_[std::string(actor)];
  const base::Time cutoff = now.Add(-kRateWindow);
  // A time exactly one window old no longer counts. After ten reveals at second 0, a call at
  // second 9 is refused and one at second 10 is admitted.
  std::erase_if(times, [&](const base::Time& t) { return !t.After(cutoff); });
  // Refused calls are not recorded, so repeated tries do not lengthen the wait.
  if (times.size() >= kRateLimit) return false;
  times.push_back(now);
  return true;
}

void handleReveal(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  if (!httpapi::IsRevealRequest(r)) {
    httpapi::NotFound(r, w);
    return;
  }
  // The side's reveals must be set by now; it is dereferenced unchecked.
  handleHTTPReveal(side, *side->reveals, r, w);
}

}  // namespace velk::httproutes
