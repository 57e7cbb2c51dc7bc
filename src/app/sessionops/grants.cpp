// `session grant-plaintext` and `session grant-mutation`: the local operator's one-time door for
// an agent-safe session, written into the vault after a confirmation at the terminal.
#include <fmt/format.h>

#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/vault_access.hpp"
#include "app/sessionops/session_command.hpp"
#include "base/fd.hpp"
#include "base/flags.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/secret_flag.hpp"
#include "base/text.hpp"
#include "store/bindings.hpp"

namespace velk::app::sessionops {
namespace {

// The usage texts of both subcommands show this default as 60s, so change them together.
constexpr base::Duration kDefaultGrantWindow = std::chrono::seconds(60);
// The operator's grants are the local user's.
constexpr std::string_view kGrantedBy = "user";

// Calling an empty std::function would throw; checking each one first turns that into an error
// naming the field.
base::Error notWired(std::string_view field) {
  return base::NewError("sessionops: {} not wired", field);
}

// The flags both grant subcommands share.
struct grantFlags {
  // Item and action stay as typed: blanks count as missing in `parseGrantFlags`, but the item is
  // trimmed only at the vault lookup.
  bool json = false;
  base::SecretString token;
  std::string item, action, scope;
  base::Duration window{};
};

// Reads the flags for either subcommand. Missing or blank input and leftover words all fail with
// the usage text, while a bad flag keeps the parser's own error.
base::Result<grantFlags> parseGrantFlags(std::string_view name,
                                         const std::vector<std::string>& args,
                                         std::string_view usage, const base::Environment& env) {
  grantFlags g;
  base::FlagSet flags(fmt::format("session {}", name));
  flags.BoolVar(&g.json, "json", false, "print JSON output");
  // Defaults to the caller's own session; the token is never shown in the help.
  base::SecretFlag token;
  // Set before parsing, so `--token` replaces the environment's token when given. With neither,
  // the token is empty and the usage error follows.
  token.value = base::TrimSpaceView(cli::secretVariable(env, "VELK_SESSION_TOKEN").view());
  flags.Var(&token, "token", "the agent-safe session to grant to");
  flags.StringVar(&g.item, "item", "", "the vault item's name");
  flags.StringVar(&g.action, "action", "", "the action granted");
  flags.StringVar(&g.scope, "scope", "once", "the grant's scope (only once)");
  flags.DurationVar(&g.window, "grant-window", kDefaultGrantWindow, "the grant's lifetime");
  if (base::Error err = flags.Parse(args)) return base::Fail(err);
  // The flag writes into the local `token`, so it can be moved out only after parsing.
  g.token = std::move(token.value);
  // Every input is a flag: a word left over is misuse.
  if (g.token.empty() || base::TrimSpace(g.item).empty() || base::TrimSpace(g.action).empty() ||
      flags.NArg() > 0) {
    // The usage is passed as an argument, not as the format, so braces in it would do no harm.
    return base::Fail(base::NewError("{}", usage));
  }
  return g;
}

// What the grant steps share once the flags are read: the session, the vault and the item.
struct grantTarget {
  // The handle travels with the session and the item because the grant is written through the same
  // open vault that was checked.
  brokerstate::SessionView session;
  store::Handle handle;
  store::Item item;
};

// The vault (and the refusal of a protected caller), the session, which must be agent-safe, and
// the item.
base::Result<grantTarget> resolveGrantTarget(const base::Context& ctx, const grantFlags& g,
                                             std::string_view grantKind, const Deps& deps,
                                             std::optional<daemonclient::ClientPtr>& client) {
  // The order goes from local to remote: vault, refusal, daemon, session, item. All of it happens
  // before the operator is asked anything.
  if (!deps.OpenVault) return base::Fail(notWired("OpenVault"));
  if (!deps.RefuseProtectedCaller) return base::Fail(notWired("RefuseProtectedCaller"));
  auto handle = deps.OpenVault(ctx);
  if (!handle) return base::Fail(handle.error());
  // Refused before a starter is even requested, so a protected caller never gets as far as
  // contacting the daemon.
  if (base::Error err = deps.RefuseProtectedCaller(ctx, *handle, grantKind)) return base::Fail(err);

  if (!deps.NewStarter) return base::Fail(notWired("NewStarter"));
  auto starter = deps.NewStarter();
  if (!starter) return base::Fail(starter.error());
  // A starter function may succeed and still return null, which is treated like a missing one.
  if (!*starter) return base::Fail(notWired("NewStarter"));
  auto connected = ensureClient(ctx, **starter);
  if (!connected) return base::Fail(connected.error());
  // Handed to the caller as soon as it exists, because the steps below can still fail and the
  // caller has to close the connection then too.
  client = *connected;
  auto resolved = (*connected)->ResolveSession(ctx, g.token.view());
  if (!resolved) {
    return base::Fail(base::Errorf(resolved.error(), "resolve session: {}", resolved.error()));
  }
  if (!resolved->Session.AgentSafe) {
    return base::Fail(base::NewError("{} grants require an agent-safe session", grantKind));
  }
  // Looked up now so that an unknown name fails before the prompt, and so that later steps use the
  // vault's own spelling of the name.
  auto item = handle->GetItem(base::TrimSpace(g.item));
  if (!item) return base::Fail(item.error());
  return grantTarget{std::move(resolved->Session), std::move(*handle), std::move(*item)};
}

// Shared ending of both subcommands: the payload serves the JSON form, the title, lead and pairs
// the human one. Callers leave the token out of both.
base::Error renderGrant(const base::Context& ctx, std::ostream& out, bool json,
                        const base::OrderedJson& payload, std::string_view title,
                        std::string_view lead, const LabelValues& pairs) {
  return cli::renderJSONOrHuman(ctx, out, json, payload, [&](std::ostream& w) {
    return cli::renderSimpleActionPairs(ctx, w, title, lead, pairs);
  });
}

}  // namespace

// Lets one session reveal or copy one item once. Flags, action and scope are checked first, then
// the target is resolved, the operator confirms, and only then is the grant written.
base::Error sessionGrantPlaintext(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::ostream& out, const Deps& deps,
                                  const base::Environment& env) {
  auto g = parseGrantFlags("grant-plaintext", args,
                           "usage: velk session grant-plaintext --token <token> --item <name> "
                           "--action reveal|copy [--scope once] [--grant-window 60s]",
                           env);
  if (!g) return g.error();
  if (!deps.ParsePlaintextAction) return notWired("ParsePlaintextAction");
  if (!deps.ParseGrantScope) return notWired("ParseGrantScope");
  auto action = deps.ParsePlaintextAction(g->action);
  if (!action) return action.error();
  // Checked before the vault is opened, so an unsupported scope costs no unlock and no prompt.
  if (deps.ParseGrantScope(g->scope) != store::kScopeOnce) {
    return base::NewError("plaintext grants only support --scope {}",
                          base::Quote(store::kScopeOnce));
  }

  std::optional<daemonclient::ClientPtr> client;
  auto target = resolveGrantTarget(ctx, *g, "plaintext", deps, client);
  // Must stand before the check of `target`: when resolving fails after connecting, this still
  // closes the client. If it failed before connecting, `client` is unset and the null pointer
  // makes this do nothing.
  base::ScopeExit closer([c = client.value_or(nullptr)] {
    if (c) (void)c->Close();  // fails only when already closed
  });
  if (!target) return target.error();

  // A declined or impossible confirmation returns here with nothing written to the vault.
  if (base::Error err =
          confirmPlaintextGrant(target->session, target->item.Name, *action, deps.TerminalPath)) {
    return err;
  }
  // Uses the same item name and action the operator just approved. The token ties the grant to the
  // session that was resolved from it.
  auto grant = target->handle.GrantPlaintextUse(g->token.view(), target->item.Name, *action,
                                                kGrantedBy, store::kScopeOnce, g->window);
  if (!grant) return grant.error();

  base::OrderedJson payload = base::OrderedJson::object();
  payload["_schema"] = 1;
  // Expiry and scope are read back from the stored grant, not worked out from the flags.
  payload["expires_at"] = base::FormatRFC3339Nano(grant->ExpiresAt);
  payload["item_name"] = target->item.Name;
  payload["plaintext_action"] = *action;
  payload["project_root"] = target->session.ProjectRoot;
  payload["scope"] = grant->Scope;
  payload["session_host_label"] = target->session.HostLabel;
  payload["session_id"] = target->session.ID;
  return renderGrant(ctx, out, g->json, payload, "Plaintext grant",
                     "Granted one protected plaintext access path.",
                     {{"Item", target->item.Name},
                      {"Action", *action},
                      {"Scope", grant->Scope},
                      {"Session", target->session.HostLabel}});
}

// Follows the same steps as `sessionGrantPlaintext`, but lets the session change an item and ties
// the grant to the binding of the session's project as well.
base::Error sessionGrantMutation(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::ostream& out, const Deps& deps,
                                 const base::Environment& env) {
  auto g = parseGrantFlags("grant-mutation", args,
                           "usage: velk session grant-mutation --token <token> --item <name> "
                           "--action delete|expose|hide [--scope once] [--grant-window 60s]",
                           env);
  if (!g) return g.error();
  if (!deps.ParseMutationAction) return notWired("ParseMutationAction");
  if (!deps.ParseGrantScope) return notWired("ParseGrantScope");
  auto action = deps.ParseMutationAction(g->action);
  if (!action) return action.error();
  if (deps.ParseGrantScope(g->scope) != store::kScopeOnce) {
    return base::NewError("secret mutation grants only support --scope {}",
                          base::Quote(store::kScopeOnce));
  }

  std::optional<daemonclient::ClientPtr> client;
  auto target = resolveGrantTarget(ctx, *g, "secret mutation", deps, client);
  // Placed ahead of the error check for the same reason as in the plaintext command: every later
  // return closes the client.
  base::ScopeExit closer([c = client.value_or(nullptr)] {
    if (c) (void)c->Close();  // fails only when already closed
  });
  if (!target) return target.error();
  // Needs the resolved session for its project root. It runs before the confirmation, so a project
  // whose binding cannot be resolved fails without troubling the operator.
  auto view = target->handle.ResolveBindingView(ctx, target->session.ProjectRoot);
  if (!view) return view.error();
  // A reference into `view`, which must therefore stay alive until the payload is built.
  const std::string& bindingID = view->View.ID;

  // The prefix sets this approval apart from a plaintext one: for the action "delete" on item
  // "api" the operator has to type "grant secret-delete api". The grant itself gets the action
  // without the prefix.
  if (base::Error err = confirmPlaintextGrant(target->session, target->item.Name,
                                              "secret-" + *action, deps.TerminalPath)) {
    return err;
  }
  auto grant =
      target->handle.GrantSecretMutation(bindingID, g->token.view(), target->item.Name, *action,
                                         kGrantedBy, store::kScopeOnce, g->window);
  if (!grant) return grant.error();

  base::OrderedJson payload = base::OrderedJson::object();
  payload["_schema"] = 1;
  // The one payload field that the plaintext form has no counterpart for; it tells which binding
  // the grant applies to.
  payload["binding_id"] = bindingID;
  payload["expires_at"] = base::FormatRFC3339Nano(grant->ExpiresAt);
  payload["item_name"] = target->item.Name;
  payload["mutation_action"] = *action;
  payload["project_root"] = target->session.ProjectRoot;
  payload["scope"] = grant->Scope;
  payload["session_host_label"] = target->session.HostLabel;
  payload["session_id"] = target->session.ID;
  return renderGrant(ctx, out, g->json, payload, "Secret mutation grant",
                     "Granted one protected mutation path.",
                     {{"Item", target->item.Name},
                      {"Action", *action},
                      {"Scope", grant->Scope},
                      {"Session", target->session.HostLabel}});
}

}  // namespace velk::app::sessionops
