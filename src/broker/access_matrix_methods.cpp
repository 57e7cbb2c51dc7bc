/*
 * Builds the access-matrix reply from a vault opened for one request plus the daemon's live state.
 * accessMatrixMethod gets its input from defaultAccessMatrixInput, where the vault handle is a
 * local variable, so it is gone before approvals and audit events are added and the matrix is
 * built. A vault that does not open, or a failing build, ends the request with that error. A
 * missing session store, approval queue or audit log only leaves its part of the input unfilled.
 */
#include "broker/access_matrix_methods.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "broker/daemon_state.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/record_codec.hpp"
#include "store/keyring.hpp"

namespace velk::broker {

using base::Error;
using base::Json;
using base::OrderedJson;

base::Result<store::Handle> openRuntimeVaultHandle(const base::Context& ctx,
                                                   const brokerRPC& broker) {
  const store::Store vault = store::Store::NewForPaths(
      broker.paths, broker.env(), std::make_shared<store::unsupportedKeyring>());
  return openAccessMatrixHandle(ctx, vault, broker);
}

base::Result<store::Handle> openAccessMatrixHandle(const base::Context& ctx,
                                                   const store::Store& vault,
                                                   const brokerRPC& broker) {
  const base::SecretString password(broker.daemonSecret("VELK_MASTER_PASSWORD"));
  // Trimming only decides whether a password was given; the untrimmed text goes to the vault,
  // because spaces at either end may belong to the password.
  if (!base::TrimSpace(password.view()).empty()) {
    return vault.OpenWithPassword(ctx, password.view());
  }
  return vault.OpenWithConvenienceUnlock(ctx);
}

accessmatrix::Input accessMatrixInputFromHandle(const store::Handle& handle,
                                                brokerstate::SessionStore* sessions,
                                                const base::Environment& env) {
  accessmatrix::Input in;
  in.AppConsumers = handle.ListAppConsumers();
  in.AgentConsumers = handle.ListAgentConsumers();
  in.Items = handle.ListItemMetadata();
  // The item type has room for a value, so it is cleared here before the input travels on to the
  // matrix code.
  for (store::Item& item : in.Items) item.Value.reset();
  in.SecretGrants = handle.ListSecretGrants();
  in.PlaintextGrants = handle.ListPlaintextGrants();
  in.MutationGrants = handle.ListMutationGrants();
  in.Now = env.clock.Now();
  // A null store is allowed and leaves both Sessions and Leases empty.
  if (sessions != nullptr) {
    for (const brokerstate::Session& s : sessions->Snapshot()) {
      in.Sessions.push_back(accessmatrix::Session{s.Token, brokerstate::sessionConsumerID(s)});
    }
    in.Leases = sessions->LeaseSnapshot();
  }
  return in;
}

base::Result<accessmatrix::Input> defaultAccessMatrixInput(const base::Context& ctx,
                                                           const brokerRPC& broker,
                                                           brokerstate::SessionStore* sessions) {
  auto handle = openRuntimeVaultHandle(ctx, broker);
  if (!handle) return base::Fail(handle.error());
  return accessMatrixInputFromHandle(*handle, sessions, broker.env());
}

Error accessMatrixMethod(const brokerRPC& broker, const daemonclient::AccessMatrixRequest& request,
                         accessmatrix::Response& reply) {
  auto input =
      defaultAccessMatrixInput(base::Context::Background(), broker, broker.sessions.get());
  if (!input) return input.error();
  if (const auto& state = broker.daemon; state && state->approvals()) {
    input->Approvals = state->approvals()->Snapshot();
  }
  if (broker.audit) {
    if (auto events = broker.audit->Events()) input->AuditEvents = std::move(*events);
  }
  // Texts are trimmed so that a filter of blanks only counts as empty; HasActiveLease and Limit
  // pass through as received.
  accessmatrix::Query query;
  query.Range = base::TrimSpace(request.Range);
  query.Consumer = base::TrimSpace(request.Consumer);
  query.Secret = base::TrimSpace(request.Secret);
  query.Scope = base::TrimSpace(request.Scope);
  query.Source = base::TrimSpace(request.Source);
  query.HasActiveLease = request.HasActiveLease;
  query.Cursor = base::TrimSpace(request.Cursor);
  query.Limit = request.Limit;
  auto built = accessmatrix::Build(*input, query);
  if (!built) return built.error();
  // The reply is written only after the build succeeded, so on any error the caller's object stays
  // untouched.
  reply = std::move(*built);
  return {};
}

}  // namespace velk::broker
