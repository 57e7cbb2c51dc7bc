// The daemon's HTTP routes over its live state: the dashboard and its sections, the lease
// list and lease revocation one by one and in bulk, the approval queue with the detail and the
// decision of one approval, and the access matrix.
//
// Each handler turns the request into a record of the daemon protocol and calls the matching
// broker method in process; the routes keep no state of their own and are safe to serve from
// the HTTP server's threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/approvals.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "httpapi/http.hpp"
#include "httproutes/http_audit_routes.hpp"

namespace velk::broker {
class rpcServer;
}  // namespace velk::broker

namespace velk::httproutes {

struct httpSide;

// One approval with what the companion application shows beside it.
struct ApprovalDetailResponse {
  approvals::Approval Approval;                      // "approval"
  std::string RequesterVerifier;                     // "requester_verifier"
  std::vector<approvals::Approval> ConsumerHistory;  // "consumer_history"
  std::vector<AuditEntry> AuditTrail;                // "audit_trail"
  base::Time GeneratedAt;                            // "generated_at"
};

base::OrderedJson ToJson(const ApprovalDetailResponse& v);

// The approval `id` (exactly) with every approval of its requester and the newest 20 audit
// entries whose target names the approval, its requester or its secret. Errors: "approval
// store unavailable", "approval not found".
base::Result<ApprovalDetailResponse> approvalDetailSnapshot(const broker::rpcServer& server,
                                                            std::string_view id);

// GET /v1/dashboard and a section of it below /v1/dashboard/.
void handleDashboard(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                     httpapi::Response& w);
void handleDashboardSection(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                            httpapi::Response& w);
// GET /v1/leases, POST /v1/leases/{id}/revoke and POST /v1/leases/bulk-revoke.
void handleLeases(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
void handleLeaseRevoke(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                       httpapi::Response& w);
void handleBulkRevoke(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                      httpapi::Response& w);
// GET /v1/approvals, GET /v1/approvals/{id} and POST /v1/approvals/{id}/decide (after the
// admin gate).
void handleApprovals(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                     httpapi::Response& w);
void handleApprovalDetail(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                          httpapi::Response& w);
void handleApprovalDecision(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                            httpapi::Response& w);
// GET /v1/access/matrix.
void handleAccessMatrix(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                        httpapi::Response& w);

}  // namespace velk::httproutes
