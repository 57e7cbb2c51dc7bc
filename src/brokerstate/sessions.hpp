// The daemon's in-memory broker sessions.
//
// A session is a random bearer token bound to a host label, a canonical project root and a
// consumer. It lives until its end (`ExpiresAt`), slides an idle window of 10 minutes each time
// it is resolved, and can be revoked; a revoked or expired session is marked, and every
// session that is not internal doubles as a lease, listed with its end mark. Ended sessions
// are kept for an hour after their end, and at most the 1,000 that ended last, so that a
// long-running daemon neither grows nor slows its listings without bound. The daemon counts as
// locked while no live session exists. Nothing is written to disk.
//
// `SessionStore` is shared by every connection of the daemon and safe to use from several
// threads: one reader-writer lock guards it; the read operations prune expired sessions first
// (a separate write-locked step), so a snapshot is not atomic with its prune.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "leases/leases.hpp"

namespace velk::brokerstate {

inline constexpr std::string_view kLeaseStatusActive = "active";
inline constexpr std::string_view kLeaseStatusRevoked = "revoked";
inline constexpr std::string_view kLeaseStatusExpired = "expired";

struct SessionView;

// One broker session, also the record behind a lease.
struct Session {
  std::string ID;            // 32 lower-case hex digits; the lease id
  base::SecretString Token;  // 64 lower-case hex digits; the bearer secret and the store's key
  std::string LocalUser;     // the daemon's account name, or its numeric id
  std::string HostLabel;     // as given (not trimmed)
  std::string ProjectRoot;   // canonical; empty when none was given
  bool AgentSafe = false;
  std::string ConsumerName;  // trimmed
  bool Internal = false;     // opened in process for the local HTTP API; never a lease
  base::Time OpenedAt;
  base::Time ExpiresAt;
  base::Time LastSeenAt;
  std::optional<base::Time> RevokedAt;  // set once revoked or found expired
  std::string LeaseStatus;              // "" while live, then "revoked" or "expired"
  std::string LeaseSecretID;            // set only for a lease opened for one secret
  std::string LeaseScope;

  SessionView View() const;
};

// The wire view of a session: never the token, the revocation or the lease fields.
struct SessionView {
  std::string ID;            // "id"
  std::string LocalUser;     // "local_user"
  std::string HostLabel;     // "host_label"
  std::string ProjectRoot;   // "project_root"
  bool AgentSafe = false;    // "agent_safe", left out when false
  std::string ConsumerName;  // "consumer_name", left out when empty
  bool Internal = false;     // "internal", left out when false
  base::Time OpenedAt;       // "opened_at"
  base::Time ExpiresAt;      // "expires_at"
  base::Time LastSeenAt;     // "last_seen_at"

  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// The JSON form of the view; decoding a value that is not an object (or null, which leaves
// `out` as it is) fails as "json: cannot unmarshal <kind> into Go value of type
// runtime.SessionView".
base::OrderedJson ToJson(const SessionView& v);
base::Error FromJson(const base::Json& j, SessionView& out);

// The lease view of a session (its record and JSON form belong to the lease listing).
using Lease = leases::Lease;

// A process bound to a session.
struct processBinding {
  base::SecretString token;
  std::string identity;
};

class SessionStore {
 public:
  using Clock = std::function<base::Time()>;
  static constexpr base::Duration kDefaultIdleTTL = std::chrono::seconds(600);
  // How long an ended session stays listed, and how many ended sessions are kept at most.
  static constexpr base::Duration kEndedRetention = std::chrono::hours(1);
  static constexpr std::size_t kMaxEnded = 1000;

  // No sessions, locked, `clock` (default: the clock of `env`) and the idle time-out (0 or less
  // disables idle expiry). User lookups, random tokens and project roots go through `env`,
  // which must outlive the store.
  explicit SessionStore(const base::Environment& env, Clock clock = {},
                        base::Duration idleTTL = kDefaultIdleTTL);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  base::Time now() const { return clock_(); }
  const base::Environment& env() const { return env_; }
  base::Duration idleTTL() const { return idleTTL_; }

  // Makes a session without storing it. Errors: "ttl must be positive", the user lookup's
  // error, "generate session id: ...", "generate session token: ...".
  base::Result<Session> newSession(std::string_view hostLabel, std::string_view projectRoot,
                                   base::Duration lifetime, bool agentSafe,
                                   std::string_view consumerName) const;
  // `newSession`, then stores it and clears the locked flag.
  base::Result<Session> open(std::string_view hostLabel, std::string_view projectRoot,
                             base::Duration lifetime, bool agentSafe, std::string_view consumerName,
                             bool internal);
  base::Result<Session> Open(std::string_view hostLabel, std::string_view projectRoot,
                             base::Duration lifetime, bool agentSafe,
                             std::string_view consumerName);
  base::Result<Session> OpenInternal(std::string_view hostLabel, std::string_view projectRoot,
                                     base::Duration lifetime, bool agentSafe,
                                     std::string_view consumerName);
  // A lease for one secret: no project root, the trimmed secret id and scope ("session" when
  // blank).
  base::Result<Session> OpenLease(std::string_view hostLabel, std::string_view secretID,
                                  std::string_view scope, base::Duration lifetime,
                                  std::string_view consumerName);

