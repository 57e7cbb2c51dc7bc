/*
 * Asks a daemon that already answers for its status and prints the reply as JSON or as text.
 */
#include <nlohmann/json.hpp>

#include "app/cli/json_output.hpp"
#include "app/cli/vault_access.hpp"
#include "app/runtimeops/helpers.hpp"

namespace velk::app::runtimeops {

base::Error statusHandler(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const Deps& deps) {
  auto start = startReadOnly(ctx, "status", args, out, deps);
  if (!start) return start.error();
  if (!start->client) return {};
  // Closes the client on the error return as well as after rendering.
  const auto closer = closeOnExit(start->client);

  auto status = start->client->Status(ctx);
  if (!status) return status.error();
  // `json` already combines the command's own flag with the global switch, so `velk status` prints
  // JSON under either one.
  if (start->json) {
    const base::OrderedJson payload = daemonclient::ToJson(*status);
    return deps.WriteJSONResponse ? deps.WriteJSONResponse(out, payload)
                                  : cli::writeJSONResponse(out, payload);
  }
  return cli::renderStatusHuman(out, *status);
}

}  // namespace velk::app::runtimeops
