/*
 * Asks for secret names and values at a prompt or takes the names from command-line words, and
 * decides what an add does when its name is taken. Questions go out through one flushed write to
 * the error stream; answers come in through one line reader, except a value typed at a terminal,
 * which is read with echo off. The collecting functions check a name, ask for its value and append
 * the pair, and the first error ends the run without returning the pairs gathered so far. Settling
 * a collision loops over lookup and answer until the name is free or a choice ends it.
 */
#include "app/secretops/prompt.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/cli/prompter.hpp"
#include "app/secretops/values.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "store/item_names.hpp"

namespace velk::app::secretops {
namespace {

// The typed value: the line without a carriage return before its line feed.
base::SecureBytes withoutLineTerminator(base::SecureBytes line) {
  if (!line.empty() && line[line.size() - 1] == '\r') line.resize(line.size() - 1);
  return line;
}

}  // namespace

// The flush matters because a prompt has no line end and could otherwise stay buffered while the
// read waits. The stream is tested after the flush, so a failure in either step is reported before
// anything is read.
base::Error TerminalPrompt::write(std::string_view text) {
  err_ << text;
  err_.flush();
  if (!err_) return base::NewError("write prompt: error stream failed");
  return {};
}

// Takes bytes straight from the stream buffer into secure memory, with no ordinary string in
// between. Input that ends without a line feed still counts: "abc" and then the end gives text
// "abc" with eof set.
base::Result<TerminalPrompt::rawLine> TerminalPrompt::readLine() {
  const base::AwaitingInput waiting;
  rawLine line;
  // Each question reads the terminal anew, also after an end-of-file key at the one before.
  ttyutil::ReadAgainAfterEnd(in_);
  for (;;) {
    std::istream::int_type c =
        in_.rdbuf() ? in_.rdbuf()->sbumpc() : std::istream::traits_type::eof();
    if (std::istream::traits_type::eq_int_type(c, std::istream::traits_type::eof())) {
      // A stream buffer reports read failures and the end of input alike; standard input's C
      // stream, which it reads through, tells them apart.
      if (base::Error e = inputReadError(in_, errno)) return base::Fail(e);
      line.eof = true;
      // Reading through the buffer leaves the stream's own state untouched, so the end is recorded
      // by hand.
      in_.setstate(std::ios::eofbit);
      return line;
    }
    char ch = std::istream::traits_type::to_char_type(c);
    if (ch == '\n') return line;
    line.text.append(std::string_view(&ch, 1));
  }
}

bool TerminalPrompt::Interactive() const {
  std::optional<int> fd = ttyutil::StdinFile(in_);
  return fd.has_value() && ::isatty(*fd) == 1;
}

base::Result<std::string> TerminalPrompt::Line(std::string_view label) {
  if (base::Error e = write(std::string(label) + ": ")) return base::Fail(e);
  auto line = readLine();
  if (!line) return base::Fail(line.error());
  return base::TrimSpace(line->text.view());
}

base::Result<bool> TerminalPrompt::Confirm(std::string_view question, bool defaultAnswer) {
  const std::string text =
      std::string(question) + "? " + (defaultAnswer ? "[Y/n]" : "[y/N]") + ": ";
  // The callback writes the question and reads the reply as one step, so a repeated call shows the
  // prompt again before it reads.
  return cli::askYesNo(
      [&]() -> base::Result<cli::yesNoReply> {
        if (base::Error e = write(text)) return base::Fail(e);
        auto line = readLine();
        if (!line) return base::Fail(line.error());
        // The end of input is reported only when nothing came before it. A final "y" without a
        // line feed is an answer, and a bare Enter is empty text with the flag false, which keeps
        // it apart from a closed input.
        return cli::yesNoReply{std::string(line->text.view()), line->eof && line->text.empty()};
      },
      &err_, defaultAnswer);
}

base::Result<Prompt::CollisionAnswer> TerminalPrompt::Collision(std::string_view name) {
  std::string menu = "Secret " + std::string(name) +
                     " already exists.\n\n1. Replace existing value\n2. Save under a different "
                     "name\n3. Skip this secret\n4. Cancel\n\nChoice: ";
  if (base::Error e = write(menu)) return base::Fail(e);
  auto line = readLine();
  if (!line) return base::Fail(line.error());
  std::string choice = base::TrimSpace(line->text.view());
  if (choice == "1") return CollisionAnswer{"replace", ""};
  if (choice == "2") {
    auto newName = Line("New key name");
    if (!newName) return base::Fail(newName.error());
    return CollisionAnswer{"rename", *newName};
  }
  if (choice == "3") return CollisionAnswer{"skip", ""};
  // An empty line lands here too, so replacing a stored value takes an explicit "1".
  return CollisionAnswer{"cancel", ""};
}

base::Result<base::SecureBytes> TerminalPrompt::SecretValue(std::string_view name) {
  std::optional<int> fd = ttyutil::StdinFile(in_);
  // Without a terminal there is no echo to hide, so piped input takes the plain line reader. The
  // end of input then gives an empty value and no error; `refuseEmptyValues` is the check that
  // catches it.
  if (!fd || ::isatty(*fd) != 1) {
    if (base::Error e = write("Value: ")) return base::Fail(e);
    auto line = readLine();
    if (!line) return base::Fail(line.error());
    return withoutLineTerminator(std::move(line->text));
  }

  // Echo goes off before the prompt shows, so nothing typed after it can be echoed.
  auto restore = echoOff_(*fd);
  if (!restore) {
    return base::Fail(base::Errorf(
        restore.error(),
        "cannot hide the value of {} while it is typed (turn off terminal echo: {}); pass it "
        "with --from-stdin or --from-file instead",
        base::Quote(name), restore.error()));
  }
  // Set up before the prompt is written, so echo comes back on each return below, including a
  // failed write or read.
  const base::ScopeExit restoreEcho([f = std::move(*restore)] {
    if (f) f();
  });
  if (base::Error e = write("Value: ")) return base::Fail(e);
  auto line = ttyutil::ReadHiddenLine(in_, *fd);
  // The Enter key was not echoed, so the line break is written here, before the read result is
  // looked at; a failed read also leaves the cursor on a fresh line. When both fail, the read
  // error is the one returned.
  base::Error newline = write("\n");
  if (!line) return base::Fail(line.error());
  if (newline) return base::Fail(newline);
  return withoutLineTerminator(std::move(line->text));
}

// The prompt keeps references to the streams, so they must outlive it.
PromptPtr NewTerminalPrompt(std::istream& in, std::ostream& out, std::ostream& err) {
  return std::make_shared<TerminalPrompt>(in, out, err);
}

bool TerminalPromptIsInteractive(const PromptPtr& prompt) {
  // The cast gives null for a null prompt as well as for another kind of prompt, so both answer
  // false.
  const auto* terminal = dynamic_cast<const TerminalPrompt*>(prompt.get());
  return terminal != nullptr && terminal->Interactive();
}

base::Result<std::string> secretNameFromArg(std::string_view arg) {
  size_t eq = arg.find('=');
  // With no "=", `eq` is npos and the whole word is taken. The empty check comes first: "=x" fails
  // for its missing name, while "A=x" and "A=" are refused for the "=". That refusal does not
  // repeat the word, which may hold a secret.
  std::string name = base::TrimSpace(arg.substr(0, eq));
  if (name.empty()) return base::Fail(base::NewError("secret name is required"));
  if (eq != std::string::npos) {
    return base::Fail(base::NewError(
        "refusing secret value on argv: use interactive prompt, --from-stdin, or --from-file "
        "(value visible in ps/history)"));
  }
  if (base::Error invalid = store::ValidateItemName(name)) return base::Fail(invalid);
  return name;
}

base::Result<std::vector<secretInput>> secretInputsFromArgs(const std::vector<std::string>& names,
                                                            Prompt& prompt) {
  std::vector<secretInput> inputs;
  // Checking and asking alternate: for "A" and "B=x", the value of A is asked before the second
  // word is refused. A name given twice is asked twice and kept twice.
  for (const std::string& arg : names) {
    auto name = secretNameFromArg(arg);
    if (!name) return base::Fail(name.error());
    auto value = prompt.SecretValue(*name);
    if (!value) return base::Fail(value.error());
    inputs.push_back({std::move(*name), std::move(*value)});
  }
  return inputs;
}

base::Result<std::vector<secretInput>> secretAddInputs(const std::vector<std::string>& names,
                                                       Prompt& prompt) {
  if (!names.empty()) return secretInputsFromArgs(names, prompt);
  std::vector<secretInput> inputs;
  for (;;) {
    auto name = prompt.Line("Key name");
    if (!name) return base::Fail(name.error());
    if (name->empty()) return base::Fail(base::NewError("key name is required"));
    if (base::Error invalid = store::ValidateItemName(*name)) return base::Fail(invalid);
    auto value = prompt.SecretValue(*name);
    if (!value) return base::Fail(value.error());
    inputs.push_back({std::move(*name), std::move(*value)});
    // Yes is the default, so a bare Enter goes on to another name, and only a no returns the
    // collected secrets.
    auto another = prompt.Confirm("Add another", true);
    if (!another) return base::Fail(another.error());
    if (!*another) return inputs;
  }
}

base::Error refuseEmptyValues(const std::vector<secretInput>& inputs, std::string_view command,
                              std::string_view outcome) {
  for (const secretInput& input : inputs) {
    // Only the length counts here; a value of one space passes.
    if (input.value.empty()) {
      return base::NewError("{}: empty value for {}; {}", command, base::Quote(input.name),
                            outcome);
    }
  }
  return {};
}

base::Result<std::vector<secretInput>> secretUpdateInputs(const std::vector<std::string>& names,
                                                          Prompt& prompt) {
  if (!names.empty()) return secretInputsFromArgs(names, prompt);
  auto name = prompt.Line("Key name");
  if (!name) return base::Fail(name.error());
  if (!name->empty()) {
    if (base::Error invalid = store::ValidateItemName(*name)) return base::Fail(invalid);
  }
  auto value = prompt.SecretValue(*name);
  if (!value) return base::Fail(value.error());
  std::vector<secretInput> inputs;
  // Appended by move, since a braced initializer list would copy its elements, the secret value
  // among them.
  inputs.push_back({std::move(*name), std::move(*value)});
  return inputs;
}

base::Error NewSecretExistsError(std::string name) {
  // The text must be built first, because the next line moves `name` into the payload.
  std::string text = fmt::format("secret {} already exists", base::Quote(name));
  return base::Error::WithPayload(SecretExistsError{std::move(name)}, std::move(text));
}

base::Result<AddCollision> ResolveAddCollision(store::Handle& handle, std::string_view name,
                                               base::ByteView value, std::string_view onConflict,
                                               Prompt* prompt, const getItemFunc& getItem) {
  std::string current(name);
  std::string conflict = base::TrimSpace(onConflict);
  // Captures `current` by reference, so the outcome carries the name reached after renames. If A
  // exists, the answer renames it to B and B is free, the result is B with "created". The value is
  // copied, so the result does not depend on the caller's bytes.
  auto settled = [&](std::string outcome) {
    return AddCollision{current, base::SecureBytes(value.data(), value.size()), std::move(outcome)};
  };
  for (;;) {
    auto existing = getItem(handle, current);
    if (!existing) {
      // Only "not found" means the name is free. Treating another lookup error that way could
      // report "created" for a name that exists.
      if (base::Is(existing.error(), store::ErrItemNotFound)) return settled("created");
      return base::Fail(existing.error());
    }
    // Checked before the prompt, so a given word settles the collision without a question. An
    // unknown word matters only once a collision occurs; for a free name it goes unnoticed.
    if (!conflict.empty()) {
      if (conflict == "skip") return settled("skipped");
      if (conflict == "replace") return settled("updated");
      return base::Fail(NewSecretExistsError(current));
    }
    // A null prompt is allowed and means nobody can be asked, so the collision becomes an error.
    if (prompt == nullptr) return base::Fail(NewSecretExistsError(current));
    auto answer = prompt->Collision(current);
    if (!answer) return base::Fail(answer.error());
    if (answer->Choice == "replace") return settled("updated");
    if (answer->Choice == "skip") return settled("skipped");
    if (answer->Choice != "rename") return base::Fail(base::NewError("secret add cancelled"));
    // The new name goes through the lookup again, as it may be taken too; there is no limit on the
    // number of rounds.
    current = answer->NewName;
  }
}

}  // namespace velk::app::secretops
