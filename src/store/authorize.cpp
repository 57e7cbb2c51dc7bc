// The authorization decision table, and the batch that decides and spends once grants in one
// locked step.
#include <algorithm>

#include "base/text.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Time;
using Commit = Handle::Commit;

// The grants of one state at one instant, looked up by the request's keys.
class Grants {
 public:
  // Keeps a reference to the state, so spends made after construction show in later lookups, while
  // the instant stays fixed and all checks of one decision agree on expiry.
  Grants(const State& state, Time now) : state_(state), now_(now) {}

  // Returns the record whether or not it is still active, so that OnceGrantConsumed can look at
  // spent grants; decisions go through the *Active forms instead.
  const ProjectLease* lease(const AccessRequest& r) const {
    return findGrant(state_.project_leases, projectLeaseKey(r.BindingID, r.SessionToken.view()));
  }
  const SecretGrant* secret(const AccessRequest& r) const {
    return findGrant(state_.secret_grants,
                     secretGrantKey(r.BindingID, r.SessionToken.view(), r.ItemName));
  }
  // The key holds no session token, unlike the other two: a convenience grant is found for
  // whichever session of the binding asks, and the lease check in decide is what ties the request
  // to its session.
  const ConvenienceGrant* convenience(const AccessRequest& r) const {
    return findGrant(state_.convenience_grants,
                     convenienceGrantKey(r.BindingID, r.DestinationPath, r.Aliases));
  }

  bool leaseActive(const AccessRequest& r) const { return isActive(lease(r)); }
  bool secretActive(const AccessRequest& r) const { return isActive(secret(r)); }
  bool secretWindowActive(const AccessRequest& r) const {
    const SecretGrant* g = secret(r);
    return g && g->RelaxedByWindow && isActive(g);
  }
  bool convenienceActive(const AccessRequest& r) const { return isActive(convenience(r)); }

 private:
  template <typename G>
  bool isActive(const G* g) const {
    // A missing grant counts as inactive.
    return g && grantActive(*g, now_);
  }

  const State& state_;
  Time now_;
};

AccessDecision allow(std::string_view reason) { return {true, false, std::string(reason), ""}; }
AccessDecision deny(std::string_view reason, std::string_view requirement) {
  return {false, true, std::string(reason), std::string(requirement)};
}

// A blank path without aliases is no target; such a request skips the convenience check in decide
// and is judged as a plain item use.
bool isWriteEnvWithTarget(const AccessRequest& r) {
  return r.Operation == kOperationWriteEnv &&
         (!base::TrimSpace(r.DestinationPath).empty() || !r.Aliases.empty());
}

bool usesItem(std::string_view op) {
  return op == kOperationRun || op == kOperationInject || op == kOperationWriteEnv ||
         op == kOperationCapture;
}

// The first matching rule answers, so their order matters, and each allow needs an active lease.
// Passing the convenience check is not yet an approval: a write-env with a lease and a convenience
// grant, policy "session" and no secret grant still ends at secret_session_grant_required.
AccessDecision decide(const Grants& grants, const AccessRequest& r) {
  const bool lease = grants.leaseActive(r);
  if (r.Operation == kOperationList) {
    return lease ? allow("scoped_listing_allowed")
                 : deny("project_lease_required", kRequirementProjectLease);
  }
  // A lease changes only the reason here, never the refusal. This has to come before the policy
  // rules, where "auto" would allow the capture.
  if (r.Operation == kOperationCapture && r.CreatingNew) {
    return lease ? deny("write_grant_required", kRequirementWriteGrant)
                 : deny("project_lease_required", kRequirementProjectLease);
  }
  if (isWriteEnvWithTarget(r)) {
    if (!lease) {
      return deny("project_and_convenience_approval_required", kRequirementProjectAndConvenience);
    }
    if (!grants.convenienceActive(r)) {
      return deny("convenience_approval_required", kRequirementConvenience);
    }
  }
  // Tested before the lease, so an unknown operation is reported as unsupported whether or not a
  // lease exists.
  if (!usesItem(r.Operation)) return deny("unsupported_operation", kRequirementUnsupported);
  if (!lease) return deny("project_lease_required", kRequirementProjectLease);

  // The match is exact: an empty policy means "auto", but "Auto" falls through to unknown_policy
  // and is refused.
  const std::string_view policy = r.Policy.empty() ? std::string_view("auto") : r.Policy;
  if (policy == "auto") return allow("auto_secret_allowed");
  if (policy == "access") {
    // An active window grant also passes secretActive, so this test must come first for its own
    // reason to be reported.
    if (grants.secretWindowActive(r)) return allow("access_window_override_allowed");
    if (grants.secretActive(r)) return allow("access_secret_allowed");
    return deny("access_secret_prompt_required", kRequirementSecretGrant);
  }
  if (policy == "session") {
    if (grants.secretActive(r)) return allow("session_secret_allowed");
    return deny("secret_session_grant_required", kRequirementSecretGrant);
  }
  return deny("unknown_policy", kRequirementUnsupported);
}

