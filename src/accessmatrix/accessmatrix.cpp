/*
 * Joins consumers, items, grants, leases, approvals and audit events into one page of grants and a
 * consumer-by-item grid. `Build` indexes the items, gathers the consumers, counts active leases
 * per pair and merges the grants in a `grantTable`, then filters, sorts and pages them.
 * `projectCells` runs last, on the unfiltered grants and the rows and columns already chosen, so
 * scope, source and lease filters narrow the list but not the grid. The steps meet through the
 * text key of `pairKey`, made of a consumer id and an item id.
 */
#include "accessmatrix/accessmatrix.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "base/record.hpp"
#include "base/text.hpp"

namespace velk::accessmatrix {
namespace {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;
using base::TrimSpace;

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 10000;
// Keeps joined parts apart: "ab" + "c" and "a" + "bc" give different keys, as long as no part
// holds a NUL itself.
constexpr char kSep = '\0';

std::string pairKey(std::string_view consumer, std::string_view secret) {
  std::string key(consumer);
  key += kSep;
  key += secret;
  return key;
}

std::string timeText(const base::Time& t) { return base::FormatRFC3339Nano(t); }

// `byID` points into `list`, so `list` must not change once the index is built. Moving the index
// keeps the pointers good, since a moved vector hands over its buffer; a copy would still point
// into the source's list.
struct secretIndex {
  std::vector<Secret> list;
  std::map<std::string, std::string, std::less<>> idByName;
  std::map<std::string, const Secret*, std::less<>> byID;

  bool knownID(std::string_view id) const { return byID.count(id) != 0; }
  // A known item id stands; else a known item name gives its id; else the text itself.
  std::string resolve(std::string_view raw) const {
    std::string id = TrimSpace(raw);
    // The id is tried first, so an item whose name equals another item's id cannot hide that item.
    if (knownID(id)) return id;
    if (auto it = idByName.find(id); it != idByName.end()) return it->second;
    return id;
  }
  // The id of the item named `name` (trimmed), or empty.
  std::string idOfName(std::string_view name) const {
    auto it = idByName.find(TrimSpace(name));
    return it == idByName.end() ? std::string() : it->second;
  }
};

secretIndex indexSecrets(const std::vector<store::Item>& items) {
  secretIndex idx;
  for (const store::Item& item : items) {
    idx.list.push_back(Secret{item.ID, item.Name, timeText(item.UpdatedAt)});
  }
  // Must come before the maps are filled. `emplace` keeps the first entry, so of items sharing a
  // name the one with the smallest id answers to it, and a later sort would leave `byID` pointing
  // at the wrong elements.
  std::sort(idx.list.begin(), idx.list.end(), [](const Secret& a, const Secret& b) {
    return a.Path != b.Path ? a.Path < b.Path : a.ID < b.ID;
  });
  for (const Secret& s : idx.list) {
    idx.idByName.emplace(s.Path, s.ID);
    idx.byID.emplace(s.ID, &s);
  }
  return idx;
}

// Keyed by trimmed id, so a consumer named by several sources gets one row. The order of the
// sources matters: an agent replaces an app of the same name, while sessions and leases only add
// ids not yet present.
std::vector<Consumer> collectConsumers(const Input& in, std::string_view filter) {
  std::map<std::string, Consumer> table;
  for (const store::AppConsumer& app : in.AppConsumers) {
    std::string name = TrimSpace(app.Name);
    if (!name.empty()) table[name] = Consumer{name, name, "app"};
  }
  for (const store::AgentConsumer& agent : in.AgentConsumers) {
    std::string name = TrimSpace(agent.Name);
    if (!name.empty()) table[name] = Consumer{name, name, "agent"};
  }
  auto addSession = [&](std::string_view raw) {
    std::string id = TrimSpace(raw);
    if (!id.empty() && table.count(id) == 0) table[id] = Consumer{id, id, "session"};
  };
  for (const Session& s : in.Sessions) addSession(s.ConsumerID);
  for (const leases::Lease& l : in.Leases) addSession(l.ConsumerID);

  std::vector<Consumer> out;
  for (auto& [id, c] : table) {
    if (!filter.empty() && c.ID != filter && c.Name != filter) continue;
    out.push_back(std::move(c));
  }
  return out;  // the map keeps them sorted by id
}

struct leaseUse {
  std::int64_t count = 0;
  std::string lastUsedAt;
};

// Only the status text decides; `ExpiresAt` plays no part here.
bool isActive(const leases::Lease& l) { return TrimSpace(l.Status) == "active"; }

// A lease may give its item by id or by name. Both are brought to the id first, so one lease of
// each form counts as 2 under one key. Leases of unknown items are left out.
std::map<std::string, leaseUse> indexActiveLeases(const std::vector<leases::Lease>& all,
                                                  const secretIndex& secrets) {
  std::map<std::string, leaseUse> out;
  for (const leases::Lease& l : all) {
    if (!isActive(l)) continue;
    std::string secret = secrets.resolve(l.SecretID);
    if (!secrets.knownID(secret)) continue;
    leaseUse& use = out[pairKey(TrimSpace(l.ConsumerID), secret)];
    ++use.count;
    std::string used = timeText(l.LastUsedAt);
    if (use.lastUsedAt.empty() || used > use.lastUsedAt) use.lastUsedAt = std::move(used);
  }
  return out;
}

// Merges grants that agree on consumer, item, source and scope. It holds a reference to the lease
// map, which must outlive the table.
class grantTable {
 public:
  explicit grantTable(const std::map<std::string, leaseUse>& leases) : leases_(leases) {}

