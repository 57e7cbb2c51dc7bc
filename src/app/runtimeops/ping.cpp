#include <nlohmann/json.hpp>

#include "app/runtimeops/helpers.hpp"
#include "daemonclient/protocol.hpp"

namespace velk::app::runtimeops {

base::Error pingHandler(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, const Deps& deps) {
  auto start = startReadOnly(ctx, "ping", args, out, deps);
  if (!start) return start.error();
  if (!start->client) return {};
  const auto closer = closeOnExit(start->client);

  auto ping = start->client->Ping(ctx);
  if (!ping) return ping.error();
  if (deps.RenderPingJSONOrHuman) {
    return deps.RenderPingJSONOrHuman(ctx, out, start->jsonFlag, *ping);
  }
  if (start->json && deps.WriteJSONResponse) {
    return deps.WriteJSONResponse(out, daemonclient::ToJson(*ping));
  }
  if (deps.RenderJSONOrHuman) {
    return deps.RenderJSONOrHuman(ctx, out, start->jsonFlag, daemonclient::ToJson(*ping),
                                  [&](std::ostream& w) { return cli::writeOut(w, ping->Name + "\n"); });
  }
  return cli::writeOut(out, ping->Name + "\n");
}

}  // namespace velk::app::runtimeops
