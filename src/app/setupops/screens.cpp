/*
 * Draws the screens of a setup run and turns typed answers into values. The intro, agent menu and
 * agent target list all go through setupWriteStage, while the review screen lays out its own
 * aligned rows. The menu, its default answer and its parser share one numbering, counted from 1
 * over the agent list, so they must be given the same list in the same order. Password prompts
 * take a hidden or a visible path, and both end in attemptFrom. A failed write ends a screen at
 * once, so part of it may already have been shown.
 */
#include "app/setupops/screens.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "app/cli/output.hpp"
#include "app/cli/stream_write.hpp"
#include "app/secretops/prompt.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/fd.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::setupops {
namespace {

// The longest review keys, such as "Automatic repo adoption", have 23 characters and still fit; a
// longer key would need a larger width to keep the values aligned.
constexpr size_t kReviewKeyWidth = 24;
constexpr size_t kLabelWidth = 18;

std::string enabledWhenAvailable(bool on) { return on ? "enabled when available" : "disabled"; }

// The value of a decimal integer with an optional sign; none for any other text. Values too
// large for any menu come out as the largest int.
std::optional<long long> decimalValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Empty text or a lone sign is not a number, so the menu parser goes on to compare it with the
  // agent ids.
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Growth stops once the value reaches the int limit, so it cannot overflow: the largest value
    // that may still grow is 2147483646, which gives at most 21474836469. Later characters are
    // still checked, so a long run of digits ending in a letter is not a number.
    if (value < std::numeric_limits<int>::max()) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

using secretLine = cli::promptLine<base::SecretString>;

// The text is trimmed, but eof is judged on the raw line. Input that ends after a few blanks
// therefore gives empty text with eof false, and only input that ends with nothing typed sets it.
passwordAttempt attemptFrom(const secretLine& line) {
  passwordAttempt a;
  a.text = base::SecretString(base::TrimSpaceView(line.text.view()));
  a.eof = line.ended && line.text.empty();
  return a;
}

// The hidden read on a terminal: echo goes off before the label shows, so nothing typed after
// it is echoed; the terminal is put back (and the swallowed line break written) on every way out.
base::Result<passwordAttempt> promptHidden(cli::setupPrompter& prompter, int fd,
                                           std::string_view label) {
  auto restore = prompter.echoOff(fd);
  if (!restore) return base::Fail(base::Wrap(restore.error(), "cannot disable terminal echo"));
  std::function<void()> putBack = std::move(*restore);
  // Covers the exits before the normal restore below, such as a failed write of the label, which
  // would otherwise leave the terminal without echo.
  base::ScopeExit restoreEcho([&putBack] {
    if (putBack) putBack();
  });
  if (base::Error err = cli::writeString(*prompter.out, std::string(label) + ": ")) {
    return base::Fail(err);
  }
  // The result is not checked until echo is back on and the line break is written, so a failed
  // read leaves the terminal in order too.
  auto line = ttyutil::ReadHiddenLine(*prompter.reader, fd);
  // The guard is dismissed before the manual call so that the restore step does not run twice.
  restoreEcho.Dismiss();
  if (putBack) putBack();
  base::Error newline = cli::writeString(*prompter.out, "\n");
  // A read error takes precedence over a failed line break, as it is the one that explains the
  // missing answer.
  if (!line) return base::Fail(line.error());
  if (newline) return base::Fail(newline);
  return attemptFrom(secretLine{base::SecretString(line->text.view()), line->ended});
}

}  // namespace

base::Error setupWriteStepBoundary(std::ostream& out) {
  return cli::writeLine(out, cli::setupStyle(out, "2", std::string(56, '-')));
}

base::Error setupWriteStage(std::ostream& out, std::string_view title,
                            const std::vector<std::string>& lines) {
  if (base::Error err = setupWriteStepBoundary(out)) return err;
  if (base::Error err = cli::writeLine(out, cli::setupStageHeader(out, title))) return err;
  // Holds the last non-blank line, so a blank entry in the list does not change what the next line
  // is compared with. The first line is compared with an empty string.
  std::string previous;
  for (const std::string& line : lines) {
    if (cli::setupShouldSeparateStageLines(previous, line)) {
      if (base::Error err = cli::writeLine(out, "")) return err;
    }
    if (base::Error err = cli::writeLine(out, cli::setupStageLine(out, line))) return err;
    if (!base::TrimSpace(line).empty()) previous = line;
  }
  return cli::writeLine(out, "");
}