// The "used_at" fields a batch has set so far, cleared again when the batch ends refused.
using SpentLog = std::vector<std::optional<Time>*>;

// Marks the record used when it is an active once grant (noted in `log` when given); whether it
// did.
template <typename Table>
bool spendOnce(Table& table, const typename Table::key_type& key, Time now, SpentLog* log) {
  auto it = table.find(key);
  if (it == table.end()) return false;
  auto& g = it->second;
  if (g.Scope != kScopeOnce || !grantActive(g, now)) return false;
  g.UsedAt = now;
  // Points into the table's own record, so the log must be used up before anything can remove that
  // record; the batch clears it before it calls the refusal handler.
  if (log) log->push_back(&g.UsedAt);
  return true;
}

// Spends every active once grant under the request's keys, needed by the decision or not.
bool consumeOnceGrantsForAuthorizedRequest(State& state, const AccessRequest& r, Time now,
                                           SpentLog* log = nullptr) {
  // A write-env that names an item can spend three grants at once: lease, secret and convenience.
  // The result is true when at least one was spent.
  const std::string_view op = r.Operation;
  bool consumed = false;
  if (op == kOperationList || usesItem(op)) {
    consumed |= spendOnce(state.project_leases, projectLeaseKey(r.BindingID, r.SessionToken.view()),
                          now, log);
  }
  if (usesItem(op) && !base::TrimSpace(r.ItemName).empty()) {
    consumed |= spendOnce(state.secret_grants,
                          secretGrantKey(r.BindingID, r.SessionToken.view(), r.ItemName), now, log);
  }
  if (op == kOperationWriteEnv) {
    consumed |= spendOnce(state.convenience_grants,
                          convenienceGrantKey(r.BindingID, r.DestinationPath, r.Aliases), now, log);
  }
  return consumed;
}

template <typename G>
bool usedOnce(const G* g) {
  // Expiry is not considered: a once grant that was used still counts after its time has run out.
  return g && g->Scope == kScopeOnce && g->UsedAt.has_value();
}

}  // namespace

// deny fills in Requirement, so the table serves decisions that carry only a reason. An unlisted
// reason, such as those given by allow, yields an empty string.
AccessRequirement AccessDecision::RequiredAction() const {
  if (!Requirement.empty()) return Requirement;
  static const std::map<std::string_view, std::string_view> kByReason = {
      {"project_lease_required", kRequirementProjectLease},
      {"write_grant_required", kRequirementWriteGrant},
      {"access_secret_prompt_required", kRequirementSecretGrant},
      {"secret_session_grant_required", kRequirementSecretGrant},
      {"convenience_approval_required", kRequirementConvenience},
      {"project_and_convenience_approval_required", kRequirementProjectAndConvenience},
      {"unknown_policy", kRequirementUnsupported},
      {"unsupported_operation", kRequirementUnsupported},
  };
  auto it = kByReason.find(Reason);
  return it == kByReason.end() ? "" : std::string(it->second);
}

base::OrderedJson ToJson(const AccessDecision& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["allowed"] = v.Allowed;
  j["requires_prompt"] = v.RequiresPrompt;
  j["reason"] = v.Reason;
  if (!v.Requirement.empty()) j["requirement"] = v.Requirement;
  return j;
}

// Decides on the handle's state as it stands and spends nothing, so asking twice leaves a once
// grant usable.
AccessDecision Handle::Authorize(const AccessRequest& request) const {
  return decide(Grants(state_, store_.now()), request);
}

Result<AccessDecision> Handle::AuthorizeAndConsume(const AccessRequest& request) {
  // front() is valid because a successful batch holds one decision per request. A refusal arrives
  // as a decision, not as an error.
  auto decisions = AuthorizeBatchAndConsume({request});
  if (!decisions) return Fail(decisions.error());
  return decisions->front();
}

Result<std::vector<AccessDecision>> Handle::AuthorizeBatchAndConsume(
    const std::vector<AccessRequest>& requests) {
  return AuthorizeBatchAndConsume(requests, nullptr);
}

