/*
 * Keeps the daemon's sessions in memory, keyed by token, and hands out copies of them. Opening
 * builds a session before taking the lock, then inserts it under the write lock, which also clears
 * the locked flag. Ending a session only marks it with a time and a status, so lease listings can
 * still show it until forgetEndedLocked erases it. The counting and listing methods prune expired
 * sessions first and then read under the shared lock. Project roots are made canonical through a
 * process-wide symlink cache that has its own mutex.
 */
#include "brokerstate/sessions.hpp"

#include <algorithm>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "gitsafe/gitsafe.hpp"

namespace velk::brokerstate {
namespace {

// The process-wide cache of resolved symbolic links, of at most this many paths.
constexpr std::size_t kMaxCachedRoots = 1024;
struct canonicalRootEntry {
  base::FileInfo inputInfo;
  std::string resolved;
};

struct SymlinkCache {
  base::Mutex mu;
  std::map<std::string, canonicalRootEntry, std::less<>> entries GUARDED_BY(mu);
};

SymlinkCache& symlinkCache() {
  static SymlinkCache cache;
  return cache;
}

}  // namespace

// --- Session views -------------------------------------------------------------------------

SessionView Session::View() const {
  // The values are matched to SessionView by position, so their order must follow its field order.
  // The token and the lease fields are left out, which keeps the token out of the JSON form.
  return SessionView{ID,           LocalUser, HostLabel, ProjectRoot, AgentSafe,
                     ConsumerName, Internal,  OpenedAt,  ExpiresAt,   LastSeenAt};
}

// Both limits are exclusive: a session is still live at exactly ExpiresAt. With an idle limit of
// 10 minutes and a last use at 12:00, it is live at 12:10 and expired just after. An idle limit of
// zero or less turns the idle rule off.
bool sessionExpired(base::Time now, const Session& s, base::Duration idleTTL) {
  if (now.After(s.ExpiresAt)) return true;
  return idleTTL.count() > 0 && now.Sub(s.LastSeenAt) > idleTTL;
}

// The first name that is not blank wins. A session with a blank consumer name and the host label
// "human-cli" is therefore known as "human-cli", and RevokeAllForConsumer matches it under that
// name.
std::string sessionConsumerID(const Session& s) {
  for (std::string_view candidate :
       {std::string_view(s.ConsumerName), std::string_view(s.HostLabel),
        std::string_view(s.LocalUser)}) {
    std::string trimmed = base::TrimSpace(candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

// A lease names its own secret; an ordinary session stands for its project root, and one with
// neither gets an id built from its session ID, so the result is never blank.
std::string sessionSecretID(const Session& s) {
  if (std::string id = base::TrimSpace(s.LeaseSecretID); !id.empty()) return id;
  if (std::string root = base::TrimSpace(s.ProjectRoot); !root.empty()) return root;
  return "session:" + s.ID;
}

std::string sessionScope(const Session& s) {
  if (std::string scope = base::TrimSpace(s.LeaseScope); !scope.empty()) return scope;
  return base::TrimSpace(s.ProjectRoot).empty() ? "session" : "project";
}

Lease sessionLeaseView(const Session& s) {
  std::string status(kLeaseStatusActive);
  // RevokedAt is set for expired sessions too, so it is LeaseStatus that tells the two endings
  // apart. Expiry is not worked out here: a session that is past its time but not yet marked still
  // reads as active.
  if (s.RevokedAt)
    status = s.LeaseStatus.empty() ? std::string(kLeaseStatusRevoked) : s.LeaseStatus;
  return Lease{s.ID,        sessionSecretID(s), sessionConsumerID(s), s.OpenedAt,
               s.ExpiresAt, s.LastSeenAt,       sessionScope(s),      std::move(status)};
}

base::Result<std::string> randomHex(std::size_t n, const base::Environment& env) {
  return base::RandomHex(n, env.random.Fill);
}

base::Result<std::string> currentUser(const base::Environment& env) {
  return env.processes.CurrentUser();
}

// --- Canonical project roots ---------------------------------------------------------------

std::optional<std::string> cachedEvalSymlinks(std::string_view path,
                                              const base::Environment& env) {
  auto info = env.files.Stat(path);
  if (!info) return std::nullopt;
  SymlinkCache& cache = symlinkCache();
  {
    base::MutexLock lock(cache.mu);
    auto it = cache.entries.find(path);
    // A cached answer counts only while the path still has the same device and inode, so a link
    // that now leads to another directory is resolved again.
    if (it != cache.entries.end() && it->second.inputInfo.dev == info->dev &&
        it->second.inputInfo.ino == info->ino) {
      return it->second.resolved;
    }
  }
  // The lock is not held while the file system is asked. Two threads may resolve the same path at
  // once, and the later insert then replaces the earlier one.
  auto resolved = env.files.EvalSymlinks(path);
  base::MutexLock lock(cache.mu);
  if (!resolved) {
    // A path that no longer resolves must not leave its old answer behind.
    if (auto it = cache.entries.find(path); it != cache.entries.end()) cache.entries.erase(it);
    return std::nullopt;
  }
  // Callers name the paths: a long-running daemon keeps only so many, starting afresh when
  // they are reached rather than growing with every path ever asked about.
  if (cache.entries.size() >= kMaxCachedRoots && !cache.entries.contains(path)) {
    // Replacing the entry of a path already cached does not grow the map and never gets here. With
    // 1024 paths stored, a new one leaves a map holding just itself.
    cache.entries.clear();
  }
  cache.entries.insert_or_assign(std::string(path), canonicalRootEntry{*info, *resolved});
  return *resolved;
}

// Works in steps, each falling back to the previous result: make the path absolute, move up to the
// top of its git work tree if there is one, then resolve symbolic links. For example, "/repo/src"
// becomes "/repo" when that is the top level. An empty path stays empty, which is what OpenLease
// relies on.
std::string CanonicalProjectRoot(std::string_view path, const base::Environment& env) {
  if (path.empty()) return "";
  std::string root;
  if (auto abs = env.files.Abs(path)) {
    root = *abs;
  } else {
    root = base::Clean(path);
  }
  if (auto top = gitsafe::TopLevelCached(base::Context::Background(), root, env)) {
    root = base::TrimSpace(*top);
  }
  if (auto resolved = cachedEvalSymlinks(root, env)) return *resolved;
  return base::Clean(root);
}

// --- SessionStore --------------------------------------------------------------------------

SessionStore::SessionStore(const base::Environment& env, Clock clock, base::Duration idleTTL)
    : env_(env), clock_(std::move(clock)), idleTTL_(idleTTL) {
  // The default clock holds a reference to `env`, so the environment must outlive the store.
  if (!clock_) clock_ = [&env] { return env.clock.Now(); };
}

bool SessionStore::expired(base::Time now, const Session& s) const {
  return sessionExpired(now, s, idleTTL_);
}

int SessionStore::activeCountLocked(base::Time now) const {
  int n = 0;
  for (const auto& [token, s] : sessions_) {
    if (!s.RevokedAt && !expired(now, s)) ++n;
  }
  return n;
}

// The first end stands: a session that was already revoked keeps its time and status when it later
// passes its expiry.
void SessionStore::markExpired(base::Time now, Session& s) const {
  if (s.RevokedAt) return;
  s.RevokedAt = now;
  s.LeaseStatus = kLeaseStatusExpired;
}

// Overwrites any earlier end, so callers check RevokedAt before they call this.
void SessionStore::markRevoked(base::Time now, Session& s) const {
  s.RevokedAt = now;
  s.LeaseStatus = kLeaseStatusRevoked;
}

void SessionStore::dropBindingsLocked(std::string_view token) {
  std::erase_if(processes_, [&](const auto& entry) { return entry.second.token == token; });
}

// Erases sessions in two passes: first those that ended before the retention cutoff, then the
// oldest of the rest above kMaxEnded. Live sessions are never touched. The caller holds the write
// lock.
void SessionStore::forgetEndedLocked(base::Time now) {
  const base::Time cutoff = now.Add(-kEndedRetention);
  std::vector<std::pair<base::Time, decltype(sessions_)::iterator>> ended;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const std::optional<base::Time>& end = it->second.RevokedAt;
    if (end && end->Before(cutoff)) {
      it = sessions_.erase(it);
      continue;
    }
    // The saved iterators are used after other entries have been erased, so the container must
    // keep them valid across such erasures.
    if (end) ended.emplace_back(*end, it);
    ++it;
  }
  if (ended.size() <= kMaxEnded) return;
  const auto excess = static_cast<std::ptrdiff_t>(ended.size() - kMaxEnded);
  // Only the split matters, not a full sort. If there were 5 ended sessions and room for 3, the
  // excess would be 2, and partitioning around index 1 puts the two earliest ends in front.
  std::nth_element(ended.begin(), ended.begin() + excess - 1, ended.end(),
                   [](const auto& a, const auto& b) { return a.first.Before(b.first); });
  for (auto e = ended.begin(); e != ended.begin() + excess; ++e) sessions_.erase(e->second);
}

void SessionStore::WriteView::insert(Session session) NO_THREAD_SAFETY_ANALYSIS {
  // The key is copied out first because the session, which must keep its own token, is moved into
  // the map in the next statement.
  base::SecretString token = session.Token;
  store_.sessions_.insert_or_assign(std::move(token), std::move(session));
  store_.locked_ = false;
  // Each opening forgets what has ended long enough ago, so a daemon that is only ever asked
  // to open and revoke sessions stays bounded too.
  store_.forgetEndedLocked(store_.clock_());
}

base::Result<Session> SessionStore::newSession(std::string_view hostLabel,
                                               std::string_view projectRoot,
                                               base::Duration lifetime, bool agentSafe,
                                               std::string_view consumerName) const {
  // The lifetime is checked before the user lookup and the random draws, so a bad request costs
  // nothing.
  if (lifetime.count() <= 0) return base::Fail(base::Error::New("ttl must be positive"));
  auto user = currentUser(env_);
  if (!user) return base::Fail(user.error());
  const base::Time now = clock_();
  auto id = randomHex(16, env_);
  if (!id) return base::Fail(base::Errorf(id.error(), "generate session id: {}", id.error()));
  auto token = randomHex(32, env_);
  if (!token) {
    return base::Fail(base::Errorf(token.error(), "generate session token: {}", token.error()));
  }
  Session s;
  s.ID = std::move(*id);
  s.Token = std::move(*token);
  s.LocalUser = std::move(*user);
  s.HostLabel = std::string(hostLabel);
  s.ProjectRoot = CanonicalProjectRoot(projectRoot, env_);
  s.AgentSafe = agentSafe;
  s.ConsumerName = base::TrimSpace(consumerName);
  s.OpenedAt = now;
  s.LastSeenAt = now;
  s.ExpiresAt = now.Add(lifetime);
  return s;
}

base::Result<Session> SessionStore::open(std::string_view hostLabel, std::string_view projectRoot,
                                         base::Duration lifetime, bool agentSafe,
                                         std::string_view consumerName, bool internal) {
  auto s = newSession(hostLabel, projectRoot, lifetime, agentSafe, consumerName);
  if (!s) return s;
  s->Internal = internal;
  // A copy goes into the store because the caller gets the session back with its token.
  WithWriteLock([&](WriteView& view) { view.insert(*s); });
  return s;
}

base::Result<Session> SessionStore::Open(std::string_view hostLabel, std::string_view projectRoot,
                                         base::Duration lifetime, bool agentSafe,
                                         std::string_view consumerName) {
  return open(hostLabel, projectRoot, lifetime, agentSafe, consumerName, false);
}

base::Result<Session> SessionStore::OpenInternal(std::string_view hostLabel,
                                                 std::string_view projectRoot,
                                                 base::Duration lifetime, bool agentSafe,
                                                 std::string_view consumerName) {
  return open(hostLabel, projectRoot, lifetime, agentSafe, consumerName, true);
}

base::Result<Session> SessionStore::OpenLease(std::string_view hostLabel, std::string_view secretID,
                                              std::string_view scope, base::Duration lifetime,
                                              std::string_view consumerName) {
  // The empty project root stays empty, so if the secret id is blank too, sessionSecretID falls
  // back to the "session:" form.
  auto s = newSession(hostLabel, "", lifetime, false, consumerName);
  if (!s) return s;
  s->LeaseSecretID = base::TrimSpace(secretID);
  s->LeaseScope = base::TrimSpace(scope);
  if (s->LeaseScope.empty()) s->LeaseScope = "session";
  WithWriteLock([&](WriteView& view) { view.insert(*s); });
  return s;
}

std::optional<Session> SessionStore::Resolve(std::string_view token) {
  const base::Time now = clock_();
  // Even a lookup needs the write lock, since it either marks the session expired or moves its
  // last-seen time.
  base::WriterLock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.RevokedAt) return std::nullopt;
  if (expired(now, it->second)) {
    markExpired(now, it->second);
    return std::nullopt;
  }
  // Each use restarts the idle period but leaves ExpiresAt alone, so use cannot stretch a session
  // past its full lifetime.
  it->second.LastSeenAt = now;
  return it->second;
}

bool SessionStore::Revoke(std::string_view token) {
  base::WriterLock lock(mu_);
  const base::Time now = clock_();
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.RevokedAt) return false;
  markRevoked(now, it->second);
  dropBindingsLocked(token);
  return true;
}

// Sessions that are past their time are marked expired rather than revoked, and are neither
// offered to `pick` nor returned. The returned copies are taken after marking, so they carry the
// end time and status.
std::vector<Session> SessionStore::revokeLiveLocked(
    base::Time now, const std::function<bool(const Session&)>& pick) {
  std::vector<Session> revoked;
  for (auto& [token, s] : sessions_) {
    if (s.RevokedAt) continue;
    if (expired(now, s)) {
      markExpired(now, s);
      continue;
    }
    if (!pick(s)) continue;
    markRevoked(now, s);
    dropBindingsLocked(token.view());
    revoked.push_back(s);
  }
  return revoked;
}

std::vector<Session> SessionStore::RevokeAll() {
  base::WriterLock lock(mu_);
  std::vector<Session> revoked = revokeLiveLocked(clock_(), [](const Session&) { return true; });
  // This also removes the bindings of sessions that the call above found expired, as it drops only
  // those of the sessions it revokes.
  processes_.clear();
  // The store stays locked until the next insert.
  locked_ = true;
  return revoked;
}

void SessionStore::PruneExpired() {
  const base::Time now = clock_();
  base::WriterLock lock(mu_);
  for (auto& [token, s] : sessions_) {
    if (!expired(now, s)) continue;
    // Sessions already ended come through here as well once past their expiry; markExpired leaves
    // them as they are, and leftover bindings are dropped.
    markExpired(now, s);
    dropBindingsLocked(token.view());
  }
  forgetEndedLocked(now);
  if (activeCountLocked(now) == 0) locked_ = true;
}

bool SessionStore::IsLocked() {
  // Pruning takes the write lock, so it must finish before the read lock is taken. The lock is
  // free in between, which is why expiry is checked again below with a fresh time.
  PruneExpired();
  const base::Time now = clock_();
  base::ReaderLock lock(mu_);
  return locked_ || activeCountLocked(now) == 0;
}

int SessionStore::ActiveCount() {
  PruneExpired();
  const base::Time now = clock_();
  base::ReaderLock lock(mu_);
  return activeCountLocked(now);
}

std::vector<Session> SessionStore::Snapshot() {
  PruneExpired();
  const base::Time now = clock_();
  base::ReaderLock lock(mu_);
  std::vector<Session> out;
  for (const auto& [token, s] : sessions_) {
    if (!s.RevokedAt && !expired(now, s)) out.push_back(s);
  }
  return out;
}

std::vector<SessionView> SessionStore::ViewSnapshot() {
  std::vector<SessionView> out;
  for (const Session& s : Snapshot()) out.push_back(s.View());
  return out;
}

std::vector<Session> SessionStore::VisibleSnapshot() {
  std::vector<Session> out;
  // Moving is fine because the snapshot's elements are copies that belong to this call.
  for (Session& s : Snapshot()) {
    if (!s.Internal) out.push_back(std::move(s));
  }
  return out;
}

// The first flag says whether the id was found, the second whether this call ended the session. An
// unknown or blank id gives neither, and a session that had already ended or expired gives only
// the first.
SessionStore::LeaseRevocation SessionStore::RevokeLeaseID(std::string_view leaseID) {
  const std::string id = base::TrimSpace(leaseID);
  if (id.empty()) return {};
  base::WriterLock lock(mu_);
  const base::Time now = clock_();
  // The map is keyed by token, so finding an id means walking the entries.
  for (auto& [token, s] : sessions_) {
    if (s.ID != id) continue;
    if (s.RevokedAt) return {s, true, false};
    if (expired(now, s)) {
      markExpired(now, s);
      return {s, true, false};
    }
    markRevoked(now, s);
    dropBindingsLocked(token.view());
    return {s, true, true};
  }
  return {};
}

std::vector<Session> SessionStore::RevokeAllForConsumer(std::string_view consumerID) {
  const std::string consumer = base::TrimSpace(consumerID);
  if (consumer.empty()) return {};
  base::WriterLock lock(mu_);
  return revokeLiveLocked(clock_(),
                          [&](const Session& s) { return sessionConsumerID(s) == consumer; });
}

// Unlike Snapshot, this keeps ended sessions, with their status, for as long as the store
// remembers them. Pruning first makes sure that overdue ones show as expired.
std::vector<Lease> SessionStore::LeaseSnapshot() {
  PruneExpired();
  base::ReaderLock lock(mu_);
  std::vector<Lease> out;
  for (const auto& [token, s] : sessions_) {
    if (!s.Internal) out.push_back(sessionLeaseView(s));
  }
  return out;
}

// These keys are the JSON form of a session view, so renaming one changes what other readers see.
// The three fields marked omit are left out of the output when false or empty.
template <typename V, base::RecordOf<SessionView> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("local_user", r.LocalUser);
  v.Str("host_label", r.HostLabel);
  v.Str("project_root", r.ProjectRoot);
  v.Bool("agent_safe", r.AgentSafe, base::Empty::omit);
  v.Str("consumer_name", r.ConsumerName, base::Empty::omit);
  v.Bool("internal", r.Internal, base::Empty::omit);
  v.Time("opened_at", r.OpenedAt);
  v.Time("expires_at", r.ExpiresAt);
  v.Time("last_seen_at", r.LastSeenAt);
}

base::OrderedJson ToJson(const SessionView& v) { return base::WriteRecord(v); }

base::Error FromJson(const base::Json& j, SessionView& out) {
  return base::ReadRecordUnlessNull(j, out, "Go value of type runtime.SessionView");
}

}  // namespace velk::brokerstate
