#include <nlohmann/json.hpp>

#include "app/runtimeops/helpers.hpp"
#include "runtime/protocol.hpp"

namespace velk::app::runtimeops {

base::Error pingHandler(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, const Deps& deps) {
  base::FlagSet flags("ping");
  bool* jsonFlag = flags.Bool("json", false, "print JSON");
  if (base::Error err = flags.Parse(args)) return err;
  auto starter = starterOf(deps);
  if (!starter) return starter.error();
  RuntimeClientPtr client = connectIfRunningFn(ctx, *starter, deps);
  const bool json = jsonMode(ctx, *jsonFlag, deps);
  if (!client) return renderNotRunningFn(out, json, deps);
  clientCloser closer(client);

  auto ping = client->Ping(ctx);
  if (!ping) return ping.error();
  if (deps.RenderPingJSONOrHuman) return deps.RenderPingJSONOrHuman(ctx, out, *jsonFlag, *ping);
  if (json && deps.WriteJSONResponse) return deps.WriteJSONResponse(out, runtime::ToJson(*ping));
  if (deps.RenderJSONOrHuman) {
    return deps.RenderJSONOrHuman(ctx, out, *jsonFlag, runtime::ToJson(*ping),
                                  [&](std::ostream& w) { return writeOut(w, ping->Name + "\n"); });
  }
  return writeOut(out, ping->Name + "\n");
}

}  // namespace velk::app::runtimeops
