/*
 * Finds a session subcommand in one table and runs its handler, which parses flags, connects to
 * the daemon through the starter in `Deps`, sends its request and prints the reply. Usage errors
 * are returned before the daemon is contacted, so a mistyped command changes nothing. Each handler
 * here builds a JSON payload and also passes a callback for the human form; `renderJSONOrHuman` is
 * given both, together with the `--json` flag. The same table serves dispatch, help and
 * completion, so the three stay in step.
 */
#include "app/sessionops/session_command.hpp"

#include <fmt/format.h>

#include <ostream>

#include "app/cli/help_words.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/usage_line.hpp"
#include "app/sessionops/render.hpp"
#include "app/ui/render.hpp"
#include "app/vaultops/reach.hpp"
#include "base/fd.hpp"
#include "base/flags.hpp"
#include "base/quote.hpp"
#include "base/secret_flag.hpp"
#include "base/tabwriter.hpp"
#include "base/text.hpp"
#include "brokerstate/sessions.hpp"
#include "daemonclient/status.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/bindings.hpp"

namespace velk::app::sessionops {
namespace {

// Sessions opened by `session open` live this long unless the daemon clamps them.
constexpr std::int64_t kOpenSessionTTLSeconds = 1800;

// Names the `Deps` field that is absent: "NewStarter" gives "sessionops: NewStarter not wired".
base::Error notWiredHere(std::string_view field) {
  return base::NewError("sessionops: {} not wired", field);
}

// The starter of `deps` and a client through it.
base::Result<daemonclient::ClientPtr> connect(const base::Context& ctx, const Deps& deps) {
  // An unset factory and a factory that yields a null starter end in the same "not wired" error,
  // while the factory's own failure is passed on unchanged.
  if (!deps.NewStarter) return base::Fail(notWiredHere("NewStarter"));
  auto starter = deps.NewStarter();
  if (!starter) return base::Fail(starter.error());
  // The result can hold a value that is itself null, so this test has to come before the double
  // dereference below.
  if (!*starter) return base::Fail(notWiredHere("NewStarter"));
  return ensureClient(ctx, **starter);
}

// Starts a JSON payload with its schema number. The object keeps insertion order, so `_schema`
// comes out ahead of the keys the handlers add.
base::OrderedJson withSchema() {
  base::OrderedJson payload = base::OrderedJson::object();
  payload["_schema"] = 1;
  return payload;
}

}  // namespace

// `Connect` is not tried once `EnsureDaemon` has failed, so the caller sees the first cause and
// not a later connection error.
base::Result<daemonclient::ClientPtr> ensureClient(const base::Context& ctx, Starter& starter) {
  if (base::Error err = starter.EnsureDaemon(ctx)) return base::Fail(err);
  return starter.Connect(ctx);
}

namespace {

using Args = std::vector<std::string>;

// Runs one subcommand with the words after the subcommand word.
using subcommandHandler = base::Error (*)(const base::Context&, const Args&, std::ostream&,
                                          const Deps&, const base::Environment&);

// Every session subcommand, in the order the help lists them; completion leaves out the
// operator's mutation grant.
constexpr cli::subcommandRow<subcommandHandler> kSubcommands[] = {
    {"open", sessionOpen},
    {"grant-plaintext", sessionGrantPlaintext},
    {"grant-mutation", sessionGrantMutation, false},
    {"revoke", sessionRevoke},
    {"list", sessionList},
    {"resolve", sessionResolve},
};

}  // namespace

// Derived from `kSubcommands`, so a new row there reaches completion without a second list to
// update.
std::vector<cli::subcommandWord> sessionSubcommands() {
  return cli::subcommandDeclarations(kSubcommands);
}

base::Error printSessionHelp(std::ostream& out) {
  out << "Usage: velk session <subcommand>\n\nSubcommands: "
      << base::Join(cli::subcommandNames(kSubcommands, false), ", ") << "\n";
  // One test after all the writes is enough, because a failed stream stays failed until its state
  // is cleared.
  if (!out) return base::NewError("write help: output error");
  return {};
}

base::Error SessionCommand(const base::Context& ctx, const std::vector<std::string>& args,
                           std::istream*, std::ostream& out, const Deps& deps, std::ostream&,
                           const base::Environment& env) {
  // The empty check must come first: `args[0]` does not exist when no word was given.
  if (args.empty() || cli::isHelpArg(args[0])) {
    // A wired help printer takes precedence; the built-in text is the fallback when `Deps` has
    // none.
    if (deps.PrintHelpTopic) return deps.PrintHelpTopic(out, {"session"});
    return printSessionHelp(out);
  }
  // Safe to skip one element, since `args` is known to be non-empty here. For {"revoke", "--all"}
  // the word is "revoke" and the handler gets {"--all"}.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& word = args[0];
  if (const auto* row = cli::findSubcommand(kSubcommands, word)) {
    return row->handler(ctx, rest, out, deps, env);
  }
  return base::NewError("unknown session subcommand {}", base::Quote(word));
}

// Settles everything local before asking for a session: flags, then the project root, then the
// project's context in the vault. A failure in one of these returns before `OpenSession`, so no
// session is left open without a caller that knows its token.
base::Error sessionOpen(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, const Deps& deps, const base::Environment& env) {
  base::FlagSet flags("session open");
  bool* json = flags.Bool("json", false, "print JSON output, including the session token");
  std::string* hostLabel = flags.String("host-label", "generic-client", "label of the session");
  std::string* projectRoot = flags.String("project-root", "", "project the session is for");
  if (base::Error err = flags.Parse(args)) return err;
  if (base::Error err = cli::refuseStrayWords("session open", flags)) return err;

  std::string root = *projectRoot;
  // Spaces around the value are dropped before expansion. An omitted flag takes the same path with
  // empty text.
  auto expanded = cli::expandUserPath(base::TrimSpace(root), env);
  if (!expanded) return base::Errorf(expanded.error(), "--project-root: {}", expanded.error());
  auto canonical = store::CanonicalProjectRoot(ctx, *expanded, env);
  if (!canonical) return canonical.error();
  // From here on the canonical root is used both for the vault context and for the request, so the
  // two name the project the same way.
  root = *canonical;
  // The vault step is optional: without an opener it is skipped and the session is still
  // requested. With an opener, a vault that fails to open ends the command. The handle's scope is
  // this block, so it is gone before the daemon is contacted.
  if (deps.OpenVault) {
    auto handle = deps.OpenVault(ctx);
    if (!handle) return handle.error();
    auto ensured = projectcontext::Ensure(ctx, *handle, root, projectcontext::commandLineDeps(env));
    if (!ensured) return ensured.error();
  }

  auto client = connect(ctx, deps);
  if (!client) return client.error();
  // Declared right after the client is known to exist, so every return below closes it. The lambda
  // holds its own copy of the client pointer.
  base::ScopeExit closer([c = *client] { (void)c->Close(); });  // fails only when already closed
  daemonclient::OpenSessionRequest request;
  request.HostLabel = *hostLabel;
  request.ProjectRoot = root;
  // This is only a request, 30 minutes. The output below uses the `ExpiresAt` of the reply, so a
  // lifetime clamped to 10 minutes is shown as 10 and not as 30.
  request.TTLSeconds = kOpenSessionTTLSeconds;
  auto opened = (*client)->OpenSession(ctx, request);
  if (!opened) return opened.error();

  // The new session is the caller's own: its token is handed over in JSON, where a program can
  // take it; the human form says how to get it and never shows it.
  base::OrderedJson payload = withSchema();
  payload["session_id"] = opened->SessionID;
  payload["host_label"] = opened->HostLabel;
  payload["project_root"] = opened->ProjectRoot;
  // JSON gets the finer-grained time format, while the human form below uses the plain one.
  payload["expires_at"] = base::FormatRFC3339Nano(opened->ExpiresAt);
  payload["session_token"] = opened->SessionToken;
  // The payload holds the token even when `--json` is off, so the callback must take its values
  // from `opened` and must not print the payload.
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) -> base::Error {
    if (base::Error err =
            renderSessionOpenResult(w, opened->SessionID, opened->HostLabel, opened->ProjectRoot,
                                    base::FormatRFC3339(opened->ExpiresAt))) {
      return err;
    }
    w << "The session token is not shown here; run velk session open --json to receive it.\n";
    if (!w) return base::NewError("write session: output error");
    return {};
  });
}

