// Grants: keys, activity and expiry, and minting, spending, listing and revoking the five kinds.
//
// Every change runs through `Handle::Update`, which re-reads the vault file under the vault's
// in-process lock and its flock, so the once rules (issue a once grant at most once per key,
// spend it at most once) hold across processes, not only between threads of one.
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/crypto.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Time;
using Commit = Handle::Commit;

// Twenty characters of text once `randomHex` has written two hex digits per byte.
constexpr size_t kGrantIDBytes = 10;

// Only the random source can fail here. Its error stays in the chain behind a prefix naming the
// kind of grant, as in "mint project lease id: read random bytes: ...".
Result<std::string> mintID(std::string_view what, const base::Environment& env) {
  auto id = randomHex(kGrantIDBytes, env);
  if (!id) return Fail(Errorf(id.error(), "mint {} id: {}", what, id.error()));
  return id;
}

// The effective lifetime of a plaintext or mutation grant: none given (zero or less) means the
// default; longer than the limit is refused.
Result<base::Duration> onceGrantTTL(base::Duration lifetime, std::string_view kind) {
  if (lifetime <= base::Duration::zero()) return kOnceGrantDefaultTTL;
  // A lifetime equal to the limit passes; `kind` is the plural that opens the message, such as
  // "plaintext grants".
  if (lifetime > kOnceGrantMaxTTL) {
    return Fail(
        base::NewError("{} may not exceed {}", kind, base::FormatDuration(kOnceGrantMaxTTL)));
  }
  return lifetime;
}

// The cast drops any fraction, so 90.5 seconds becomes 90. It serves the "ttl_seconds" detail of
// audit events; expiry times are computed from the full duration.
std::int64_t wholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The reuse rule of leases and secret grants: a request that an active record under its key
// already answers gets that record back unchanged, and nothing is written. A once request is
// answered by any active record (a once record not yet spent, or a broader one); a session
// request by an active session record. A spent, revoked or expired record never stands in for
// a new approval: a once request after the earlier once record was spent mints a new one, so
// every once approval serves exactly one use.
template <typename Table, typename G = typename Table::mapped_type>
const G* reissued(const Table& table, const typename Table::key_type& key, std::string_view scope,
                  Time now) {
  // The pointer leads into `table`, so a caller has to copy the record before it changes the
  // table.
  const G* stored = findGrant(table, key);
  if (!stored || !grantActive(*stored, now)) return nullptr;
  if (scope == kScopeOnce) return stored;
  if (scope == kScopeSession && stored->Scope == kScopeSession) return stored;
  // A window request ends here even while an active record exists: it asks for a lifetime counted
  // from now, so it gets a new record with its own expiry.
  return nullptr;
}

// Stores `fresh` under `key` in `records` unless the once rule hands back the stored record;
// gives the record the caller ends up with, and whether `fresh` was stored.
template <typename Table, typename G = typename Table::mapped_type>
std::pair<G, bool> mintIn(Table& records, const typename Table::key_type& key, const G& fresh,
                          Time now) {
  // The stored record is copied into the pair, so the result stays valid after `records` changes.
  if (const G* stored = reissued(records, key, fresh.Scope, now)) return {*stored, false};
  // Assignment replaces whatever the key held, so a key has one record at a time. That may be a
  // spent, revoked or expired record, or an active one of another scope: a session request takes
  // the place of an active once or window record.
  records[key] = fresh;
  return {fresh, true};
}

// `mintIn` on the vault file as it is now, written when `fresh` was stored.
template <typename Table, typename G = typename Table::mapped_type>
Result<G> mintKeyed(Handle& h, Table State::*table, const typename Table::key_type& key,
                    const G& fresh, Time now, const AuditEvent& event) {
  // A session request that an active session record of this handle's state answers needs no
  // locked re-read either: handing the record back changes nothing, and every use of it is
  // decided under the lock on the file as it then is.
  if (fresh.Scope == kScopeSession) {
    // Once requests get no such shortcut. Another process may have spent the once record since
    // this handle's state was read, and returning the remembered copy would hand out a use that is
    // already gone.
    if (const G* held = reissued(h.state().*table, key, fresh.Scope, now)) return *held;
  }
  // The callback overwrites this with what the file's state gave: either `fresh` again or the
  // older record that answers the request. The caller must therefore use the returned record's ID
  // and expiry, not those of the record it proposed.
  G result = fresh;
  Error err = h.Update(
      [&](State& state) -> Result<Commit> {
        auto [record, stored] = mintIn(state.*table, key, fresh, now);
        result = std::move(record);
        // A record handed back unchanged leaves nothing to save, so the update is discarded rather
        // than rewriting the vault file.
        return stored ? Commit::write : Commit::discard;
      },
      event);
  if (err) return Fail(err);
  return result;
}

