// The line prompter of the setup wizard and `app connect`: text and yes/no questions.
//
// The caller chooses where the questions go (the setup wizard passes its error stream) and
// what is read (standard input by default). A prompter belongs to one command run and one
// thread. Input is read through the caller's stream, so whatever it buffered ahead answers the
// next question asked over the same stream.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace velk::app::cli {

struct setupPrompter {
  std::istream* reader = nullptr;  // the input the answers come from
  std::ostream* out = nullptr;     // receives the questions
  std::optional<int> file;         // the input as an open file descriptor, when it is one
  ttyutil::echoOffFunc echoOff = ttyutil::EchoOff;  // hides a typed answer on a terminal `file`
  // The environment of the run that asks (whether `file` is a terminal, the variables and files
  // the wizard reads); set by `newSetupPrompter`.
  const base::Environment* env = nullptr;
};

// A prompter over `in` (std::cin when null) writing to `out` (discarded when null), in `env`.
setupPrompter newSetupPrompter(std::istream* in, std::ostream* out, const base::Environment& env);
// Whether the prompter reads from a terminal (an open file its environment calls one).
bool readsFromTerminal(const setupPrompter& p);

// One line of input up to and including its line break, or to the end of the input. A line that
// may hold a secret is read as `base::SecretString`, straight into wiping memory.
template <class Text>
struct promptLine {
  Text text;
  bool ended = false;  // the input ended (with or without a line)
};
// Reads byte by byte from the stream's buffer, so nothing after the line is consumed; a bad
// stream, or a buffer that throws, gives "read: input error". Made for std::string and
// base::SecretString.
template <class Text>
base::Result<promptLine<Text>> readPromptLine(std::istream& in);

struct promptAnswer {
  std::string text;
  bool eof = false;  // the input ended before a single character was read
};

// Asks "label [shown]: " (or "label: " for an empty default), reads one line and writes a line
// break; a blank answer gives the default.
base::Result<promptAnswer> promptStringWithEOF(setupPrompter& p, std::string_view label,
                                               std::string_view defaultAnswer,
                                               std::string_view shownDefault);
base::Result<std::string> promptString(setupPrompter& p, std::string_view label,
                                       std::string_view defaultAnswer);
base::Result<std::string> promptStringWithDisplayDefault(setupPrompter& p, std::string_view label,
                                                         std::string_view defaultAnswer,
                                                         std::string_view shownDefault);
// One asking of a yes/no question: the answer as typed, and whether the input ended before
// anything was typed.
struct yesNoReply {
  std::string text;
  bool ended = false;
};
using askOnceFunc = std::function<base::Result<yesNoReply>()>;

// How often a yes/no question is asked before an answer that is neither fails.
inline constexpr int kYesNoAttempts = 3;

// The one reading of every yes/no question. `ask` writes the question and reads one answer;
// "y", "yes", "n" and "no" (any case, white space trimmed) decide, an empty answer and the end of
// the input give the default. Any other answer writes "Please answer y or n." and a line break
// to `out` (when given) and asks again; after `kYesNoAttempts` such answers, or when the input
// ends after one, it fails with E_USER_INPUT (exit status 2) rather than guess. Errors of `ask`
// are returned.
base::Result<bool> askYesNo(const askOnceFunc& ask, std::ostream* out, bool defaultAnswer);

// Asks "label [Y/n]: " or "label [y/N]: " and writes a line break after the answer, read by
// `askYesNo`.
base::Result<bool> promptBool(setupPrompter& p, std::string_view label, bool defaultValue);

}  // namespace velk::app::cli