  // A blank consumer, item or source drops the grant without an error, which `collectGrants`
  // relies on for tokens that match no session; a blank scope is kept. The item must already be an
  // id, because the lease lookup uses it in its key.
  void add(std::string_view consumerRaw, std::string_view secretRaw, std::string_view scopeRaw,
           std::string_view sourceRaw, const std::optional<base::Time>& usedAt) {
    const std::string consumer = TrimSpace(consumerRaw);
    const std::string secret = TrimSpace(secretRaw);
    const std::string scope = TrimSpace(scopeRaw);
    const std::string source = TrimSpace(sourceRaw);
    if (consumer.empty() || secret.empty() || source.empty()) return;
    std::string key = pairKey(consumer, secret);
    key += kSep + source + kSep + scope;
    Grant& g = grants_[key];
    g.ConsumerID = consumer;
    g.SecretID = secret;
    g.Scope = scope;
    g.Source = source;
    if (usedAt) takeLater(g, timeText(*usedAt));
    // Lease use belongs to the pair, not the scope: with 2 active leases, a "read" and a "write"
    // grant of one pair both get 2. Assigning instead of adding keeps it at 2 when the same grant
    // is added twice.
    auto use = leases_.find(pairKey(consumer, secret));
    if (use != leases_.end()) {
      if (!use->second.lastUsedAt.empty()) takeLater(g, use->second.lastUsedAt);
      g.LeaseCount = use->second.count;
    } else {
      g.LeaseCount = 0;
    }
  }

  std::vector<Grant> list() const {
    std::vector<Grant> out;
    for (const auto& [key, g] : grants_) out.push_back(g);
    return out;
  }

