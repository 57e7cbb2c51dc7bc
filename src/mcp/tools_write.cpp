// The secret-writing tools: capture, add, update, delete, expose and hide. They are served only
// while the operator enabled them, and each write is authorized against the vault's grants:
// value writes on the project path through the capture authorization, replacements elsewhere,
// deletion and exposure changes only with the operator's one-time mutation grant.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auditlog/auditlog.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "brokerops/authorize.hpp"
#include "mcp/tools.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"
#include "store/items.hpp"
#include "store/store.hpp"

namespace velk::mcp {
namespace {

// Grants minted by the capture authorization with scope "window" last this long.
constexpr base::Duration kCaptureGrantWindow = std::chrono::minutes(15);

// A boolean argument; any other JSON type counts as absent.
bool boolArgument(const base::Json& args, std::string_view key, bool def) {
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_boolean() ? it->get<bool>() : def;
}

// The `value` argument; absent or not a string gives nullopt.
std::optional<base::SecretString> valueArgument(const base::Json& args) {
  auto it = args.find("value");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return base::SecretString(it->get_ref<const std::string&>());
}

// The `project_root` argument when it is a string, else `VELK_AGENT_PROJECT_ROOT`; trimmed.
std::string optionalRootArgument(const base::Json& args, const base::Environment& env) {
  auto it = args.find("project_root");
  if (it != args.end() && it->is_string()) return base::TrimSpace(it->get<std::string>());
  return defaultOptionalMCPProjectRoot(env);
}

// Appends an audit event of the agent; the host label travels in the details. Never fails.
void appendSecretAuditMCP(std::string_view type, std::string_view hostLabel, base::Json details,
                          const base::Environment& env) {
  details["surface"] = "mcp";
  details["host_label"] = hostLabel;
  auditlog::Append(type, "agent", details, env);
}

void appendAuditApproval(std::string_view bindingID, std::string_view itemName,
                         const base::Environment& env) {
  auditlog::Append(
      "approve", "agent",
      {{"action", "capture.write_grant"}, {"binding_id", bindingID}, {"item_name", itemName}}, env);
}

base::Result<projectcontext::EnsureResult> ensureProjectBindingExplicitMCP(
    const base::Context& ctx, store::Handle& vault, std::string_view projectRoot,
    const base::Environment& env) {
  return projectcontext::EnsureExplicit(ctx, vault, projectRoot, projectContextDepsMCP(env));
}

// The item of a name as the calling project sees it. A write tool changes only items that its
// project sees: one that exists but is not exposed to the project is answered for exactly as a
// missing one, so the tools tell the agent nothing about other projects' items either.
struct projectItem {
  std::optional<store::Item> item;  // the live item, when the project sees it
  bool hidden = false;              // the name is taken by an item the project does not see
};

base::Result<projectItem> lookUpForProject(CallContext& call, std::string_view root,
                                           const std::string& name) {
  auto existing = call.vault->GetItem(name);
  if (!existing) {
    if (base::Is(existing.error(), store::ErrItemNotFound)) return projectItem{};
    return base::Fail(existing.error());
  }
  auto seen = call.vault->ResolveReference(call.ctx, root, store::NamedReference(existing->Name));
  if (seen) return projectItem{std::move(*existing), false};
  if (base::Is(seen.error(), store::ErrReferenceNotFound)) return projectItem{std::nullopt, true};
  return base::Fail(seen.error());
}

// Where a missing name would be created, a hidden one is refused as a taken name: it is never
// overwritten. Everything before that step answers for it as for a missing name.
base::Error refuseHiddenName(const projectItem& found, const std::string& name) {
  if (!found.hidden) return {};
  return base::NewError("secret {} already exists", base::Quote(name));
}

struct authorizedMutation {
  store::Item item;
  store::Binding binding;
};

// Root, session, explicit binding, the item as the project sees it, then the session's mutation
// grant for the item and action, spent here; the approval event follows. An item the project
// does not see is answered for exactly as a missing one unless the operator granted the change:
// the refusal tells the agent nothing about other projects' or vault-only items.
base::Result<authorizedMutation> authorizeSecretMutationMCP(CallContext& call,
                                                            const base::Json& args,
                                                            std::string_view projectRoot,
                                                            std::string_view itemName,
                                                            std::string_view action) {
  if (base::TrimSpace(projectRoot).empty()) {
    return base::Fail(base::NewError("project_root and name are required"));
  }
  auto session = ensureMCPSession(call, args, projectRoot);
  if (!session) return base::Fail(session.error());
  auto project = ensureProjectBindingExplicitMCP(call.ctx, *call.vault, projectRoot, call.env);
  if (!project) return base::Fail(project.error());
  auto found = lookUpForProject(call, project->Binding.CanonicalRoot, std::string(itemName));
  if (!found) return base::Fail(found.error());
  if (!found->item && !found->hidden) return base::Fail(store::ErrItemNotFound);
  if (base::Error e = call.vault->ConsumeSecretMutationGrant(
          project->Binding.ID, session->Token.view(), base::TrimSpace(itemName), action)) {
    if (found->hidden) return base::Fail(store::ErrItemNotFound);
    return base::Fail(e);
  }
  auto item = found->item ? base::Result<store::Item>(std::move(*found->item))
                          : call.vault->GetItem(itemName);
  if (!item) return base::Fail(item.error());
  appendAuditApproval(project->Binding.ID, item->Name, call.env);
  return authorizedMutation{std::move(*item), std::move(project->Binding)};
}

struct scopes {
  std::string project, secret;
};

base::Result<scopes> scopeArguments(const base::Json& args) {
  auto project = parseScope(stringArgument(args, "grant_project"), "");
  if (!project) return base::Fail(project.error());
  auto secret = parseScope(stringArgument(args, "grant_secret"), "");
  if (!secret) return base::Fail(secret.error());
  return scopes{*project, *secret};
}

// The capture authorization of `name` for the session and binding; the approval event for a new
// item acknowledged with `grant_write`.
base::Error authorizeValueWrite(CallContext& call, const base::Json& args,
                                const store::Binding& binding, std::string_view token,
                                const std::string& name, bool existing) {
  auto sc = scopeArguments(args);
  if (!sc) return sc.error();
  const bool grantWrite = boolArgument(args, "grant_write", false);
  // A name the project does not see is authorized as a new item, as a missing one would be.
  base::Error denied =
      existing
          ? brokerops::AuthorizeCapture(call.ctx, *call.vault, binding.ID, token, name, sc->project,
                                        sc->secret, kCaptureGrantWindow, grantWrite)
          : brokerops::AuthorizeCaptureNew(*call.vault, binding.ID, token, sc->project,
                                           kCaptureGrantWindow, grantWrite);
  if (denied) return denied;
  if (!existing && grantWrite) appendAuditApproval(binding.ID, name, call.env);
  return {};
}

// How many times a value tool settles its write afresh because the name changed between the
// look-up that the call was authorized on and the vault's lock; each time, another writer changed
// that very name in between.
constexpr int kWriteAttempts = 8;

// Whether what the vault's lock finds under the name is what the look-up found: the same visible
// item, an item the project does not see, or none.
bool sameSighting(const projectItem& found, const store::ItemSighting& seen) {
  if (found.item) return seen.live != nullptr && seen.exposed && seen.live->ID == found.item->ID;
  if (found.hidden) return seen.live != nullptr && !seen.exposed;
  return seen.live == nullptr;
}

// Writes the value as `decision` says, decided under the vault's lock: only while the name is
// still what `found` saw when the call was authorized, so that the checks and grants made on that
// look-up hold for the write. Nullopt when the name changed meanwhile (nothing was written; the
// handle now holds the vault as it was under the lock, and the call is settled afresh).
// `projectDir` is the directory whose view of the name `found` is.
base::Result<std::optional<store::CaptureResult>> writeDecided(CallContext& call,
                                                               std::string_view projectDir,
                                                               const projectItem& found,
                                                               const store::ItemWrite& write,
                                                               store::CaptureDecision decision) {
  return call.vault->CaptureDecided(
      call.ctx, projectDir, write,
      [&](const store::ItemSighting& seen) -> base::Result<store::CaptureDecision> {
        if (!sameSighting(found, seen)) return store::CaptureDecision{};
        return decision;
      });
}

// The error of a write that found its name changed under the lock on every attempt.
base::Error keptChanging(const std::string& name) {
  return base::NewError("secret {} kept changing while it was being written; try again",
                        base::Quote(name));
}

// One attempt of `callSecretUpsert` for the trimmed `itemName`: the tool's answer, or nullopt when
// the name changed between the look-up and the write (nothing written).
std::optional<ToolResult> secretUpsertOnce(CallContext& call, const base::Json& args, bool update,
                                           const std::string& name, const std::string& itemName,
                                           std::string_view value) {
  const std::string root = optionalRootArgument(args, call.env);
  const std::string viewRoot = root.empty() ? "." : root;
  auto found = lookUpForProject(call, viewRoot, itemName);
  if (!found) return ToolResult::Fail(found.error());
  const std::optional<store::Item>& existing = found->item;
  if (update && !existing) return ToolResult::Fail(store::ErrItemNotFound);
  // A name is unique in the vault, so an add meets a hidden item's name as a taken one; it may
  // skip it but never replace it.
  if (!update && (existing || found->hidden)) {
    const std::string policy = base::TrimSpace(stringArgument(args, "on_conflict"));
    if (policy == "skip") {
      return ToolResult::Ok({{"item_name", name},
                             {"named_reference", store::NamedReference(name)},
                             {"outcome", "skipped"}});
    }
    if (policy != "replace" || found->hidden) {
      return ToolResult::Fail(base::NewError("secret {} already exists", base::Quote(name)));
    }
  }
  const bool replacing = existing.has_value();
  const std::string outcome = replacing ? "updated" : "created";
  const std::string hostLabel = defaultMCPHostLabel(args, call.env);
  // A replacement keeps the stored kind (unless the call names one) and metadata, as the vault
  // holds them under its lock.
  const std::string kindArg = stringArgument(args, "kind");
  store::ItemWrite write{itemName,
                         !kindArg.empty() ? kindArg
                         : replacing      ? ""
                                          : "kv",
                         value, replacing ? std::nullopt : std::optional(store::ItemMetadata{})};

  if (!root.empty() && boolArgument(args, "expose", true)) {
    auto session = ensureMCPSession(call, args, root);
    if (!session) return ToolResult::Fail(session.error());
    auto project = ensureProjectBindingExplicitMCP(call.ctx, *call.vault, root, call.env);
    if (!project) return ToolResult::Fail(project.error());
    const store::Binding& binding = project->Binding;
    if (base::Error e =
            authorizeValueWrite(call, args, binding, session->Token.view(), itemName, replacing)) {
      return ToolResult::Fail(e);
    }
    // A new item is stored through the vault's capture; a replacement is not a capture there.
    auto written =
        writeDecided(call, viewRoot, *found, write, {true, store::CaptureBind::yes, !replacing});
    if (!written) return ToolResult::Fail(written.error());
    if (!*written) return std::nullopt;
    const store::CaptureResult& item = **written;
    appendSecretAuditMCP("capture", hostLabel,
                         {{"action", "secret.upsert"},
                          {"item_name", item.ItemName},
                          {"item_kind", item.ItemKind},
                          {"project_root", binding.CanonicalRoot},
                          {"reference", item.Alias},
                          {"outcome", outcome}},
                         call.env);
    return ToolResult::Ok({{"item_name", item.ItemName},
                           {"item_kind", item.ItemKind},
                           {"project_root", binding.CanonicalRoot},
                           {"reference", item.Alias},
                           {"named_reference", store::NamedReference(item.ItemName)},
                           {"outcome", outcome}});
  }

  // Without the project's capture authorization a new item may be created, but replacing a
  // stored value destroys it as deleting would: that takes the operator's one-time delete grant
  // for the item in the given project.
  if (replacing) {
    auto granted = authorizeSecretMutationMCP(call, args, root, itemName, "delete");
    if (!granted) {
      return ToolResult::Fail(base::Errorf(
          granted.error(),
          "replacing secret {} without exposing it needs the operator's mutation grant "
          "(velk session grant-mutation --action delete) for this project: {}",
          base::Quote(name), granted.error()));
    }
  }
  auto written = writeDecided(call, viewRoot, *found, write, {true, store::CaptureBind::no, false});
  if (!written) return ToolResult::Fail(written.error());
  if (!*written) return std::nullopt;
  const store::CaptureResult& item = **written;
  appendSecretAuditMCP("capture", hostLabel,
                       {{"action", "secret.upsert"},
                        {"item_name", item.ItemName},
                        {"item_kind", item.ItemKind},
                        {"outcome", outcome}},
                       call.env);
  return ToolResult::Ok({{"item_name", item.ItemName},
                         {"item_kind", item.ItemKind},
                         {"named_reference", store::NamedReference(item.ItemName)},
                         {"outcome", outcome}});
}

// Every decision is made on a look-up of the name, and the write goes ahead only while the vault
// still holds what that look-up saw; a name that changed in between is settled afresh, as if
// this call had come after the change.
ToolResult callSecretUpsert(CallContext& call, const base::Json& args, bool update) {
  const std::string name = stringArgument(args, "name");
  if (name.empty()) return ToolResult::Fail(base::NewError("name is required"));
  const std::optional<base::SecretString> value = valueArgument(args);
  if (!value || value->empty()) return ToolResult::Fail(base::NewError("value is required"));
  // The vault stores the name trimmed, so that is the name every check is made on.
  const std::string itemName = base::TrimSpace(name);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (auto answer = secretUpsertOnce(call, args, update, name, itemName, value->view())) {
      return std::move(*answer);
    }
  }
  return ToolResult::Fail(keptChanging(itemName));
}

// The name and root of delete, expose and hide; the same refusal for either missing, except
// that delete names a missing name first.
base::Result<std::pair<std::string, std::string>> mutationArguments(const base::Json& args,
                                                                    bool nameFirst,
                                                                    const base::Environment& env) {
  std::string name = stringArgument(args, "name");
  std::string root = optionalRootArgument(args, env);
  if (nameFirst && name.empty()) return base::Fail(base::NewError("name is required"));
  if (name.empty() || root.empty()) {
    return base::Fail(base::NewError("project_root and name are required"));
  }
  return std::pair{std::move(name), std::move(root)};
}

// Reads a mutation tool's name and project root and consumes the operator's mutation grant for
// `action` on that item.
base::Result<authorizedMutation> grantedMutation(CallContext& call, const base::Json& args,
                                                 bool nameFirst, std::string_view action) {
  auto in = mutationArguments(args, nameFirst, call.env);
  if (!in) return base::Fail(in.error());
  const auto& [name, root] = *in;
  return authorizeSecretMutationMCP(call, args, root, name, action);
}

}  // namespace

