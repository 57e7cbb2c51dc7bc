/*
 * Stores one value for a bound project, subject to broker authorization. captureCommand validates
 * the flags, obtains a session, opens the vault, reads the value and requires the project binding,
 * in that order. It then loops: look the name up, authorize for what was seen, and write only if
 * the vault still shows the same under its lock. A changed name starts the next round, so an
 * authorization is not applied to an item it was not given for. captureRootCommand puts the
 * deprecation notice in front.
 */
#include "app/secretops/capture_cmd.hpp"

#include "app/cli/deprecation_notice.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/starter.hpp"
#include "app/secretops/set_cmd.hpp"
#include "auditlog/auditlog.hpp"
#include "base/flags.hpp"
#include "base/quote.hpp"
#include "base/secret_flag.hpp"
#include "brokerops/authorize.hpp"
#include "brokerops/grant_flags.hpp"
#include "brokerops/session.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/bindings.hpp"
#include "store/items.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {
namespace {

// How often a capture looks again at a name that changed under it before it gives up.
constexpr int kCaptureAttempts = 8;

constexpr std::string_view kCaptureUsage =
    "usage: velk capture --name <name> [--kind kv|file] [--value <value> | --from-file <path>] "
    "[--project-root <path>] [--bind] [--session-token <token>] [--grant-project "
    "once|session|window|<duration>] [--grant-secret once|session|window|<duration>] "
    "[--grant-window 15m] [--grant-write]";

// The pointers are null until defineCaptureFlags runs. The session token is held in the struct
// itself and registered by address, which is why the struct may not be copied or moved between
// definition and use.
struct captureFlags {
  bool* json = nullptr;
  std::string* name = nullptr;
  std::string* kind = nullptr;
  std::string* value = nullptr;
  std::string* fromFile = nullptr;
  std::string* projectRoot = nullptr;
  base::SecretFlag sessionToken;
  bool* bind = nullptr;
  std::string* grantProject = nullptr;
  std::string* grantSecret = nullptr;
  base::Duration* grantWindow = nullptr;
  bool* grantWrite = nullptr;
};

// Defines the flags on `fs`, which writes into `f` (so `f` must stay where it is).
void defineCaptureFlags(base::FlagSet& fs, captureFlags& f) {
  f.json = fs.Bool("json", false, "print JSON output");
  f.name = fs.String("name", "", "secret name");
  f.kind = fs.String("kind", "kv", "item kind: kv or file");
  f.value = fs.String("value", "", "the value (visible in ps and shell history)");
  f.fromFile = fs.String("from-file", "", "read the value from this file");
  f.projectRoot = fs.String("project-root", ".", "project directory");
  fs.Var(&f.sessionToken, "session-token", "reuse this broker session");
  f.bind = fs.Bool("bind", false, "expose the item to the project under an alias");
  f.grantProject =
      fs.String("grant-project", "", "project lease: once, session, window or a duration");
  f.grantSecret =
      fs.String("grant-secret", "", "secret grant: once, session, window or a duration");
  f.grantWindow = fs.Duration("grant-window", base::Duration(0), "length of window grants");
  f.grantWrite = fs.Bool("grant-write", false, "allow creating a new item with the project lease");
}

// Whether the project of `binding` holds an alias of the item `itemName` in its stored binding.
bool exposedTo(const store::Handle& handle, const store::Binding& binding,
               std::string_view itemName) {
  for (const store::ItemExposure& e : handle.ItemExposures(itemName)) {
    // Compared with the binding's canonical root, so an alias in another project does not count.
    if (e.ProjectRoot == binding.CanonicalRoot) return true;
  }
  return false;
}

}  // namespace