 private:
  static void takeLater(Grant& g, std::string text) {
    if (g.LastUsedAt.empty() || text > g.LastUsedAt) g.LastUsedAt = std::move(text);
  }
  const std::map<std::string, leaseUse>& leases_;
  std::map<std::string, Grant> grants_;
};

std::string scopeWithAction(std::string_view scope, std::string_view action) {
  std::string out(scope);
  if (!action.empty()) {
    out += ':';
    out += action;
  }
  return out;
}

// App bindings become "policy" grants with scope "read"; the other sources become "manual". Stored
// grants carry a session token instead of a consumer, so the sessions are first turned into a map
// from token to consumer. Active leases add grants of their own, so a leased pair is listed even
// when no stored grant names it.
std::vector<Grant> collectGrants(const Input& in, const secretIndex& secrets,
                                 const std::map<std::string, leaseUse>& activeLeases) {
  std::map<base::SecretString, std::string, std::less<>> consumerOfToken;
  for (const Session& s : in.Sessions) {
    base::SecretString token = TrimSpace(s.Token.view());
    std::string consumer = TrimSpace(s.ConsumerID);
    // Of two sessions with the same token, the later one in the input wins.
    if (!token.empty() && !consumer.empty()) consumerOfToken[token] = consumer;
  }
  auto consumerOf = [&](std::string_view token) {
    auto it = consumerOfToken.find(token);
    return it == consumerOfToken.end() ? std::string() : it->second;
  };

  grantTable table(activeLeases);
  for (const store::AppConsumer& app : in.AppConsumers) {
    // An app without bindings adds no grant here but still has its row from `collectConsumers`.
    if (!app.Bindings) continue;
    for (const store::AppBinding& b : *app.Bindings) {
      std::string id = secrets.idOfName(b.SecretName);
      if (!id.empty()) table.add(app.Name, id, "read", "policy", std::nullopt);
    }
  }
  for (const store::SecretGrant& g : in.SecretGrants) {
    std::string id = secrets.idOfName(g.ItemName);
    if (!id.empty()) table.add(consumerOf(g.SessionToken.view()), id, g.Scope, "manual", g.UsedAt);
  }
  for (const store::PlaintextGrant& g : in.PlaintextGrants) {
    std::string id = secrets.idOfName(g.ItemName);
    if (id.empty()) continue;
    table.add(consumerOf(g.SessionToken.view()), id, scopeWithAction(g.Scope, g.Action), "manual",
              g.UsedAt);
  }
  for (const store::MutationGrant& g : in.MutationGrants) {
    std::string id = secrets.idOfName(g.ItemName);
    if (id.empty()) continue;
    table.add(consumerOf(g.SessionToken.view()), id, scopeWithAction(g.Scope, g.Action), "manual",
              g.UsedAt);
  }
  for (const leases::Lease& l : in.Leases) {
    if (!isActive(l)) continue;
    std::string id = secrets.resolve(l.SecretID);
    if (!secrets.knownID(id)) continue;
    table.add(l.ConsumerID, id, l.Scope, "manual", l.LastUsedAt);
  }
  return table.list();
}

// Each filter that is set must match exactly, without trimming. `HasActiveLease` has three states:
// unset lets every grant pass, true keeps those with a lease, false those without.
bool matchesGrant(const Grant& g, const Query& q, const secretIndex& secrets) {
  if (!q.Consumer.empty() && g.ConsumerID != q.Consumer) return false;
  if (!q.Secret.empty()) {
    auto it = secrets.byID.find(g.SecretID);
    if (it == secrets.byID.end()) return false;
    if (it->second->ID != q.Secret && it->second->Path != q.Secret) return false;
  }
  if (!q.Scope.empty() && g.Scope != q.Scope) return false;
  if (!q.Source.empty() && g.Source != q.Source) return false;
  if (q.HasActiveLease && *q.HasActiveLease != (g.LeaseCount > 0)) return false;
  return true;
}

// Orders by consumer, item id, source and scope. NUL sorts below the other characters, so consumer
// "a" comes before "ab". Distinct grants have distinct keys, so equal input gives equal order,
// which a cursor that is a plain index needs.
std::string grantSortKey(const Grant& g) {
  std::string key = pairKey(g.ConsumerID, g.SecretID);
  key += kSep + g.Source + kSep + g.Scope;
  return key;
}

// The sign is taken off by hand because `from_chars` reads no "+", and no "-" for an unsigned
// number. "+5" gives 5 and "-0" gives 0, while "-3", "5x", a lone "+" and numbers beyond 64 bits
// are errors. An index past the end is cut to `total`: "500" with 30 grants gives 30, an empty
// page.
base::Result<std::size_t> cursorStart(std::string_view cursor, std::size_t total) {
  if (cursor.empty()) return std::size_t{0};
  std::string_view digits = cursor;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  const bool whole = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  if (!whole || (negative && n != 0)) {
    return base::Fail(base::NewError("invalid cursor {}", base::Quote(cursor)));
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, total));
}

// The first of `keys` whose value, as text and trimmed, is not empty.
std::string firstDetail(const Json& details, std::initializer_list<const char*> keys) {
  // The order of `keys` is an order of preference: missing, null and blank values are passed over.
  // Values that are not strings are formatted first, so a number can serve too.
  if (!details.is_object()) return {};
  for (const char* key : keys) {
    auto it = details.find(key);
    if (it == details.end() || it->is_null()) continue;
    std::string text = TrimSpace(it->is_string() ? it->get<std::string>() : base::FormatValue(*it));
    if (!text.empty()) return text;
  }
  return {};
}

// Ranges other than "24h" and "all-time" give an empty map, so a live matrix shows no history. The
// event with the highest `Sequence` wins in whatever order the log comes: after 7, event 5 is
// skipped. The cells' own ids stay empty until `projectCells` sets them.
std::map<std::string, Cell> latestAuditByCell(const Input& in, std::string_view range,
                                              const secretIndex& kept, base::Time now) {
  std::map<std::string, Cell> out;
  if (range != "24h" && range != "all-time") return out;
  const base::Time since = now.Add(-std::chrono::hours(24));
  for (const audit::Event& e : in.AuditEvents) {
    // The edge is included: an event exactly 24 hours old is kept.
    if (range == "24h" && e.Timestamp.Before(since)) continue;
    std::string consumer =
        firstDetail(e.Details, {"consumer_id", "consumer_name", "requester_consumer_id", "actor"});
    std::string secret = firstDetail(e.Details, {"secret_id", "item_id", "item_name", "secret"});
    if (consumer.empty() || secret.empty() || !kept.knownID(secret)) continue;
    const std::string key = pairKey(consumer, secret);
    auto existing = out.find(key);
    if (existing != out.end() && e.Sequence < existing->second.AuditSeq) continue;
    const std::string outcome = firstDetail(e.Details, {"outcome", "status", "action"});
    const std::string haystack = base::ToLower(e.Type + " " + outcome);
    // Both words are searched for because "denied" does not contain "deny".
    const bool denied = e.Type == "deny" || haystack.find("deny") != std::string::npos ||
                        haystack.find("denied") != std::string::npos;
    const std::string when = timeText(e.Timestamp);
    Cell c;
    c.State = denied ? "denied" : "past";
    c.Glyph = denied ? "x" : "circle";
    c.Label = c.State;
    c.SubText = when;
    c.Source = "audit";
    c.LastUsedAt = when;
    c.AuditSeq = e.Sequence;
    out[key] = std::move(c);
  }
  return out;
}

// Gives one cell per consumer and item, row by row: 2 consumers and 3 items give 6 cells. Each
// cell takes the first that applies of pending approval, grant with an active lease, audit event
// and "never", so an active lease hides an older denial.
std::vector<Cell> projectCells(const Input& in, std::string_view range,
                               const std::vector<Consumer>& consumers,
                               const std::vector<Secret>& keptSecrets,
                               const std::vector<Grant>& allGrants) {
  const base::Time now = in.Now;
  std::vector<store::Item> keptItems;
  for (const Secret& s : keptSecrets) {
    store::Item item;
    item.ID = s.ID;
    item.Name = s.Path;
    keptItems.push_back(std::move(item));
  }
  // Covers only the columns shown, so approvals, leases and events of other items fall away. Only
  // ids and names are read from this index, which is why the items above need no update time.
  const secretIndex kept = indexSecrets(keptItems);

  std::map<std::string, std::vector<const Grant*>> grantsByPair;
  for (const Grant& g : allGrants) grantsByPair[pairKey(g.ConsumerID, g.SecretID)].push_back(&g);

  std::map<std::string, const approvals::Approval*> pending;
  for (const approvals::Approval& a : in.Approvals) {
    if (a.Status != "pending") continue;
    std::string secret = TrimSpace(a.SecretID);
    if (!kept.knownID(secret)) continue;
    const std::string key = pairKey(TrimSpace(a.RequesterConsumerID), secret);
    auto it = pending.find(key);
    // The oldest request of a pair wins, so the cell shows the longest wait.
    if (it == pending.end() || a.RequestedAt.Before(it->second->RequestedAt)) pending[key] = &a;
  }

  const std::map<std::string, Cell> audits = latestAuditByCell(in, range, kept, now);

  std::map<std::string, bool> expiring;
  for (const leases::Lease& l : in.Leases) {
    if (!isActive(l)) continue;
    std::string consumer = TrimSpace(l.ConsumerID);
    std::string secret = kept.resolve(l.SecretID);
    if (consumer.empty() || !kept.knownID(secret)) continue;
    const base::Duration left = l.ExpiresAt.Sub(now);
    // Strictly between the bounds: 59 s left counts, 60 s does not, nor does a lease already past
    // its end. One such lease marks the pair even when others run longer.
    if (left > base::Duration(0) && left < std::chrono::seconds(60)) {
      expiring[pairKey(consumer, secret)] = true;
    }
  }

  std::vector<Cell> cells;
  for (const Consumer& consumer : consumers) {
    for (const Secret& secret : keptSecrets) {
      const std::string key = pairKey(consumer.ID, secret.ID);
      Cell c;
      if (auto p = pending.find(key); p != pending.end()) {
        c.State = "pending";
        c.Glyph = "dot";
        c.Label = "pending";
        c.SubText = durationText(now.Sub(p->second->RequestedAt));
        c.Scope = p->second->RequestedScope;
        c.Source = "approval";
        c.ApprovalID = p->second->ID;
      } else if (const Grant* live = [&]() -> const Grant* {
                   // The greatest `LastUsedAt` text wins, and on a tie the first grant stays. A
                   // "policy" grant of a pair without leases is passed over, so the cell falls
                   // through to the audit history.
                   const Grant* best = nullptr;
                   auto it = grantsByPair.find(key);
                   if (it == grantsByPair.end()) return nullptr;
                   for (const Grant* g : it->second) {
                     if (g->LeaseCount <= 0) continue;
                     if (best == nullptr || g->LastUsedAt > best->LastUsedAt) best = g;
                   }
                   return best;
                 }()) {
        // Tested before the scope, so a session grant about to end shows "expiring", not
        // "session".
        if (expiring.count(key) != 0) {
          c.State = c.Label = "expiring";
          c.Glyph = "warn";
        } else if (live->Scope.find("session") != std::string::npos) {
          c.State = c.Label = "session";
          c.Glyph = "clock";
        } else {
          c.State = "active";
          c.Glyph = "check";
          c.Label = live->Scope;
        }
        c.SubText = live->LastUsedAt;
        c.LastUsedAt = live->LastUsedAt;
        c.Scope = live->Scope;
        c.Source = live->Source;
        c.LeaseCount = live->LeaseCount;
      } else if (auto a = audits.find(key); a != audits.end()) {
        c = a->second;
      } else {
        c.State = c.Label = "never";
        c.Glyph = "-";
      }
      // Set after the branches because the audit branch replaces the whole cell, ids included.
      c.ConsumerID = consumer.ID;
      c.SecretID = secret.ID;
      cells.push_back(std::move(c));
    }
  }
  return cells;
}

}  // namespace