  // The live session of `token` with its idle window slid to now; an expired one is marked
  // "expired". nullopt for unknown, revoked and expired tokens.
  std::optional<Session> Resolve(std::string_view token);
  // Marks the live session of `token` revoked and ends its process bindings.
  bool Revoke(std::string_view token);
  // Revokes every live session (marking expired ones), ends every process binding and sets
  // the locked flag; gives copies of the sessions revoked now.
  std::vector<Session> RevokeAll();

  bool IsLocked();
  int ActiveCount();
  // Copies of the live sessions (any order).
  std::vector<Session> Snapshot();
  std::vector<SessionView> ViewSnapshot();
  std::vector<Session> VisibleSnapshot();
  // Marks expired sessions, ends their process bindings and sets the locked flag when no live
  // session remains; forgets the sessions that ended longer ago than `kEndedRetention`, and
  // the oldest ended ones beyond `kMaxEnded`.
  void PruneExpired();

  struct LeaseRevocation {
    Session session;
    bool found = false;
    bool revoked = false;
  };
  // Revokes the live session whose id is `leaseID` (trimmed), internal ones included.
  LeaseRevocation RevokeLeaseID(std::string_view leaseID);
  // Revokes every live session whose consumer id equals the trimmed `consumerID`.
  std::vector<Session> RevokeAllForConsumer(std::string_view consumerID);
  // The lease view of every session that is not internal, ended ones included (any order).
  std::vector<Lease> LeaseSnapshot();

  // Access to the tables while the write lock is held, for operations that must decide and
  // insert atomically (the approval grant). Only `WithWriteLock` makes one, under the lock,
  // and it lives no longer: its members need not prove the lock to the analysis.
  class WriteView {
   public:
    bool locked() const NO_THREAD_SAFETY_ANALYSIS { return store_.locked_; }
    // Live sessions at `now`.
    int activeCount(base::Time now) const NO_THREAD_SAFETY_ANALYSIS {
      return store_.activeCountLocked(now);
    }
    // Stores `session` under its token and clears the locked flag.
    void insert(Session session) NO_THREAD_SAFETY_ANALYSIS;
    std::map<std::uint32_t, processBinding>& processes() NO_THREAD_SAFETY_ANALYSIS {
      return store_.processes_;
    }

   private:
    friend class SessionStore;
    explicit WriteView(SessionStore& store) : store_(store) {}
    SessionStore& store_;
  };
  template <class F>
  decltype(auto) WithWriteLock(F&& f) {
    base::WriterLock lock(mu_);
    WriteView view(*this);
    return std::forward<F>(f)(view);
  }

 private:
  bool expired(base::Time now, const Session& s) const;
  int activeCountLocked(base::Time now) const REQUIRES_SHARED(mu_);
  void markExpired(base::Time now, Session& s) const;
  void markRevoked(base::Time now, Session& s) const;
  void dropBindingsLocked(std::string_view token) REQUIRES(mu_);
  // Forgets ended sessions past their retention, and the oldest beyond the count.
  void forgetEndedLocked(base::Time now) REQUIRES(mu_);
  // Marks the expired sessions and revokes the live ones that `pick` chooses (ending their
  // process bindings); gives copies of those revoked now.
  std::vector<Session> revokeLiveLocked(base::Time now,
                                        const std::function<bool(const Session&)>& pick)
      REQUIRES(mu_);

  mutable base::SharedMutex mu_;
  std::map<base::SecretString, Session, std::less<>> sessions_ GUARDED_BY(mu_);  // by token
  std::map<std::uint32_t, processBinding> processes_ GUARDED_BY(mu_);
  bool locked_ GUARDED_BY(mu_) = true;
  const base::Environment& env_;
  Clock clock_;
  base::Duration idleTTL_;
};

// Whether `s` is past its end or idle longer than `idleTTL` at `now` (ignores `RevokedAt`).
bool sessionExpired(base::Time now, const Session& s, base::Duration idleTTL);
// The trimmed consumer name, else the trimmed host label, else the trimmed local user.
std::string sessionConsumerID(const Session& s);
// The trimmed lease secret id, else the trimmed project root, else "session:" + ID.
std::string sessionSecretID(const Session& s);
// The trimmed lease scope, else "project" with a project root, else "session".
std::string sessionScope(const Session& s);
// The lease view of `s`: status "active" while not revoked, else its lease status ("revoked"
// when empty).
Lease sessionLeaseView(const Session& s);

// 2n lower-case hex digits of n random bytes; the random source's error unchanged.
base::Result<std::string> randomHex(std::size_t n, const base::Environment& env);
// The daemon's account name, or its numeric user id when the name is empty.
base::Result<std::string> currentUser(const base::Environment& env);

// The canonical form of a project root: absolute (cleaned when that fails), replaced by the
// git top level when the path lies in a working tree, then with symbolic links resolved
// through a process-wide cache revalidated by device and inode (at most 1,024 paths; when it
// is full it starts afresh). Never fails; "" stays "".
std::string CanonicalProjectRoot(std::string_view path, const base::Environment& env);
// The path with every symbolic link resolved, from the cache while the path is the same file.
std::optional<std::string> cachedEvalSymlinks(std::string_view path,
                                              const base::Environment& env);

}  // namespace velk::brokerstate
