/*
 * Maps the approval records to and from JSON. Each record has one Describe that lists its members
 * by wire name, and the codec macros at the end supply the ToJson and FromJson that the header
 * declares. A field added to a record must therefore be added to its Describe as well.
 */
#include "daemonclient/approval_calls.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::daemonclient {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

// --- Records -------------------------------------------------------------------------------

template <typename V, base::RecordOf<ListApprovalsRequest> R>
void Describe(V& v, R& r) {
  v.Str("status", r.Status, Empty::omit);
  v.Str("consumer_id", r.ConsumerID, Empty::omit);
}

template <typename V, base::RecordOf<DecideApprovalRequest> R>
void Describe(V& v, R& r) {
  v.Str("approval_id", r.ApprovalID, Empty::omit);
  // Has no Empty::omit, so an empty decision is still written out instead of vanishing from the
  // request.
  v.Str("decision", r.Decision);
  v.Int("granted_ttl_s", r.GrantedTTLS, Empty::omit);
  v.Str("scope", r.Scope, Empty::omit);
  v.Str("reason", r.Reason, Empty::omit);
  v.Str("actor", r.Actor, Empty::omit);
  v.Str("auth_method", r.AuthMethod, Empty::omit);
  v.Int("hold_duration_ms", r.HoldDurationMS, Empty::omit);
}

template <typename V, base::RecordOf<DecideApprovalResponse> R>
void Describe(V& v, R& r) {
  v.Record("approval", r.Approval);
  v.Str("lease_id", r.LeaseID, Empty::omit);
  // Written even when false, so the reply states it either way.
  v.Bool("changed", r.Changed);
}

VELK_RUNTIME_RECORD_CODEC(ListApprovalsRequest)
VELK_RUNTIME_RECORD_CODEC(DecideApprovalRequest)
VELK_RUNTIME_RECORD_CODEC(DecideApprovalResponse)

}  // namespace velk::daemonclient