// Division drops the remainder: 119 s gives "1m" and 7199 s gives "1h".
std::string durationText(base::Duration d) {
  const std::int64_t seconds =
      d < base::Duration(0) ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds >= 3600) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 60) + "m";
}

base::Result<Response> Build(const Input& input, const Query& query) {
  if (!query.Source.empty() && query.Source != "policy" && query.Source != "manual") {
    return base::Fail(Error::New("source must be \"policy\" or \"manual\""));
  }
  Response resp;
  // Case and outer blanks do not matter: " 24H " becomes "24h". An unknown range turns into "live"
  // instead of an error.
  const std::string range = base::ToLower(TrimSpace(query.Range));
  resp.Range = range == "24h" || range == "all-time" ? range : "live";

  const secretIndex secrets = indexSecrets(input.Items);
  resp.Consumers = collectConsumers(input, query.Consumer);
  const auto activeLeases = indexActiveLeases(input.Leases, secrets);
  const std::vector<Grant> all = collectGrants(input, secrets, activeLeases);

  std::vector<Grant> filtered;
  for (const Grant& g : all) {
    if (matchesGrant(g, query, secrets)) filtered.push_back(g);
  }
  std::sort(filtered.begin(), filtered.end(),
            [](const Grant& a, const Grant& b) { return grantSortKey(a) < grantSortKey(b); });

  auto start = cursorStart(query.Cursor, filtered.size());
  if (!start) return base::Fail(start.error());

  if (!TrimSpace(query.Secret).empty()) {
    for (const Secret& s : secrets.list) {
      if (s.ID == query.Secret || s.Path == query.Secret) resp.Secrets.push_back(s);
    }
  } else {
    resp.Secrets = secrets.list;
  }

  std::int64_t limit = query.Limit < 1 ? kDefaultLimit : std::min(query.Limit, kMaxLimit);
  const std::size_t total = filtered.size();
  // `*start` is at most `total`, so it never exceeds `end`. With 250 grants and the default limit,
  // cursor "100" gives grants 100 to 199 and the next cursor "200"; cursor "200" gives the last 50
  // and no next cursor.
  const std::size_t end = std::min(*start + static_cast<std::size_t>(limit), total);
  resp.Grants.assign(filtered.begin() + static_cast<std::ptrdiff_t>(*start),
                     filtered.begin() + static_cast<std::ptrdiff_t>(end));
  resp.Total = static_cast<std::int64_t>(total);
  resp.HasMore = *start + static_cast<std::size_t>(limit) < total;
  if (resp.HasMore) resp.NextCursor = std::to_string(end);

  resp.Cells = projectCells(input, resp.Range, resp.Consumers, resp.Secrets, all);
  return resp;
}