base::Error captureCommand(const base::Context& ctx, const base::Environment& env,
                           const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err, const cli::starterPtr& st,
                           const brokerops::EnsureSessionStep& ensureSession) {
  base::FlagSet fs("capture");
  captureFlags f;
  defineCaptureFlags(fs, f);
  if (base::Error e = fs.Parse(args)) return e;
  if (f.name->empty()) return base::Error::New(std::string(kCaptureUsage));
  // The grant flags are resolved first, so that a malformed one fails before a session is
  // requested.
  auto grants = brokerops::resolveGrantFlags(*f.grantProject, *f.grantSecret, "", *f.grantWindow);
  if (!grants) return grants.error();
  // An empty secret is never what the user meant: refuse before the daemon or the vault.
  if (f.value->empty() && f.fromFile->empty()) {
    return cli::newAppError(cli::E_USER_INPUT, "no value to store: pass --from-file <path> (or --value)");
  }

  cli::starterConnector connector(st);
  // An injected step replaces EnsureSession but gets the same connector, root, token and host
  // label; only the default also takes `env`. The resulting token is what AuthorizeCapture uses
  // further down.
  auto session = ensureSession ? ensureSession(ctx, connector, *f.projectRoot,
                                               f.sessionToken.value.view(), cli::kCLIHostLabel)
                               : brokerops::EnsureSession(ctx, connector, *f.projectRoot,
                                                          f.sessionToken.value.view(),
                                                          cli::kCLIHostLabel, env);
  if (!session) return session.error();

  auto opened = openVaultWithPasswordOnly(ctx, env);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;

  if (!f.value->empty()) {
    // Goes to `err`, which keeps JSON on `out` parseable, and is flushed so that it shows even if
    // a later step fails.
    err << kCaptureArgvValueWarning;
    err.flush();
  }
  auto value = resolveValue(*f.value, *f.fromFile, env);
  if (!value) return value.error();

  auto bound =
      projectcontext::Ensure(ctx, handle, *f.projectRoot, projectcontext::commandLineDeps(env));
  if (!bound) return bound.error();
  // Checked before the loop, since the exposure test and the authorization both rely on this
  // binding.
  if (base::Error e = projectcontext::requireProjectBinding(bound->Binding, *f.projectRoot)) {
    return e;
  }
  // The look-up and the grants it decides are checked again under the vault's lock: a name that
  // another writer made, replaced or removed in between is looked at afresh.
  std::optional<store::CaptureResult> captured;
  // Ends when a write yields a result or the attempts run out. Errors leave the function at once;
  // only a name that changed in between leads to another round.
  for (int attempt = 0; attempt < kCaptureAttempts && !captured; ++attempt) {
    // The ID of the item found in this round, or empty if the name was free. It is declared inside
    // the loop so that a retry cannot compare with an old sighting.
    std::optional<std::string> seenID;
    if (auto existing = handle.GetItem(*f.name); existing) {
      // The project's lease covers only the items the project sees: another project's item, or
      // one kept in the vault alone, is never overwritten through it.
      if (!exposedTo(handle, bound->Binding, existing->Name)) {
        return cli::unexposedReferenceError(
            store::ReferenceNotExposedError{store::NamedReference(existing->Name), existing->Name}
                .AsError());
      }
      seenID = existing->ID;
    } else if (!base::Is(existing.error(), store::ErrItemNotFound)) {
      // Only "not found" may be taken as a free name. Treating another look-up failure that way
      // would authorize a creation without knowing whether an item exists.
      return existing.error();
    }
    // Asked again in each round, because whether the name exists, and so what has to be allowed,
    // may differ from the round before.
    if (base::Error e = brokerops::AuthorizeCapture(
            ctx, handle, bound->Binding.ID, session->Token.view(), *f.name,
            grants->ProjectScope, grants->SecretScope, grants->Window, *f.grantWrite)) {
      return e;
    }
    // Recorded only when the name was free and --grant-write was given, after authorization passed
    // and before the write is attempted.
    if (!seenID && *f.grantWrite) {
      auditlog::Append("approve", "user",
                       base::Json{{"action", "capture.write_grant"},
                                  {"binding_id", bound->Binding.ID},
                                  {"item_name", *f.name}},
                       env);
    }
    // The kind is the caller's own, never the live item's.
    if (auto checked = store::checkItemUpsert(*f.name, *f.kind); !checked) return checked.error();
    const store::CaptureDecision decision{
        true, *f.bind ? store::CaptureBind::yes : store::CaptureBind::no, true};
    auto written = handle.CaptureDecided(
        ctx, *f.projectRoot,
        store::ItemWrite{*f.name, *f.kind, value->view(), store::ItemMetadata{}},
        [&](const store::ItemSighting& seen) -> base::Result<store::CaptureDecision> {
          // A free name must still be free; an existing item must have the same ID and still be
          // exposed. For example, seen "a1" and now "b2" is a replacement, seen nothing and now
          // "a1" a creation by someone else, and seen "a1" and now nothing a removal. All three
          // give false, since an empty seenID equals no ID.
          const bool same =
              seen.live == nullptr ? !seenID : seenID == seen.live->ID && seen.exposed;
          // A default decision declines the write. `captured` then stays empty and the loop looks
          // again.
          return same ? decision : store::CaptureDecision{};
        });
    if (!written) return written.error();
    captured = std::move(*written);
  }
  if (!captured) {
    return base::NewError("secret {} kept changing while it was being captured; try again",
                          base::Quote(*f.name));
  }
  // The human form lists name, kind, reference and alias, not the stored value.
  return cli::renderJSONOrHuman(ctx, out, *f.json, store::ToJson(*captured), [&](std::ostream& w) {
    return cli::renderSimpleAction(ctx, w, "Secret captured", "Stored the value in the vault.",
                              {{"Name", captured->ItemName},
                               {"Kind", captured->ItemKind},
                               {"Reference", captured->Reference},
                               {"Alias", captured->Alias}});
  });
}

// Passes no session step, so captureCommand falls back to EnsureSession.
base::Error captureRootCommand(const ui::Invocation& call) {
  cli::emitDeprecationWarningText(call.ctx, &call.err,
                                  "[velk] 'velk capture' is deprecated; use 'velk secret add' with "
                                  "--expose=always (or --vault-only).\n",
                                  call.env);
  return captureCommand(call.ctx, call.env, call.args, call.out, call.err, call.starter);
}

}  // namespace velk::app::secretops
