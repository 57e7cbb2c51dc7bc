/*
 * Answers the configuration, policy and secret-list requests by calling the broker in process and
 * turning its result into JSON. A write first decodes the request, then fills a broker request
 * marked with the actor "http", and maps the store's errors to specific statuses before falling
 * back to 500. A closed vault is told apart from other failures in all of these handlers. The
 * secret list joins two sources, the vault's item metadata and the reveal events of the audit log,
 * matched by item id.
 */
#include "httproutes/http_settings_routes.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "broker/access_matrix_methods.hpp"
#include "broker/config_methods.hpp"
#include "broker/rpc_server.hpp"
#include "httproutes/http_route_support.hpp"
#include "httproutes/http_side.hpp"
#include "store/errors.hpp"

namespace velk::httproutes {
namespace {

using httpapi::Request;
using httpapi::Response;

// A config write takes its key from the path, so `value` is the one member the body shape names.
const jsonShape kConfigBody = {{{"value"}}};

// The If-Match header trimmed, then stripped of every leading and trailing double quote.
std::string expectedPolicyVersion(const Request& r) {
  // `v` views `trimmed`, which must stay alive until the result is copied out. A header of `"abc"`
  // gives `abc`; a header of quotes alone gives an empty string, which `putPolicy` treats as no
  // expected version.
  std::string_view v;
  const std::string trimmed = base::TrimSpace(r.header("If-Match"));
  v = trimmed;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

// Used for both the read and the write, so either reply carries the policy version as its ETag,
// which a client can send back as If-Match on its next PUT.
void answerPolicy(Response& w, const daemonclient::PolicyResponse& reply) {
  writeJSON(w, ToJson(reply));
  w.setHeader("ETag", reply.Policy.Version);
}

// The time of the latest reveal over this API of each item id, from the audit log's "read"
// events with the action "secret.reveal".
base::Result<std::map<std::string, base::Time>> secretLastRevealed(
    const broker::rpcServer& server) {
  std::map<std::string, base::Time> out;
  // Without an audit log there is no reveal history to read. The empty map counts as success, so
  // the list is still served, with no `last_revealed` members.
  if (!server.audit) return out;
  auto events = server.audit->Events();
  if (!events) {
    // The read failure is noted in the audit state and also returned, which fails the whole
    // listing instead of showing items as if they had never been revealed.
    if (server.auditState) server.auditState->RecordAppendResult(events.error());
    return base::Fail(events.error());
  }
  for (const audit::Event& e : *events) {
    if (e.Type != "read" || !e.Details.is_object()) continue;
    const base::Json* action = base::Member(e.Details, "action");
    const base::Json* item = base::Member(e.Details, "item_id");
    if (action == nullptr || !action->is_string() || *action != "secret.reveal") continue;
    // The type test must come before `get_ref`, which throws when the JSON value is not a string.
    if (item == nullptr || !item->is_string() || item->get_ref<const std::string&>().empty()) {
      continue;
    }
    // A later event overwrites an earlier one without comparing times, so the result is the latest
    // reveal only while `Events()` yields the oldest entries first. Reveals at 10:00 and 12:00, in
    // that order, leave 12:00.
    out[item->get<std::string>()] = e.Timestamp;
  }
  return out;
}

base::Result<base::OrderedJson> secretsListSnapshot(const broker::rpcServer& server) {
  // Opening the vault comes first, so a closed vault ends the request before the audit log is
  // read.
  auto handle = broker::openRuntimeVaultHandle(base::Context::Background(), inProcessBroker(server));
  if (!handle) return base::Fail(handle.error());
  const std::vector<store::Item> items = handle->ListItemMetadata();
  auto revealed = secretLastRevealed(server);
  if (!revealed) return base::Fail(revealed.error());
  base::OrderedJson secrets = base::OrderedJson::array();
  for (const store::Item& item : items) {
    auto [folder, name] = splitSecretPath(item.Name);
    base::OrderedJson row = base::OrderedJson::object();
    row["id"] = item.ID;
    row["name"] = name;
    row["path"] = folder;
    // `ref` is the stored name as it is. It cannot be rebuilt from `path` and `name`: an item
    // `API_KEY` is shown under the path `Vault`, which is no part of its name.
    row["ref"] = item.Name;
    // Kind, policy, tags and the last reveal are left out when there is nothing to show, so a
    // client must treat these members as optional.
    if (!item.Kind.empty()) row["kind"] = item.Kind;
    if (!item.Metadata.Policy.empty()) row["policy"] = item.Metadata.Policy;
    // The update time doubles as the version, so `version` and `last_modified` hold the same text.
    row["version"] = base::FormatRFC3339Nano(item.UpdatedAt);
    row["last_modified"] = base::FormatRFC3339Nano(item.UpdatedAt);
    if (auto it = revealed->find(item.ID); it != revealed->end()) {
      row["last_revealed"] = base::FormatRFC3339Nano(it->second);
    }
    if (!item.Metadata.Tags.empty()) row["tags"] = item.Metadata.Tags;
    secrets.push_back(std::move(row));
  }
  base::OrderedJson reply = base::OrderedJson::object();
  reply["_schema"] = 1;
  reply["secrets"] = std::move(secrets);
  return reply;
}

}  // namespace

void handleConfig(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  daemonclient::ConfigResponse reply;
  if (base::Error err = broker::configMethod(inProcessBroker(*server), {}, reply)) {
    // Tested before the general case, as the 500 below would otherwise hide from the client that
    // the vault is merely closed.
    if (isVaultClosedError(err)) return writeVaultLocked(log, w, err);
    return writeRedactedHTTPError(log, w, 500, "config_get_failed", "Config get failed", err);
  }
  writeJSON(w, ToJson(reply));
}

void handleConfigKey(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  const std::string path = r.path();
  // `substr` throws when its start lies beyond the end, so the 11 characters of the prefix are
  // capped at the path's length. `/v1/config/ttl` gives `ttl`; a shorter path gives an empty rest.
  const std::string rest =
      path.substr(std::min(path.size(), std::string_view("/v1/config/").size()));
  // One segment is asked for, and a rest that does not decode to that is answered like an unknown
  // key, with 404 and the raw rest as detail.
  auto key = decodePathSegments(rest, 1);
  if (!key) {
    return httpapi::WriteErrorEnvelope(w, 404, "config_key_not_found", "Config key not found",
                                       rest);
  }
  auto body = decodeJSONObject(side->steps.errorLog, r, w, kConfigBody,
                               "config body must contain exactly one JSON object");
  if (!body) return;
  daemonclient::ConfigSetRequest request;
  request.Key = key->front();
  // Without a `value` member the request keeps its default value, and the broker method decides
  // what that means.
  if (const base::Json* value = base::Member(*body, "value")) request.Value = *value;
  request.Actor = "http";
  daemonclient::ConfigValueResponse reply;
  if (base::Error err = broker::setConfigMethod(inProcessBroker(*server), request, reply)) {
    // The specific store errors are tested first: an unknown key gives 404 and a refused value
    // 422, and what remains after the closed-vault test is a 500.
    if (base::Is(err, store::ErrConfigKeyNotFound)) {
      return writeRedactedHTTPError(side->steps.errorLog, w, 404, "config_key_not_found",
                                    "Config key not found", err);
    }
    if (base::Is(err, store::ErrConfigInvalid)) {
      return writeRedactedHTTPError(side->steps.errorLog, w, 422, "config_invalid",
                                    "Config invalid", err);
    }
    if (isVaultClosedError(err)) return writeVaultLocked(side->steps.errorLog, w, err);
    return writeRedactedHTTPError(side->steps.errorLog, w, 500, "config_set_failed",
                                  "Config set failed", err);
  }
  writeJSON(w, ToJson(reply));
}

void putPolicy(const std::shared_ptr<httpSide>& sidePtr, Request& r, Response& w) {
  const httpSide& side = *sidePtr;
  const broker::rpcServer& server = *side.server;
  daemonclient::PolicySetRequest request;
  if (!decodeJSONRecord(side.steps.errorLog, r, w, policyDocumentShape(),
                        "policy body must contain exactly one JSON object", request.Policy)) {
    return;
  }
  // An empty result is still passed on; it also decides below between 409 and 412 when the
  // versions differ.
  request.IfMatch = expectedPolicyVersion(r);
  request.UpdatedBy = "http";
  daemonclient::PolicyResponse reply;
  if (base::Error err = broker::setPolicyMethod(inProcessBroker(server), request, reply)) {
    if (base::Is(err, store::ErrPolicyVersionConflict)) {
      // A stale If-Match is a failed precondition; a missing one a conflict with the store.
      const int status = request.IfMatch.empty() ? 409 : 412;
      return writeRedactedHTTPError(side.steps.errorLog, w, status, "policy_version_conflict",
                                    "Policy version conflict", err);
    }
    if (base::Is(err, store::ErrPolicyInvalid)) {
      return writeRedactedHTTPError(side.steps.errorLog, w, 422, "policy_invalid", "Policy invalid",
                                    err);
    }
    if (isVaultClosedError(err)) return writeVaultLocked(side.steps.errorLog, w, err);
    return writeRedactedHTTPError(side.steps.errorLog, w, 500, "policy_set_failed",
                                  "Policy set failed", err);
  }
  answerPolicy(w, reply);
}

void getPolicy(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  daemonclient::PolicyResponse reply;
  if (base::Error err = broker::policyMethod(inProcessBroker(*server), {}, reply)) {
    if (isVaultClosedError(err)) return writeVaultLocked(side->steps.errorLog, w, err);
    return writeRedactedHTTPError(side->steps.errorLog, w, 500, "policy_get_failed",
                                  "Policy get failed", err);
  }
  answerPolicy(w, reply);
}

void handleSecrets(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  auto reply = secretsListSnapshot(*server);
  if (!reply) {
    if (isVaultClosedError(reply.error())) return writeVaultLocked(log, w, reply.error());
    return writeRedactedHTTPError(log, w, 500, "secrets_list_failed", "Secrets list failed",
                                  reply.error());
  }
  writeJSON(w, *reply);
}

std::pair<std::string, std::string> splitSecretPath(std::string_view itemName) {
  const std::string trimmed = base::TrimSpace(itemName);
  // The last slash divides, so a folder may contain slashes itself. For `/KEY` the slash is at 0
  // and the folder is empty; `Vault` stands in only when there is no slash at all.
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {"Vault", trimmed};
  // Trimmed a second time because spaces may follow the slash: `prod/ KEY` gives the name `KEY`.
  std::string name = base::TrimSpace(std::string_view(trimmed).substr(slash + 1));
  if (name.empty()) name = trimmed;
  return {trimmed.substr(0, slash), name};
}

}  // namespace velk::httproutes