// The comparison is strict: an expiry exactly equal to `now` counts as expired, and so does a zero
// expiry. With `now` at 12:00:00, an expiry of 12:00:01 is active and 12:00:00 is not.
std::string sessionStateBadge(base::Time now, const ColorOptions& opts,
                              const brokerstate::SessionView& session) {
  const bool active = !session.ExpiresAt.IsZero() && session.ExpiresAt.After(now);
  return active ? ui::Colorize("[active]", "ok", opts) : ui::Colorize("[expired]", "deny", opts);
}

// Lays the table out in a string first and writes it to `out` in one go. An expired session still
// gets a row, marked by its badge; the "No active sessions." line appears only when the list
// itself is empty.
base::Error renderSessionListWithColor(std::ostream& out,
                                       const std::vector<brokerstate::SessionView>& sessions,
                                       const ColorOptions& opts, base::Time now) {
  if (sessions.empty()) {
    out << "No active sessions.\n";
    if (!out) return base::NewError("write sessions: output error");
    return {};
  }
  // Labels, users, roots and consumer names come from whichever local client opened the
  // session: shown escaped when they hold controls, so no row can recolour the screen or forge
  // a row of its own.
  auto dashIfEmpty = [](const std::string& text) {
    // Only a truly empty string becomes "-"; text made of spaces still goes through `displayText`.
    return text.empty() ? std::string("-") : cli::displayText(text);
  };
  std::string table;
  base::TabWriter tw(table, 0, 8, 2, ' ');
  // The header has nine columns when verbose and eight otherwise. The rows below must add their
  // cells in the same order and under the same condition, or the values slide under the wrong
  // headings.
  tw.Write(opts.Verbose
               ? "STATE\tID\tUSER\tHOST\tPROJECT\tCONSUMER\tAGENT_SAFE\tLAST_SEEN\tEXPIRES\n"
               : "STATE\tID\tHOST\tPROJECT\tCONSUMER\tAGENT_SAFE\tLAST_SEEN\tEXPIRES\n");
  for (const brokerstate::SessionView& s : sessions) {
    std::string row = sessionStateBadge(now, opts, s) + "\t" + s.ID + "\t";
    // USER is the one conditional cell; it sits between ID and HOST, as in the verbose header.
    if (opts.Verbose) row += dashIfEmpty(s.LocalUser) + "\t";
    row += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", cli::displayText(s.HostLabel),
                       cli::displayText(s.ProjectRoot), dashIfEmpty(s.ConsumerName),
                       s.AgentSafe ? "true" : "false", base::FormatRFC3339(s.LastSeenAt),
                       base::FormatRFC3339(s.ExpiresAt));
    tw.Write(row);
  }
  // `table` may be read only after the flush, since the writer can still be holding rows back to
  // align them.
  tw.Flush();
  out << table;
  if (!out) return base::NewError("write sessions: output error");
  return {};
}

