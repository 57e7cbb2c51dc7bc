#include "app/cli/output.hpp"

#include <fmt/format.h>

#include <array>

#include "app/cli/global_flags.hpp"
#include "app/cli/stream_write.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velk::app::cli {
namespace {

// Parameters of ANSI style sequences, which `setupStyle` places between the escape introducer and
// the final "m". "1;32" combines bold (1) with green (32).
constexpr std::string_view kBoldGreen = "1;32";
constexpr std::string_view kBoldYellow = "1;33";
constexpr std::string_view kBoldCyan = "1;36";
constexpr std::string_view kCyan = "36";
constexpr std::string_view kBold = "1";
constexpr std::string_view kDim = "2";

// Matched against the untrimmed line, so the three leading spaces are part of the match.
// `setupStageLineKind` and `setupStageLine` share it and so agree on what a config line is.
constexpr std::string_view kConfigPrefix = "   config: ";

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

std::string normalisedWord(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

}  // namespace

bool localeStringIsUTF8(std::string_view locale) {
  std::string upper(locale);
  // Upper-casing the ASCII letters lets one search cover spellings such as "en_US.utf8" and
  // "C.UTF-8".
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos;
}

bool localeSupportsUTF8(const base::Environment& env) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::string value = env.processes.Getenv(name).value_or("");
    // The first non-empty variable decides alone: LC_ALL=C gives false even when LANG is
    // en_US.UTF-8. An empty variable counts as unset.
    if (!value.empty()) return localeStringIsUTF8(value);
  }
  return false;
}

// Colour needs a known environment for the writer, an unset or empty NO_COLOR, a TERM other than
// "dumb" and a character device behind the stream. A writer without an environment gets plain
// text.
bool setupWriterSupportsColor(const std::ostream& out) {
  const base::Environment* env = ttyutil::EnvironmentOf(out);
  if (env == nullptr) return false;
  if (!env->processes.Getenv("NO_COLOR").value_or("").empty()) return false;
  if (base::ToLower(env->processes.Getenv("TERM").value_or("")) == "dumb") return false;
  return ttyutil::IsCharDevice(ttyutil::WriterFile(out), *env);
}

bool setupWriterSupportsUnicode(const std::ostream& out) {
  // The order matters: the colour check is false when the writer has no environment, and the short
  // circuit then keeps the null pointer from being dereferenced. It also means that NO_COLOR
  // selects the ASCII glyphs.
  return setupWriterSupportsColor(out) && localeSupportsUTF8(*ttyutil::EnvironmentOf(out));
}

