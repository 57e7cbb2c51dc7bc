/*
 * Sends one ping to a daemon that already answers and renders its reply, as JSON or as text.
 */
#include <nlohmann/json.hpp>

#include "app/runtimeops/helpers.hpp"
#include "app/runtimeops/render.hpp"
#include "daemonclient/protocol.hpp"

namespace velk::app::runtimeops {

base::Error pingHandler(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, const Deps& deps) {
  auto start = startReadOnly(ctx, "ping", args, out, deps);
  if (!start) return start.error();
  // startReadOnly has already written the not-running result, so the command ends here in success.
  if (!start->client) return {};
  const auto closer = closeOnExit(start->client);

  auto ping = start->client->Ping(ctx);
  if (!ping) return ping.error();
  return renderPingJSONOrHuman(ctx, out, start->jsonFlag, *ping);
}

}  // namespace velk::app::runtimeops
