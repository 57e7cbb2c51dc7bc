/*
 * Prints two result screens for saved apps to a stream: a summary of one app with its bindings and
 * PATH change, and a list of apps with one bullet each. Both write from top to bottom through the
 * cli helpers and return the first error at once, so a failed write leaves the earlier output in
 * place and skips the rest. Neither function changes the records it is given.
 */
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
  // Stands in when the app has no binding list, so the reference below has an object that outlives
  // the call and the list is not copied.
  static const std::vector<store::AppBinding> kNoBindings;
  const std::vector<store::AppBinding>& bindings = app.Bindings ? *app.Bindings : kNoBindings;
  if (auto err = cli::cliWriteStage(out, title, lead)) return err;
  if (auto err =
          cli::cliWriteKeyValues(out, "App",
                                 {{"Name", app.Name},
                                  {"Project root", cli::cliDisplayPath(out, app.ProjectRoot)},
                                  {"Command", base::Join(app.Command, " ")},
                                  {"Launcher", cli::cliDisplayPath(out, app.LauncherPath)},
                                  {"Bindings", std::to_string(bindings.size())}})) {
    return err;
  }
  if (!bindings.empty()) {
    if (auto err = cli::cliSection(out, "Bindings")) return err;
    for (const store::AppBinding& b : bindings) {
      if (auto err =
              cli::bulletLine(out, b.Target,
                         {cli::setupSummaryValue(out, b.Delivery), cli::bracketedIfSet(out, b.SecretName)})) {
        return err;
      }
    }
    if (auto err = cli::emptyLine(out)) return err;
  }
  // The PATH section is dropped only when nothing changed and no file is named. An unchanged
  // update that names a start-up file is still shown, so the user sees which file was examined.
  if (!update.Changed && update.ConfigPath.empty()) return {};
  return cli::cliWriteKeyValues(out, "PATH update",
                                {{"Changed", cli::setupYesNo(update.Changed)},
                                 {"Config path", cli::cliDisplayPath(out, update.ConfigPath)}});
}

base::Error renderAppConsumerList(std::ostream& out, const std::vector<store::AppConsumer>& apps) {
  long long n = static_cast<long long>(apps.size());
  std::string lead =
      apps.empty() ? "No saved apps." : fmt::format("{} saved {}.", n, cli::cliPlural(n, "app", "apps"));
  if (auto err = cli::cliWriteStage(out, "Apps", lead)) return err;
  // The lead already says there are none, so no section heading is printed without bullets.
  if (apps.empty()) return {};
  if (auto err = cli::cliSection(out, "Apps")) return err;
  for (const store::AppConsumer& app : apps) {
    // An absent binding list counts as 0, as in the summary.
    long long bindings = app.Bindings ? static_cast<long long>(app.Bindings->size()) : 0;
    if (auto err = cli::bulletLine(
            out, app.Name,
            {cli::bracketedCount(out, bindings, "binding", "bindings"),
             cli::bracketedIfSet(out, cli::cliDisplayPath(out, app.LauncherPath)),
             cli::bracketedIfSet(out, cli::cliDisplayPath(out, app.ProjectRoot))})) {
      return err;
    }
  }
  return {};
}

}  // namespace velk::app::appops