// A new project lease of `GrantProjectLease` and its event.
struct LeaseMint {
  ProjectLease lease;
  AuditEvent event;
};
Result<LeaseMint> newProjectLease(std::string_view bindingID, std::string_view sessionToken,
                                  std::string_view scope, base::Duration lifetime, Time now,
                                  std::string_view actor, const base::Environment& env) {
  // The scope and lifetime are checked first, so an unsupported scope or a window without a
  // positive lifetime fails before random bytes are drawn.
  auto expiry = computeExpiry(now, scope, lifetime);
  if (!expiry) return Fail(expiry.error());
  auto id = mintID("project lease", env);
  if (!id) return Fail(id.error());
  // The empty optionals at the end leave the lease neither spent nor revoked. The session token
  // goes into the lease but not into the event, which names just the binding and the scope.
  return LeaseMint{ProjectLease{*id, std::string(bindingID), std::string(sessionToken),
                                std::string(scope), *expiry, std::nullopt, std::nullopt},
                   AuditEvent{"grant.project", std::string(actor),
                              base::Json{{"binding_id", bindingID}, {"scope", scope}}}};
}

// A new secret grant of `GrantSecretUse` and its event.
struct SecretMint {
  SecretGrant grant;
  AuditEvent event;
};
Result<SecretMint> newSecretGrant(std::string_view bindingID, std::string_view sessionToken,
                                  std::string_view itemName, std::string_view scope,
                                  base::Duration lifetime, RelaxedByWindow relaxed, Time now,
                                  std::string_view actor, const base::Environment& env) {
  // Same order as in `newProjectLease`: a bad scope or lifetime is refused before an ID is made.
  auto expiry = computeExpiry(now, scope, lifetime);
  if (!expiry) return Fail(expiry.error());
  auto id = mintID("secret grant", env);
  if (!id) return Fail(id.error());
  // The flag goes into both the grant and its event, so the audit log shows which approvals came
  // from a relaxed window.
  const bool isRelaxed = relaxed == RelaxedByWindow::yes;
  return SecretMint{SecretGrant{*id, std::string(bindingID), std::string(itemName),
                                std::string(sessionToken), std::string(scope), isRelaxed, *expiry,
                                std::nullopt, std::nullopt},
                    AuditEvent{"grant.secret", std::string(actor),
                               base::Json{{"binding_id", bindingID},
                                          {"item", itemName},
                                          {"scope", scope},
                                          {"relaxed", isRelaxed}}}};
}

// Spends the once record under `key`: a record of another scope is left alone; none, or one
// that is no longer active, is reported as not consumed.
template <typename Table>
Error consumeKeyed(Handle& h, Table State::*table, const typename Table::key_type& key,
                   std::string_view what, const AuditEvent& event) {
  // The lookup, the activity test and the `UsedAt` mark happen in one update under the vault's
  // lock. Of two processes spending the same once record, the second therefore reads the first
  // one's mark and fails.
  return h.Update(
      [&](State& state) -> Result<Commit> {
        auto& records = state.*table;
        auto it = records.find(key);
        // Scope is tested before activity, so a session or window record gives no error even when
        // it has expired or been revoked. Success here means "nothing to spend or spent now", not
        // that such a record is active.
        if (it != records.end() && it->second.Scope != kScopeOnce) return Commit::discard;
        // The clock is read inside the callback, after any wait for the lock, so a record that
        // expired during the wait is not spent.
        Time now = h.store().now();
        if (it == records.end() || !grantActive(it->second, now)) {
          // A missing record and an inactive one give the same error, which keeps
          // `ErrOnceGrantNotConsumed` in its chain for callers that test with `base::Is`.
          return Fail(
              Errorf(ErrOnceGrantNotConsumed, "consume {}: {}", what, ErrOnceGrantNotConsumed));
        }
        // The record stays in the table. For a once record the mark alone makes `grantIsActive`
        // false from now on, and a later approval under the same key replaces it.
        it->second.UsedAt = now;
        return Commit::write;
      },
      event);
}

