/*
 * Turns secret metadata, mutation results and import results into terminal text or JSON. The text
 * renderers write straight to the stream, title stage first and sections after, and return the
 * first write error, so a failed write leaves partial output behind. JSON takes two routes: the
 * full list is encoded directly as text, while search and get build ordered objects. A secret's
 * value enters only the get payload; the rest works from metadata views. No state is kept between
 * calls.
 */
#include "app/secretops/render.hpp"

#include <fmt/format.h>

#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/shell_words.hpp"
#include "app/cli/stream_write.hpp"
#include "app/secretops/list_json.hpp"
#include "base/crypto.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "jsonwire/jsonwire.hpp"

namespace velk::app::secretops {
namespace {

// Starts from an explicit array, so an empty input encodes as an empty list and not as null.
base::OrderedJson metadataListJSON(const std::vector<secretops::MetadataView>& secrets) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const secretops::MetadataView& v : secrets) list.push_back(secretops::ToJson(v));
  return list;
}

}  // namespace

// --- import ------------------------------------------------------------------------------------

base::Error renderImportCommandResult(std::ostream& out,
                                      const std::vector<store::ImportedItem>* imported,
                                      bool applied, const importPreview& preview) {
  // A null `imported` counts as zero. The number appears only in the applied lead; a preview says
  // that nothing changed.
  long long count = imported ? static_cast<long long>(imported->size()) : 0;
  std::string title = applied ? "Import complete" : "Import preview";
  std::string lead = applied ? fmt::format("Imported {} {} into the vault.", count,
                                           cli::cliPlural(count, "item", "items"))
                             : "No changes applied.";
  // An error tests true when the write failed, and returning it at once skips the rest of the
  // screen. The empty `{}` at the end of each renderer means success.
  if (auto err = cli::cliWriteStage(out, title, lead)) return err;
  if (auto err = cli::cliWriteKeyValues(out, "Source",
                                   {{"Source", cli::displayText(preview.Source)},
                                    {"Format", preview.Format},
                                    {"Capture path", preview.CaptureModeLabel},
                                    {"Bind to project", cli::setupYesNo(preview.BindToProject)}})) {
    return err;
  }
  if (auto err = cli::cliSection(out, "Items")) return err;
  // Imported and planned items are unrelated types with the same three fields, so both loops pass
  // the fields and share this one line format.
  auto itemLine = [&out](std::string_view name, std::string_view kind, std::string_view alias) {
    return cli::bulletLine(out, cli::displayText(name),
                           {cli::cliOutcome(out, kind),
                            cli::bracketedIfSet(out, cli::displayText(alias))});
  };
  // Both conditions matter: a preview shows the plan even if a list was passed, and an applied
  // import without a list falls back to the plan instead of dereferencing null.
  if (applied && imported != nullptr) {
    for (const store::ImportedItem& item : *imported) {
      if (auto err = itemLine(item.Name, item.Kind, item.Alias)) return err;
    }
  } else {
    for (const importPlanItem& item : preview.PlannedChanges) {
      if (auto err = itemLine(item.Name, item.Kind, item.Alias)) return err;
    }
  }
  if (auto err = cli::emptyLine(out)) return err;
  // With no notes the screen ends after the blank line above, without a bare "Notes" heading.
  if (preview.Notes.empty()) return {};
  if (auto err = cli::cliSection(out, "Notes")) return err;
  // The glyph and its styling depend on the stream but not on the note, so the bullet is built
  // once for the whole loop.
  std::string bullet = cli::setupStyle(out, "1;36", cli::cliGlyph(out, "•", "-"));
  for (const std::string& note : preview.Notes) {
    if (auto err = cli::writeLine(out, fmt::format("  {} {}", bullet, note))) return err;
  }
  return {};
}

// --- secrets -----------------------------------------------------------------------------------

std::string secretMutationLine(const std::ostream& out, const secretops::MutationView& result) {
  std::vector<std::string> extras{
      cli::cliOutcome(out, result.Outcome), cli::setupSummaryValue(out, result.Kind),
      cli::bracketedIfSet(out, result.NamedReference), cli::bracketedIfSet(out, result.Reference),
      cli::bracketedIfSet(out, cli::cliDisplayPath(out, result.ProjectRoot))};
  // The count stands in for details the line does not have. With three exposures and both
  // Reference and ProjectRoot empty, a count of 3 is added; if either is set, the line already
  // points at one place and the count is left out.
  if (!result.Exposures.empty() && result.Reference.empty() && result.ProjectRoot.empty()) {
    extras.push_back(cli::bracketedCount(out, static_cast<long long>(result.Exposures.size()),
                                    "exposure", "exposures"));
  }
  // Padding the name to the shared label width makes the extras start in the same column for names
  // that fit in it.
  return cli::cliBullet(out, base::PadRight(result.Name, cli::kLabelWidth), extras);
}

