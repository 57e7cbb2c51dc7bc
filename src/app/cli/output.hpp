// The human side of command output: stage headers with lead lines, aligned key-value blocks,
// bullet lines, coloured outcome and value words, numbered steps and home-relative paths.
//
// Each function decides for itself, from the writer and the environment bound to it
// (`ttyutil::BindEnvironment`; a writer with none is no terminal), whether ANSI colour
// (NO_COLOR empty, TERM not "dumb", the writer itself a terminal) and Unicode glyphs (the same,
// plus a UTF-8 locale) may be used. The global no-colour switch does not enter these tests; it
// only reaches the badge tones of `ui::Colorize`. Functions that give a line give it without
// its line break; functions that write give the first write error and write nothing after it.
// Stateless: any thread may call them, one writer at a time.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/render.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::app::cli {

// One row of a key-value block: the label first, the value second (in display order).
struct labelValue {
  std::string label;
  std::string value;
};

// --- terminal tests ---

// Whether ANSI styling may be written to `out` (checked afresh at every call).
bool setupWriterSupportsColor(const std::ostream& out);
// Whether the Unicode glyph forms may be written: the colour test and a UTF-8 locale.
bool setupWriterSupportsUnicode(const std::ostream& out);
// The first non-empty of LC_ALL, LC_CTYPE and LANG names a UTF-8 locale.
bool localeSupportsUTF8(const base::Environment& env);
// Its upper-case form contains "UTF-8" or "UTF8".
bool localeStringIsUTF8(std::string_view locale);

// --- styling primitives ---

// The text wrapped in the SGR code and the reset when the colour test passes.
std::string setupStyle(const std::ostream& out, std::string_view code, std::string_view text);
// The Unicode or the ASCII form by the Unicode test.
std::string cliGlyph(const std::ostream& out, std::string_view unicode, std::string_view ascii);
// The text dim (callers add their own brackets).
std::string cliMuted(const std::ostream& out, std::string_view text);
// The value coloured by the value table ("yes" green, "no" yellow, paths cyan, ...).
std::string setupSummaryValue(const std::ostream& out, std::string_view value);
// The word coloured by the outcome table ("created" green, "skipped" yellow, ...); other words
// as values.
std::string cliOutcome(const std::ostream& out, std::string_view word);
// "yes" or "no".
std::string setupYesNo(bool value);
// The singular word for a count of exactly 1, else the plural word.
std::string cliPlural(long long count, std::string_view singular, std::string_view plural);

// --- stage and lead ---

// The glyph (coloured with `code`), one blank and the text.
std::string cliLead(const std::ostream& out, std::string_view code, std::string_view unicodeGlyph,
                    std::string_view asciiGlyph, std::string_view text);
// `cliLead` with the bold green success mark.
std::string setupSummaryLead(const std::ostream& out, std::string_view text);
// `cliLead` with the bold yellow warning mark, for a result that must not read as a success.
std::string cliWarningLead(const std::ostream& out, std::string_view text);
// "== title ==", bold cyan.
std::string setupStageHeader(const std::ostream& out, std::string_view title);
// How a stage's lead line is marked.
enum class leadMark { success, warning };
// Unless quiet: the header line and, for a non-blank lead, the lead line; then an empty line.
base::Error cliWriteStageOpts(std::ostream& out, std::string_view title, std::string_view lead,
                              const ui::ColorOptions& opts, leadMark mark = leadMark::success);
base::Error cliWriteStage(std::ostream& out, std::string_view title, std::string_view lead);
// The human result of a simple change: the stage (quiet from the global switch), then the
// "Details" block.
base::Error renderSimpleAction(const base::Context& ctx, std::ostream& out, std::string_view title,
                               std::string_view lead, const std::vector<labelValue>& pairs,
                               leadMark mark = leadMark::success);
// `renderSimpleAction` with the pairs as (label, value).
base::Error renderSimpleActionPairs(const base::Context& ctx, std::ostream& out,
                                    std::string_view title, std::string_view lead,
                                    const std::vector<std::pair<std::string, std::string>>& pairs);
// The colour inputs of `out` under the global switches of `ctx`.
ui::ColorOptions globalColorOptions(const base::Context& ctx, const std::ostream& out);

// --- blocks and lines ---

// An aligned block of the pairs with a non-blank value; nothing at all when none is left.
base::Error cliWriteKeyValues(std::ostream& out, std::string_view title,
                              const std::vector<labelValue>& pairs);
// The title line, each row as a line, then an empty line; nothing for no rows.
base::Error setupWriteKeyValueBlock(std::ostream& out, std::string_view title,
                                    const std::vector<std::string>& rows);
// The title as one bold line.
base::Error cliSection(std::ostream& out, std::string_view title);
// Two blanks, the key padded with blanks to `width` bytes (bold), two blanks, the value.
std::string setupSummaryKeyValueAligned(const std::ostream& out, std::string_view key,
                                        std::string_view value, size_t width);
// Two blanks, the bullet, one blank, the label; then two blanks and the non-blank extra parts
// joined by two blanks.
std::string cliBullet(const std::ostream& out, std::string_view label,
                      const std::vector<std::string>& extras);
// Two blanks, "<number>." (bold cyan), one blank, the text.
std::string setupSummaryStepLine(const std::ostream& out, int number, std::string_view text);

// --- stage lines of the setup wizard ---

// "config", "numeric", "dash", "indented", "text", or "" for a blank line.
std::string setupStageLineKind(std::string_view line);
// The styled form of one wizard line (no line break).
std::string setupStageLine(const std::ostream& out, std::string_view line);
// Whether an empty line goes between the two lines.
bool setupShouldSeparateStageLines(std::string_view previous, std::string_view next);

struct numericPrefix {
  std::string prefix;  // "1." to "10."
  std::string rest;    // the text after the prefix and its blank
  bool found = false;
};
// Finds "10. " down to "1. " at the start of the text.
numericPrefix setupSplitNumericPrefix(std::string_view text);

// --- paths ---

// The path with the home directory of `env` shortened to "~" (unchanged when the lookup fails).
std::string setupDisplayPath(std::string_view path, const base::Environment& env);
// The same with the environment bound to the writer the path is shown on (unchanged without one).
std::string cliDisplayPath(const std::ostream& out, std::string_view path);

}  // namespace velk::app::cli