// Reads the sessions out of the daemon's status reply and filters them on this side. The filter
// runs before either output is built, so JSON and the table show the same sessions.
base::Error sessionList(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, const Deps& deps, const base::Environment& env) {
  base::FlagSet flags("session list");
  bool* json = flags.Bool("json", false, "print JSON output");
  bool* mine = flags.Bool("mine", false, "only the sessions of the local user");
  if (base::Error err = flags.Parse(args)) return err;
  if (flags.NArg() > 0) return base::NewError("usage: velk session list [--mine] [--json]");

  auto client = connect(ctx, deps);
  if (!client) return client.error();
  base::ScopeExit closer([c = *client] { (void)c->Close(); });  // fails only when already closed
  auto status = daemonclient::CallStatus(**client, ctx);
  if (!status) return status.error();
  // Moved out of the reply, so `status->Sessions` must not be read after this.
  std::vector<brokerstate::SessionView> sessions = std::move(status->Sessions);
  // The user is looked up only for `--mine`, so a failing lookup cannot break a plain list. The
  // match is exact: sessions of "u1", "u2" and "u1" with the user "u1" leave two.
  if (*mine) {
    auto user = brokerstate::currentUser(env);
    if (!user) return user.error();
    std::erase_if(sessions,
                  [&](const brokerstate::SessionView& s) { return s.LocalUser != *user; });
  }
  const ColorOptions opts = cli::globalColorOptions(ctx, out);
  // Starting from an explicit array makes an empty result print as [] and not as null.
  base::OrderedJson list = base::OrderedJson::array();
  for (const brokerstate::SessionView& s : sessions) list.push_back(brokerstate::ToJson(s));
  base::OrderedJson payload = withSchema();
  payload["sessions"] = std::move(list);
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    // The clock is read once for the whole table, so all badges are judged against the same
    // instant.
    return renderSessionListWithColor(w, sessions, opts, env.clock.Now());
  });
}

// Asks the daemon which session a token belongs to and prints that session. The token is only
// sent; neither the messages nor the payload keys written here include it.
base::Error sessionResolve(const base::Context& ctx, const std::vector<std::string>& args,
                           std::ostream& out, const Deps& deps, const base::Environment&) {
  base::FlagSet flags("session resolve");
  bool* json = flags.Bool("json", false, "print JSON output");
  base::SecretFlag token;
  flags.Var(&token, "token", "the session token");
  if (base::Error err = flags.Parse(args)) return err;
  if (base::Error err = cli::refuseStrayWords("session resolve", flags)) return err;
  // An omitted token and an empty one look alike at this point, and both end in the usage line
  // before a connection is made.
  if (token.value.empty()) return base::NewError("usage: velk session resolve --token <token>");

  auto client = connect(ctx, deps);
  if (!client) return client.error();
  base::ScopeExit closer([c = *client] { (void)c->Close(); });  // fails only when already closed
  auto resolved = (*client)->ResolveSession(ctx, token.value.view());
  if (!resolved) return resolved.error();
  base::OrderedJson payload = withSchema();
  payload["session"] = brokerstate::ToJson(resolved->Session);
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return renderSessionResolveResult(w, *resolved);
  });
}