// Each section is written only when its list has entries, so two empty lists leave just the title
// stage. The blank line belongs to "Results" and separates it from whatever follows.
base::Error renderSecretMutations(std::ostream& out, std::string_view title, std::string_view lead,
                                  const std::vector<secretops::MutationView>& results,
                                  const std::vector<std::string>& unchanged) {
  if (auto err = cli::cliWriteStage(out, title, lead)) return err;
  if (!results.empty()) {
    if (auto err = cli::cliSection(out, "Results")) return err;
    for (const secretops::MutationView& result : results) {
      if (auto err = cli::writeLine(out, secretMutationLine(out, result))) return err;
    }
    if (auto err = cli::emptyLine(out)) return err;
  }
  if (!unchanged.empty()) {
    if (auto err = cli::cliSection(out, "No change")) return err;
    for (const std::string& name : unchanged) {
      // The outcome is fixed: a name in `unchanged` is shown as "missing", whatever the caller's
      // reason for putting it there.
      if (auto err = cli::bulletLine(out, name, {cli::cliOutcome(out, "missing")})) return err;
    }
  }
  return {};
}

// Prefers the stored reference and otherwise builds "@" plus the trimmed name. A non-file secret
// named "db" without a reference gives `--env VELK_VALUE=@db` under `velk run`. If both are blank,
// the assignment ends at its "=".
std::string secretBrokeredExample(const secretops::MetadataView& view) {
  std::string reference = view.NamedReference;
  if (reference.empty()) {
    std::string name = base::TrimSpace(view.Name);
    if (!name.empty()) reference = "@" + name;
  }
  // Only the exact kind "file" selects `inject` with `--file`; other kinds, an empty one included,
  // use `run` with `--env`. The checks fit the delivery: `test -s` wants a file that is not empty,
  // `test -n` a string that is not empty. Both answer through the exit status and print nothing.
  bool file = view.Kind == "file";
  std::string variable = file ? "VELK_FILE" : "VELK_VALUE";
  std::vector<std::string> argv{"velk",
                                file ? "inject" : "run",
                                "--project-root",
                                ".",
                                file ? "--file" : "--env",
                                variable + "=" + reference,
                                "--grant-project",
                                "once",
                                "--grant-secret",
                                "once",
                                "--",
                                "sh",
                                "-c",
                                file ? R"(test -s "$VELK_FILE")" : R"(test -n "$VELK_VALUE")"};
  // The script is one argument holding a literal `$VELK_FILE` or `$VELK_VALUE`, which the inner
  // `sh` has to expand, not the shell the line is pasted into. Joining with plain spaces would
  // lose that, hence the shell-aware join.
  return cli::shellJoinArgs(argv);
}

// The heading is written even without exposures and is followed by a "none" line, so the reader
// can tell an empty answer from a section left out.
base::Error renderSecretExposures(std::ostream& out,
                                  const std::vector<store::ItemExposure>& exposures) {
  if (auto err = cli::cliSection(out, "Repo exposures")) return err;
  if (exposures.empty()) return cli::noneLine(out);
  for (const store::ItemExposure& e : exposures) {
    if (auto err = cli::bulletLine(
            out, e.Reference, {cli::bracketed(out, cli::cliDisplayPath(out, e.ProjectRoot))})) {
      return err;
    }
  }
  return {};
}