// Copies all records of the table, including spent, expired and revoked ones; callers that want
// live grants must filter. IDs are random, so sorting by them gives an order that is stable
// between listings but says nothing about age.
template <typename Table, typename G = typename Table::mapped_type>
std::vector<G> sortedByID(const Table& table) {
  std::vector<G> out;
  out.reserve(table.size());
  for (const auto& [key, g] : table) out.push_back(g);
  std::sort(out.begin(), out.end(), [](const G& a, const G& b) { return a.ID < b.ID; });
  return out;
}

// `G` comes first because callers have to name it: it cannot be deduced from a lambda passed as a
// `std::function`. The table type is then deduced from the argument.
template <typename G, typename Table>
int revokeWhere(Table& table, Time now, const std::function<bool(const G&)>& match) {
  int count = 0;
  for (auto& [key, g] : table) {
    // A record revoked earlier keeps its first revocation time and is not counted again. Spent or
    // expired records are not skipped: they are stamped and counted like active ones.
    if (g.RevokedAt || !match(g)) continue;
    g.RevokedAt = now;
    ++count;
  }
  return count;
}

// The parts joined with "|" straight into text that wipes itself, sized once so no partial copy
// is left behind.
base::SecretString tokenKey(std::initializer_list<std::string_view> parts) {
  // One separator fewer than there are parts. For "b1", "tok" and "db" that is 2 + 2 + 3 + 2 = 9,
  // the length of "b1|tok|db". The list must not be empty, or the unsigned subtraction would wrap;
  // the key functions below pass two to four parts.
  size_t size = parts.size() - 1;
  for (std::string_view part : parts) size += part.size();
  base::SecretString key;
  key.reserve(size);
  for (const std::string_view& part : parts) {
    // The first part is recognised by its address, which works because the loop variable is a
    // reference into the list. With a copy the test would hold for the first part too, and the key
    // would begin with "|".
    if (&part != parts.begin()) key += '|';
    key.append(part.data(), part.size());
  }
  return key;
}

// Runs a revocation; writes and appends `event` with "revoked_count" only when it revoked
// something.
Result<int> revoke(Handle& h, const std::function<int(State&, Time)>& change, base::Json details) {
  // Shared by the two callbacks: the change sets it and the event builder reads it. That is why
  // the event is built by a callback instead of being passed in ready-made, as the count is
  // unknown until the change has run on the file's state.
  int count = 0;
  Error err = h.UpdateWithEvents(
      [&](State& state) -> Result<Commit> {
        count = change(state, h.store().now());
        // Finding nothing to revoke is a success with a count of 0, not an error.
        return count == 0 ? Commit::discard : Commit::write;
      },
      [&] {
        details["revoked_count"] = count;
        return std::vector<AuditEvent>{{"deny", h.GrantActor(), details}};
      });
  if (err) return Fail(err);
  return count;
}

}  // namespace

// --- Rules ---------------------------------------------------------------------------------------

bool grantIsActive(std::string_view scope, const std::optional<Time>& expiresAt,
                   const std::optional<Time>& revokedAt, const std::optional<Time>& usedAt,
                   Time now) {
  // Revocation outranks the rest and applies to every scope.
  if (revokedAt) return false;
  // A use time ends a once record only; on a session or window record it would change nothing.
  if (scope == kScopeOnce && usedAt) return false;
  // The expiry instant itself still counts as active: a grant that expires at 12:00:00 serves at
  // exactly 12:00:00 and at no later time. Without an expiry, time alone never ends the grant.
  return !expiresAt || !now.After(*expiresAt);
}

