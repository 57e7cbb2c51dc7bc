// What `velk setup` shows a person: the framed stages, the agent menu and its answer, the review
// screen with its question, the hidden password prompt, and the closing summary.
//
// Every screen writes to the stream it is given (the setup prompter's output, standard error
// in `velk setup`; the summary goes to standard output) and returns the first write error.
// Colour and glyphs follow the stream's capabilities (the shared setup output helpers).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/prompter.hpp"
#include "app/setupops/types.hpp"
#include "base/error.hpp"

namespace velk::app::setupops {

// One stage: the boundary, the header, the lines (blank lines where the stage-line rules ask),
// a blank line.
base::Error setupWriteStage(std::ostream& out, std::string_view title,
                            const std::vector<std::string>& lines);
// 56 "-" styled dim.
base::Error setupWriteStepBoundary(std::ostream& out);
// The opening stage "VELK setup".
base::Error setupWriteIntro(std::ostream& out);
// The stage "Agent targets"; nothing for no agents.
base::Error setupWriteSelectedAgents(std::ostream& out, const std::vector<setupAgentSpec>& agents);
// The stage "Agent setup" with the numbered rows; rows whose id is in `marked` say " [detected]".
base::Error setupWriteAgentMenu(std::ostream& out, const std::vector<setupAgentSpec>& agents,
                                const std::vector<std::string>& marked);
// The menu question's default answer: the positions of `ids` joined by ",", or "0".
std::string setupDefaultAgentSelection(const std::vector<setupAgentSpec>& agents,
                                       const std::vector<std::string>& ids);
// The ids a menu answer chooses; "unsupported setup agent selection %q" for a bad piece.
base::Result<std::vector<std::string>> parseSetupAgentMenuSelection(
    const std::vector<setupAgentSpec>& agents, std::string_view answer);
// The review screen "Review before apply".
base::Error setupWriteConfirmation(std::ostream& out, const setupConfirmationPlan& plan);
// The review screen on the prompter's output, then "Apply these changes now" (default yes);
// no fails with "setup cancelled before making changes".
base::Error setupConfirmPlan(cli::setupPrompter& prompter, const setupConfirmationPlan& plan);

// One password answer: on a terminal with echo off (turned off on the terminal itself, put back
// also on an interrupt; a terminal whose echo cannot be turned off fails with "cannot disable
// terminal echo"), else visibly with the label followed by " (input is visible)".
struct passwordAttempt {
  base::SecretString text;  // trimmed
  bool eof = false;         // input ended before anything was read
};
base::Result<passwordAttempt> promptPasswordAttempt(cli::setupPrompter& prompter,
                                                    std::string_view label);

// "" for a blank detail; a detail that mentions a keychain or keyring (any case) is trimmed and
// gets the prefix "OS keyring unavailable (this is not your VELK master password): "; others are
// trimmed.
std::string setupConvenienceDetailForDisplay(std::string_view detail);

// The human summary.
base::Error renderSetupSummary(std::ostream& out, const setupSummary& summary);
std::string setupSummaryAgentLine(const std::ostream& out, const setupAgentOutcome& outcome);
std::string setupSummarySecretLine(const std::ostream& out, const secretops::MutationView& view);
std::string setupSummaryAppLine(const std::ostream& out, const setupAppOutcome& outcome);

}  // namespace velk::app::setupops
