/*
 * Sets the classification of one stored secret and prints the result. The flags are checked before
 * the vault is opened, and the operator check must pass before the item is changed.
 */
#include <fmt/format.h>

#include "app/cli/json_output.hpp"
#include "app/secretops/metaops.hpp"
#include "app/secretops/secretops.hpp"

namespace velk::app::secretops {

base::Error secretClassifyCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::ostream& out, const Deps& deps) {
  base::FlagSet fs = newFlagSet("secret classify");
  bool* json = fs.Bool("json", false, "print JSON output");
  std::string* classification = fs.String("classification", "", "confidential or configuration");
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return e;
  if (fs.NArg() != 1) {
    return base::NewError(
        "usage: velk secret classify NAME --classification confidential|configuration [--json]");
  }
  if (*classification != "confidential" && *classification != "configuration") {
    return base::NewError("--classification must be confidential or configuration");
  }

  auto opened = deps.OpenVault(ctx);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  std::string name = fs.Arg(0);
  // Accepts the @NAME form too. Only one sign is dropped, so "@@x" becomes "@x".
  if (name.starts_with('@')) name.erase(0, 1);
  // A missing hook refuses the change rather than skipping the check.
  if (!deps.EnforceClassificationChange) {
    return base::NewError("classification operator check is unavailable");
  }
  if (base::Error e = deps.EnforceClassificationChange(ctx, handle, name)) return e;
  auto item = handle.SetItemClassification(name, *classification);
  if (!item) return item.error();

  base::OrderedJson payload = base::OrderedJson::object();
  payload["name"] = item->Name;
  // Reports what the updated item says, not the flag's text.
  payload["classification"] = item->EffectiveClassification();
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) -> base::Error {
    w << fmt::format("{}: {}\n", item->Name, item->EffectiveClassification());
    // Flushed before the test so that a failure to write buffered output is noticed as well.
    w.flush();
    if (!w) return base::NewError("write classification: output stream failed");
    return {};
  });
}

}  // namespace velk::app::secretops
