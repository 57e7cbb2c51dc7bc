// The closing summary of an interactive setup, for people.
#include <string>
#include <vector>

#include "app/cli/output.hpp"
#include "app/cli/stream_write.hpp"
#include "app/setupops/screens.hpp"
#include "base/text.hpp"

namespace velk::app::setupops {
namespace {

// Both key/value blocks, Machine and Defaults, are laid out with this one width, because the row
// helper in renderSetupSummary passes it for each row.
constexpr size_t kSummaryKeyWidth = 24;
constexpr size_t kSummaryLabelWidth = 18;
// Ends in a colon and a space because setupConvenienceDetailForDisplay appends the detail
// directly.
constexpr std::string_view kKeyringPrefix =
    "OS keyring unavailable (this is not your VELK master password): ";

// Values of the verification map count only when they have the expected kind.
const base::Json* mapAt(const base::Json& j, const char* key) {
  // Null covers three cases alike: the parent is no object, the key is missing, or its value is
  // some other kind. Callers then need only one null test before they read further.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return nullptr;
  // The pointer refers into the caller's document, not to a copy, so it holds only while that
  // document lives and is not modified.
  return &*it;
}

// Strict about kind: a missing key, the string "true" and the number 1 all give false.
bool boolAt(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A missing key and a value that is not a string both come back as "", which is why callers decide
// with isBlank whether there is anything to show.
std::string stringAt(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Pads first and styles afterwards, so whatever the styling adds does not count towards the column
// width.
std::string label(const std::ostream& out, std::string_view name) {
  return cli::setupStyle(out, "1", base::PadRight(name, kSummaryLabelWidth));
}

std::string bracketed(const std::ostream& out, std::string_view text) {
  return cli::setupStyle(out, "2", "(" + std::string(text) + ")");
}

// Reads the map that setupVerifyHarness starts and the proof shape that setupVerifyBrokeredProof
// builds. Entries that are missing or of the wrong kind produce no line rather than an error, so a
// partly filled map still renders.
std::vector<std::string> verificationLines(const std::ostream& out, const base::Json& v) {
  std::vector<std::string> lines;
  if (const base::Json* mcp = mapAt(v, "mcp")) {
    std::string state = boolAt(*mcp, "ready") ? "ready" : "not-ready";
    lines.push_back(cli::cliBullet(out, "MCP tools/list", {cli::setupSummaryValue(out, state)}));
  }
  const base::Json* proof = mapAt(v, "brokered_proof");
  if (proof == nullptr) return lines;

  const bool performed = boolAt(*proof, "performed");
  const bool ready = boolAt(*proof, "ready");
  const std::string reference = stringAt(*proof, "reference");
  const std::string reason = stringAt(*proof, "reason");
  const std::string state = stringAt(*proof, "state");
  // The order of the tests sets the precedence: a performed proof wins over a ready one, and ready
  // wins over a reason. For example, performed false, ready false and state "unavailable" fall
  // through to the last test and show "unavailable"; with no flag, reason or state the word stays
  // "skipped".
  std::string status = "skipped";
  if (performed) {
    status = "passed";
  } else if (ready || state == "ready") {
    status = "ready";
  } else if (!isBlank(reason) || state == "unavailable") {
    status = "unavailable";
  }
  std::vector<std::string> parts{cli::setupSummaryValue(out, status)};
  if (!isBlank(reference)) parts.push_back(bracketed(out, reference));
  if (!isBlank(reason)) parts.push_back(bracketed(out, reason));
  lines.push_back(cli::cliBullet(out, "Brokered proof", parts));

  if (const base::Json* rescue = mapAt(*proof, "rescue")) {
    // Both conditions are needed. The plan for a setup without a project root is also
    // "unavailable", but its rescue has available false, so no heading is printed above an empty
    // command list.
    if (state == "unavailable" && boolAt(*rescue, "available")) {
      lines.push_back(
          cli::setupStyle(out, "2", "  Inline rescue — add a managed reference using one of:"));
      auto commands = rescue->find("commands");
      if (commands != rescue->end() && commands->is_array()) {
        for (const base::Json& command : *commands) {
          // An entry that is not a string is skipped, since get<std::string> would throw on it.
          if (command.is_string()) lines.push_back("    " + command.get<std::string>());
        }
      }
    }
    const std::string next = stringAt(*rescue, "next_command");
    // A next_command alone is not enough. rescueJson stores performed as false, so this line waits
    // until the rescue has been marked as performed.
    if (boolAt(*rescue, "performed") && !isBlank(next)) {
      lines.push_back(cli::setupStyle(out, "2", "  Run the brokered proof: " + next));
    }
  }
  const std::string command = stringAt(*proof, "command");
  // Stricter than the status above: the ready flag alone gives the status "ready", but the command
  // is shown only when state itself says "ready" and a reference goes with it.
  if (state == "ready" && !isBlank(reference) && !isBlank(command)) {
    lines.push_back(cli::setupStyle(out, "2", "  Proof command: " + command));
  }
  return lines;
}

// Stops at the first failed write and returns that error, so a section may be left half written.
// An Error that tests true means failure; the empty one means success.
base::Error writeSection(std::ostream& out, std::string_view title,
                         const std::vector<std::string>& lines, bool blankAfter) {
  if (base::Error err = cli::cliSection(out, title)) return err;
  for (const std::string& line : lines) {
    if (base::Error err = cli::writeLine(out, line)) return err;
  }
  return blankAfter ? cli::writeLine(out, "") : base::Error{};
}

}  // namespace

// Searches a lower-cased copy but returns the trimmed original, so the case of the message
// survives: " Keychain locked " becomes the prefix followed by "Keychain locked". Blank input
// gives "" without the prefix. setupNotes uses the same function, so notes and summary word the
// detail alike.
std::string setupConvenienceDetailForDisplay(std::string_view detail) {
  std::string trimmed = base::TrimSpace(detail);
  if (trimmed.empty()) return "";
  const std::string lower = base::ToLower(trimmed);
  if (lower.find("keychain") != std::string::npos || lower.find("keyring") != std::string::npos) {
    return std::string(kKeyringPrefix) + trimmed;
  }
  return trimmed;
}

// The glyph and the closing word both depend on Changed, so an agent whose config already matched
// is still listed, as "unchanged".
std::string setupSummaryAgentLine(const std::ostream& out, const setupAgentOutcome& outcome) {
  const std::string mark = outcome.Changed ? cli::cliGlyph(out, "✓", "[ok]") : cli::cliGlyph(out, "•", "-");
  return "  " + cli::setupStyle(out, "1;32", mark) + " " + label(out, outcome.Label) + "  " +
         cli::setupSummaryValue(out, outcome.ConfigPath) + "  " +
         bracketed(out, outcome.Changed ? "updated" : "unchanged");
}

std::string setupSummarySecretLine(const std::ostream& out, const secretops::MutationView& view) {
  std::string line = "  " + cli::setupStyle(out, "1;32", cli::cliGlyph(out, "•", "-")) + " " +
                     label(out, view.Name) + "  " + cli::setupSummaryValue(out, view.Outcome);
  // The reference is optional; leaving out the separator with it avoids trailing spaces and an
  // empty pair of brackets.
  if (!isBlank(view.Reference)) line += "  " + bracketed(out, view.Reference);
  return line;
}

// Only the name is certain to appear. Launcher path, project root and the PATH note are each added
// with their own separator, so any of them can be absent without leaving a gap.
std::string setupSummaryAppLine(const std::ostream& out, const setupAppOutcome& outcome) {
  std::string line =
      "  " + cli::setupStyle(out, "1;32", cli::cliGlyph(out, "•", "-")) + " " + label(out, outcome.Name);
  if (!isBlank(outcome.LauncherPath)) line += "  " + cli::setupSummaryValue(out, outcome.LauncherPath);
  if (!isBlank(outcome.ProjectRoot)) line += "  " + bracketed(out, outcome.ProjectRoot);
  if (outcome.PathUpdate.Changed) line += "  " + bracketed(out, "PATH updated");
  return line;
}

base::Error renderSetupSummary(std::ostream& out, const setupSummary& summary) {
  // Only "unavailable" counts as a warning. "disabled" is a normal outcome and keeps the plain
  // title.
  const bool warnings = summary.ConvenienceUnlock == "unavailable";
  const char* title = warnings ? "Setup complete with warnings" : "Setup complete";
  const char* lead = warnings ? "VELK is configured, but convenience unlock is not working."
                              : "VELK is configured for this machine.";
  // Every write is checked and the first error ends the rendering, so output written before it
  // stays in the stream.
  if (base::Error err = setupWriteStage(out, title, {})) return err;
  if (base::Error err = cli::writeLine(out, cli::setupSummaryLead(out, lead))) return err;
  if (base::Error err = cli::writeLine(out, "")) return err;

  auto row = [&out](std::string_view key, std::string_view value) {
    return cli::setupSummaryKeyValueAligned(out, key, value, kSummaryKeyWidth);
  };
  if (base::Error err = cli::setupWriteKeyValueBlock(out, "Machine",
                                                {row("Local VELK data", summary.VelkHome),
                                                 row("Saved CLI config", summary.ConfigPath)})) {
    return err;
  }
  std::vector<std::string> defaults{
      row("Automatic repo adoption",
          summary.AutoProtectRepos ? "enabled when available" : "disabled"),
      row("Automatic repo guardrails", cli::setupYesNo(summary.AutoInstallHooks)),
      row("Vault state", summary.InitState),
      row("Convenience unlock", summary.ConvenienceUnlock),
      row("Telemetry", summary.Telemetry),
  };
  if (!isBlank(summary.ConvenienceDetail)) {
    defaults.push_back(
        row("Convenience detail", setupConvenienceDetailForDisplay(summary.ConvenienceDetail)));
  }
  if (!isBlank(summary.ProjectRoot))
    defaults.push_back(row("Protected repository", summary.ProjectRoot));
  if (base::Error err = cli::setupWriteKeyValueBlock(out, "Defaults", defaults)) return err;

  if (!summary.Agents.empty()) {
    std::vector<std::string> lines;
    for (const setupAgentOutcome& a : summary.Agents)
      lines.push_back(setupSummaryAgentLine(out, a));
    if (base::Error err = writeSection(out, "Configured agents", lines, true)) return err;
  }
  if (!summary.AddedSecrets.empty()) {
    std::vector<std::string> lines;
    for (const secretops::MutationView& v : summary.AddedSecrets) {
      lines.push_back(setupSummarySecretLine(out, v));
    }
    if (base::Error err = writeSection(out, "Added secrets", lines, true)) return err;
  }
  if (!summary.Apps.empty()) {
    std::vector<std::string> lines;
    for (const setupAppOutcome& a : summary.Apps) lines.push_back(setupSummaryAppLine(out, a));
    if (base::Error err = writeSection(out, "Connected apps", lines, true)) return err;
  }
  // Verification starts as an empty object, so a run that recorded nothing gets no heading.
  if (summary.Verification.is_object() && !summary.Verification.empty()) {
    if (base::Error err =
            writeSection(out, "Verification", verificationLines(out, summary.Verification), true)) {
      return err;
    }
  }
  if (!summary.NextSteps.empty()) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < summary.NextSteps.size(); ++i) {
      // Steps are numbered from 1, so index 0 is shown as step 1.
      lines.push_back(cli::setupSummaryStepLine(out, static_cast<int>(i + 1), summary.NextSteps[i]));
    }
    // The last section, hence no blank line after it.
    if (base::Error err = writeSection(out, "Next steps", lines, false)) return err;
  }
  return {};
}

}  // namespace velk::app::setupops