Result<std::optional<Time>> computeExpiry(Time now, std::string_view scope,
                                          base::Duration lifetime) {
  // `lifetime` is ignored for these two scopes and the result is a success holding no time.
  // Plaintext and mutation grants are once grants that do expire, so they take their expiry from
  // `onceGrantTTL` and not from here.
  if (scope == kScopeOnce || scope == kScopeSession) return std::optional<Time>();
  if (scope == kScopeWindow) {
    // A zero or negative lifetime would give a grant that is over as soon as it is made, so it is
    // refused instead of stored.
    if (lifetime <= base::Duration::zero()) {
      return Fail(base::NewError("window grants require a positive ttl"));
    }
    // A window of 15 minutes asked for at 10:00 ends at 10:15.
    return std::optional<Time>(now.Add(lifetime));
  }
  // An empty scope ends here too, and the quotes keep it visible in the message.
  return Fail(base::NewError("unsupported grant scope {}", base::Quote(scope)));
}

// Surrounding white space is removed before hashing, so " /app/.env" and "/app/.env" give the same
// hash.
std::string hashString(std::string_view text) { return base::Sha256Hex(base::TrimSpace(text)); }

// Sorting a copy makes the hash independent of the caller's order: {"b", "a"} and {"a", "b"} are
// both hashed as "a" and "b" on two lines. Duplicates are kept, so {"a", "a"} hashes differently
// from {"a"}.
std::string hashResolvedSet(const std::vector<std::string>& references) {
  std::vector<std::string> sorted = references;
  std::sort(sorted.begin(), sorted.end());
  return hashString(base::Join(sorted, "\n"));
}

// Minting, spending and lookup must all build the key here, because a different order of parts
// would miss the stored record. The key contains the session token, hence the self-wiping text.
base::SecretString projectLeaseKey(std::string_view bindingID, std::string_view sessionToken) {
  return tokenKey({bindingID, sessionToken});
}

// The item name goes in exactly as given, so the grant and its use must spell it the same way,
// white space included.
base::SecretString secretGrantKey(std::string_view bindingID, std::string_view sessionToken,
                                  std::string_view itemName) {
  return tokenKey({bindingID, sessionToken, itemName});
}

// With no session token in it, the key can be a plain string. The path and the references enter as
// SHA-256 hashes of 64 hex digits each, so the key's length does not grow with the number of
// references.
std::string convenienceGrantKey(std::string_view bindingID, std::string_view destinationPath,
                                const std::vector<std::string>& references) {
  return fmt::format("{}|{}|{}", bindingID, hashString(destinationPath),
                     hashResolvedSet(references));
}

// No binding is part of this key: a plaintext approval belongs to the session, the item and the
// action, so approval to "reveal" does not cover "copy".
base::SecretString plaintextGrantKey(std::string_view sessionToken, std::string_view itemName,
                                     std::string_view action) {
  return tokenKey({sessionToken, itemName, action});
}

// The action is used as written, so a grant stored under "export" is found by "export" and not by
// "expose".
base::SecretString mutationGrantKey(std::string_view bindingID, std::string_view sessionToken,
                                    std::string_view itemName, std::string_view action) {
  return tokenKey({bindingID, sessionToken, itemName, action});
}

// --- Project leases and secret grants ------------------------------------------------------------

Result<ProjectLease> Handle::GrantProjectLease(std::string_view bindingID,
                                               std::string_view sessionToken,
                                               std::string_view scope, base::Duration lifetime) {
  // One clock reading serves both the new lease's expiry and the test of whether a stored lease
  // still answers. It is taken before the vault's lock, so time spent waiting for the lock counts
  // against a window.
  Time now = store_.now();
  auto mint = newProjectLease(bindingID, sessionToken, scope, lifetime, now, GrantActor(),
                              store_.env());
  if (!mint) return Fail(mint.error());
  return mintKeyed(*this, &State::project_leases, projectLeaseKey(bindingID, sessionToken),
                   mint->lease, now, mint->event);
}

Error Handle::ConsumeProjectLease(std::string_view bindingID, std::string_view sessionToken) {
  return consumeKeyed(
      *this, &State::project_leases, projectLeaseKey(bindingID, sessionToken), "project lease",
      AuditEvent{"grant.project.consume", GrantActor(), base::Json{{"binding_id", bindingID}}});
}