base::Error setupWriteIntro(std::ostream& out) {
  return setupWriteStage(
      out, "VELK setup",
      {"VELK setup will:", "1. choose where local encrypted VELK data lives on this machine",
       "2. set defaults for automatically protecting repos on first use",
       "3. optionally configure coding agents, add vault secrets, and connect one app",
       "4. verify the local broker path and surface a first proof command when a bound secret "
       "is available",
       "Press Enter to accept the default shown in brackets."});
}

base::Error setupWriteSelectedAgents(std::ostream& out, const std::vector<setupAgentSpec>& agents) {
  if (agents.empty()) return {};
  std::vector<std::string> lines{"Selected agent config targets:"};
  for (const setupAgentSpec& agent : agents) {
    lines.push_back(fmt::format("- {} -> {}", agent.Label, agent.ConfigPath("")));
  }
  return setupWriteStage(out, "Agent targets", lines);
}

base::Error setupWriteAgentMenu(std::ostream& out, const std::vector<setupAgentSpec>& agents,
                                const std::vector<std::string>& marked) {
  std::vector<std::string> lines{
      "Pick which coding agents VELK should configure for MCP.",
      "Enter numbers like 1 or 1,3. Enter 0 to skip agent setup for now.",
      "Existing config files are backed up before mutation."};
  for (size_t i = 0; i < agents.size(); ++i) {
    const setupAgentSpec& agent = agents[i];
    bool isMarked = std::find(marked.begin(), marked.end(), agent.ID) != marked.end();
    // Numbers start at 1, which leaves 0 free to mean skip; parseSetupAgentMenuSelection maps n
    // back to agents[n - 1].
    lines.push_back(fmt::format("{}. {}{}", i + 1, agent.Label, isMarked ? " [detected]" : ""));
    // A manual agent has no configuration file of its own to name.
    if (std::string path = agent.ConfigPath(""); !path.empty()) {
      lines.push_back("   config: " + cli::cliDisplayPath(out, path));
    }
  }
  return setupWriteStage(out, "Agent setup", lines);
}

// Positions follow the order of ids, not of the table, and unknown ids are dropped. For agents a,
// b, c the ids c, a give "3,1"; if nothing matches, the result is "0", which the parser reads as
// no agents.
std::string setupDefaultAgentSelection(const std::vector<setupAgentSpec>& agents,
                                       const std::vector<std::string>& ids) {
  std::vector<std::string> positions;
  for (const std::string& id : ids) {
    for (size_t i = 0; i < agents.size(); ++i) {
      if (agents[i].ID == id) {
        positions.push_back(std::to_string(i + 1));
        break;
      }
    }
  }
  if (positions.empty()) return "0";
  return base::Join(positions, ",");
}

base::Result<std::vector<std::string>> parseSetupAgentMenuSelection(
    const std::vector<setupAgentSpec>& agents, std::string_view answer) {
  // The skip words count only as the whole answer and in any case. In a list they are ordinary
  // pieces, so "1,0" fails because 0 is not a row.
  const std::string word = base::ToLower(base::TrimSpace(answer));
  if (word.empty() || word == "0" || word == "skip" || word == "none") {
    return std::vector<std::string>{};
  }
  std::vector<std::string> chosen;
  auto choose = [&chosen](const std::string& id) {
    // Keeps the first mention only, so "3,1,3" gives rows 3 and 1, and a number together with the
    // same agent's id chooses it once.
    if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) chosen.push_back(id);
  };
  for (const std::string& raw : base::Split(answer, ",")) {
    const std::string piece = base::TrimSpace(raw);
    // Empty pieces are skipped: "1,,3" is the same as "1,3", and a lone "," chooses nothing.
    if (piece.empty()) continue;
    const setupAgentSpec* row = nullptr;
    if (std::optional<long long> n = decimalValue(piece)) {
      // The lower bound is essential, since 0 would pass the upper test and index before the first
      // row. A number out of range leaves row null and is reported below; it is not tried as an
      // id.
      if (*n >= 1 && static_cast<size_t>(*n) <= agents.size()) row = &agents[*n - 1];
    } else {
      for (const setupAgentSpec& agent : agents) {
        // Ids must match exactly, including case, because the piece is taken from the original
        // answer and not from the lowered word.
        if (agent.ID == piece) {
          row = &agent;
          break;
        }
      }
    }
    if (row == nullptr) {
      return base::Fail(base::NewError("unsupported setup agent selection {}", base::Quote(piece)));
    }
    choose(row->ID);
  }
  return chosen;
}