// The closing sequence resets all attributes, so styled text should not be nested: the outer style
// would end where the inner one does. The escape codes also add to the string's size, so padding
// has to be done before styling.
std::string setupStyle(const std::ostream& out, std::string_view code, std::string_view text) {
  if (!setupWriterSupportsColor(out)) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

std::string cliGlyph(const std::ostream& out, std::string_view unicode, std::string_view ascii) {
  return std::string(setupWriterSupportsUnicode(out) ? unicode : ascii);
}

std::string cliMuted(const std::ostream& out, std::string_view text) {
  return setupStyle(out, kDim, text);
}

// The normalised copy only selects the colour; the value is printed with its own case and spacing.
// Paths, recognised by a leading "~" or "/", are cyan, and unlisted values stay plain.
std::string setupSummaryValue(const std::ostream& out, std::string_view value) {
  const std::string word = normalisedWord(value);
  if (oneOf(word, {"yes", "created", "enabled", "updated", "enabled when available"})) {
    return setupStyle(out, kBoldGreen, value);
  }
  if (oneOf(word, {"no", "disabled", "unavailable", "skip for now"})) {
    return setupStyle(out, kBoldYellow, value);
  }
  if (oneOf(word, {"existing", "unchanged"})) return setupStyle(out, kBoldCyan, value);
  if (base::HasPrefix(word, "~") || base::HasPrefix(word, "/")) {
    return setupStyle(out, kCyan, value);
  }
  return std::string(value);
}

std::string cliOutcome(const std::ostream& out, std::string_view word) {
  const std::string w = normalisedWord(word);
  if (oneOf(w, {"ok", "bound", "copied", "hidden", "deleted", "exposed", "adopted", "created",
                "updated", "written", "exported", "restored", "connected", "installed",
                "initialized", "disconnected"})) {
    return setupStyle(out, kBoldGreen, word);
  }
  if (oneOf(w, {"existing", "unchanged"})) return setupStyle(out, kBoldCyan, word);
  if (oneOf(w, {"skipped", "missing", "preview", "would_adopt", "already_hidden",
                "already_exposed"})) {
    return setupStyle(out, kBoldYellow, word);
  }
  // Words not listed above get the summary colours, so "enabled" is green and "disabled" yellow
  // without being repeated here.
  return setupSummaryValue(out, word);
}

std::string setupYesNo(bool value) { return value ? "yes" : "no"; }

std::string cliPlural(long long count, std::string_view singular, std::string_view plural) {
  return std::string(count == 1 ? singular : plural);
}

// Only the glyph is styled, not the text. On a writer without colour a success lead for "Saved"
// reads "[ok] Saved".
std::string cliLead(const std::ostream& out, std::string_view code, std::string_view unicodeGlyph,
                    std::string_view asciiGlyph, std::string_view text) {
  return fmt::format("{} {}", setupStyle(out, code, cliGlyph(out, unicodeGlyph, asciiGlyph)), text);
}

std::string setupSummaryLead(const std::ostream& out, std::string_view text) {
  return cliLead(out, kBoldGreen, "✓", "[ok]", text);
}

std::string cliWarningLead(const std::ostream& out, std::string_view text) {
  return cliLead(out, kBoldYellow, "!", "[warn]", text);
}

std::string setupStageHeader(const std::ostream& out, std::string_view title) {
  return setupStyle(out, kBoldCyan, fmt::format("== {} ==", title));
}

// `Quiet` drops the header and the lead, but the closing blank line is written in either case. A
// blank lead drops only its own line.
base::Error cliWriteStageOpts(std::ostream& out, std::string_view title, std::string_view lead,
                              const ui::ColorOptions& opts, leadMark mark) {
  if (!opts.Quiet) {
    if (base::Error err = writeLine(out, setupStageHeader(out, title))) return err;
    if (!base::TrimSpace(lead).empty()) {
      const std::string line =
          mark == leadMark::warning ? cliWarningLead(out, lead) : setupSummaryLead(out, lead);
      if (base::Error err = writeLine(out, line)) return err;
    }
  }
  return writeString(out, "\n");
}

base::Error cliWriteStage(std::ostream& out, std::string_view title, std::string_view lead) {
  return cliWriteStageOpts(out, title, lead, ui::ColorOptions{});
}

base::Error renderSimpleAction(const base::Context& ctx, std::ostream& out, std::string_view title,
                               std::string_view lead, const std::vector<labelValue>& pairs,
                               leadMark mark) {
  ui::ColorOptions opts;
  // The quiet switch affects the stage only; the "Details" block is still written.
  opts.Quiet = globalFlagsFromContext(ctx).quiet;
  if (base::Error err = cliWriteStageOpts(out, title, lead, opts, mark)) return err;
  return cliWriteKeyValues(out, "Details", pairs);
}

base::Error renderSimpleActionPairs(const base::Context& ctx, std::ostream& out,
                                    std::string_view title, std::string_view lead,
                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<labelValue> rows;
  rows.reserve(pairs.size());
  for (const auto& [label, value] : pairs) rows.push_back({label, value});
  return renderSimpleAction(ctx, out, title, lead, rows);
}

ui::ColorOptions globalColorOptions(const base::Context& ctx, const std::ostream& out) {
  globalFlags flags = globalFlagsFromContext(ctx);
  return ui::ColorOptions{.Interactive = ui::IsInteractiveWriter(out),
                          .Disable = flags.noColor,
                          .NoColorEnv = ui::NoColorRequested(out),
                          .Quiet = flags.quiet,
                          .Verbose = flags.verbose};
}

// Works in two passes, because the column width must be known before the first row is formatted.
// Pairs with a blank value are dropped before they can widen the column. With the labels "Vault"
// and "Project" the width is 7, so "Vault" gets two spaces of padding. The kept pointers refer
// into `pairs`, which outlives them.
base::Error cliWriteKeyValues(std::ostream& out, std::string_view title,
                              const std::vector<labelValue>& pairs) {
  std::vector<const labelValue*> kept;
  size_t width = 0;
  for (const labelValue& pair : pairs) {
    if (base::TrimSpace(pair.value).empty()) continue;
    kept.push_back(&pair);
    width = std::max(width, pair.label.size());
  }
  std::vector<std::string> rows;
  rows.reserve(kept.size());
  for (const labelValue* pair : kept) {
    rows.push_back(setupSummaryKeyValueAligned(out, pair->label, pair->value, width));
  }
  return setupWriteKeyValueBlock(out, title, rows);
}

base::Error setupWriteKeyValueBlock(std::ostream& out, std::string_view title,
                                    const std::vector<std::string>& rows) {
  // Without rows neither the title nor the trailing blank line is written, so an empty block
  // leaves no trace.
  if (rows.empty()) return {};
  if (base::Error err = cliSection(out, title)) return err;
  for (const std::string& row : rows) {
    if (base::Error err = writeLine(out, row)) return err;
  }
  return writeString(out, "\n");
}

base::Error cliSection(std::ostream& out, std::string_view title) {
  return writeLine(out, setupStyle(out, kBold, title));
}

std::string setupSummaryKeyValueAligned(const std::ostream& out, std::string_view key,
                                        std::string_view value, size_t width) {
  std::string padded(key);
  // Padding comes before styling, since escape codes would count towards the size without taking
  // up columns. A key longer than `width` is left whole.
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  return fmt::format("  {}  {}", setupStyle(out, kBold, padded), setupSummaryValue(out, value));
}

std::string cliBullet(const std::ostream& out, std::string_view label,
                      const std::vector<std::string>& extras) {
  std::string line = fmt::format("  {} {}", setupStyle(out, kBoldCyan, cliGlyph(out, "•", "-")),
                                 setupStyle(out, kBold, label));
  std::vector<std::string> kept;
  for (const std::string& part : extras) {
    // Blank extras are dropped so that the join leaves no wider gaps between the others.
    if (!base::TrimSpace(part).empty()) kept.push_back(part);
  }
  if (!kept.empty()) {
    line += "  ";
    line += base::Join(kept, "  ");
  }
  return line;
}

std::string setupSummaryStepLine(const std::ostream& out, int number, std::string_view text) {
  return fmt::format("  {} {}", setupStyle(out, kBoldCyan, fmt::format("{}.", number)), text);
}

// Accepts the numbers 1 to 10, and only when a space follows the dot: "3. Run it" gives "3." and
// "Run it", while "3.Run" and "11. Run" are not found. The size check comes first so that the
// character after the prefix can be read.
numericPrefix setupSplitNumericPrefix(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kPrefixes = {"10.", "9.", "8.", "7.", "6.",
                                                                 "5.",  "4.", "3.", "2.", "1."};
  for (std::string_view prefix : kPrefixes) {
    if (text.size() > prefix.size() && base::HasPrefix(text, prefix) &&
        text[prefix.size()] == ' ') {
      return {std::string(prefix), std::string(text.substr(prefix.size() + 1)), true};
    }
  }
  return {};
}

// The order of the tests matters. A config line also starts with three spaces and would count as
// "indented" if it were tested later. Numbers and dashes are looked for in the trimmed line, so "
// - x" is "dash" and not "indented".
std::string setupStageLineKind(std::string_view line) {
  const std::string trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return "";
  if (base::HasPrefix(line, kConfigPrefix)) return "config";
  if (setupSplitNumericPrefix(trimmed).found) return "numeric";
  if (base::HasPrefix(trimmed, "-")) return "dash";
  if (base::HasPrefix(line, "   ")) return "indented";
  return "text";
}

std::string setupStageLine(const std::ostream& out, std::string_view line) {
  const std::string trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return "";
  if (base::HasPrefix(line, kConfigPrefix)) {
    return fmt::format("   {}: {}", setupStyle(out, kBold, "config"),
                       setupSummaryValue(out, line.substr(kConfigPrefix.size())));
  }
  // This test is looser than `setupSplitNumericPrefix`, as it asks for no space after the dot. A
  // line such as "2.5 GB" is thus list-like but does not split, and is printed with two spaces in
  // front and no bullet.
  bool listLike = base::HasPrefix(trimmed, "-") || base::HasPrefix(trimmed, "10.");
  for (char digit = '1'; digit <= '9' && !listLike; ++digit) {
    listLike = trimmed.size() >= 2 && trimmed[0] == digit && trimmed[1] == '.';
  }
  if (listLike) {
    numericPrefix split = setupSplitNumericPrefix(trimmed);
    if (split.found) {
      return fmt::format("  {} {}", setupStyle(out, kBoldCyan, split.prefix), split.rest);
    }
    return fmt::format("  {}", line);
  }
  // Lines that bring their own indentation pass through unchanged, without a bullet.
  if (base::HasPrefix(line, "   ")) return std::string(line);
  return fmt::format("  {} {}", setupStyle(out, kCyan, cliGlyph(out, "•", "-")), line);
}

// Asks for a gap where steps and plain text meet, in either direction. Text ending in ":" is taken
// as the introduction to the steps after it: "Next:" followed by "1. Run it" stays together, while
// "Done" followed by "1. Run it" is separated.
bool setupShouldSeparateStageLines(std::string_view previous, std::string_view next) {
  const std::string prev = setupStageLineKind(previous);
  const std::string nxt = setupStageLineKind(next);
  if (prev == "numeric" && nxt == "text") return true;
  if (prev == "text" && nxt == "numeric") {
    return !base::HasSuffix(base::TrimSpace(previous), ":");
  }
  return false;
}

std::string setupDisplayPath(std::string_view path, const base::Environment& env) {
  auto home = env.processes.UserHomeDir();
  if (!home) return std::string(path);
  if (path == *home) return "~";
  // The added "/" limits the match to whole path components: with the home /home/ab, the path
  // /home/ab/x becomes "~/x" but /home/abc stays as it is.
  if (base::HasPrefix(path, *home + "/")) {
    return "~/" + std::string(path.substr(home->size() + 1));
  }
  return std::string(path);
}

std::string cliDisplayPath(const std::ostream& out, std::string_view path) {
  const base::Environment* env = ttyutil::EnvironmentOf(out);
  // A writer without an environment has no home directory to compare with, so the path is shown in
  // full.
  return env != nullptr ? setupDisplayPath(path, *env) : std::string(path);
}

}  // namespace velk::app::cli