// When a stored grant answers the request, its own `relaxed` flag, scope and expiry come back,
// whatever this call asked for. No project lease is looked up here, unlike in `GrantConvenience`
// and `GrantSecretMutation`.
Result<SecretGrant> Handle::GrantSecretUse(std::string_view bindingID,
                                           std::string_view sessionToken, std::string_view itemName,
                                           std::string_view scope, base::Duration lifetime,
                                           RelaxedByWindow relaxed) {
  Time now = store_.now();
  auto mint = newSecretGrant(bindingID, sessionToken, itemName, scope, lifetime, relaxed, now,
                             GrantActor(), store_.env());
  if (!mint) return Fail(mint.error());
  return mintKeyed(*this, &State::secret_grants, secretGrantKey(bindingID, sessionToken, itemName),
                   mint->grant, now, mint->event);
}

// Works directly on `state_`, taking no lock and writing no file itself; saving the state and
// appending the gathered events is left to whoever drives the minter.
Result<ProjectLease> GrantMinter::GrantProjectLease(std::string_view bindingID,
                                                    std::string_view sessionToken,
                                                    std::string_view scope,
                                                    base::Duration lifetime) {
  Time now = store_.now();
  auto mint = newProjectLease(bindingID, sessionToken, scope, lifetime, now, actor_, store_.env());
  if (!mint) return Fail(mint.error());
  auto [lease, stored] =
      mintIn(state_.project_leases, projectLeaseKey(bindingID, sessionToken), mint->lease, now);
  // A lease that was handed back was not granted anew, so it adds no event. Two once requests for
  // the same key through one minter thus give one lease and one event.
  if (stored) events_.push_back(std::move(mint->event));
  return lease;
}

Result<SecretGrant> GrantMinter::GrantSecretUse(std::string_view bindingID,
                                                std::string_view sessionToken,
                                                std::string_view itemName, std::string_view scope,
                                                base::Duration lifetime, RelaxedByWindow relaxed) {
  Time now = store_.now();
  auto mint = newSecretGrant(bindingID, sessionToken, itemName, scope, lifetime, relaxed, now,
                             actor_, store_.env());
  if (!mint) return Fail(mint.error());
  // Sees the grants already minted into `state_`, so the reuse rule also holds between calls on
  // the same minter.
  auto [grant, stored] = mintIn(state_.secret_grants,
                                secretGrantKey(bindingID, sessionToken, itemName), mint->grant, now);
  if (stored) events_.push_back(std::move(mint->event));
  return grant;
}

// Answers from the state this handle holds without reading the vault file. A lease that another
// process has since spent or revoked can still show as active, so the answer must not replace
// `ConsumeProjectLease`.
bool Handle::projectLeaseActive(std::string_view bindingID, std::string_view sessionToken) const {
  const ProjectLease* lease =
      findGrant(state_.project_leases, projectLeaseKey(bindingID, sessionToken));
  return lease && grantActive(*lease, store_.now());
}

// --- Convenience grants --------------------------------------------------------------------------

