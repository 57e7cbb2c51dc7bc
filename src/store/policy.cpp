// The policy document: normalisation, validation and the versioned replace.
#include "store/policy.hpp"

#include <map>
#include <set>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Quote;
using base::Result;

// Normalises, checks and replaces the vault's access policy. Validation works on a normalised
// copy, `GetPolicy` returns one, and `ReplacePolicy` compares versions against one and stores one.
// The replacement runs inside the callback given to `UpdateWithEvents`: version check, validation
// and minting of the new version all come before `state.policy` is assigned, so a refusal leaves
// the policy as it was. The callback hands its outcome back through the captured `refusal` and
// `stored`.
void trimInPlace(std::string& s) { s = base::TrimSpace(s); }

bool supportedDecision(std::string_view d) {
  return d == kPolicyDecisionAllow || d == kPolicyDecisionRequireApproval ||
         d == kPolicyDecisionDeny;
}

}  // namespace

PolicyDocument normalizePolicyDocument(PolicyDocument doc) {
  trimInPlace(doc.Version);
  trimInPlace(doc.UpdatedBy);
  if (doc.Version.empty()) doc.Version = kPolicyInitialVersion;
  if (doc.UpdatedBy.empty()) doc.UpdatedBy = "system";
  if (doc.Rules) {
    for (PolicyRule& rule : *doc.Rules) {
      trimInPlace(rule.ID);
      trimInPlace(rule.Match.Consumer);
      trimInPlace(rule.Match.Secret);
      trimInPlace(rule.Match.Scope);
      trimInPlace(rule.Decision);
    }
  }
  return doc;
}

Error ValidatePolicy(const PolicyDocument& doc) {
  // Trimming comes first, so a blank id fails as missing, and "a" and " a " count as duplicates.
  // The caller's document is not changed.
  const PolicyDocument normalized = normalizePolicyDocument(doc);
  if (!normalized.Rules) return {};
  auto fault = [](std::string text) {
    return Errorf(ErrPolicyInvalid, "{}: {}", ErrPolicyInvalid, text);
  };

  struct Earlier {
    std::string id;
    std::string decision;
  };
  std::set<std::string> ids;
  std::map<std::string, Earlier> byMatch;  // consumer \0 secret \0 scope -> latest rule
  const auto& rules = *normalized.Rules;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const PolicyRule& rule = rules[i];
    const PolicyMatch& m = rule.Match;
    // The rule has no id to quote here, so the message gives its position, counted from zero.
    if (rule.ID.empty()) return fault(fmt::format("rule {} id is required", i));
    if (!ids.insert(rule.ID).second) {
      return fault(fmt::format("duplicate rule id {}", Quote(rule.ID)));
    }
    if (m.Consumer.empty() || m.Secret.empty() || m.Scope.empty()) {
      return fault(
          fmt::format("rule {} match consumer, secret, and scope are required", Quote(rule.ID)));
    }
    if (!supportedDecision(rule.Decision)) {
      return fault(
          fmt::format("rule {} has unsupported decision {}", Quote(rule.ID), Quote(rule.Decision)));
    }
    if (rule.TTLSeconds < 0)
      return fault(fmt::format("rule {} ttl_s must be >= 0", Quote(rule.ID)));
    if (rule.MaxConcurrent < 0) {
      return fault(fmt::format("rule {} max_concurrent must be >= 0", Quote(rule.ID)));
    }
    std::string key = m.Consumer;
    // The separators keep the field boundaries: without them consumer "ab" with secret "c" and
    // consumer "a" with secret "bc" would share a key.
    key.append(1, '\0').append(m.Secret).append(1, '\0').append(m.Scope);
    auto [it, fresh] = byMatch.try_emplace(std::move(key), Earlier{rule.ID, rule.Decision});
    if (!fresh) {
      // Rules with the same match are accepted while their decisions agree, even if their other
      // limits differ. If a and b both allow and c denies, the fault names c against b.
      if (it->second.decision != rule.Decision) {
        return fault(fmt::format("rule {} conflicts with {} for consumer={} secret={} scope={}",
                                 Quote(rule.ID), Quote(it->second.id), Quote(m.Consumer),
                                 Quote(m.Secret), Quote(m.Scope)));
      }
      it->second.id = rule.ID;  // the later rule now stands for the key
    }
  }
  return {};
}

PolicyDocument Handle::GetPolicy() const { return normalizePolicyDocument(state_.policy); }

Result<PolicyDocument> Handle::ReplacePolicy(std::string_view expectedVersion, ForceReplace force,
                                             std::string_view author,
                                             const PolicyDocument& document,
                                             const base::Json& callerDetails) {
  std::string who = base::TrimSpace(author);
  // A blank author is recorded as "user", not as the "system" that normalisation would fill in.
  if (who.empty()) who = "user";

  // A refusal decided on the re-read file still refreshes this handle's state (so a caller can
  // read the current version and retry); only a successful replace writes.
  Error refusal;
  PolicyDocument stored;
  // Reads `stored` by reference, so it must run after the callback has filled it; any earlier, the
  // event would describe an empty document.
  auto events = [&] {
    const std::size_t ruleCount = stored.Rules ? stored.Rules->size() : 0;
    return std::vector<AuditEvent>{
        {"policy.update", stored.UpdatedBy,
         withCallerDetails(base::Json{{"version", stored.Version}, {"rule_count", ruleCount}},
                           callerDetails)}};
  };
  Error err = UpdateWithEvents(
      [&](State& state) -> Result<Commit> {
        const PolicyDocument current = normalizePolicyDocument(state.policy);
        // A stored policy with a blank version compares as "0", so "0" is what a caller must
        // expect for it.
        if (force == ForceReplace::no && base::TrimSpace(expectedVersion) != current.Version) {
          refusal =
              Errorf(ErrPolicyVersionConflict, "{}: expected {} got {}", ErrPolicyVersionConflict,
                     Quote(expectedVersion), Quote(current.Version));
          return Commit::discard;
        }
        PolicyDocument given = document;
        // Whatever the caller put in these three fields is dropped; the new values are set once
        // the rules have passed.
        given.Version.clear();
        given.UpdatedAt = base::Time{};
        given.UpdatedBy.clear();
        if (Error invalid = ValidatePolicy(given)) {
          refusal = invalid;
          return Commit::discard;
        }
        // A failure here is returned as an error rather than kept as a refusal, and the policy has
        // not been touched yet.
        auto version = randomHex(kPolicyVersionBytes, store_.env());
        if (!version)
          return Fail(Errorf(version.error(), "mint policy version: {}", version.error()));

        // The cleared version and author come out of this as "0" and "system", which the
        // assignments below replace.
        stored = normalizePolicyDocument(std::move(given));
        stored.Version = std::move(*version);
        stored.UpdatedAt = store_.now();
        stored.UpdatedBy = who;
        state.policy = stored;
        return Commit::write;
      },
      events);
  // A failure of the update itself takes precedence over a refusal noted in the callback.
  if (err) return Fail(err);
  if (refusal) return Fail(refusal);
  return stored;
}

}  // namespace velk::store
