// The secret metadata tool and its recovery hints.
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/time.hpp"
#include "mcp/tools.hpp"

namespace velk::mcp {
namespace {

// Surrounding space is dropped before the "@" goes on, so " db " gives "@db". A name of nothing
// but spaces gives an empty string, not a bare "@".
std::string namedReference(std::string_view name) {
  std::string trimmed = base::TrimSpace(name);
  return trimmed.empty() ? "" : "@" + trimmed;
}

// The answer for an item the project does not see.
base::Json missingReply(const std::string& name, const std::string& root) {
  return {{"name", name},
          {"exists", false},
          {"available_in_project", false},
          {"project_root", root},
          {"reference", ""},
          {"named_reference", namedReference(name)},
          {"recovery", secretGetRecovery(name, root, false, false)}};
}

}  // namespace

// Picks one of three answers from the two flags, testing the narrowest case first. `available`
// counts only together with `exists`: false with true still ends in the missing answer.
base::Json secretGetRecovery(std::string_view name, std::string_view projectRoot, bool exists,
                             bool available) {
  using base::Json;
  if (exists && available) {
    return {{"status", "available"},
            {"action", "use_named_reference"},
            {"suggested_tools", Json::array({"velk_run", "velk_inject"})},
            {"mutation_protected", false},
            {"unsafe_mcp_tool_required", false}};
  }
  // `velkSecretGet` gets here only for an item with no exposure at all; one exposed solely to
  // other projects is answered through `missingReply`, with both flags false.
  if (exists) {
    return {{"status", "not_exposed_in_project"},
            {"action", "request_secret_expose"},
            {"suggested_tools", Json::array({"velk_secret_expose"})},
            {"cli_args",
             Json::array({"velk", "secret", "expose", name, "--project-root", projectRoot})},
            {"mutation_protected", true},
            {"unsafe_mcp_tool_required", true}};
  }
  return {{"status", "missing_in_vault"},
          {"action", "add_or_capture_secret"},
          {"suggested_tools", Json::array({"velk_secret_add", "velk_capture"})},
          {"cli_args", Json::array({"velk", "secret", "add", name})},
          {"mutation_protected", true},
          {"unsafe_mcp_tool_required", true}};
}

ToolResult velkSecretGet(CallContext& call, const base::Json& args) {
  const std::string name = stringArgument(args, "name");
  if (name.empty()) return ToolResult::Fail(base::NewError("name is required"));
  std::string projectRoot = base::TrimSpace(stringArgument(args, "project_root"));
  // A `project_root` that is absent or only spaces falls back to the default root; the call fails
  // only when that is empty too.
  if (projectRoot.empty()) projectRoot = defaultOptionalMCPProjectRoot(call.env);
  if (projectRoot.empty()) return ToolResult::Fail(base::NewError("project_root is required"));
  // Authorization comes before the vault is touched, so a refused caller does not learn whether
  // the name exists.
  auto access = requireMCPProjectAuthorization(call, args, projectRoot);
  if (!access) return ToolResult::Fail(access.error());
  // The binding's canonical root, not the argument as spelled, is what exposures are compared with
  // and what the reply reports. It is a reference into `access`, which must stay alive until the
  // reply is built.
  const std::string& root = access->project.Binding.CanonicalRoot;

  auto item = call.vault->GetItem(name);
  if (!item) {
    // An unknown name is a successful answer with recovery hints; any other vault error fails the
    // call.
    if (base::Is(item.error(), store::ErrItemNotFound)) {
      return ToolResult::Ok(missingReply(name, root));
    }
    return ToolResult::Fail(item.error());
  }
  std::vector<store::ItemExposure> exposures = call.vault->ItemExposures(name);
  std::string reference;
  bool available = false;
  // The first exposure whose root matches exactly supplies the reference; later ones are not
  // looked at.
  for (const store::ItemExposure& e : exposures) {
    if (e.ProjectRoot == root) {
      reference = e.Reference;
      available = true;
      break;
    }
  }
  // An item exposed only to other projects is reported as if it did not exist.
  if (!exposures.empty() && !available) return ToolResult::Ok(missingReply(name, root));
  // Two cases remain: the item is exposed here, or it is exposed nowhere. In the second,
  // `reference` is empty, `available_in_project` is false and the recovery suggests exposing it.
  return ToolResult::Ok({{"name", item->Name},
                         {"exists", true},
                         {"kind", item->Kind},
                         {"classification", item->EffectiveClassification()},
                         {"created_at", base::FormatRFC3339(item->CreatedAt)},
                         {"updated_at", base::FormatRFC3339(item->UpdatedAt)},
                         {"available_in_project", available},
                         {"project_root", root},
                         {"reference", reference},
                         {"named_reference", namedReference(item->Name)},
                         {"recovery", secretGetRecovery(item->Name, root, true, available)}});
}

}  // namespace velk::mcp