Result<ConvenienceGrant> Handle::GrantConvenience(std::string_view bindingID,
                                                  std::string_view sessionToken,
                                                  std::string_view destinationPath,
                                                  const std::vector<std::string>& references,
                                                  std::string_view grantedBy,
                                                  std::string_view scope, base::Duration lifetime) {
  // Prepared once because the lease is tested twice: on this handle's state before the update, and
  // on the file's state inside it.
  const Error leaseRequired = base::NewError("active project lease required for convenience grant");
  Time now = store_.now();
  auto expiry = computeExpiry(now, scope, lifetime);
  if (!expiry) return Fail(expiry.error());
  const base::SecretString leaseKey = projectLeaseKey(bindingID, sessionToken);
  const ProjectLease* held = findGrant(state_.project_leases, leaseKey);
  if (!held || !grantActive(*held, now)) return Fail(leaseRequired);
  // A copy, because `held` points into `state_` and must not be relied on across `Update`. The
  // callback may also have to put this lease back into the file's state.
  const ProjectLease remembered = *held;
  auto id = mintID("convenience grant", store_.env());
  if (!id) return Fail(id.error());
  ConvenienceGrant grant{*id,
                         std::string(bindingID),
                         remembered.ID,
                         hashString(destinationPath),
                         hashResolvedSet(references),
                         std::string(grantedBy),
                         std::string(scope),
                         *expiry,
                         std::nullopt,
                         std::nullopt};
  const std::string key = convenienceGrantKey(bindingID, destinationPath, references);

  ConvenienceGrant result = grant;
  Error err = Update(
      [&](State& state) -> Result<Commit> {
        // Session and window requests skip this block and go straight to the write, replacing any
        // record under the key.
        if (scope == kScopeOnce) {
          // The lease this handle saw may not have reached the file (another writer's state
          // replaced it); it was active, so it is restored rather than lost.
          const ProjectLease* lease = findGrant(state.project_leases, leaseKey);
          // The file's lease decides when there is one, so a lease that another process has
          // revoked or spent blocks the grant even though this handle still remembers it as
          // active. The remembered copy counts only when the file has none.
          if (!grantActive(lease ? *lease : remembered, now)) return Fail(leaseRequired);
          // The key holds no session, so a spent, revoked or expired once record must not
          // stand in for a fresh approval: only a record that still serves is handed back.
          const ConvenienceGrant* stored = findGrant(state.convenience_grants, key);
          if (stored && grantActive(*stored, now)) {
            result = *stored;
            return Commit::discard;
          }
          // Reached only when a new grant will be stored, so the restored lease and the grant are
          // saved in the same write.
          if (!lease) state.project_leases.emplace(leaseKey, remembered);
        }
        state.convenience_grants[key] = grant;
        return Commit::write;
      },
      AuditEvent{"write_env", GrantActor(),
                 base::Json{{"action", "grant"},
                            {"binding_id", bindingID},
                            {"destination_path", destinationPath},
                            {"scope", scope}}});
  if (err) return Fail(err);
  return result;
}

// The arguments must lead to the same key as at the grant. The order of the references and white
// space around the path do not matter, but a reference added or left out gives another key and
// `ErrOnceGrantNotConsumed`.
Error Handle::ConsumeConvenienceGrant(std::string_view bindingID, std::string_view destinationPath,
                                      const std::vector<std::string>& references) {
  return consumeKeyed(*this, &State::convenience_grants,
                      convenienceGrantKey(bindingID, destinationPath, references),
                      "convenience grant",
                      AuditEvent{"write_env", GrantActor(),
                                 base::Json{{"action", "consume"},
                                            {"binding_id", bindingID},
                                            {"destination_path", destinationPath}}});
}

// --- Plaintext grants ----------------------------------------------------------------------------

Result<PlaintextGrant> Handle::GrantPlaintextUse(std::string_view sessionToken,
                                                 std::string_view itemName, std::string_view action,
                                                 std::string_view grantedBy, std::string_view scope,
                                                 base::Duration lifetime) {
  // The argument checks come before the ID and the update, so a refused request draws no random
  // bytes and takes no lock.
  if (sessionToken.empty()) return Fail(base::NewError("session token is required"));
  // The trimmed name is used for the record, the key and the event. `ConsumePlaintextGrant` and
  // `PlaintextGrantActive` trim the same way, so " db " and "db" mean one grant.
  const std::string item = base::TrimSpace(itemName);
  if (item.empty()) return Fail(base::NewError("item name is required"));
  if (action != "reveal" && action != "copy") {
    return Fail(base::NewError("unsupported plaintext action {}", base::Quote(action)));
  }
  if (scope != kScopeOnce) {
    return Fail(base::NewError("plaintext grants must use scope {}", base::Quote(kScopeOnce)));
  }
  auto ttl = onceGrantTTL(lifetime, "plaintext grants");
  if (!ttl) return Fail(ttl.error());
  Time now = store_.now();
  auto id = mintID("plaintext grant", store_.env());
  if (!id) return Fail(id.error());
  PlaintextGrant grant{*id,
                       std::string(sessionToken),
                       item,
                       std::string(action),
                       std::string(grantedBy),
                       std::string(kScopeOnce),
                       now.Add(*ttl),
                       std::nullopt,
                       std::nullopt};
  Error err = Mutate(
      [&](State& state) -> Error {
        // There is no reuse rule here: a new approval replaces an unspent one under the same key,
        // with a new ID and a fresh lifetime. Two approvals in a row therefore still allow one
        // use, not two.
        state.plaintext_grants[plaintextGrantKey(sessionToken, item, action)] = grant;
        return {};
      },
      AuditEvent{"override", GrantActor(),
                 base::Json{{"action", "grant.plaintext"},
                            {"item", item},
                            {"plaintext_action", action},
                            {"scope", kScopeOnce},
                            {"ttl_seconds", wholeSeconds(*ttl)}}});
  if (err) return Fail(err);
  return grant;
}