// `copied` only selects the lead sentence; the clipboard work is the caller's, and this function
// never receives the value.
base::Error renderSecretMetadata(std::ostream& out, const secretops::MetadataView& view,
                                 bool copied) {
  std::string_view lead = copied ? "Copied the secret value to the clipboard."
                                 : "Metadata only. Use the named ref with brokered execution.";
  if (auto err = cli::cliWriteStage(out, "Secret", lead)) return err;
  if (auto err = cli::cliWriteKeyValues(out, "Details",
                                   {{"Name", view.Name},
                                    {"Named ref", view.NamedReference},
                                    {"Kind", view.Kind},
                                    {"Classification", view.Classification},
                                    {"Created", view.CreatedAt},
                                    {"Updated", view.UpdatedAt}})) {
    return err;
  }
  if (auto err = renderSecretExposures(out, view.Exposures)) return err;
  if (auto err = cli::cliSection(out, "Brokered example")) return err;
  if (auto err = cli::writeLine(out, "  " + secretBrokeredExample(view))) return err;
  // The text holds a line break of its own, so this single write gives two lines. The name goes in
  // as a format argument, so braces in it are printed and not parsed, and the shell join keeps a
  // name with spaces one word.
  return cli::writeLine(
      out, fmt::format("Run from a project with this secret exposed. The example checks "
                       "delivery without printing the value.\nFor human plaintext "
                       "inspection: {}. Agent-safe mode requires an explicit plaintext grant.",
                       cli::shellJoinArgs({"velk", "secret", "reveal", view.Name})));
}

// Looks only at whether the exposure list is empty, so a secret exposed to a single project
// already reads as shared.
std::string secretStateBadge(const ui::ColorOptions& opts, const secretops::MetadataView& view) {
  if (!view.Exposures.empty()) return ui::Colorize("[shared]", "warn", opts);
  return ui::Colorize("[vault-only]", "ok", opts);
}

// The stage and the badges take their colours from `opts`, while the remaining parts are styled
// according to `out`.
base::Error renderSecretListWithColor(std::ostream& out,
                                      const std::vector<secretops::MetadataView>& secrets,
                                      const ui::ColorOptions& opts) {
  long long n = static_cast<long long>(secrets.size());
  std::string lead = secrets.empty() ? "No secrets stored in the vault."
                                     : fmt::format("{} {} available in the vault.", n,
                                                   cli::cliPlural(n, "secret", "secrets"));
  if (auto err = cli::cliWriteStageOpts(out, "Vault secrets", lead, opts)) return err;
  // An empty vault ends here: the lead has already said so, and a "Secrets" heading would have
  // nothing under it.
  if (secrets.empty()) return {};
  if (auto err = cli::cliSection(out, "Secrets")) return err;
  for (const secretops::MetadataView& v : secrets) {
    std::vector<std::string> extras{cli::setupSummaryValue(out, v.Kind),
                                    cli::bracketed(out, v.NamedReference),
                                    cli::cliMuted(out, fmt::format("(updated {})", v.UpdatedAt))};
    // Verbose output adds the creation time when there is one, and further down prints full
    // project roots instead of the display form.
    if (opts.Verbose && !v.CreatedAt.empty()) {
      extras.push_back(cli::cliMuted(out, fmt::format("(created {})", v.CreatedAt)));
    }
    if (!v.Exposures.empty()) {
      extras.push_back(cli::bracketedCount(out, static_cast<long long>(v.Exposures.size()),
                                      "repo exposure", "repo exposures"));
    }
    // Only the name is padded, so colour codes in the badge take no part in the width.
    std::string label = secretStateBadge(opts, v) + " " + base::PadRight(v.Name, cli::kLabelWidth);
    if (auto err = cli::writeLine(out, cli::cliBullet(out, label, extras))) return err;
    for (const store::ItemExposure& e : v.Exposures) {
      std::string root = opts.Verbose ? e.ProjectRoot : cli::cliDisplayPath(out, e.ProjectRoot);
      if (auto err = cli::writeLine(out, fmt::format("    {}  {}", e.Reference, cli::cliMuted(out, root)))) {
        return err;
      }
    }
  }
  return {};
}

// Builds the JSON text by hand in a fixed key order that is not alphabetical, unlike the search
// and get payloads. A secret without a reference or exposures comes out with the keys
// classification, name, kind, created_at, updated_at and an empty exposures list.
std::string encodeSecretList(const std::vector<secretops::MetadataView>& secrets) {
  std::string out;
  // A size estimate to limit regrowth, not a bound: 1000 secrets reserve 256032 bytes, and longer
  // metadata simply makes the string grow.
  out.reserve(32 + secrets.size() * 256);
  // `name` is copied as it is and carries the punctuation, the quoted key and the colon; only
  // `value` is escaped. Data from a secret must therefore go in as `value`, never as part of
  // `name`.
  auto member = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += base::EncodeString(value);
  };
  out += "{\"secrets\":[";
  for (size_t i = 0; i < secrets.size(); ++i) {
    const secretops::MetadataView& v = secrets[i];
    if (i > 0) out += ',';
    // Classification is written unconditionally and opens the object, so each later member can
    // begin with a comma, and the optional reference can be dropped without leaving a stray one.
    member("{\"classification\":", v.Classification);
    member(",\"name\":", v.Name);
    if (!v.NamedReference.empty()) member(",\"named_reference\":", v.NamedReference);
    member(",\"kind\":", v.Kind);
    member(",\"created_at\":", v.CreatedAt);
    member(",\"updated_at\":", v.UpdatedAt);
    out += ",\"exposures\":[";
    for (size_t k = 0; k < v.Exposures.size(); ++k) {
      if (k > 0) out += ',';
      member("{\"project_root\":", v.Exposures[k].ProjectRoot);
      member(",\"reference\":", v.Exposures[k].Reference);
      out += '}';
    }
    // Closes the exposures array and then the secret's object, both opened inside this pass of the
    // loop.
    out += "]}";
  }
  out += "]}";
  return out;
}

