// The manifest target tools: the value-free list of targets and the explanation of one.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "mcp/tools.hpp"
#include "store/manifest.hpp"
#include "store/targets.hpp"

namespace velk::mcp {
namespace {

// Describes a project's manifest targets to an agent without giving values: literal variables
// appear by name only, and secrets as references. `velkTargets` lists every target, with
// `targetEntry` building each one and asking the vault whether its references resolve.
// `velkTargetExplain` expands a single named target and reports what it would deliver. Both settle
// the project's access first and only then find the canonical root and read the manifest, so a
// refused call does not get that far.
constexpr size_t kMaxDescriptionBytes = 240;

// Control characters (below U+0020, and U+007F) and angle brackets dropped, invalid bytes as
// U+FFFD, trimmed, then cut to 240 bytes (a character may be cut in two).
std::string sanitizeMCPDescription(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    // Tabs and newlines fall below 0x20 and are dropped, not turned into spaces: "a", newline, "b"
    // becomes "ab".
    if (r.rune < 0x20 || r.rune == 0x7F || r.rune == '<' || r.rune == '>') continue;
    base::AppendRune(out, r.rune);
  }
  // Trimmed after the filter, since dropping a character can lay bare a space at the edge: "< hi
  // >" first becomes " hi " and then "hi".
  out = base::TrimSpace(out);
  if (out.size() > kMaxDescriptionBytes) out.resize(kMaxDescriptionBytes);
  return out;
}

// Sorted, adjacent duplicates removed; an empty list is null.
base::Json uniqueStrings(std::vector<std::string> list) {
  if (list.empty()) return nullptr;
  std::sort(list.begin(), list.end());
  // `std::unique` removes only neighbours that are equal, so it depends on the sort: b, a, b
  // becomes a, b, b and then a, b.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// The map already yields its names sorted and without duplicates. An empty map gives an empty
// array here, where `uniqueStrings` would give null.
std::vector<std::string> literalNames(const std::map<std::string, std::string>& literals) {
  std::vector<std::string> names;
  for (const auto& [name, value] : literals) names.push_back(name);
  return names;
}

// Each delivery adds one prerequisite, in manifest order and with repeats kept, while the summary
// lists are sorted and merged. Two deliveries of the same kind thus give two prerequisites but one
// entry in `delivery_kinds`.
base::Json targetEntry(const base::Context& ctx, const store::Handle& vault,
                       const store::RepoManifest& manifest, const store::ManifestTarget& target,
                       const std::string& root) {
  std::vector<std::string> refs, sets, kinds;
  if (!target.literal_env.empty()) kinds.push_back("literal_env");
  base::Json prerequisites = base::Json::array();
  for (const store::ManifestDelivery& d : target.delivery) {
    // A delivery whose reference cannot be worked out is listed with an empty `ref` and does not
    // fail the whole list.
    const std::string ref = manifest.DeliveryRef(d).value_or("");
    refs.push_back(ref);
    kinds.push_back(d.as);
    // `present` tells only whether the reference resolved: each kind of failure reads as false,
    // and the resolved item is not put in the reply.
    base::Json pre = {{"ref", ref},
                      {"kind", d.as},
                      {"present", vault.ResolveReference(ctx, root, ref).has_value()}};
    // The keys `credential_set` and `role` exist only for a delivery that belongs to a credential
    // set.
    if (const store::ManifestCredentialSet* set = manifest.DeliveryCredentialSet(d)) {
      sets.push_back(set->name);
      pre["credential_set"] = set->name;
      pre["role"] = base::TrimSpace(d.role);
    }
    prerequisites.push_back(std::move(pre));
  }
  return {{"name", target.name},
          {"description", sanitizeMCPDescription(target.description)},
          {"refs", uniqueStrings(std::move(refs))},
          {"credential_sets", uniqueStrings(std::move(sets))},
          {"delivery_kinds", uniqueStrings(std::move(kinds))},
          {"prerequisites", std::move(prerequisites)},
          {"literal_env_names", literalNames(target.literal_env)}};
}

base::Json listOrNull(const std::optional<std::vector<std::string>>& list) {
  return list ? base::Json(*list) : base::Json(nullptr);
}

}  // namespace

ToolResult velkTargets(CallContext& call, const base::Json& args) {
  const std::string projectRoot = projectRootArgument(args, call.env);
  auto access = requireMCPProjectAuthorization(call, args, projectRoot);
  if (!access) return ToolResult::Fail(access.error());
  auto root = store::CanonicalProjectRoot(call.ctx, projectRoot, call.env);
  if (!root) return ToolResult::Fail(root.error());
  // The manifest and its identity come from one load, so the hash in the reply belongs to the very
  // targets listed with it.
  auto loaded = store::LoadRepoManifestWithIdentity(*root, call.env);
  if (!loaded) return ToolResult::Fail(loaded.error());
  base::Json targets = base::Json::array();
  for (const store::ManifestTarget& target : loaded->manifest.targets) {
    targets.push_back(targetEntry(call.ctx, *call.vault, loaded->manifest, target, *root));
  }
  return ToolResult::Ok({{"manifest_hash", loaded->identity}, {"targets", std::move(targets)}});
}

ToolResult velkTargetExplain(CallContext& call, const base::Json& args) {
  const std::string projectRoot = projectRootArgument(args, call.env);
  const std::string name = base::TrimSpace(stringArgument(args, "target"));
  // A blank name reads as missing and is refused before the vault is asked for the binding.
  if (name.empty()) return ToolResult::Fail(base::NewError("target is required"));
  auto project = ensureProjectBindingMCP(call.ctx, *call.vault, projectRoot, call.env);
  if (!project) return ToolResult::Fail(project.error());
  if (base::Error e = requireProjectBindingMCP(project->Binding, projectRoot)) {
    return ToolResult::Fail(e);
  }
  auto root = store::CanonicalProjectRoot(call.ctx, projectRoot, call.env);
  if (!root) return ToolResult::Fail(root.error());
  auto expansion = store::ExpandManifestTarget(*root, name, call.env);
  if (!expansion) return ToolResult::Fail(expansion.error());
  const store::ManifestTargetExpansion& x = *expansion;
  // The kinds come in this fixed order, not sorted, and a target without any gives an empty array,
  // where `velkTargets` gives null.
  base::Json kinds = base::Json::array();
  if (!x.LiteralEnv.empty()) kinds.push_back("literal_env");
  if (!x.Env.empty()) kinds.push_back("env");
  if (!x.Files.empty()) kinds.push_back("file");
  if (!x.XCConfig.empty()) kinds.push_back("xcconfig");
  // The command and the outputs are reported only as flags; `has_command` is false both for an
  // absent command and for an empty one.
  return ToolResult::Ok({{"target", x.Name},
                         {"target_root", x.Root},
                         {"manifest_hash", x.ManifestHash},
                         {"refs", listOrNull(x.Refs)},
                         {"credential_sets", listOrNull(x.CredentialSets)},
                         {"destinations", listOrNull(x.Destinations)},
                         {"literal_env_names", literalNames(x.LiteralEnv)},
                         {"delivery_kinds", std::move(kinds)},
                         {"has_command", x.Command && !x.Command->empty()},
                         {"has_workspace_outputs", !x.Outputs.empty()}});
}

}  // namespace velk::mcp