Error Handle::ConsumePlaintextGrant(std::string_view sessionToken, std::string_view itemName,
                                    std::string_view action) {
  const std::string item = base::TrimSpace(itemName);
  return consumeKeyed(*this, &State::plaintext_grants,
                      plaintextGrantKey(sessionToken, item, action), "plaintext grant",
                      AuditEvent{"override", GrantActor(),
                                 base::Json{{"action", "consume.plaintext"},
                                            {"item", item},
                                            {"plaintext_action", action}}});
}

// A look at this handle's state that spends nothing. The use itself has to go through
// `ConsumePlaintextGrant`, which decides on the file's state.
bool Handle::PlaintextGrantActive(std::string_view sessionToken, std::string_view itemName,
                                  std::string_view action) const {
  const PlaintextGrant* grant = findGrant(
      state_.plaintext_grants, plaintextGrantKey(sessionToken, base::TrimSpace(itemName), action));
  return grant && grantActive(*grant, store_.now());
}

// --- Mutation grants -----------------------------------------------------------------------------

Result<MutationGrant> Handle::GrantSecretMutation(std::string_view bindingID,
                                                  std::string_view sessionToken,
                                                  std::string_view itemName,
                                                  std::string_view action,
                                                  std::string_view grantedBy,
                                                  std::string_view scope, base::Duration lifetime) {
  // Trimming serves just this test for blank text; the binding ID and session token go into the
  // key and the record as given. The item name below is kept trimmed.
  if (base::TrimSpace(bindingID).empty()) return Fail(base::NewError("binding id is required"));
  if (base::TrimSpaceView(sessionToken).empty()) {
    return Fail(base::NewError("session token is required"));
  }
  const std::string item = base::TrimSpace(itemName);
  if (item.empty()) return Fail(base::NewError("item name is required"));
  // "export" is the older word for "expose"; grants written with it stay valid.
  if (action != "delete" && action != "expose" && action != "export" && action != "hide") {
    return Fail(base::NewError("unsupported secret mutation action {}", base::Quote(action)));
  }
  if (scope != kScopeOnce) {
    return Fail(
        base::NewError("secret mutation grants must use scope {}", base::Quote(kScopeOnce)));
  }
  auto ttl = onceGrantTTL(lifetime, "secret mutation grants");
  if (!ttl) return Fail(ttl.error());

  // Filled inside the callback, since the ID and expiry are made there; it is returned only after
  // `Mutate` has succeeded.
  MutationGrant grant;
  Error err = Mutate(
      [&](State& state) -> Error {
        // Read under the lock, so the grant's lifetime starts when it is stored and does not
        // shrink while waiting for another writer.
        Time now = store_.now();
        const ProjectLease* lease =
            findGrant(state.project_leases, projectLeaseKey(bindingID, sessionToken));
        // The lease must be active in the state being changed. This handle's remembered lease is
        // no substitute here, unlike in `GrantConvenience`, and the error leaves the grant
        // unstored.
        if (!lease || !grantActive(*lease, now)) {
          return base::NewError("active project lease required for secret mutation grant");
        }
        auto id = mintID("mutation grant", store_.env());
        if (!id) return id.error();
        grant = MutationGrant{*id,
                              std::string(bindingID),
                              item,
                              std::string(sessionToken),
                              std::string(action),
                              std::string(grantedBy),
                              std::string(kScopeOnce),
                              now.Add(*ttl),
                              std::nullopt,
                              std::nullopt};
        state.mutation_grants[mutationGrantKey(bindingID, sessionToken, item, action)] = grant;
        return {};
      },
      AuditEvent{"override", GrantActor(),
                 base::Json{{"action", "grant.secret_mutation"},
                            {"binding_id", bindingID},
                            {"item", item},
                            {"mutation_action", action},
                            {"ttl_seconds", wholeSeconds(*ttl)}}});
  if (err) return Fail(err);
  return grant;
}