ToolResult velkCapture(CallContext& call, const base::Json& args) {
  std::string root = optionalRootArgument(args, call.env);
  if (root.empty()) root = ".";
  auto session = ensureMCPSession(call, args, root);
  if (!session) return ToolResult::Fail(session.error());
  const std::string name = stringArgument(args, "name");
  std::string kind = stringArgument(args, "kind");
  if (kind.empty()) kind = "kv";
  const bool bind = boolArgument(args, "bind", false);
  if (auto sc = scopeArguments(args); !sc) return ToolResult::Fail(sc.error());
  if (name.empty()) return ToolResult::Fail(base::NewError("name is required"));
  const std::optional<base::SecretString> value = valueArgument(args);
  if (!value || value->empty()) return ToolResult::Fail(base::NewError("value is required"));

  auto project = ensureProjectBindingMCP(call.ctx, *call.vault, root, call.env);
  if (!project) return ToolResult::Fail(project.error());
  if (base::Error e = requireProjectBindingMCP(project->Binding, root)) return ToolResult::Fail(e);
  // As for `callSecretUpsert`: the write goes ahead only while the vault still holds what the
  // look-up that was authorized saw.
  const std::string itemName = base::TrimSpace(name);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto found = lookUpForProject(call, root, itemName);
    if (!found) return ToolResult::Fail(found.error());
    if (base::Error e = authorizeValueWrite(call, args, project->Binding, session->Token.view(),
                                            itemName, found->item.has_value())) {
      return ToolResult::Fail(e);
    }
    if (base::Error e = refuseHiddenName(*found, name)) return ToolResult::Fail(e);
    auto captured = writeDecided(
        call, root, *found, store::ItemWrite{itemName, kind, value->view(), store::ItemMetadata{}},
        {true, bind ? store::CaptureBind::yes : store::CaptureBind::no, true});
    if (!captured) return ToolResult::Fail(captured.error());
    if (!*captured) continue;
    const store::CaptureResult& item = **captured;
    return ToolResult::Ok({{"reference", item.Reference},
                           {"alias", item.Alias},
                           {"item_name", item.ItemName},
                           {"item_kind", item.ItemKind},
                           {"named_reference", store::NamedReference(item.ItemName)}});
  }
  return ToolResult::Fail(keptChanging(itemName));
}

