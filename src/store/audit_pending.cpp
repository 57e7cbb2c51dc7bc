// The record of audit events a vault write owes the log (see audit_pending.hpp).
#include "store/audit_pending.hpp"

#include <cstdint>
#include <optional>

#include "audit/log.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

// The events of one write.
struct OwedWrite {
  std::string vaultSha256;          // the vault file the write leaves
  bool landed = false;              // known to have taken the vault's name
  std::int64_t afterSequence = -1;  // the log's last sequence before the write; -1 unknown
  std::vector<AuditEvent> events;
};

base::Json toJson(const std::vector<OwedWrite>& owed) {
  base::Json list = base::Json::array();
  for (const OwedWrite& w : owed) {
    base::Json events = base::Json::array();
    for (const AuditEvent& e : w.events) {
      events.push_back(base::Json{{"type", e.type}, {"actor", e.actor}, {"details", e.details}});
    }
    list.push_back(base::Json{{"vault_sha256", w.vaultSha256},
                              {"landed", w.landed},
                              {"after_sequence", w.afterSequence},
                              {"events", std::move(events)}});
  }
  return base::Json{{"owed", std::move(list)}};
}

Result<std::vector<OwedWrite>> fromJson(const base::Json& doc) {
  std::vector<OwedWrite> owed;
  try {
    for (const base::Json& w : doc.at("owed")) {
      OwedWrite write;
      write.vaultSha256 = w.at("vault_sha256").get<std::string>();
      write.landed = w.at("landed").get<bool>();
      write.afterSequence = w.at("after_sequence").get<std::int64_t>();
      for (const base::Json& e : w.at("events")) {
        write.events.push_back(AuditEvent{e.at("type").get<std::string>(),
                                          e.at("actor").get<std::string>(), e.at("details")});
      }
      owed.push_back(std::move(write));
    }
  } catch (const std::exception& ex) {
    return Fail(base::NewError("{}", ex.what()));
  }
  return owed;
}

// The record, or nullopt when there is none.
Result<std::optional<std::vector<OwedWrite>>> readOwed(const Store& store) {
  const std::string path = pendingAuditPath(store.paths().StatePath);
  auto bytes = store.env().files.ReadFile(path);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist)) return std::nullopt;
    return Fail(Errorf(bytes.error(), "read {}: {}", path, bytes.error()));
  }
  auto doc = base::Parse(*bytes);
  if (!doc) return Fail(Errorf(doc.error(), "decode {}: {}", path, doc.error()));
  auto owed = fromJson(*doc);
  if (!owed) return Fail(Errorf(owed.error(), "decode {}: {}", path, owed.error()));
  return std::optional<std::vector<OwedWrite>>(std::move(*owed));
}

// Replaces the record with `owed`, or removes it when nothing is owed. Not flushed: the log's
// own appends are not either, so the record outlives whatever the log would.
Error writeOwed(const Store& store, const std::vector<OwedWrite>& owed) {
  const std::string path = pendingAuditPath(store.paths().StatePath);
  if (owed.empty()) {
    Error e = store.env().files.Remove(path);
    return base::Is(e, base::ErrNotExist) ? Error() : e;
  }
  const std::string tmp = path + ".tmp";
  if (Error e = store.env().files.WriteNew(tmp, base::Encode(toJson(owed)), 0600)) {
    (void)store.env().files.Remove(tmp);
    return e;
  }
  if (Error e = store.env().files.Rename(tmp, path)) {
    (void)store.env().files.Remove(tmp);
    return e;
  }
  return {};
}

// The hex SHA-256 of the vault file as it is now; empty when it cannot be read.
std::string currentVaultSha256(const Store& store) {
  auto bytes = store.env().files.ReadFile(store.paths().StatePath);
  return bytes ? base::Sha256Hex(base::ByteView(*bytes)) : std::string();
}

bool emptyDetails(const base::Json& d) { return d.is_null() || (d.is_object() && d.empty()); }

bool sameEvent(const audit::Event& logged, const AuditEvent& owed) {
  if (logged.Type != owed.type || logged.Actor != owed.actor) return false;
  if (emptyDetails(logged.Details) || emptyDetails(owed.details)) {
    return emptyDetails(logged.Details) && emptyDetails(owed.details);
  }
  return logged.Details == owed.details;
}