Error Handle::ConsumeSecretMutationGrant(std::string_view bindingID, std::string_view sessionToken,
                                         std::string_view itemName, std::string_view action) {
  const std::string item = base::TrimSpace(itemName);
  // `consumeKeyed` does not fit, because spending a mutation grant also requires an active project
  // lease for the same binding and session. Both are read from the same state, so the lease cannot
  // be revoked between the two tests.
  return Mutate(
      [&](State& state) -> Error {
        Time now = store_.now();
        auto it =
            state.mutation_grants.find(mutationGrantKey(bindingID, sessionToken, item, action));
        const ProjectLease* lease =
            findGrant(state.project_leases, projectLeaseKey(bindingID, sessionToken));
        // The end test must come first, as `it` may be dereferenced only after it. A missing or
        // inactive grant and a missing or inactive lease all lead to the same error.
        if (it == state.mutation_grants.end() || !grantActive(it->second, now) || !lease ||
            !grantActive(*lease, now)) {
          return Errorf(ErrOnceGrantNotConsumed, "secret mutation grant required for {}", action);
        }
        // Only the grant is spent; the lease is left as it was, even when it is a once lease.
        it->second.UsedAt = now;
        return {};
      },
      AuditEvent{"override", GrantActor(),
                 base::Json{{"action", "consume.secret_mutation"},
                            {"binding_id", bindingID},
                            {"item", item},
                            {"mutation_action", action}}});
}

// --- Revocation and listings ---------------------------------------------------------------------

Result<int> Handle::RevokeGrantsForItem(std::string_view itemName) {
  return revoke(
      *this,
      [&](State& state, Time now) {
        // The comparison is exact, and plaintext and mutation grants store the name trimmed, so
        // the caller should pass it trimmed. The lambda is generic because it is applied to three
        // record types.
        auto named = [&](const auto& g) { return g.ItemName == itemName; };
        // The three tables change in one update, so their revocations are saved together. Two
        // secret grants and one mutation grant give 2 + 0 + 1 = 3 as "revoked_count". Project
        // leases and convenience grants stay, as their records name no item.
        return revokeWhere<SecretGrant>(state.secret_grants, now, named) +
               revokeWhere<PlaintextGrant>(state.plaintext_grants, now, named) +
               revokeWhere<MutationGrant>(state.mutation_grants, now, named);
      },
      base::Json{{"action", "grant.item.revoke"}, {"item", itemName}});
}

Result<int> Handle::RevokeAllGrants() {
  return revoke(
      *this,
      [](State& state, Time now) {
        auto all = [](const auto&) { return true; };
        // One time stamps the records of all five tables. The sum covers those not revoked before,
        // spent and expired ones included, so it can exceed the number of grants that were still
        // usable.
        return revokeWhere<ProjectLease>(state.project_leases, now, all) +
               revokeWhere<SecretGrant>(state.secret_grants, now, all) +
               revokeWhere<ConvenienceGrant>(state.convenience_grants, now, all) +
               revokeWhere<PlaintextGrant>(state.plaintext_grants, now, all) +
               revokeWhere<MutationGrant>(state.mutation_grants, now, all);
      },
      base::Json{{"action", "grant.revoke_all"}});
}

// Like the listings below, this copies from the state the handle holds and does not read the vault
// file again.
std::vector<ProjectLease> Handle::ListProjectLeases() const {
  return sortedByID(state_.project_leases);
}
std::vector<SecretGrant> Handle::ListSecretGrants() const {
  return sortedByID(state_.secret_grants);
}
std::vector<PlaintextGrant> Handle::ListPlaintextGrants() const {
  return sortedByID(state_.plaintext_grants);
}
std::vector<MutationGrant> Handle::ListMutationGrants() const {
  return sortedByID(state_.mutation_grants);
}

}  // namespace velk::store
