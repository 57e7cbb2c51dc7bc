/*
 * Asks questions on one stream and reads the answers a line at a time from another. Both kinds of
 * question write the prompt, read through `readPromptLine`, then write a line break before the
 * answer is judged. Text questions fall back to their default on a blank answer; yes-or-no
 * questions go through `askYesNo`, which can ask again after an unclear word. A read or write
 * error ends the question at once, while the end of the input is passed on as a flag.
 */
#include "app/cli/prompter.hpp"

#include <fmt/format.h>

#include <iostream>

#include "app/cli/errors.hpp"
#include "app/cli/stream_write.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/quote.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"

namespace velk::app::cli {
namespace {

// A stream that accepts and drops everything.
class discardBuf : public std::streambuf {
 protected:
  // Must not give end-of-file, which the stream would take as a failed write; `not_eof` yields
  // another value even when `ch` is end-of-file itself.
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::ostream& discardStream() {
  static discardBuf buf;
  static std::ostream stream(&buf);
  return stream;
}

}  // namespace

template <class Text>
base::Result<promptLine<Text>> readPromptLine(std::istream& in) {
  const base::AwaitingInput waiting;
  promptLine<Text> r;
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr || in.bad()) return base::Fail(base::Error::New("read: input error"));
  // Each question reads the terminal anew, also after an end-of-file key at the one before.
  ttyutil::ReadAgainAfterEnd(in);
  for (;;) {
    std::streambuf::int_type ch;
    try {
      // Takes characters from the buffer one by one and stops after the line break, so the
      // following line stays for the next question. The end of the input is no error: "yes"
      // without a line break gives that text with `ended` set.
      ch = buf->sbumpc();
    } catch (...) {
      return base::Fail(base::Error::New("read: input error"));
    }
    if (std::streambuf::traits_type::eq_int_type(ch, std::streambuf::traits_type::eof())) {
      r.ended = true;
      return r;
    }
    r.text.push_back(std::streambuf::traits_type::to_char_type(ch));
    if (r.text.back() == '\n') return r;
  }
}

// The template body lives in this source file, so each text type that callers use needs its own
// line here.
template base::Result<promptLine<std::string>> readPromptLine(std::istream&);
template base::Result<promptLine<base::SecretString>> readPromptLine(std::istream&);

setupPrompter newSetupPrompter(std::istream* in, std::ostream* out, const base::Environment& env) {
  setupPrompter p;
  p.env = &env;
  p.reader = in != nullptr ? in : &std::cin;
  p.out = out != nullptr ? out : &discardStream();
  // Needs `reader` to be set already, as the file is looked up from it.
  p.file = ttyutil::StdinFile(*p.reader);
  return p;
}

bool readsFromTerminal(const setupPrompter& p) {
  return p.env != nullptr && ttyutil::IsCharDevice(p.file, *p.env);
}

base::Result<promptAnswer> promptStringWithEOF(setupPrompter& p, std::string_view label,
                                               std::string_view defaultAnswer,
                                               std::string_view shownDefault) {
  // `shownDefault` appears only when there is a default to return: label "Path", default /home/a/x
  // and shown ~/x ask "Path [~/x]: ".
  std::string question = defaultAnswer.empty() ? fmt::format("{}: ", label)
                                               : fmt::format("{} [{}]: ", label, shownDefault);
  if (base::Error err = writeString(*p.out, question)) return base::Fail(err);
  auto read = readPromptLine<std::string>(*p.reader);
  if (!read) return base::Fail(read.error());
  if (base::Error err = writeString(*p.out, "\n")) return base::Fail(err);
  std::string answer = base::TrimSpace(read->text);
  if (!answer.empty()) return promptAnswer{std::move(answer), false};
  // The flag means that nothing at all was read before the end; blanks followed by the end give
  // the default with the flag unset.
  return promptAnswer{std::string(defaultAnswer), read->ended && read->text.empty()};
}

base::Result<std::string> promptString(setupPrompter& p, std::string_view label,
                                       std::string_view defaultAnswer) {
  return promptStringWithDisplayDefault(p, label, defaultAnswer, defaultAnswer);
}

base::Result<std::string> promptStringWithDisplayDefault(setupPrompter& p, std::string_view label,
                                                         std::string_view defaultAnswer,
                                                         std::string_view shownDefault) {
  auto answer = promptStringWithEOF(p, label, defaultAnswer, shownDefault);
  if (!answer) return base::Fail(answer.error());
  return std::move(answer->text);
}

base::Result<bool> askYesNo(const askOnceFunc& ask, std::ostream* out, bool defaultAnswer) {
  std::string refused;
  for (int attempt = 0; attempt < kYesNoAttempts; ++attempt) {
    auto reply = ask();
    if (!reply) return base::Fail(reply.error());
    const std::string word = base::ToLower(base::TrimSpace(reply->text));
    if (word.empty()) {
      // The end of the input after an answer that was neither is no consent to the default.
      if (reply->ended && !refused.empty()) break;
      return defaultAnswer;
    }
    if (word == "y" || word == "yes") return true;
    if (word == "n" || word == "no") return false;
    // Kept in the case it was typed in, for the error text. It also changes what a later end of
    // input means: "maybe" and then the end fails, while "maybe" and then an empty line takes the
    // default.
    refused = base::TrimSpace(reply->text);
    if (attempt + 1 < kYesNoAttempts && out != nullptr) {
      if (base::Error err = writeString(*out, "Please answer y or n.\n")) return base::Fail(err);
    }
  }
  return base::Fail(withHint(
      newAppError(E_USER_INPUT, fmt::format("{} is not a yes or no answer", base::Quote(refused))),
      "answer y, yes, n or no; an empty answer takes the default"));
}

base::Result<bool> promptBool(setupPrompter& p, std::string_view label, bool defaultValue) {
  const std::string question = fmt::format("{} [{}]: ", label, defaultValue ? "Y/n" : "y/N");
  return askYesNo(
      [&]() -> base::Result<yesNoReply> {
        if (base::Error err = writeString(*p.out, question)) return base::Fail(err);
        auto read = readPromptLine<std::string>(*p.reader);
        if (!read) return base::Fail(read.error());
        if (base::Error err = writeString(*p.out, "\n")) return base::Fail(err);
        return yesNoReply{std::move(read->text), read->ended && read->text.empty()};
      },
      p.out, defaultValue);
}

}  // namespace velk::app::cli