Result<std::vector<AccessDecision>> Handle::AuthorizeBatchAndConsume(
    const std::vector<AccessRequest>& requests, const RefusalHandler& onRefusal,
    OnceGrantUse onceUse) {
  if (requests.empty()) {
    return Fail(base::NewError("authorization batch requires at least one request"));
  }
  const AccessRequest& first = requests.front();
  for (const AccessRequest& r : requests) {
    // Lease keys are built from these two values, so one lease covers the whole batch.
    if (r.BindingID != first.BindingID || r.SessionToken != first.SessionToken) {
      return Fail(base::NewError("authorization batch must share a project binding and session"));
    }
  }

  std::vector<AccessDecision> decisions;
  // Points into the caller's `requests`, which outlives both lambdas.
  std::vector<const AccessRequest*> consuming;
  std::vector<AuditEvent> minted;
  Error handlerErr;
  auto events = [&] {
    // Mint events go ahead of the consume events, in the order in which the grants came about.
    std::vector<AuditEvent> all = minted;
    for (const AccessRequest* r : consuming) {
      all.push_back(
          {"grant.authorize.consume", GrantActor(),
           base::Json{
               {"binding_id", r->BindingID}, {"operation", r->Operation}, {"item", r->ItemName}}});
    }
    return all;
  };
  Error err = UpdateWithEvents(
      [&](State& state) -> Result<Commit> {
        consuming.clear();
        handlerErr = {};
        // Works on the same state the batch decides on, so a grant minted by the handler counts in
        // the next pass.
        GrantMinter minter(store_, state, grantActor_);
        // Grants minted before the batch gave up are kept, as separate grant calls would have.
        auto settle = [&](bool spent) {
          minted = std::move(minter.events_);
          return spent || !minted.empty() ? Commit::write : Commit::discard;
        };
        Time now;
        SpentLog spent;
        // Each pass decides the whole batch afresh. If the second of three requests is refused and
        // the handler lifts that, the first is decided again too, since its grant may have expired
        // meanwhile.
        for (;;) {
          decisions.clear();
          now = store_.now();
          // Take two requests that rest on the same once grant: this mode refuses the second,
          // while batch mode allows both and spends the grant afterwards.
          if (onceUse == OnceGrantUse::request) {
            // Each request is decided on the state the allowed requests before it left: a once
            // grant one of them spent no longer serves it.
            for (const AccessRequest& r : requests) {
              decisions.push_back(decide(Grants(state, now), r));
              if (decisions.back().Allowed &&
                  consumeOnceGrantsForAuthorizedRequest(state, r, now, &spent)) {
                consuming.push_back(&r);
              }
            }
          } else {
            const Grants grants(state, now);
            for (const AccessRequest& r : requests) decisions.push_back(decide(grants, r));
          }
          auto refused = std::find_if(decisions.begin(), decisions.end(),
                                      [](const AccessDecision& d) { return !d.Allowed; });
          if (refused == decisions.end()) break;
          // A refused batch spends nothing: what its allowed requests spent is taken back.
          for (std::optional<Time>* usedAt : spent) usedAt->reset();
          spent.clear();
          consuming.clear();
          if (!onRefusal) return settle(false);
          // Decisions stand in request order, so the offset of the refused one finds its request.
          // Only the first refusal is handed over; later ones turn up in later passes.
          auto lifted = onRefusal(minter, *refused, requests[refused - decisions.begin()]);
          if (!lifted) {
            // Kept aside instead of returned from the update, so that settle can still commit the
            // grants minted before the handler failed.
            handlerErr = lifted.error();
            return settle(false);
          }
          if (!*lifted) return settle(false);
        }
        if (onceUse == OnceGrantUse::batch) {
          // Uses the instant of the decision, so a grant cannot expire between being accepted and
          // being spent. When two requests share a once grant, the first spends it and the second
          // adds no event for it.
          for (const AccessRequest& r : requests) {
            if (consumeOnceGrantsForAuthorizedRequest(state, r, now)) consuming.push_back(&r);
          }
        }
        return settle(!consuming.empty());
      },
      events);
  // A failed update outranks the handler's own error.
  if (err) return Fail(err);
  if (handlerErr) return Fail(handlerErr);
  return decisions;
}

bool Handle::OnceGrantConsumed(std::string_view requirement, const AccessRequest& request) const {
  const Grants grants(state_, store_.now());
  // The combined requirement looks at the lease alone, because decide asks for it only when the
  // lease is not active.
  if (requirement == kRequirementProjectLease || requirement == kRequirementProjectAndConvenience) {
    return usedOnce(grants.lease(request));
  }
  if (requirement == kRequirementSecretGrant) return usedOnce(grants.secret(request));
  if (requirement == kRequirementConvenience) return usedOnce(grants.convenience(request));
  return false;
}

}  // namespace velk::store