// Has two modes. With `--token` it revokes one session at the daemon and leaves the vault alone;
// with `--all` it revokes every session at the daemon and then every grant in the vault, and
// reports a vault it could not open as a skipped side.
base::Error sessionRevoke(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const Deps& deps, const base::Environment&) {
  base::FlagSet flags("session revoke");
  bool* json = flags.Bool("json", false, "print JSON output");
  base::SecretFlag token;
  flags.Var(&token, "token", "the session token to revoke");
  bool* all = flags.Bool("all", false, "revoke every session and every grant in the vault");
  if (base::Error err = flags.Parse(args)) return err;
  if (base::Error err = cli::refuseStrayWords("session revoke", flags)) return err;
  // Exactly one of the two must be given. Both together are refused here, neither is refused
  // below, so past these checks `*all` alone tells the mode.
  if (*all && !token.value.empty()) return base::NewError("choose either --all or --token");
  if (!*all && token.value.empty()) {
    return base::NewError("usage: velk session revoke (--token <token> | --all)");
  }

  auto client = connect(ctx, deps);
  if (!client) return client.error();
  base::ScopeExit closer([c = *client] { (void)c->Close(); });  // fails only when already closed

  if (!*all) {
    if (base::Error err = (*client)->RevokeSession(ctx, token.value.view())) return err;
    base::OrderedJson payload = withSchema();
    payload["outcome"] = "revoked";
    return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
      return cli::renderSimpleAction(ctx, w, "Session revoked",
                                     "Revoked the daemon-backed session.",
                                     {{"Outcome", "revoked"}});
    });
  }

  // Sessions go first, grants second. An error here leaves the grants untouched; an error from
  // `RevokeAllGrants` further down comes when the sessions are already revoked.
  auto revoked = (*client)->RevokeAllSessions(ctx);
  if (!revoked) return revoked.error();
  int revokedGrants = 0;
  std::vector<vaultops::SkippedSide> skipped;
  // A missing opener is turned into a failed result, so it takes the same skipped path as a vault
  // that would not open.
  auto handle = deps.OpenVault
                    ? deps.OpenVault(ctx)
                    : base::Result<store::Handle>(base::Fail(base::NewError("no vault opener")));
  // The two vault failures differ: not opening is recorded and the command goes on to its report,
  // while failing to revoke in an opened vault returns at once without one.
  if (handle) {
    auto grants = handle->RevokeAllGrants();
    if (!grants) return grants.error();
    revokedGrants = *grants;
  } else {
    skipped.push_back({"vault", handle.error()});
  }

  // With 3 sessions and 2 grants revoked the outcome is "revoked_all". With 3 sessions and an
  // unopened vault it is "revoked_sessions_only", the grant count is 0 and a "skipped" entry is
  // added.
  const std::string outcome = skipped.empty() ? "revoked_all" : "revoked_sessions_only";
  base::OrderedJson payload = withSchema();
  payload["outcome"] = outcome;
  payload["revoked_grants"] = revokedGrants;
  payload["revoked_sessions"] = revoked->RevokedCount;
  if (!skipped.empty()) payload["skipped"] = vaultops::skippedSideNames(skipped);
  LabelValues pairs = {{"Outcome", outcome},
                       {"Revoked sessions", std::to_string(revoked->RevokedCount)},
                       {"Revoked grants", std::to_string(revokedGrants)}};
  if (!skipped.empty()) pairs.push_back({"Skipped", "vault"});
  const std::string lead = skipped.empty()
                               ? "Revoked all daemon-backed sessions."
                               : "Revoked all daemon-backed sessions; the vault was not opened, so "
                                 "its grants were not revoked.";
  // The report is written before the skipped side decides the command's result, so the user sees
  // what was revoked even if the command then ends in an error.
  if (base::Error err = cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
        return cli::renderSimpleActionPairs(ctx, w, "Sessions revoked", lead, pairs);
      })) {
    return err;
  }
  return vaultops::skippedSidesError("session revoke --all", skipped);
}

}  // namespace velk::app::sessionops
