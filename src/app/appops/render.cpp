#include "app/appops/render.hpp"

#include <fmt/format.h>

#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/stream_write.hpp"
#include "base/text.hpp"

namespace velk::app::appops {
// --- apps ---

base::Error renderAppConsumerSummary(std::ostream& out, std::string_view title,
                                     std::string_view lead, const store::AppConsumer& app,
                                     const appops::AppPathUpdate& update) {
  static const std::vector<store::AppBinding> kNoBindings;
  const std::vector<store::AppBinding>& bindings = app.Bindings ? *app.Bindings : kNoBindings;
  if (auto err = cliWriteStage(out, title, lead)) return err;
  if (auto err = cliWriteKeyValues(out, "App",
                                   {{"Name", app.Name},
                                    {"Project root", cliDisplayPath(app.ProjectRoot)},
                                    {"Command", base::Join(app.Command, " ")},
                                    {"Launcher", cliDisplayPath(app.LauncherPath)},
                                    {"Bindings", std::to_string(bindings.size())}})) {
    return err;
  }
  if (!bindings.empty()) {
    if (auto err = cliSection(out, "Bindings")) return err;
    for (const store::AppBinding& b : bindings) {
      if (auto err =
              bulletLine(out, b.Target,
                         {setupSummaryValue(out, b.Delivery), bracketedIfSet(out, b.SecretName)})) {
        return err;
      }
    }
    if (auto err = emptyLine(out)) return err;
  }
  if (!update.Changed && update.ConfigPath.empty()) return {};
  return cliWriteKeyValues(out, "PATH update",
                           {{"Changed", setupYesNo(update.Changed)},
                            {"Config path", cliDisplayPath(update.ConfigPath)}});
}

base::Error renderAppConsumerList(std::ostream& out, const std::vector<store::AppConsumer>& apps) {
  long long n = static_cast<long long>(apps.size());
  std::string lead =
      apps.empty() ? "No saved apps." : fmt::format("{} saved {}.", n, cliPlural(n, "app", "apps"));
  if (auto err = cliWriteStage(out, "Apps", lead)) return err;
  if (apps.empty()) return {};
  if (auto err = cliSection(out, "Apps")) return err;
  for (const store::AppConsumer& app : apps) {
    long long bindings = app.Bindings ? static_cast<long long>(app.Bindings->size()) : 0;
    if (auto err = bulletLine(out, app.Name,
                              {bracketedCount(out, bindings, "binding", "bindings"),
                               bracketedIfSet(out, cliDisplayPath(app.LauncherPath)),
                               bracketedIfSet(out, cliDisplayPath(app.ProjectRoot))})) {
      return err;
    }
  }
  return {};
}

}  // namespace velk::app::appops
