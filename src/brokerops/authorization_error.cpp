/*
 * Turns a refused access decision into an error that explains itself to people, command-line users
 * and tool agents. NewAuthorizationError copies the decision and request into a plain value, and
 * ToError wraps that value together with its text. The requirement word drives the rest: it
 * selects the opening phrase and the grant parameter, and both hints are built from that
 * parameter. Words without a grant lead to advice to inspect the policy instead of a retry.
 */
#include "brokerops/authorization_error.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "store/store.hpp"

namespace velk::brokerops {
namespace {

// The named requirements are tested before requiresPrompt, so that flag matters only for a word
// not listed here. An empty requirement reads "unsupported approval path" with the flag set and
// "access denied" without it.
std::string phrase(const AuthorizationError& e) {
  const std::string& r = e.Requirement;
  if (r == "project_lease" || r == "project_and_convenience") return "project lease required";
  if (r == "secret_grant") return "secret approval required";
  if (r == "convenience") return "convenience approval required";
  if (r == "write_grant") return "capture write grant required";
  if (r == "unsupported" || e.requiresPrompt) return "unsupported approval path";
  return "access denied";
}

// "--" and the grant parameter with "_" turned into "-".
std::string flagFor(std::string field) {
  for (char& c : field) {
    if (c == '_') c = '-';
  }
  return "--" + field;
}

}  // namespace

std::string AuthorizationError::Error() const {
  std::string text = fmt::format("{} for {}: {}", phrase(*this), Operation, Reason);
  if (!ItemName.empty()) text += fmt::format(" (item {})", base::Quote(ItemName));
  if (OnceConsumed) text += "; the matching once grant was already consumed";
  return text;
}

// "project_and_convenience" yields only the project grant, so the hints name that one first and do
// not mention the convenience approval.
std::string AuthorizationError::GrantField() const {
  const std::string& r = Requirement;
  if (r == "project_lease" || r == "project_and_convenience") return "grant_project";
  if (r == "secret_grant") return "grant_secret";
  if (r == "convenience") return "grant_convenience";
  if (r == "write_grant") return "grant_write";
  return "";
}

// The order of the branches matters. The write grant returns first because its flag takes no
// scope, and the last line would append "once" to it. OnceConsumed changes the advice only for
// convenience grants; a spent project or secret grant falls through to the plain "once" retry,
// unless an earlier request of the batch used it.
std::string AuthorizationError::CLIHint() const {
  const std::string field = GrantField();
  if (field.empty()) return "inspect the operation and item policy with `velk secret show <NAME>`";
  const std::string flag = flagFor(field);
  if (field == "grant_write") {
    return "retry the same command with " + flag + " after approving creation of the item";
  }
  if (OnceConsumed && field == "grant_convenience") {
    return "the once approval for this destination and reference set was used; if another "
           "workspace write is approved, retry with --grant-convenience window --grant-window "
           "15m";
  }
  if (onceServedEarlierRequest && (field == "grant_project" || field == "grant_secret")) {
    return "a once approval serves only the first entry that uses it; retry the same command "
           "with " +
           flag + " session, or " + flag +
           " window --grant-window 15m, after approving this operation";
  }
  return "retry the same command with " + flag + " once after approving this operation";
}

std::string AuthorizationError::MCPHint() const {
  const std::string field = GrantField();
  // Unlike in CLIHint, a convenience grant is not offered as a parameter here; the agent is sent
  // to the CLI.
  if (field.empty() || field == "grant_convenience") {
    return "inspect the operation and its policy through the CLI";
  }
  if (field == "grant_write")
    return "retry with grant_write=true after approving creation of the item";
  return "retry the same tool call with " + field +
         "=once after approving this operation; session or window scopes require an explicit "
         "broader approval";
}

base::OrderedJson ToJson(const AuthorizationError& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["reason"] = v.Reason;
  j["requirement"] = v.Requirement;
  if (!v.Operation.empty()) j["operation"] = v.Operation;
  if (!v.ItemName.empty()) j["item_name"] = v.ItemName;
  j["once_consumed"] = v.OnceConsumed;
  return j;
}

AuthorizationError NewAuthorizationError(const store::Handle* handle,
                                         const store::AccessDecision& decision,
                                         const store::AccessRequest& request) {
  AuthorizationError e;
  e.Reason = decision.Reason;
  e.Requirement = decision.RequiredAction();
  e.Operation = request.Operation;
  e.ItemName = request.ItemName;
  e.requiresPrompt = decision.RequiresPrompt;
  // Requirement must be filled in first, since the lookup uses it. Without a handle OnceConsumed
  // stays false. onceServedEarlierRequest is not set here, so code that works through a batch has
  // to set it on the result.
  if (handle != nullptr) e.OnceConsumed = handle->OnceGrantConsumed(e.Requirement, request);
  return e;
}

base::Error ToError(AuthorizationError e) {
  // The text is built before the move; inside the call below, the order of evaluating the
  // arguments is not fixed, and e could already be emptied.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(e), std::move(text));
}

}  // namespace velk::brokerops
