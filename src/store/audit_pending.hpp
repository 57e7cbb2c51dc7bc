// The audit events a vault write owes the log, recorded beside the vault file until they are in
// the log. Internal to the store.
//
// A write records its events in "<vault>.audit-pending" before it renames the new vault file into
// place, appends them after the rename and then drops the record. A write stopped in between (a
// kill, a crash) leaves the record behind; the next write, and the next open that finds it,
// settle it under the vault's locks: a record whose vault file is the one it names gets the
// events the log lacks appended, a record whose file never took the vault's name is dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::store {

class Store;
struct AuditEvent;

std::string pendingAuditPath(const std::string& vaultPath);

// Settles the record as described above; the caller holds the vault's locks. A record it cannot
// settle (the log cannot be read or appended to, the record does not decode) stays, marked as
// belonging to a written change, and its reason is returned.
base::Error settlePendingAuditLocked(const Store& store);

// Records `events` as owed by the write that leaves `newVaultBytes` as the vault file, beside
// what an earlier settlement left. Best effort, like the append itself: a record that cannot be
// written leaves the write to go on without it.
void recordPendingAudit(const Store& store, std::string_view newVaultBytes,
                        const std::vector<AuditEvent>& events);

// After the rename: appends `events` and drops their record (what the log refused stays in it).
void appendPendingAudit(const Store& store, std::string_view newVaultBytes,
                        const std::vector<AuditEvent>& events);

}  // namespace velk::store
