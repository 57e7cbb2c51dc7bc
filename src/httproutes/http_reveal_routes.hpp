// The sealed reveal of the local HTTP API: POST /v1/secrets/<ref>/reveal,
// /v1/items/<ref>/reveal/inline and /v1/items/<ref>/reveal/clipboard.
//
// The daemon looks the item up in a vault it opens for the request, seals the value with
// AES-256-GCM under a key derived for this one request from the HTTP signing key, appends a
// "read" audit event and only then answers the sealed record; the value itself never leaves
// in the clear. The client's `VELK-Request-Id` (a UUIDv7) names the reveal: a retry with the
// same id by the same caller for the same reference gets the same bytes for 60 seconds, a
// duplicate that arrives while the first runs waits for it and gets its answer, and each
// caller may reveal at most 10 times in 10 seconds. Cached answers live only while the vault
// stays unlocked: a lock in between drops them.
//
// `revealCache` is safe to use from several threads; its lock is held only for short map
// operations, never across the lookup, the sealing or the audit append.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "httpapi/http.hpp"
#include "httproutes/http_side.hpp"
#include "paths/paths.hpp"
#include "reveal/reveal.hpp"

namespace velk::httproutes {

inline constexpr std::string_view kRevealAlgorithm = "aes-256-gcm+velk-hmac-session-v1";
// The label of the reveal key derivation; the companion application uses the same text.
inline constexpr std::string_view kRevealKeyLabel = "velk-reveal-session-v1";

// The vault of `paths` opened by convenience unlock (which fails on this platform with the
// keyring-unavailable error), then the live item of that name, else of that id.
base::Result<reveal::Payload> defaultRevealItem(const base::Context& ctx, const paths::Paths& paths,
                                                std::string_view reference,
                                                const base::Environment& env);

// 36 bytes: hex digits with "-" at 8, 13, 18 and 23 and the version digit "7" at 14.
bool isUUIDV7(std::string_view id);
// HMAC-SHA256 under the HTTP key over the label, NUL, the item id, NUL, the request id.
base::SecureBytes deriveRevealKey(base::ByteView httpKey, std::string_view itemID,
                                  std::string_view requestID);
// The additional data each sealed value is bound to: the item id, NUL, the request id.
std::string revealAdditionalData(std::string_view itemID, std::string_view requestID);

// The request-id cache, the reveals in flight and the callers' reveal times.
class revealCache {
 public:
  static constexpr base::Duration kLifetime = std::chrono::seconds(60);
  static constexpr base::Duration kRateWindow = std::chrono::seconds(10);
  static constexpr std::size_t kRateLimit = 10;

  // An answer kept for a request id: who asked for what, and the sessions live when it was
  // made (it stays valid while one of them does).
  struct row {
    base::Time expiresAt;
    std::string actor, ref;
    std::vector<std::string> sessionIDs;
    httpapi::Response reply;
  };
  // A reveal in flight; waiters block until the leader has finished.
  struct inflight {
    std::string actor, ref;
    bool done = false;
    httpapi::Response reply;
  };
  struct begun {
    std::shared_ptr<inflight> marker;
    bool leader = false;
  };

  // The live row of `id` (expired rows, and rows none of whose sessions is in `liveSessions`,
  // are dropped first), nullopt when none; the conflict error when another actor or reference
  // holds the id.
  base::Result<std::optional<httpapi::Response>> get(std::string_view id, std::string_view actor,
                                                     std::string_view ref, base::Time now,
                                                     const std::vector<std::string>& liveSessions);
  // The leader's marker for a new reveal, or the marker of the reveal (finished or running)
  // that already holds the id for the same actor and reference; the conflict error otherwise.
  base::Result<begun> begin(std::string_view id, std::string_view actor, std::string_view ref,
                            base::Time now, const std::vector<std::string>& liveSessions);
  // Ends the leader's reveal with its answer, caching it for `kLifetime` when it succeeded,
  // and wakes the waiters.
  void finish(std::string_view id, const httpapi::Response& reply, bool succeeded, base::Time now,
              std::vector<std::string> liveSessions);
  // Blocks until the marker's reveal has finished; its answer.
  httpapi::Response wait(const std::shared_ptr<inflight>& marker);
  // Admits one reveal of `actor` at `now` unless it has had 10 in the last 10 seconds.
  bool allow(std::string_view actor, base::Time now);

 private:
  void pruneLocked(base::Time now, const std::vector<std::string>& liveSessions) REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar finished_;
  std::map<std::string, row, std::less<>> rows_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<inflight>, std::less<>> inflight_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<base::Time>, std::less<>> rates_ GUARDED_BY(mu_);
};

// Every method below /v1/items/ and /v1/secrets/: a reveal request (a POST of a reveal form,
// httpapi/reveal.hpp) is revealed with the side's `reveals`, every other request gets the plain
// not-found reply.
void handleReveal(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);

}  // namespace velk::httproutes