base::Error renderSecretListJSONOrHumanWithColor(
    const base::Context& ctx, std::ostream& out, bool jsonFlag,
    const std::vector<secretops::MetadataView>& secrets, const ui::ColorOptions& opts) {
  // A vault of thousands of secrets: the reply is written straight to text.
  if (cli::wantsJSON(ctx, jsonFlag)) {
    // The text is already complete JSON, so it goes to the writer for encoded objects; `opts`
    // plays no part on this path.
    return jsonwire::WriteEncodedObject(out, encodeSecretList(secrets));
  }
  return renderSecretListWithColor(out, secrets, opts);
}

base::Error renderSecretSearchJSONOrHuman(const base::Context& ctx, std::ostream& out,
                                          bool jsonFlag, std::string_view query, long long total,
                                          const std::vector<secretops::MetadataView>& matches,
                                          const ui::ColorOptions& opts) {
  // A table: its keys go out in sorted order.
  base::OrderedJson payload = base::OrderedJson::object();
  // These assignments stand in alphabetical order, which is the order the reply needs; a new key
  // belongs at its sorted place. The payload is built even if the text form is chosen later.
  payload["match_count"] = static_cast<long long>(matches.size());
  payload["secrets"] = metadataListJSON(matches);
  payload["total"] = total;
  return cli::renderJSONOrHuman(ctx, out, jsonFlag, payload, [&](std::ostream& w) -> base::Error {
    // No matches among 12 secrets names the query and the 12 searched. A total of 0 falls through
    // to the list renderer, which reports an empty vault instead of a failed search.
    if (matches.empty() && total > 0) {
      return cli::cliWriteStageOpts(
          w, "Vault secrets",
          fmt::format("No matches for {} in the vault ({} {} searched).", base::Quote(query), total,
                      cli::cliPlural(total, "secret", "secrets")),
          opts);
    }
    return renderSecretListWithColor(w, matches, opts);
  });
}

// `value` is read only when `revealed` is true; otherwise the payload carries the brokered example
// in its place.
base::OrderedJson secretGetJSONPayload(const secretops::MetadataView& view, bool copied,
                                       bool revealed, base::ByteView value) {
  // Tables: keys in sorted order at every level.
  base::OrderedJson secret = base::OrderedJson::object();
  secret["classification"] = view.Classification;
  secret["created_at"] = view.CreatedAt;
  base::OrderedJson exposures = base::OrderedJson::array();
  for (const store::ItemExposure& e : view.Exposures) exposures.push_back(store::ToJson(e));
  secret["exposures"] = std::move(exposures);
  secret["kind"] = view.Kind;
  secret["name"] = view.Name;
  if (!view.NamedReference.empty()) secret["named_reference"] = view.NamedReference;
  secret["updated_at"] = view.UpdatedAt;
  if (revealed) {
    // A JSON string has to be valid Unicode, so a value with, say, a lone ff byte goes out as
    // base64 under a key of its own. Exactly one of the two keys is present, which tells the
    // reader whether to decode. From here on the payload holds the plaintext.
    if (base::ValidUTF8(value.sv())) {
      secret["value"] = std::string(value.sv());
    } else {
      secret["value_base64"] = base::Base64Encode(value);
    }
  }
  base::OrderedJson payload = base::OrderedJson::object();
  if (!revealed) payload["brokered_example"] = secretBrokeredExample(view);
  // The key is present only when true; a reader must take its absence as "not copied".
  if (copied) payload["copied"] = true;
  payload["secret"] = std::move(secret);
  return payload;
}

}  // namespace velk::app::secretops
