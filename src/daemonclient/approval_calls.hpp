// The records of the daemon's approval methods as client and daemon exchange them. Plain
// values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "approvals/approvals.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "brokerstate/events.hpp"

namespace velk::daemonclient {

class Client;

struct ListApprovalsRequest {
  std::string Status;      // "status", omitted when empty
  std::string ConsumerID;  // "consumer_id", omitted when empty
};

struct DecideApprovalRequest {
  std::string ApprovalID;           // "approval_id", omitted when empty
  std::string Decision;             // "decision": "grant" or "deny"
  std::int64_t GrantedTTLS = 0;     // "granted_ttl_s", omitted when 0
  std::string Scope;                // "scope", omitted when empty
  std::string Reason;               // "reason", omitted when empty
  std::string Actor;                // "actor", omitted when empty
  std::string AuthMethod;           // "auth_method", omitted when empty
  std::int64_t HoldDurationMS = 0;  // "hold_duration_ms", omitted when 0
};

struct DecideApprovalResponse {
  approvals::Approval Approval;  // "approval"
  std::string LeaseID;           // "lease_id", omitted when empty
  bool Changed = false;          // "changed"
};

base::OrderedJson ToJson(const ListApprovalsRequest& v);
base::OrderedJson ToJson(const DecideApprovalRequest& v);
base::OrderedJson ToJson(const DecideApprovalResponse& v);
base::Error FromJson(const base::Json& j, ListApprovalsRequest& out);
base::Error FromJson(const base::Json& j, DecideApprovalRequest& out);
base::Error FromJson(const base::Json& j, DecideApprovalResponse& out);

}  // namespace velk::daemonclient
