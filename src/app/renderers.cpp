/*
 * Turns view structs, store records and JSON tables into the text screens of the command line. A
 * typical screen writes a stage header with a title and a lead, then a block of key/value rows,
 * then sections of bullets, and the small helpers at the top keep the bullets alike. Output goes
 * straight to the stream, and a failed write ends the screen with its error, so the parts written
 * before it stay in the output. Where a command also offers JSON, the payload is built first and
 * renderJSONOrHuman gets it together with a callback that draws the text screen. Nothing is kept
 * between calls.
 */
#include "app/renderers.hpp"

#include <fmt/format.h>

#include "app/output.hpp"
#include "app/shell_words.hpp"
#include "app/stream_write.hpp"
#include "base/crypto.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace velk::app {
namespace {

// Bullet labels are filled to this many characters so that the extra parts line up.
constexpr size_t kLabelWidth = 22;

// Bullets bring no blank line after them, so a screen that wants a gap before its next block
// writes this one itself.
base::Error emptyLine(std::ostream& out) { return writeString(out, "\n"); }

// Stands in for the bullets when a section has its heading on the screen but no entries.
base::Error noneLine(std::ostream& out) { return writeLine(out, "  none"); }

// One bullet line whose label is filled to the common width.
base::Error bulletLine(std::ostream& out, std::string_view label,
                       const std::vector<std::string>& extras) {
  // The padding is applied to the bare label before cliBullet adds anything, so the width counts
  // only the label's own text.
  return writeLine(out, cliBullet(out, base::PadRight(label, kLabelWidth), extras));
}

// "(text)", dim; always written, even for an empty text.
std::string bracketed(const std::ostream& out, std::string_view text) {
  return cliMuted(out, fmt::format("({})", text));
}

// "(text)", dim; nothing for an empty text.
std::string bracketedIfSet(const std::ostream& out, std::string_view text) {
  // An empty result still takes its place in the list of extras that callers pass to cliBullet.
  return text.empty() ? std::string() : bracketed(out, text);
}

// A count with its noun: "(3 bindings)", dim.
std::string bracketedCount(const std::ostream& out, long long count, std::string_view singular,
                           std::string_view plural) {
  return cliMuted(out, fmt::format("({} {})", count, cliPlural(count, singular, plural)));
}

// The text member `key` of a table; anything that is not text reads as empty.
std::string tableText(const base::Json& table, std::string_view key) {
  if (!table.is_object()) return {};
  auto it = table.find(std::string(key));
  // A missing key, a null and a number all end here, so the typed read below runs only on a string
  // and callers need no checks of their own.
  if (it == table.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The lead mark, its colour and the lead text of the repository check.
struct repoScanLead {
  // The mark and the code are views of string literals, which live as long as the program. The
  // text is put together at run time, so the struct has to own it.
  std::string_view mark;
  // Parameters of an ANSI colour sequence, such as "1;31" for bold red.
  std::string_view code;
  std::string text;
};

// The first case that fits decides, so the order of the tests is their priority: matches outrank a
// warning, and a warning outranks incomplete coverage. `override` has a say only when there are
// matches.
repoScanLead leadOfRepoScan(bool override, std::string_view warning, const repoScanView& scan) {
  // Two matches with Complete false and no override give "[blocked]" in bold red and the text
  // "Detected 2 managed values in repository content. Scan coverage is incomplete."
  if (!scan.Matches.empty()) {
    long long n = static_cast<long long>(scan.Matches.size());
    std::string text = fmt::format("Detected {} managed {} in repository content.", n,
                                   cliPlural(n, "value", "values"));
    if (!scan.Complete) text += " Scan coverage is incomplete.";
    // An override changes the mark and the colour but not the text, so the number of detected
    // values is still reported.
    if (override) return {"[override]", "1;33", std::move(text)};
    return {"[blocked]", "1;31", std::move(text)};
  }
  // Any non-empty warning is taken to mean that matching did not run, so this text must not say
  // that no values were detected. The mark depends on coverage alone. The wording of the warning
  // itself is shown later, in the Details rows of renderRepoScanView.
  if (!warning.empty()) {
    std::string text = "Repository content was inspected, but managed-value matching was skipped.";
    if (scan.Complete) return {"[ok]", "1;32", std::move(text)};
    return {"[warn]", "1;33", std::move(text)};
  }
  // Reached only without matches and without a warning. The text limits its claim to the content
  // that was read, since the rest may still hold managed values.
  if (!scan.Complete) {
    return {"[warn]", "1;33",
            "Scan incomplete; no managed values detected in the content that was read."};
  }
  // The only case that makes the unrestricted claim: no matches, no warning and complete coverage.
  return {"[ok]", "1;32", "No managed values were detected in scanned repository content."};
}

// Serves both the entries of the profile list and the generic path. Members are read through
// tableText, so a profile without a text "id" still gets its bullet, with a blank label, instead
// of failing the whole screen.
base::Error writeBootstrapProfileBullet(std::ostream& out, const base::Json& profile) {
  return bulletLine(out, tableText(profile, "id"),
                    {setupSummaryValue(out, tableText(profile, "support_tier")),
                     bracketedIfSet(out, tableText(profile, "transport"))});
}

// "  <label> <command>" with the label dim; nothing for a blank command.
base::Error writeCommandLine(std::ostream& out, std::string_view label, std::string_view command) {
  // A blank command counts as success, which lets callers pass optional members without testing
  // them first. Trimming is used only for this test; the command is printed as it was given.
  if (base::TrimSpace(command).empty()) return {};
  return writeLine(out, fmt::format("  {} {}", cliMuted(out, label), command));
}

// Keeps the order of the input. The list starts out as an array, so no secrets give [] and not
// null.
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
  // The list of stored items may be null, for instance when there is nothing to hand over for a
  // preview; null counts as zero. The count is used only in the lead of an applied import.
  long long count = imported ? static_cast<long long>(imported->size()) : 0;
  std::string title = applied ? "Import complete" : "Import preview";
  std::string lead = applied ? fmt::format("Imported {} {} into the vault.", count,
                                           cliPlural(count, "item", "items"))
                             : "No changes applied.";
  if (auto err = cliWriteStage(out, title, lead)) return err;
  if (auto err = cliWriteKeyValues(out, "Source",
                                   {{"Source", preview.Source},
                                    {"Format", preview.Format},
                                    {"Capture path", preview.CaptureModeLabel},
                                    {"Bind to project", setupYesNo(preview.BindToProject)}})) {
    return err;
  }
  if (auto err = cliSection(out, "Items")) return err;
  // Stored items and planned changes are different types with the same three members, so the line
  // takes the members and both loops below produce the same layout.
  auto itemLine = [&out](std::string_view name, std::string_view kind, std::string_view alias) {
    return bulletLine(out, name, {cliOutcome(out, kind), bracketedIfSet(out, alias)});
  };
  // The stored items are shown only if the import was applied and a list was passed. In the other
  // cases the section shows the planned changes from the preview.
  if (applied && imported != nullptr) {
    for (const store::ImportedItem& item : *imported) {
      if (auto err = itemLine(item.Name, item.Kind, item.Alias)) return err;
    }
  } else {
    for (const importPlanItem& item : preview.PlannedChanges) {
      if (auto err = itemLine(item.Name, item.Kind, item.Alias)) return err;
    }
  }
  if (auto err = emptyLine(out)) return err;
  if (preview.Notes.empty()) return {};
  if (auto err = cliSection(out, "Notes")) return err;
  // Styled once before the loop, because the bullet is the same for each note and depends only on
  // the stream.
  std::string bullet = setupStyle(out, "1;36", cliGlyph(out, "•", "-"));
  for (const std::string& note : preview.Notes) {
    if (auto err = writeLine(out, fmt::format("  {} {}", bullet, note))) return err;
  }
  return {};
}

// --- secrets -----------------------------------------------------------------------------------

std::string secretMutationLine(const std::ostream& out, const secretops::MutationView& result) {
  // The order here is the order on the line. The outcome and the kind are passed on even when they
  // are empty, while the references and the project root turn into empty entries if there is
  // nothing to show.
  std::vector<std::string> extras{
      cliOutcome(out, result.Outcome), setupSummaryValue(out, result.Kind),
      bracketedIfSet(out, result.NamedReference), bracketedIfSet(out, result.Reference),
      bracketedIfSet(out, cliDisplayPath(result.ProjectRoot))};
  // The number of exposures is a substitute for a specific place: it is added only if the result
  // names neither a reference nor a project root. With both empty and three exposures the line
  // ends in "(3 exposures)"; with a reference set, the reference alone tells where the change
  // applied.
  if (!result.Exposures.empty() && result.Reference.empty() && result.ProjectRoot.empty()) {
    extras.push_back(bracketedCount(out, static_cast<long long>(result.Exposures.size()),
                                    "exposure", "exposures"));
  }
  return cliBullet(out, base::PadRight(result.Name, kLabelWidth), extras);
}

// Both sections are optional and leave out their heading when their list is empty, so a call with
// two empty lists writes just the title and the lead.
base::Error renderSecretMutations(std::ostream& out, std::string_view title, std::string_view lead,
                                  const std::vector<secretops::MutationView>& results,
                                  const std::vector<std::string>& unchanged) {
  if (auto err = cliWriteStage(out, title, lead)) return err;
  if (!results.empty()) {
    if (auto err = cliSection(out, "Results")) return err;
    for (const secretops::MutationView& result : results) {
      if (auto err = writeLine(out, secretMutationLine(out, result))) return err;
    }
    // Separates the results from the "No change" section, and is also written when that section
    // does not follow.
    if (auto err = emptyLine(out)) return err;
  }
  if (!unchanged.empty()) {
    if (auto err = cliSection(out, "No change")) return err;
    for (const std::string& name : unchanged) {
      // These entries are bare names without a result record, so there is no outcome to read and
      // "missing" is used for each of them.
      if (auto err = bulletLine(out, name, {cliOutcome(out, "missing")})) return err;
    }
  }
  return {};
}

// Builds a command line that proves delivery of the secret without printing it. For a secret of
// kind "file" with the named reference @cert it runs `velk inject` with `--file VELK_FILE=@cert`;
// for another kind it runs `velk run` with `--env VELK_VALUE=` and the reference. The text screen
// and the JSON payload both use it, so a change here shows up in both.
std::string secretBrokeredExample(const secretops::MetadataView& view) {
  std::string reference = view.NamedReference;
  // Without a named reference, one is formed from the trimmed name: " token " becomes "@token". If
  // the name is blank too, the reference stays empty and nothing follows the equals sign.
  if (reference.empty()) {
    std::string name = base::TrimSpace(view.Name);
    if (!name.empty()) reference = "@" + name;
  }
  // One flag picks the subcommand, the option, the variable and the shell test. These belong
  // together: the script at the end must test the same variable that the option fills, so rename a
  // variable in both places. `test -s` succeeds for a file that exists and is not empty, `test -n`
  // for text that is not empty, and neither prints anything.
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
  // The script must reach `sh -c` as a single argument, and its variable must be expanded by that
  // inner shell, not by the one the user pastes into. That is why the words go through
  // shellJoinArgs and are not simply joined with spaces.
  return shellJoinArgs(argv);
}

// The heading is written before the test for an empty list, so a secret without exposures is
// reported as "none" and the section does not vanish.
base::Error renderSecretExposures(std::ostream& out,
                                  const std::vector<store::ItemExposure>& exposures) {
  if (auto err = cliSection(out, "Repo exposures")) return err;
  if (exposures.empty()) return noneLine(out);
  for (const store::ItemExposure& e : exposures) {
    if (auto err = bulletLine(out, e.Reference, {bracketed(out, cliDisplayPath(e.ProjectRoot))})) {
      return err;
    }
  }
  return {};
}

// The secret value is not a parameter, so this screen can only report that it was copied. `copied`
// selects the lead and nothing else; the caller has to do the copying before it passes true.
base::Error renderSecretMetadata(std::ostream& out, const secretops::MetadataView& view,
                                 bool copied) {
  std::string_view lead = copied ? "Copied the secret value to the clipboard."
                                 : "Metadata only. Use the named ref with brokered execution.";
  if (auto err = cliWriteStage(out, "Secret", lead)) return err;
  if (auto err = cliWriteKeyValues(out, "Details",
                                   {{"Name", view.Name},
                                    {"Named ref", view.NamedReference},
                                    {"Kind", view.Kind},
                                    {"Classification", view.Classification},
                                    {"Created", view.CreatedAt},
                                    {"Updated", view.UpdatedAt}})) {
    return err;
  }
  if (auto err = renderSecretExposures(out, view.Exposures)) return err;
  if (auto err = cliSection(out, "Brokered example")) return err;
  // Written through writeLine without colour or bullet, so the line can be pasted into a shell as
  // it stands.
  if (auto err = writeLine(out, "  " + secretBrokeredExample(view))) return err;
  // The name goes through shellJoinArgs as its own argument, so a name with a space in it still
  // works as one argument of the suggested command.
  return writeLine(
      out, fmt::format("Run from a project with this secret exposed. The example checks "
                       "delivery without printing the value.\nFor human plaintext "
                       "inspection: {}. Agent-safe mode requires an explicit plaintext grant.",
                       shellJoinArgs({"velk", "secret", "reveal", view.Name})));
}

// The exposures alone decide: one is enough for "[shared]", none gives "[vault-only]". The colour
// follows `opts` and not the output stream.
std::string secretStateBadge(const ui::ColorOptions& opts, const secretops::MetadataView& view) {
  if (!view.Exposures.empty()) return ui::Colorize("[shared]", "warn", opts);
  return ui::Colorize("[vault-only]", "ok", opts);
}

// Styling comes from two sources here: the stage header and the badges follow `opts`, while the
// extras and the paths take their styling from the stream. A caller that turns colour off through
// `opts` should keep in mind that the muted parts do not look at it.
base::Error renderSecretListWithColor(std::ostream& out,
                                      const std::vector<secretops::MetadataView>& secrets,
                                      const ui::ColorOptions& opts) {
  long long n = static_cast<long long>(secrets.size());
  std::string lead = secrets.empty() ? "No secrets stored in the vault."
                                     : fmt::format("{} {} available in the vault.", n,
                                                   cliPlural(n, "secret", "secrets"));
  if (auto err = cliWriteStageOpts(out, "Vault secrets", lead, opts)) return err;
  if (secrets.empty()) return {};
  if (auto err = cliSection(out, "Secrets")) return err;
  for (const secretops::MetadataView& v : secrets) {
    // The named reference uses the form that keeps its brackets when empty, so a secret without
    // one shows "()" in that place.
    std::vector<std::string> extras{setupSummaryValue(out, v.Kind),
                                    bracketed(out, v.NamedReference),
                                    cliMuted(out, fmt::format("(updated {})", v.UpdatedAt))};
    // Verbose output adds the creation time, but only if it is known; otherwise the line would end
    // in "(created )".
    if (opts.Verbose && !v.CreatedAt.empty()) {
      extras.push_back(cliMuted(out, fmt::format("(created {})", v.CreatedAt)));
    }
    if (!v.Exposures.empty()) {
      extras.push_back(bracketedCount(out, static_cast<long long>(v.Exposures.size()),
                                      "repo exposure", "repo exposures"));
    }
    // Only the name is padded and the badge is put in front afterwards, so colour codes inside the
    // badge are not counted as part of the label width.
    std::string label = secretStateBadge(opts, v) + " " + base::PadRight(v.Name, kLabelWidth);
    if (auto err = writeLine(out, cliBullet(out, label, extras))) return err;
    // The count on the bullet is followed by one indented line for each exposure, giving its
    // reference and its project root. Verbose output shows the root as stored, normal output the
    // display form.
    for (const store::ItemExposure& e : v.Exposures) {
      std::string root = opts.Verbose ? e.ProjectRoot : cliDisplayPath(e.ProjectRoot);
      if (auto err = writeLine(out, fmt::format("    {}  {}", e.Reference, cliMuted(out, root)))) {
        return err;
      }
    }
  }
  return {};
}

base::Error renderSecretListJSONOrHumanWithColor(
    const base::Context& ctx, std::ostream& out, bool jsonFlag,
    const std::vector<secretops::MetadataView>& secrets, const ui::ColorOptions& opts) {
  // The payload is built before the output form is chosen, so its cost is paid for the text screen
  // as well.
  base::OrderedJson payload = base::OrderedJson::object();
  payload["secrets"] = metadataListJSON(secrets);
  // The callback holds references to `secrets` and `opts`, so it has to run before this function
  // returns. It must draw on the stream it is given, not on `out`.
  return renderJSONOrHuman(ctx, out, jsonFlag, payload, [&](std::ostream& w) {
    return renderSecretListWithColor(w, secrets, opts);
  });
}

base::Error renderSecretSearchJSONOrHuman(const base::Context& ctx, std::ostream& out,
                                          bool jsonFlag, std::string_view query, long long total,
                                          const std::vector<secretops::MetadataView>& matches,
                                          const ui::ColorOptions& opts) {
  // A table: its keys go out in sorted order.
  base::OrderedJson payload = base::OrderedJson::object();
  // OrderedJson keeps the order of insertion, so the sorted keys come from the order of these
  // statements alone. A new key has to be inserted at its alphabetical place.
  payload["match_count"] = static_cast<long long>(matches.size());
  payload["secrets"] = metadataListJSON(matches);
  payload["total"] = total;
  return renderJSONOrHuman(ctx, out, jsonFlag, payload, [&](std::ostream& w) -> base::Error {
    // Tells a search without hits from an empty vault. With 12 secrets and no match for foo, the
    // lead gives the query in quotes and "(12 secrets searched)". With a total of 0 the call goes
    // on to the list screen, whose lead says that no secrets are stored.
    if (matches.empty() && total > 0) {
      return cliWriteStageOpts(
          w, "Vault secrets",
          fmt::format("No matches for {} in the vault ({} {} searched).", base::Quote(query), total,
                      cliPlural(total, "secret", "secrets")),
          opts);
    }
    return renderSecretListWithColor(w, matches, opts);
  });
}

// Builds the JSON form of a single secret. `value` is looked at only when `revealed` is true, so
// without that flag its bytes stay out of the payload whatever the caller passes. The usage
// example appears in the opposite case, when the value is not shown.
base::OrderedJson secretGetJSONPayload(const secretops::MetadataView& view, bool copied,
                                       bool revealed, base::ByteView value) {
  // Tables: keys in sorted order at every level.
  base::OrderedJson secret = base::OrderedJson::object();
  // As in the search payload, the alphabetical order of the keys is the order of these statements.
  // "value" and "value_base64" sort last, which is why they are added after "updated_at".
  secret["classification"] = view.Classification;
  secret["created_at"] = view.CreatedAt;
  base::OrderedJson exposures = base::OrderedJson::array();
  for (const store::ItemExposure& e : view.Exposures) exposures.push_back(store::ToJson(e));
  secret["exposures"] = std::move(exposures);
  secret["kind"] = view.Kind;
  secret["name"] = view.Name;
  // Left out when empty, unlike the other metadata keys, which are present even if their text is
  // empty. A reader of the JSON must allow for its absence.
  if (!view.NamedReference.empty()) secret["named_reference"] = view.NamedReference;
  secret["updated_at"] = view.UpdatedAt;
  if (revealed) {
    // JSON text has to be valid Unicode, so other bytes are sent as Base64. The key tells the
    // reader which form it got: the text abc goes out under "value", while the single byte 0x80,
    // which is not valid UTF-8, goes out under "value_base64" as "gA==". Just one of the two keys
    // is present.
    if (base::ValidUTF8(value.sv())) {
      secret["value"] = std::string(value.sv());
    } else {
      secret["value_base64"] = base::Base64Encode(value);
    }
  }
  base::OrderedJson payload = base::OrderedJson::object();
  if (!revealed) payload["brokered_example"] = secretBrokeredExample(view);
  // Written only when true, so a missing key means that nothing was copied.
  if (copied) payload["copied"] = true;
  payload["secret"] = std::move(secret);
  return payload;
}

// --- projects ----------------------------------------------------------------------------------

base::Error renderBindingAliases(std::ostream& out,
                                 const std::map<std::string, std::string>& aliases) {
  if (auto err = cliSection(out, "Aliases")) return err;
  if (aliases.empty()) return noneLine(out);
  // The map is walked in key order, so the aliases come out sorted and the screen is the same for
  // the same binding.
  for (const auto& [alias, item] : aliases) {
    if (auto err = bulletLine(out, alias, {bracketed(out, item)})) return err;
  }
  return {};
}

// Writes a binding under a title and lead chosen by the caller, which lets other screens start
// with it. It ends right after the aliases without a blank line; a caller that adds a section, as
// renderProjectStatus does, must write the gap itself.
base::Error renderProjectBinding(std::ostream& out, std::string_view title, std::string_view lead,
                                 const store::Binding& binding) {
  if (auto err = cliWriteStage(out, title, lead)) return err;
  if (auto err = cliWriteKeyValues(out, "Project",
                                   {{"Project root", cliDisplayPath(binding.CanonicalRoot)},
                                    {"Binding ID", binding.ID},
                                    {"Default policy", binding.DefaultCapturePolicy},
                                    {"Hooks installed", setupYesNo(binding.HookInstalled)}})) {
    return err;
  }
  return renderBindingAliases(out, binding.Aliases);
}

base::Error renderProjectStatus(std::ostream& out,
                                const std::vector<store::VisibleReference>& references,
                                const store::Binding& binding) {
  if (auto err = renderProjectBinding(out, "Project status", "Loaded the current project boundary.",
                                      binding)) {
    return err;
  }
  if (auto err = emptyLine(out)) return err;
  if (auto err = cliSection(out, "Visible references")) return err;
  if (references.empty()) return noneLine(out);
  // Each of the four details keeps its position. The named reference and the lease status are
  // bracketed even when empty, so an empty status is visible as "()".
  for (const store::VisibleReference& r : references) {
    if (auto err =
            bulletLine(out, r.Alias,
                       {bracketed(out, r.NamedReference), setupSummaryValue(out, r.Kind),
                        setupSummaryValue(out, r.PolicyLevel), bracketed(out, r.LeaseStatus)})) {
      return err;
    }
  }
  return {};
}

base::Error renderProjectAdoptView(std::ostream& out, const projectAdoptView& view) {
  long long scanned = view.ScannedRoots;
  std::string repos = cliPlural(scanned, "repo", "repos");
  // A preview names the directory and says nothing of adoption, while a real run reports the
  // number adopted. With 4 scanned roots and 2 adopted, the lead is "Scanned 4 repos and adopted
  // 2."
  std::string lead =
      view.Preview
          ? fmt::format("Previewed {} {} under {}.", scanned, repos, cliDisplayPath(view.Under))
          : fmt::format("Scanned {} {} and adopted {}.", scanned, repos, view.AdoptedCount);
  if (auto err = cliWriteStage(out, "Project adoption", lead)) return err;
  if (auto err = cliWriteKeyValues(out, "Defaults",
                                   {{"Under", cliDisplayPath(view.Under)},
                                    {"Preview", setupYesNo(view.Preview)},
                                    {"Default policy", view.DefaultPolicy},
                                    {"Install hooks", setupYesNo(view.AutoInstallHooks)}})) {
    return err;
  }
  if (auto err = cliSection(out, "Candidates")) return err;
  if (view.Candidates.empty()) return noneLine(out);
  for (const projectAdoptCandidateView& c : view.Candidates) {
    // Adopted is tested first, so a candidate with both flags set reads "adopted". The reason is
    // shown only when neither flag is set, as the explanation for leaving the repository alone.
    std::string outcome = c.Adopted ? "adopted" : c.AlreadyManaged ? "already managed" : c.Reason;
    if (auto err = bulletLine(out, cliDisplayPath(c.ProjectRoot),
                              {cliOutcome(out, outcome),
                               cliMuted(out, "(hooks " + setupYesNo(c.HooksEnabled) + ")")})) {
      return err;
    }
  }
  return {};
}

// --- apps and agents ---------------------------------------------------------------------------

base::Error renderAppConsumerSummary(std::ostream& out, std::string_view title,
                                     std::string_view lead, const store::AppConsumer& app,
                                     const appops::AppPathUpdate& update) {
  // An app may come without a list of bindings. The static empty vector gives the reference below
  // something that outlives the expression, so both cases share the code that follows without
  // copying the list, and a missing list reads as zero bindings.
  static const std::vector<store::AppBinding> kNoBindings;
  const std::vector<store::AppBinding>& bindings = app.Bindings ? *app.Bindings : kNoBindings;
  if (auto err = cliWriteStage(out, title, lead)) return err;
  // The command is joined with plain spaces for reading. It does not go through shellJoinArgs, so
  // do not present this row as a line to paste.
  if (auto err = cliWriteKeyValues(out, "App",
                                   {{"Name", app.Name},
                                    {"Project root", cliDisplayPath(app.ProjectRoot)},
                                    {"Command", base::Join(app.Command, " ")},
                                    {"Launcher", cliDisplayPath(app.LauncherPath)},
                                    {"Bindings", std::to_string(bindings.size())}})) {
    return err;
  }
  // The section is left out when there are no bindings, because the row above already shows the
  // count as 0.
  if (!bindings.empty()) {
    if (auto err = cliSection(out, "Bindings")) return err;
    for (const store::AppBinding& b : bindings) {
      if (auto err =
              bulletLine(out, b.Target,
                         {setupSummaryValue(out, b.Delivery), bracketedIfSet(out, b.SecretName)})) {
        return err;
      }
    }
    if (auto err = emptyLine(out)) return err;
  }
  // The block is skipped only if nothing changed and no config file is named. An unchanged PATH
  // with a known config file is still reported, with "Changed" set to no, so the user learns which
  // file was considered.
  if (!update.Changed && update.ConfigPath.empty()) return {};
  return cliWriteKeyValues(out, "PATH update",
                           {{"Changed", setupYesNo(update.Changed)},
                            {"Config path", cliDisplayPath(update.ConfigPath)}});
}

base::Error renderAppConsumerList(std::ostream& out, const std::vector<store::AppConsumer>& apps) {
  long long n = static_cast<long long>(apps.size());
  std::string lead =
      apps.empty() ? "No saved apps." : fmt::format("{} saved {}.", n, cliPlural(n, "app", "apps"));
  if (auto err = cliWriteStage(out, "Apps", lead)) return err;
  if (apps.empty()) return {};
  if (auto err = cliSection(out, "Apps")) return err;
  for (const store::AppConsumer& app : apps) {
    // Here too a missing list counts as zero, and the bullet then still carries a binding count.
    long long bindings = app.Bindings ? static_cast<long long>(app.Bindings->size()) : 0;
    if (auto err = bulletLine(out, app.Name,
                              {bracketedCount(out, bindings, "binding", "bindings"),
                               bracketedIfSet(out, cliDisplayPath(app.LauncherPath)),
                               bracketedIfSet(out, cliDisplayPath(app.ProjectRoot))})) {
      return err;
    }
  }
  return {};
}

// The rows come from two records: the identity and the paths from the stored agent, "Changed" and
// the backup path from the outcome of the setup. Both should belong to the same operation, since
// nothing here compares them.
base::Error renderAgentConsumerSummary(std::ostream& out, std::string_view title,
                                       std::string_view lead, const store::AgentConsumer& agent,
                                       const agentops::AgentSetupOutcome& outcome) {
  if (auto err = cliWriteStage(out, title, lead)) return err;
  return cliWriteKeyValues(out, "Agent",
                           {{"Name", agent.Name},
                            {"Agent ID", agent.AgentID},
                            {"Project root", cliDisplayPath(agent.ProjectRoot)},
                            {"Config path", cliDisplayPath(agent.ConfigPath)},
                            {"Changed", setupYesNo(outcome.Changed)},
                            {"Backup path", cliDisplayPath(outcome.BackupPath)}});
}

base::Error renderAgentConsumerList(std::ostream& out,
                                    const std::vector<store::AgentConsumer>& agents) {
  long long n = static_cast<long long>(agents.size());
  std::string lead = agents.empty()
                         ? "No connected agents."
                         : fmt::format("{} connected {}.", n, cliPlural(n, "agent", "agents"));
  if (auto err = cliWriteStage(out, "Agents", lead)) return err;
  if (agents.empty()) return {};
  if (auto err = cliSection(out, "Agents")) return err;
  for (const store::AgentConsumer& agent : agents) {
    // The agent ID and the config path keep their brackets even when empty, whereas the project
    // root is optional and leaves no brackets behind.
    if (auto err = bulletLine(
            out, agent.Name,
            {bracketed(out, agent.AgentID), bracketed(out, cliDisplayPath(agent.ConfigPath)),
             bracketedIfSet(out, cliDisplayPath(agent.ProjectRoot))})) {
      return err;
    }
  }
  return {};
}

// --- brokered execution ------------------------------------------------------------------------

base::Error renderWriteEnvResult(std::ostream& out, std::string_view outputPath, long long entries,
                                 std::string_view warning) {
  // Receives the number of entries and the path but none of the values, so the screen cannot show
  // what the env file contains.
  if (auto err = cliWriteStage(out, "Env file written",
                               fmt::format("Wrote {} {} to the env file.", entries,
                                           cliPlural(entries, "entry", "entries")))) {
    return err;
  }
  return cliWriteKeyValues(out, "Details",
                           {{"Output path", cliDisplayPath(outputPath)},
                            {"Entries", std::to_string(entries)},
                            {"Warning", std::string(warning)}});
}

// Writes the lead, the Details rows and then up to three sections, each of which appears only if
// it has entries. The lead is worked out from the same scan data that the sections list, so the
// mark and the details agree.
base::Error renderRepoScanView(std::ostream& out, std::string_view projectRoot, bool override,
                               std::string_view warning, const repoScanView& scan) {
  repoScanLead lead = leadOfRepoScan(override, warning, scan);
  // The stage is put together by hand because its lead needs a mark and a colour of its own, and
  // cliWriteStage takes only a title and a text.
  if (auto err = writeLine(out, setupStageHeader(out, "Repo check"))) return err;
  if (auto err = writeLine(out, cliLead(out, lead.code, lead.mark, lead.mark, lead.text))) {
    return err;
  }
  if (auto err = emptyLine(out)) return err;
  const repoScanView::StatsView& s = scan.Stats;
  // "Scanned" sets the sources that were read against those that were found, so "118/120 sources"
  // means that two were found but not scanned. The times are in milliseconds and rounded to one
  // decimal place.
  if (auto err = cliWriteKeyValues(
          out, "Details",
          {{"Project root", cliDisplayPath(projectRoot)},
           {"Scan mode", scan.Walker},
           {"Configuration items",
            fmt::format("{} excluded by explicit classification", s.ConfigurationItems)},
           {"Scanned",
            fmt::format("{}/{} sources, {} bytes; {} items, {} patterns", s.SourcesScanned,
                        s.SourcesEnumerated, s.BytesScanned, s.Items, s.Patterns)},
           {"Scan time",
            fmt::format("{:.1f} ms (enumerate {:.1f}, compile {:.1f}, read {:.1f}, match {:.1f})",
                        s.TotalMS, s.EnumerationMS, s.CompileMS, s.ReadMS, s.MatchMS)},
           {"Command time", fmt::format("{:.1f} ms; vault {:.1f} ms", s.CommandMS, s.VaultMS)},
           {"Complete", setupYesNo(scan.Complete)},
           {"Override", setupYesNo(override)},
           {"Warning", std::string(warning)}})) {
    return err;
  }
  if (!scan.Matches.empty()) {
    if (auto err = cliSection(out, "Matches")) return err;
    // A match is reported by its path and the name of the item, not by the text that was found,
    // which would repeat the secret on the screen.
    for (const repoScanView::MatchView& m : scan.Matches) {
      if (auto err = bulletLine(out, cliDisplayPath(m.Path), {bracketedIfSet(out, m.ItemName)})) {
        return err;
      }
    }
  }
  // Skipped files and issues share one heading, which appears if either list has entries. A
  // skipped file ends with its size in bytes, an issue with its detail text.
  if (!scan.Skipped.empty() || !scan.Issues.empty()) {
    if (auto err = cliSection(out, "Coverage gaps")) return err;
    for (const repoScanView::SkippedView& k : scan.Skipped) {
      if (auto err = writeString(out, fmt::format("  {}: {} ({} bytes)\n", cliDisplayPath(k.Path),
                                                  k.Reason, k.Size))) {
        return err;
      }
    }
    for (const repoScanView::IssueView& i : scan.Issues) {
      if (auto err = writeString(
              out, fmt::format("  {}: {} ({})\n", cliDisplayPath(i.Path), i.Reason, i.Detail))) {
        return err;
      }
    }
  }
  // For information only: leadOfRepoScan does not look at this list, so deleted files change
  // neither the mark nor the lead.
  if (!scan.Deleted.empty()) {
    if (auto err = cliSection(out, "Deleted from working tree")) return err;
    for (const std::string& path : scan.Deleted) {
      if (auto err = writeLine(out, "  " + cliDisplayPath(path))) return err;
    }
  }
  return {};
}

// --- administration ----------------------------------------------------------------------------

base::Error renderBackupResult(std::ostream& out, std::string_view title, std::string_view lead,
                               std::string_view path, const store::AuditCheckpoint& checkpoint) {
  if (auto err = cliWriteStage(out, title, lead)) return err;
  // Sequence and hash are taken from the one checkpoint passed in, so the two rows describe the
  // same point of the audit log.
  return cliWriteKeyValues(out, "Details",
                           {{"Path", cliDisplayPath(path)},
                            {"Audit sequence", std::to_string(checkpoint.Sequence)},
                            {"Audit hash", checkpoint.Hash}});
}

// The header states that the daemon responded, so call this only with the response of a ping that
// succeeded. The time shown is the one in the response, not the local clock.
base::Error renderPingResult(std::ostream& out, const runtime::PingResponse& ping) {
  if (auto err = cliWriteStage(out, "Daemon reachable", "The local VELK daemon responded.")) {
    return err;
  }
  return cliWriteKeyValues(out, "Daemon",
                           {{"Name", ping.Name},
                            {"Version", ping.Version},
                            {"Server time", base::FormatRFC3339(ping.ServerTime)}});
}

base::Error renderPingJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                                  const runtime::PingResponse& ping) {
  // The callback keeps a reference to `ping`, which is enough as long as it runs during this call.
  return renderJSONOrHuman(ctx, out, jsonFlag, runtime::ToJson(ping),
                           [&ping](std::ostream& w) { return renderPingResult(w, ping); });
}

// The expiry arrives as finished text and is printed unchanged, while renderSessionResolveResult
// gets time values and formats them itself. A caller has to choose the format here.
base::Error renderSessionOpenResult(std::ostream& out, std::string_view sessionID,
                                    std::string_view hostLabel, std::string_view projectRoot,
                                    std::string_view expires) {
  if (auto err = cliWriteStage(out, "Session opened", "Opened a new daemon-backed session.")) {
    return err;
  }
  return cliWriteKeyValues(out, "Session",
                           {{"Session ID", std::string(sessionID)},
                            {"Host label", std::string(hostLabel)},
                            {"Project root", cliDisplayPath(projectRoot)},
                            {"Expires", std::string(expires)}});
}

base::Error renderSessionResolveResult(std::ostream& out,
                                       const runtime::ResolveSessionResponse& response) {
  // Refers into `response` without a copy, which holds because the rows are written before the
  // function returns.
  const runtime::SessionView& s = response.Session;
  if (auto err = cliWriteStage(out, "Session", "Resolved the requested daemon-backed session.")) {
    return err;
  }
  return cliWriteKeyValues(out, "Session",
                           {{"Session ID", s.ID},
                            {"Local user", s.LocalUser},
                            {"Host label", s.HostLabel},
                            {"Project root", cliDisplayPath(s.ProjectRoot)},
                            {"Last seen", base::FormatRFC3339(s.LastSeenAt)},
                            {"Expires", base::FormatRFC3339(s.ExpiresAt)}});
}

// --- bootstrap ---------------------------------------------------------------------------------

base::Error renderBootstrapView(std::ostream& out, const bootstrapView& view) {
  // The lead says that the setup is complete, so this belongs after a run that succeeded. The
  // three sections that follow are optional; the first two end with a blank line to set off what
  // comes next, and the steps close the screen without one.
  if (auto err = cliWriteStage(out, "Bootstrap complete",
                               fmt::format("Configured {} for {}.", view.ProfileName,
                                           cliDisplayPath(view.ProjectRoot)))) {
    return err;
  }
  if (auto err = cliWriteKeyValues(out, "Profile",
                                   {{"Profile", view.ProfileName},
                                    {"Support tier", view.SupportTier},
                                    {"Compatibility", view.CompatibilityLabel},
                                    {"First class", setupYesNo(view.FirstClass)},
                                    {"Project root", cliDisplayPath(view.ProjectRoot)},
                                    {"Init state", view.InitState},
                                    {"Hooks enabled", setupYesNo(view.HooksEnabled)},
                                    {"Binding ID", view.BindingID}})) {
    return err;
  }
  if (!view.BoundAliases.empty()) {
    if (auto err = cliSection(out, "Bound aliases")) return err;
    for (const auto& [alias, item] : view.BoundAliases) {
      if (auto err = bulletLine(out, alias, {bracketed(out, item)})) return err;
    }
    if (auto err = emptyLine(out)) return err;
  }
  if (!view.Imported.empty()) {
    if (auto err = cliSection(out, "Imported items")) return err;
    for (const store::ImportedItem& item : view.Imported) {
      if (auto err =
              bulletLine(out, item.Name,
                         {setupSummaryValue(out, item.Kind), bracketedIfSet(out, item.Alias)})) {
        return err;
      }
    }
    if (auto err = emptyLine(out)) return err;
  }
  if (view.NextSteps.empty()) return {};
  if (auto err = cliSection(out, "Next steps")) return err;
  for (size_t i = 0; i < view.NextSteps.size(); ++i) {
    // The index starts at 0 but the steps are numbered from 1, so the first entry is shown as step
    // 1.
    if (auto err =
            writeLine(out, setupSummaryStepLine(out, static_cast<int>(i + 1), view.NextSteps[i]))) {
      return err;
    }
  }
  return {};
}

base::Error renderBootstrapDoctorView(std::ostream& out, const bootstrapDoctorView& view) {
  if (auto err = cliWriteStage(out, "Bootstrap doctor",
                               fmt::format("Checked bootstrap readiness for {}.",
                                           cliDisplayPath(view.ProjectCanonicalRoot)))) {
    return err;
  }
  // Requested and present are separate rows, so hooks that were asked for but are not installed
  // show up as yes followed by no. The state texts of the two hooks and of the scan are passed on
  // unchanged.
  if (auto err = cliWriteKeyValues(out, "Context",
                                   {{"Profile", view.ProfileName},
                                    {"Support tier", view.SupportTier},
                                    {"Project root", cliDisplayPath(view.ProjectCanonicalRoot)},
                                    {"Vault status", view.VaultStatus},
                                    {"Hooks requested", setupYesNo(view.HooksRequested)},
                                    {"Hooks present", setupYesNo(view.HooksPresent)},
                                    {"Pre-commit", view.Hooks.PreCommit.State},
                                    {"Pre-push", view.Hooks.PrePush.State},
                                    {"Repo scan", view.Hooks.ScanState}})) {
    return err;
  }
  if (auto err = cliSection(out, "Checks")) return err;
  for (const auto& [name, check] : view.Checks) {
    if (auto err = bulletLine(out, name,
                              {cliOutcome(out, check.Status), bracketedIfSet(out, check.Detail)})) {
      return err;
    }
  }
  // The blank line and the heading come after this test, so a report without planned imports ends
  // directly after the checks.
  if (view.PlannedImportSummary.empty()) return {};
  if (auto err = emptyLine(out)) return err;
  if (auto err = cliSection(out, "Planned imports")) return err;
  for (const base::Json& entry : view.PlannedImportSummary) {
    // The entries are untyped JSON. A source or format that is missing or not text reads as empty,
    // so an odd entry gives a sparse bullet and not an error.
    if (auto err = bulletLine(out, tableText(entry, "source"),
                              {bracketedIfSet(out, tableText(entry, "format"))})) {
      return err;
    }
  }
  return {};
}

base::Error renderBootstrapProfilesSummary(std::ostream& out, const base::Json& listing) {
  // Holds pointers into `listing` and copies nothing, so they are valid only while the caller's
  // document is alive and unchanged.
  std::vector<const base::Json*> profiles;
  if (listing.is_object()) {
    auto it = listing.find("profiles");
    if (it != listing.end() && it->is_array()) {
      for (const base::Json& p : *it) {
        // Entries that are not objects are dropped before counting, so the lead agrees with the
        // bullets: an array of two objects and one string is announced as 2 profiles.
        if (p.is_object()) profiles.push_back(&p);
      }
    }
  }
  long long n = static_cast<long long>(profiles.size());
  if (auto err = cliWriteStage(
          out, "Bootstrap profiles",
          fmt::format("{} shipped {} available.", n, cliPlural(n, "profile", "profiles")))) {
    return err;
  }
  // Also protects the lookup below: a profile can have been collected only if `listing` is an
  // object, so past this line it can be searched by key. Without profiles, the generic path is not
  // shown either.
  if (profiles.empty()) return {};
  if (auto err = cliSection(out, "Profiles")) return err;
  for (const base::Json* p : profiles) {
    if (auto err = writeBootstrapProfileBullet(out, *p)) return err;
  }
  auto generic = listing.find("generic_path");
  if (generic == listing.end() || !generic->is_object()) return {};
  if (auto err = emptyLine(out)) return err;
  if (auto err = cliSection(out, "Generic-compatible first proof")) return err;
  if (auto err = writeBootstrapProfileBullet(out, *generic)) return err;
  // A missing command reads as empty and writeCommandLine then writes nothing, so either of the
  // two lines can drop out without leaving a bare label.
  if (auto err = writeCommandLine(out, "setup:", tableText(*generic, "setup_command"))) return err;
  return writeCommandLine(out, "first proof:", tableText(*generic, "first_proof_command"));
}

base::Error renderBootstrapProfileListingMaybeHuman(const base::Context& ctx, std::ostream& out,
                                                    bool jsonFlag, const base::Json& listing) {
  // The JSON form is the listing as it was passed in, so entries and members that the text screen
  // leaves out are still part of it.
  return renderJSONOrHuman(ctx, out, jsonFlag, listing, [&listing](std::ostream& w) {
    return renderBootstrapProfilesSummary(w, listing);
  });
}

}  // namespace velk::app
