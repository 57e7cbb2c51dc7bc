// `velk doctor --target`: the daemon's diagnosis of one integration target.
#include "app/cli/json_output.hpp"
#include "app/cli/vault_access.hpp"
#include "app/doctorops/doctor.hpp"
#include "daemonclient/integration_calls.hpp"
#include "daemonclient/client.hpp"

namespace velk::app::doctorops {

// Asks the daemon, started first when needed, to check one target and prints its answer as JSON or
// through renderIntegrationDoctorHuman. Checks that fail are part of the answer and still return
// success; errors come from a missing starter, the connection, the call or the write.
base::Error doctorIntegrationCommand(const base::Context& ctx, std::string_view targetID,
                                     std::string_view profileID, bool json, std::ostream& out,
                                     const cli::starterPtr& st) {
  if (!st) return cli::ErrDaemonUnavailable;
  auto client = cli::ensureClient(ctx, st);
  if (!client) return client.error();
  auto response = daemonclient::CallDoctorIntegration(
      **client, ctx,
      daemonclient::IntegrationDoctorRPCRequest{std::string(targetID), std::string(profileID)});
  (void)(*client)->Close();  // fails only when already closed
  // Closed before the result is tested, so the early return on a failed call also leaves no open
  // client.
  if (!response) return response.error();
  if (json) return cli::writeJSONResponse(out, integrations::ToJson(*response));
  return renderIntegrationDoctorHuman(out, *response);
}

}  // namespace velk::app::doctorops