ToolResult velkSecretAdd(CallContext& call, const base::Json& args) {
  return callSecretUpsert(call, args, false);
}

ToolResult velkSecretUpdate(CallContext& call, const base::Json& args) {
  return callSecretUpsert(call, args, true);
}

ToolResult velkSecretDelete(CallContext& call, const base::Json& args) {
  auto granted = grantedMutation(call, args, true, "delete");
  if (!granted) return ToolResult::Fail(granted.error());
  const std::string& itemName = granted->item.Name;
  const std::string& canonical = granted->binding.CanonicalRoot;
  const auto exposures = static_cast<std::int64_t>(call.vault->ItemExposures(itemName).size());
  if (base::Error e = call.vault->DeleteItem(itemName)) return ToolResult::Fail(e);
  appendSecretAuditMCP("item.delete", defaultMCPHostLabel(args, call.env),
                       {{"action", "secret.delete"},
                        {"item_name", itemName},
                        {"project_root", canonical},
                        {"invalidated_exposures", exposures},
                        {"outcome", "deleted"}},
                       call.env);
  return ToolResult::Ok({{"item_name", itemName},
                         {"project_root", canonical},
                         {"invalidated_exposures", exposures},
                         {"named_reference", store::NamedReference(itemName)},
                         {"outcome", "deleted"}});
}