base::Error setupWriteConfirmation(std::ostream& out, const setupConfirmationPlan& plan) {
  if (base::Error err = setupWriteStepBoundary(out)) return err;
  if (base::Error err = cli::writeLine(out, cli::setupStageHeader(out, "Review before apply"))) return err;
  auto row = [&out](std::string_view key, std::string_view value) {
    return cli::writeLine(out, cli::setupSummaryKeyValueAligned(out, key, value, kReviewKeyWidth));
  };
  // Rows are gathered before any is written, so the conditional ones can be put in their place
  // first.
  std::vector<std::pair<std::string, std::string>> rows{
      {"Local VELK data", cli::cliDisplayPath(out, plan.Home)},
      {"Automatic repo adoption", enabledWhenAvailable(plan.AutoProtectRepos)},
      {"Telemetry", enabledWhenAvailable(plan.Telemetry)},
  };
  // Linux has no OS keyring to serve it: the line appears only when it was asked for.
  if (plan.ConvenienceUnlock) {
    // Position 2 lies between repo adoption and telemetry. It relies on the order of the fixed
    // rows above, so a change there must adjust this offset.
    rows.insert(rows.begin() + 2, {"Convenience unlock", enabledWhenAvailable(true)});
  }
  // Guardrails go in now only with a repository to protect; promising them otherwise would
  // leave a secret imported here free to be committed.
  if (!base::TrimSpace(plan.ProjectRoot).empty()) {
    rows.emplace_back("Protect this repo now", plan.ProjectRoot);
    if (plan.InstallHooks) rows.emplace_back("Install repo guardrails", cli::setupYesNo(true));
  }
  const bool importing = !base::TrimSpace(plan.ImportPath).empty();
  rows.emplace_back("Import during setup", importing ? plan.ImportPath : "skip for now");
  // Without an import the binding row would say nothing, so it is left out.
  if (importing) rows.emplace_back("Bind imported secrets", cli::setupYesNo(plan.BindImports));
  for (const auto& [key, value] : rows) {
    if (base::Error err = row(key, value)) return err;
  }
  if (plan.ExistingAgentConfig) {
    if (base::Error err = cli::writeLine(
            out,
            cli::setupStageLine(out, "Existing agent config files will be updated with backups."))) {
      return err;
    }
  }
  if (!plan.Agents.empty()) {
    if (base::Error err = cli::writeLine(out, "")) return err;
    if (base::Error err = cli::cliSection(out, "Agent config targets")) return err;
    const std::string bullet = cli::cliGlyph(out, "•", "-");
    for (const setupAgentSpec& agent : plan.Agents) {
      // The label is padded before it is styled; the other way round, the escape sequences would
      // count toward the width and break the column.
      std::string line =
          "  " + cli::setupStyle(out, "1;36", bullet) + " " +
          cli::setupStyle(out, "1", base::PadRight(agent.Label, kLabelWidth)) + "  " +
          cli::setupSummaryValue(out, cli::cliDisplayPath(out, agent.ConfigPath("")));
      if (base::Error err = cli::writeLine(out, line)) return err;
    }
  }
  return cli::writeLine(out, "");
}

base::Error setupConfirmPlan(cli::setupPrompter& prompter, const setupConfirmationPlan& plan) {
  if (base::Error err = setupWriteConfirmation(*prompter.out, plan)) return err;
  auto apply = cli::promptBool(prompter, "Apply these changes now", true);
  if (!apply) return apply.error();
  // Declining is returned as an error, so a caller that stops on errors goes no further and needs
  // no separate check for a refusal.
  if (!*apply) return base::NewError("setup cancelled before making changes");
  return {};
}

base::Result<passwordAttempt> promptPasswordAttempt(cli::setupPrompter& prompter,
                                                    std::string_view label) {
  // The file is dereferenced only after this test; input that does not come from a terminal takes
  // the visible path, which leaves echo alone.
  if (cli::readsFromTerminal(prompter)) {
    return promptHidden(prompter, *prompter.file, label);
  }
  if (base::Error err = cli::writeString(*prompter.out, std::string(label) + " (input is visible): ")) {
    return base::Fail(err);
  }
  auto line = cli::readPromptLine<base::SecretString>(*prompter.reader);
  if (!line) return base::Fail(line.error());
  // Piped input shows no line break of its own, so one is written to keep later output off the
  // label's line.
  if (base::Error err = cli::writeString(*prompter.out, "\n")) return base::Fail(err);
  return attemptFrom(*line);
}

}  // namespace velk::app::setupops