// The members of each record, in declaration order.

template <typename V, base::RecordOf<Consumer> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("name", r.Name);
  v.Str("kind", r.Kind);
}

template <typename V, base::RecordOf<Secret> R>
void Describe(V& v, R& r) {
  // The constraint on `R` is what tells the `Describe` templates apart; without it they would all
  // have the same signature.
  v.Str("id", r.ID);
  v.Str("path", r.Path);
  v.Str("version", r.Version);
}

template <typename V, base::RecordOf<Grant> R>
void Describe(V& v, R& r) {
  v.Str("consumer_id", r.ConsumerID);
  v.Str("secret_id", r.SecretID);
  v.Str("scope", r.Scope);
  v.Str("source", r.Source);
  v.Str("last_used_at", r.LastUsedAt, Empty::omit);
  // Written even when 0, unlike the `lease_count` of a cell.
  v.Int("lease_count", r.LeaseCount);
}

template <typename V, base::RecordOf<Cell> R>
void Describe(V& v, R& r) {
  v.Str("consumer_id", r.ConsumerID);
  v.Str("secret_id", r.SecretID);
  v.Str("state", r.State);
  v.Str("glyph", r.Glyph);
  v.Str("label", r.Label);
  v.Str("sub_text", r.SubText, Empty::omit);
  v.Str("scope", r.Scope, Empty::omit);
  v.Str("source", r.Source, Empty::omit);
  v.Str("last_used_at", r.LastUsedAt, Empty::omit);
  v.Int("lease_count", r.LeaseCount, Empty::omit);
  v.Str("approval_id", r.ApprovalID, Empty::omit);
  v.Int("audit_seq", r.AuditSeq, Empty::omit);
}

