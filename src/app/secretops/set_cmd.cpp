/*
 * Stores one secret value under a name, taken from standard input, a file or the command line. The
 * command settles every question the flags alone can answer first, then opens the vault, then
 * fetches the value, writes it and reports the item without its value. That order matters: opening
 * the vault installs the audit key, and fetching a `--value` already appends an audit event. The
 * open and the value choice are separate functions because other commands use them too.
 */
#include "app/secretops/set_cmd.hpp"

#include "app/cli/command_helpers.hpp"
#include "app/cli/deprecation_notice.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/secretops/values.hpp"
#include "auditlog/auditlog.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"

namespace velk::app::secretops {
namespace {

constexpr std::string_view kSetUsage =
    "usage: velk set --name <name> [--kind kv|file] [--value <value> | --value-stdin | "
    "--from-file <path>]";

// The pointers come from the FlagSet that `defineSetFlags` is given and show the defaults until it
// has parsed, so that FlagSet must outlive this struct.
struct setFlags {
  bool* json = nullptr;
  std::string* name = nullptr;
  std::string* kind = nullptr;
  std::string* value = nullptr;
  bool* valueStdin = nullptr;
  std::string* fromFile = nullptr;
};

setFlags defineSetFlags(base::FlagSet& fs) {
  setFlags f;
  f.json = fs.Bool("json", false, "print JSON output");
  f.name = fs.String("name", "", "secret name");
  f.kind = fs.String("kind", "kv", "item kind: kv or file");
  f.value = fs.String("value", "", "the value (visible in ps and shell history)");
  f.valueStdin = fs.Bool("value-stdin", false, "read the value from standard input");
  f.fromFile = fs.String("from-file", "", "read the value from this file");
  return f;
}

// The value named by the flags; `--value` first warns and leaves an audit trace.
base::Result<base::SecureBytes> setValue(const setFlags& f, const std::string& file,
                                         std::istream& in, std::ostream& err,
                                         const base::Environment& env) {
  if (*f.valueStdin) {
    auto value = secretops::readAllInput(in);
    if (!value) return base::Fail(value.error());
    // Piped text usually ends in a newline that is not part of the secret: "abc\r\n" is stored as
    // "abc". Line breaks inside the value stay. Input of only line ends becomes empty and is
    // refused just below.
    base::SecureBytes trimmed = secretops::withoutTrailingLineEnds(std::move(*value));
    if (trimmed.empty()) {
      return base::Fail(
          base::NewError("empty value: --value-stdin requires a non-empty value on stdin"));
    }
    return trimmed;
  }
  if (!f.value->empty()) {
    err << kArgvValueWarning;
    err.flush();
    // The event names the item but never carries the value. It is appended before the value is
    // resolved or stored, so the exposure is on record even when the command fails later.
    auditlog::Append("secret.set.argv_plaintext", "user",
                     base::Json{{"action", "secret.set.argv_plaintext"},
                                {"surface", "cli"},
                                {"actor_label", auditlog::ActorLabel(env)},
                                {"item_name", *f.name},
                                {"category", "warn"}},
                     env);
    // The file goes along so that `resolveValue` can refuse the pair: with both `--value` and
    // `--from-file` the warning and the event come first, then the error.
    return resolveValue(*f.value, file, env);
  }
  // Only `--from-file` is left here, as `setCommand` has already refused a call without a source.
  return resolveValue("", file, env);
}

}  // namespace

base::Result<store::Handle> openVaultWithPasswordOnly(const base::Context& ctx,
                                                      const base::Environment& env) {
  auto vault = store::Store::New(env);
  if (!vault) return base::Fail(vault.error());
  auto password = cli::loadMasterPassword(env);
  if (!password) return base::Fail(password.error());
  // The key belongs to the opened vault, so it can be installed only after a successful open; a
  // failed one returns its error with no key set.
  auto handle = vault->OpenWithPassword(ctx, password->view());
  // Every event the command appends from here on is keyed.
  if (handle) cli::setAuditHMACKey(*handle, env);
  return handle;
}

base::Result<base::SecureBytes> resolveValue(std::string_view value, std::string_view file,
                                             const base::Environment& env) {
  if (!value.empty() && !file.empty()) {
    return base::Fail(base::NewError("choose either --value or --from-file"));
  }
  if (!file.empty()) return secretops::readSecretFile(file, env);
  // With neither source this gives an empty value, not an error, so a caller that must not store
  // one has to check first.
  return base::SecureBytes(value);
}

base::Error setCommand(const ui::Invocation& call) {
  const base::Context& ctx = call.ctx;
  const std::vector<std::string>& args = call.args;
  std::istream& in = call.in;
  std::ostream& out = call.out;
  std::ostream& err = call.err;
  // The notice goes to the error stream, which keeps JSON on standard output parseable.
  cli::emitDeprecationWarningText(
      ctx, &err,
      "[velk] 'velk set' is deprecated; use 'velk secret add --vault-only' "
      "(with --from-stdin for non-interactive scripts).\n",
      call.env);
  base::FlagSet fs("set");
  setFlags f = defineSetFlags(fs);
  if (base::Error e = fs.Parse(args)) return e;
  if (f.name->empty()) return base::Error::New(std::string(kSetUsage));
  // This pair is caught here because `setValue` would read standard input and never look at
  // `--value`.
  if (!f.value->empty() && *f.valueStdin) {
    return base::NewError("--value and --value-stdin are mutually exclusive");
  }
  std::string file;
  if (!f.fromFile->empty()) {
    auto expanded = cli::expandUserPath(base::TrimSpace(*f.fromFile), call.env);
    if (!expanded) return base::Errorf(expanded.error(), "--from-file: {}", expanded.error());
    file = *expanded;
  }
  // An empty secret is never what the user meant: refuse before the vault is touched.
  if (!*f.valueStdin && f.value->empty() && file.empty()) {
    return cli::newAppError(cli::E_USER_INPUT,
                       "no value to store: pass --value-stdin or --from-file <path> (or --value)");
  }

  // Opened before standard input is read, so a wrong password fails without consuming the piped
  // value.
  auto handle = openVaultWithPasswordOnly(ctx, call.env);
  if (!handle) return handle.error();

  // Must follow the open: the audit event for `--value` is appended in here and needs the key
  // installed by then.
  auto value = setValue(f, file, in, err, call.env);
  if (!value) return value.error();
  auto item = handle->UpsertItem(*f.name, *f.kind, value->view(), store::ItemMetadata{});
  if (!item) return item.error();
  // Appended only after the write succeeded, with the name and kind the vault returned, not those
  // typed.
  auditlog::Append("capture", "user", base::Json{{"item_name", item->Name}, {"kind", item->Kind}},
                   call.env);

  base::OrderedJson payload = base::OrderedJson::object();
  payload["item_name"] = item->Name;
  payload["kind"] = item->Kind;
  return cli::renderJSONOrHuman(ctx, out, *f.json, payload, [&](std::ostream& w) {
    return cli::renderSimpleAction(ctx, w, "Secret saved", "Saved the secret into the vault.",
                              {{"Name", item->Name}, {"Kind", item->Kind}});
  });
}

}  // namespace velk::app::secretops
