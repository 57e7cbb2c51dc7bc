/*
 * Reads one secret and shows its metadata, prints its value or copies the value to the clipboard.
 * The subcommand's mode and the switches are first reduced to two flags, of which at most one is
 * set. The item is then looked up, and both paths that use the value pass the plaintext policy
 * gate before they release it. Without either flag, only the value-free view is rendered.
 */
#include <fmt/format.h>

#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/secretops/metaops.hpp"
#include "app/secretops/prompt.hpp"
#include "app/secretops/render.hpp"
#include "app/secretops/secretops.hpp"
#include "base/quote.hpp"
#include "store/errors.hpp"

namespace velk::app::secretops {
namespace {

// The settled choice after the mode was applied; both false means metadata only.
struct switches {
  bool reveal = false;
  bool copy = false;
};

// The mode's own refusals of the switches, and the switches the mode turns on.
base::Result<switches> checkMode(secretGetMode mode, bool reveal, bool copy) {
  // The copy, show and reveal modes refuse the switch that belongs to another word and then set
  // their own. Plain get changes nothing, so its two switches reach the final test as typed.
  switch (mode) {
    case secretGetMode::copy:
      if (reveal) {
        return base::Fail(base::NewError(
            "secret copy does not accept --reveal; use `velk secret reveal` instead"));
      }
      copy = true;
      break;
    case secretGetMode::show:
      if (reveal) {
        return base::Fail(base::NewError(
            "secret show does not accept --reveal; use `velk secret reveal` instead"));
      }
      if (copy) {
        return base::Fail(
            base::NewError("secret show does not accept --copy; use `velk secret copy` instead"));
      }
      break;
    case secretGetMode::reveal:
      if (copy) {
        return base::Fail(
            base::NewError("secret reveal does not accept --copy; use `velk secret copy` instead"));
      }
      reveal = true;
      break;
    case secretGetMode::get:
      break;
  }
  // Only plain get can arrive here with both set, since the other modes have refused the
  // conflicting switch by now.
  if (reveal && copy) return base::Fail(base::NewError("choose either --reveal or --copy"));
  return switches{reveal, copy};
}

base::Json readDetails(const Deps& deps, std::string_view action, std::string_view item,
                       std::string_view outcome) {
  base::Json details = auditDetails(deps, action, item);
  details["outcome"] = outcome;
  return details;
}

base::Error plaintextGate(const base::Context& ctx, store::Handle& handle, std::string_view name,
                          std::string_view action, std::istream& in, std::ostream& err,
                          const Deps& deps) {
  // Without a policy function the value is refused, not released unchecked.
  if (!deps.EnforceSecretPlaintextPolicyInteractive) {
    return base::NewError("plaintext policy check is unavailable");
  }
  // The gate is given the error stream for its messages, so they do not mix with a value written
  // to the output stream.
  return deps.EnforceSecretPlaintextPolicyInteractive(ctx, handle, name, std::string(action), in,
                                                      err);
}

base::Error writeValue(std::ostream& out, const store::Item& item, bool newline) {
  // Revealing the value is what this command is for.
  if (item.Value) out << item.Value->view();
  if (newline) out << '\n';
  out.flush();
  if (!out) return base::NewError("write secret value: output stream failed");
  return {};
}

}  // namespace

base::Error secretGetWithMode(secretGetMode mode, const base::Context& ctx,
                              const std::vector<std::string>& args, std::istream& in,
                              std::ostream& out, const Deps& deps, std::ostream& err) {
  base::FlagSet fs = newFlagSet("secret get");
  bool* json = fs.Bool("json", false, "print JSON output");
  bool* reveal = fs.Bool("reveal", false, "print the secret value");
  bool* copy = fs.Bool("copy", false, "copy the secret value to the clipboard");
  bool* newline = fs.Bool("newline", false, "end a revealed value with a line feed");
  bool* noNewline = fs.Bool("no-newline", false, "never end a revealed value with a line feed");
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return e;
  auto sw = checkMode(mode, *reveal, *copy);
  if (!sw) return sw.error();

  auto opened = deps.OpenVault(ctx);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  PromptPtr prompt = NewTerminalPrompt(in, out, err);
  auto names = secretNameInputs(fs.Args(), *prompt);
  if (!names) return names.error();
  // An omitted name was asked for above and counts as one, so this refuses only two or more.
  if (names->size() != 1) return base::NewError("secret get expects exactly one secret name");
  const std::string& name = names->front();

  auto item = handle.GetItem(name);
  if (!item) {
    if (base::Is(item.error(), store::ErrItemNotFound)) {
      return secretsNotFoundError(deps, {name});
    }
    return item.error();
  }
  // The view has no value field, so it can go to the metadata renderers as it is.
  MetadataView view = metadataViewOf(deps, handle, *item);
  // The reveal path writes its JSON directly, so it has to combine the command's own flag with the
  // global one here.
  bool jsonOut = *json || cli::globalFlagsFromContext(ctx).json;

  if (sw->reveal) {
    if (base::Error e = plaintextGate(ctx, handle, item->Name, "reveal", in, err, deps)) return e;
    // The read is recorded after the gate agrees and before the value is written, so an output
    // failure does not lose the entry. An empty audit function is skipped.
    if (deps.AppendAuditCLI) {
      deps.AppendAuditCLI("read", readDetails(deps, "secret.get.reveal", item->Name, "revealed"));
    }
    if (jsonOut) {
      return cli::writeJSONResponse(out,
                               secretGetJSONPayload(view, false, true, item->Value.value_or("")));
    }
    // A kv value gets a line feed on a terminal or with `--newline`; piped without that flag it is
    // written exactly as stored. `--no-newline` wins over both, and other kinds never get one.
    bool wantNewline = item->Kind == "kv" && !*noNewline &&
                       (*newline || (deps.RevealIsTTY && deps.RevealIsTTY(out)));
    return writeValue(out, *item, wantNewline);
  }

  if (sw->copy) {
    if (base::Error e = plaintextGate(ctx, handle, item->Name, "copy", in, err, deps)) return e;
    if (!deps.ClipboardCopy) return base::NewError("clipboard copy is unavailable");
    // An item without a value copies as empty. The audit entry follows only after the copy
    // succeeds, so a failed copy is not recorded as "copied".
    if (base::Error e = deps.ClipboardCopy(item->Value.value_or(""))) return e;
    if (deps.AppendAuditCLI) {
      deps.AppendAuditCLI("read", readDetails(deps, "secret.get.copy", item->Name, "copied"));
    }
  }
  // The payload gets an empty value even after a copy, so the secret goes to the clipboard and not
  // to the output as well.
  base::OrderedJson payload = secretGetJSONPayload(view, sw->copy, false, {});
  bool copied = sw->copy;
  return cli::renderJSONOrHuman(ctx, out, *json, payload,
                           [&](std::ostream& w) { return renderSecretMetadata(w, view, copied); });
}

}  // namespace velk::app::secretops