// How many of `write`'s events the log holds already: those after its last sequence before the
// write, matched in order (the write appends them in order, so they are always the first ones).
Result<size_t> loggedAlready(const audit::Log& log, const OwedWrite& write) {
  size_t found = 0;
  if (write.afterSequence < 0) return found;
  auto events = log.Events();
  if (!events) return Fail(events.error());
  for (const audit::Event& e : *events) {
    if (found == write.events.size()) break;
    if (e.Sequence > write.afterSequence && sameEvent(e, write.events[found])) ++found;
  }
  return found;
}

// Appends what the log lacks of `write`'s events. On failure `write` keeps only what is still
// owed.
Error replay(const Store& store, OwedWrite& write) {
  const auto& log = store.auditLog();
  if (!log) return base::NewError("no audit log");
  auto logged = loggedAlready(*log, write);
  if (!logged) return logged.error();
  for (size_t found = *logged; found < write.events.size(); ++found) {
    const AuditEvent& e = write.events[found];
    auto appended = log->Append(e.type, e.actor, e.details);
    if (!appended) {
      write.events.erase(write.events.begin(),
                         write.events.begin() + static_cast<std::ptrdiff_t>(found));
      // What is left starts at the log's end as it is now.
      write.afterSequence = -1;
      return appended.error();
    }
  }
  return {};
}

}  // namespace

std::string pendingAuditPath(const std::string& vaultPath) { return vaultPath + ".audit-pending"; }

Error settlePendingAuditLocked(const Store& store) {
  auto owed = readOwed(store);
  if (!owed) return owed.error();
  if (!*owed) return {};
  const std::string current = currentVaultSha256(store);
  std::vector<OwedWrite> left;
  Error first;
  for (OwedWrite& write : **owed) {
    if (!write.landed && write.vaultSha256 != current) continue;  // never took the vault's name
    write.landed = true;
    if (Error e = replay(store, write)) {
      if (!first) first = e;
      left.push_back(std::move(write));
    }
  }
  if (Error e = writeOwed(store, left); e && !first) first = e;
  return first;
}

void recordPendingAudit(const Store& store, std::string_view newVaultBytes,
                        const std::vector<AuditEvent>& events) {
  if (events.empty()) return;
  auto owed = readOwed(store);
  std::vector<OwedWrite> all = owed && *owed ? std::move(**owed) : std::vector<OwedWrite>();
  OwedWrite write;
  write.vaultSha256 = base::Sha256Hex(base::ByteView(newVaultBytes));
  if (const auto& log = store.auditLog()) {
    if (auto head = log->Checkpoint()) write.afterSequence = head->Sequence;
  }
  write.events = events;
  all.push_back(std::move(write));
  (void)writeOwed(store, all);
}

void appendPendingAudit(const Store& store, std::string_view newVaultBytes,
                        const std::vector<AuditEvent>& events) {
  if (events.empty()) return;
  OwedWrite mine;
  mine.vaultSha256 = base::Sha256Hex(base::ByteView(newVaultBytes));
  mine.landed = true;
  mine.events = events;
  // None of them is in the log yet: all are appended, and the log is not read for them.
  mine.afterSequence = -1;
  Error refused;
  try {
    refused = replay(store, mine);
  } catch (const std::exception& ex) {
    refused = base::NewError("{}", ex.what());
  }
  auto owed = readOwed(store);
  if (!owed || !*owed) return;
  std::vector<OwedWrite> left;
  for (OwedWrite& w : **owed) {
    if (w.vaultSha256 == mine.vaultSha256 && !w.landed) continue;
    left.push_back(std::move(w));
  }
  if (refused) left.push_back(std::move(mine));
  (void)writeOwed(store, left);
}

std::string PendingAuditGap(const Store& store) {
  auto owed = readOwed(store);
  if (!owed) return "the record of owed audit events cannot be read: " + owed.error().message();
  if (!*owed) return "";
  const std::string current = currentVaultSha256(store);
  size_t writes = 0;
  size_t events = 0;
  for (const OwedWrite& w : **owed) {
    if (!w.landed && w.vaultSha256 != current) continue;
    size_t missing = w.events.size();
    if (const auto& log = store.auditLog()) {
      if (auto logged = loggedAlready(*log, w)) missing -= *logged;
    }
    if (missing == 0) continue;
    ++writes;
    events += missing;
  }
  if (writes == 0) return "";
  return fmt::format("the audit log lacks {} event{} of {} written vault change{} (recorded in {})",
                     events, events == 1 ? "" : "s", writes, writes == 1 ? "" : "s",
                     pendingAuditPath(store.paths().StatePath));
}

}  // namespace velk::store