ToolResult velkSecretExpose(CallContext& call, const base::Json& args) {
  auto granted = grantedMutation(call, args, false, "expose");
  if (!granted) return ToolResult::Fail(granted.error());
  const std::string& itemName = granted->item.Name;
  const std::string& canonical = granted->binding.CanonicalRoot;
  bool had = false;
  for (const store::ItemExposure& e : call.vault->ItemExposures(itemName)) {
    if (e.ProjectRoot == canonical) {
      had = true;
      break;
    }
  }
  auto alias = call.vault->BindItemAlias(call.ctx, canonical, itemName);
  if (!alias) return ToolResult::Fail(alias.error());
  const std::string outcome = had ? "already_exposed" : "exposed";
  appendSecretAuditMCP("binding.alias_bind", defaultMCPHostLabel(args, call.env),
                       {{"action", "secret.expose"},
                        {"item_name", itemName},
                        {"project_root", canonical},
                        {"reference", *alias},
                        {"outcome", outcome}},
                       call.env);
  return ToolResult::Ok({{"item_name", itemName},
                         {"project_root", canonical},
                         {"reference", *alias},
                         {"named_reference", store::NamedReference(itemName)},
                         {"outcome", outcome}});
}

ToolResult velkSecretHide(CallContext& call, const base::Json& args) {
  auto granted = grantedMutation(call, args, false, "hide");
  if (!granted) return ToolResult::Fail(granted.error());
  const std::string& itemName = granted->item.Name;
  const std::string& canonical = granted->binding.CanonicalRoot;
  auto removed = call.vault->HideItemFromProject(call.ctx, canonical, itemName);
  if (!removed) return ToolResult::Fail(removed.error());
  const bool any = removed->has_value() && !(*removed)->empty();
  const base::Json references = any ? base::Json(**removed) : base::Json(nullptr);
  const std::string outcome = any ? "hidden" : "already_hidden";
  appendSecretAuditMCP("binding.alias_hide", defaultMCPHostLabel(args, call.env),
                       {{"action", "secret.hide"},
                        {"item_name", itemName},
                        {"project_root", canonical},
                        {"references", references},
                        {"outcome", outcome}},
                       call.env);
  return ToolResult::Ok({{"item_name", itemName},
                         {"project_root", canonical},
                         {"references", references},
                         {"named_reference", store::NamedReference(itemName)},
                         {"outcome", outcome}});
}

}  // namespace velk::mcp