template <typename V, base::RecordOf<Response> R>
void Describe(V& v, R& r) {
  v.Int("_schema", r.Schema);
  v.Str("range", r.Range, Empty::omit);
  v.RecordList("consumers", r.Consumers, "[]accessmatrix.record");
  v.RecordList("secrets", r.Secrets, "[]accessmatrix.record");
  v.RecordList("grants", r.Grants, "[]accessmatrix.record");
  v.RecordList("cells", r.Cells, "[]accessmatrix.record", Empty::omit);
  v.Int("total", r.Total);
  v.Bool("has_more", r.HasMore);
  v.Str("next_cursor", r.NextCursor, Empty::omit);
}

// A list element must be an object; null is refused too.
template <typename T>
Error readElement(const Json& j, T& out) {
  if (!j.is_object()) return base::UnmarshalTypeError(base::KindName(j), "accessmatrix.record");
  return base::ReadRecord(j, out, "accessmatrix.record");
}

OrderedJson ToJson(const Consumer& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const Secret& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const Grant& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const Cell& v) { return base::WriteRecord(v); }
Error FromJson(const Json& j, Consumer& out) { return readElement(j, out); }
Error FromJson(const Json& j, Secret& out) { return readElement(j, out); }
Error FromJson(const Json& j, Grant& out) { return readElement(j, out); }
Error FromJson(const Json& j, Cell& out) { return readElement(j, out); }

OrderedJson ToJson(const Response& v) { return base::WriteRecord(v); }

Error FromJson(const Json& j, Response& out) {
  // Reset first, so nothing of the old content survives. A null then leaves the defaults (`Schema`
  // 1, empty lists) without an error, whereas a null list element is refused.
  out = Response{};
  if (j.is_null()) return {};
  return base::ReadRecord(j, out, "accessmatrix.Response");
}

}  // namespace velk::accessmatrix
