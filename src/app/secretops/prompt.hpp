// Typing secrets: the terminal prompt of the secret commands, the collection of the secrets
// a command writes, and the settling of an add whose name already exists.
//
// Every prompt text, menu and echo goes to the error stream; answers are read a line at a
// time from the input stream. A value is always read with the terminal's echo off when the
// input is a terminal; when echo cannot be switched off there the read fails rather than show
// the value. A prompt belongs to one command on one thread.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/secretops/deps.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// One secret to write, in the order given or typed.
struct secretInput {
  std::string name;
  base::SecureBytes value;
};

// The command line's terminal prompt over an input and an error stream.
class TerminalPrompt final : public Prompt {
 public:
  // `echoOff` switches echo off on a terminal input (tests pass their own).
  TerminalPrompt(std::istream& in, std::ostream& out, std::ostream& err,
                 ttyutil::echoOffFunc echoOff = ttyutil::EchoOff)
      : in_(in), out_(out), err_(err), echoOff_(std::move(echoOff)) {}

  // "Secret <name> already exists." with the four-choice menu; "1" replace, "2" rename (then
  // asks "New key name"), "3" skip, anything else (the end of input too) cancel.
  base::Result<CollisionAnswer> Collision(std::string_view name) override;
  // "<question>? [Y/n]: " or "[y/N]: ", read by `askYesNo` (empty gives the default).
  base::Result<bool> Confirm(std::string_view question, bool defaultAnswer) override;
  // "<label>: ", then one line trimmed of white space (the end of input is an answer).
  base::Result<std::string> Line(std::string_view label) override;
  // "Value: ", then one line with only its line terminator removed. On a terminal echo is off
  // while it is typed (and a line break is written after it); a terminal whose echo cannot be
  // switched off fails the read, naming --from-stdin and --from-file.
  base::Result<base::SecureBytes> SecretValue(std::string_view name) override;

  // True when the input stream is an open descriptor that is a terminal (isatty).
  bool Interactive() const;

 private:
  struct rawLine {
    base::SecureBytes text;  // without the line feed
    bool eof = false;
  };
  base::Result<rawLine> readLine();
  base::Error write(std::string_view text);

  std::istream& in_;
  std::ostream& out_;  // carried for the record; the prompt never writes to it
  std::ostream& err_;
  ttyutil::echoOffFunc echoOff_;
};

// A `TerminalPrompt` over the streams.
PromptPtr NewTerminalPrompt(std::istream& in, std::ostream& out, std::ostream& err);
// True only for a `TerminalPrompt` that reads from a terminal.
bool TerminalPromptIsInteractive(const PromptPtr& prompt);

// The secret name of a command-line word: the part before a first "=", trimmed. Empty fails
// with "secret name is required"; a word holding "=" fails with "refusing secret value on argv:
// use interactive prompt, --from-stdin, or --from-file (value visible in ps/history)"; a name
// that `store::ValidateItemName` refuses fails with its error.
base::Result<std::string> secretNameFromArg(std::string_view arg);
// Secrets named on the command line (`secretNameFromArg`), each value asked with
// `SecretValue` in order; a refused name fails before its value is asked.
base::Result<std::vector<secretInput>> secretInputsFromArgs(const std::vector<std::string>& names,
                                                            Prompt& prompt);
// The secrets to add: `secretInputsFromArgs` for names, else the loop "Key name" (empty fails
// with "key name is required", a name `store::ValidateItemName` refuses with its error), the
// value, "Add another" (default yes).
base::Result<std::vector<secretInput>> secretAddInputs(const std::vector<std::string>& names,
                                                       Prompt& prompt);
// The secrets to update: `secretInputsFromArgs` for names, else one "Key name" and its value.
base::Result<std::vector<secretInput>> secretUpdateInputs(const std::vector<std::string>& names,
                                                          Prompt& prompt);
// Fails with "<command>: empty value for %q; <outcome>" at the first input whose value is empty
// (what a closed or empty standard input answers), before anything is written.
base::Error refuseEmptyValues(const std::vector<secretInput>& inputs, std::string_view command,
                              std::string_view outcome);

// Settles an add of `name`: no live item of that name gives "created"; otherwise the trimmed
// `onConflict` decides ("skip" gives "skipped", "replace" "updated", any other word fails with
// "secret %q already exists"), and without one the prompt's collision menu decides (a rename
// is settled again under the new name; cancel fails with "secret add cancelled"). The value
// passes through unchanged. `getItem` looks a name up; other errors than "item not found" are
// returned.
using getItemFunc =
    std::function<base::Result<store::Item>(store::Handle& handle, std::string_view name)>;
base::Result<AddCollision> ResolveAddCollision(store::Handle& handle, std::string_view name,
                                               base::ByteView value, std::string_view onConflict,
                                               Prompt* prompt, const getItemFunc& getItem);

}  // namespace velk::app::secretops
