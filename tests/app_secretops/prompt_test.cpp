// The terminal prompt: line answers, yes/no, the collision menu, and value entry on pipes and on
// a real pseudo-terminal (echo off while typing, blanks kept, echo back on afterwards).
#include "app/secretops/prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "app/ttyutil/ttyutil.hpp"

namespace velk::app::secretops {
namespace {

// Members are initialised in the order of their declaration, so the streams must stay above
// prompt, which is built from them and is destroyed before them.
struct Scripted {
  std::istringstream in;
  std::ostringstream out, err;
  TerminalPrompt prompt;
  explicit Scripted(std::string input) : in(std::move(input)), prompt(in, out, err) {}
};

// The second answer has no line end and still counts. The third read finds the input already ended
// and gives an empty answer, not an error.
TEST(TerminalPrompt_Line, TrimsAndTakesTheEndOfInputAsAnAnswer) {
  Scripted s("  my key \nlast");
  EXPECT_EQ(*s.prompt.Line("Key name"), "my key");
  EXPECT_EQ(*s.prompt.Line("Again"), "last");
  EXPECT_EQ(*s.prompt.Line("Gone"), "");
  // Questions go to the error stream and the output stays empty, so a command's output can be
  // piped without prompts in it.
  EXPECT_EQ(s.err.str(), "Key name: Again: Gone: ");
  EXPECT_EQ(s.out.str(), "");
}

TEST(TerminalPrompt_Confirm, ReadsYesNoAndTheDefault) {
  struct Case {
    std::string answer;
    bool defaultAnswer;
    bool want;
  };
  // An empty line or an ended input gives the default, shown in the question by its capital
  // letter. Other answers are trimmed and compared without case, so " yes " and "YES" both count.
  const std::vector<Case> cases = {
      {"\n", true, true},     {"\n", false, false}, {"Y\n", false, true}, {" yes \n", false, true},
      {"YES\n", false, true}, {"n\n", true, false}, {"", true, true},
  };
  for (const Case& c : cases) {
    Scripted s(c.answer);
    auto got = s.prompt.Confirm("Add another", c.defaultAnswer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.answer;
    EXPECT_EQ(s.err.str(), c.defaultAnswer ? "Add another? [Y/n]: " : "Add another? [y/N]: ");
  }
}

TEST(TerminalPrompt_Confirm, AsksAgainUntilYesOrNo) {
  Scripted again("ye\nn\n");
  auto got = again.prompt.Confirm("Add another", true);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  // "ye" is not taken as the start of yes: the hint is shown and the complete question is asked
  // again.
  EXPECT_EQ(again.err.str(), "Add another? [Y/n]: Please answer y or n.\nAdd another? [Y/n]: ");

  Scripted ended("x\n");
  // After a wrong answer the end of input is an error and not the default, unlike an input that is
  // empty from the start.
  EXPECT_FALSE(ended.prompt.Confirm("Delete it", false).has_value());
}

TEST(TerminalPrompt_Collision, MapsTheMenuChoices) {
  struct Case {
    std::string input;
    std::string choice;
    std::string newName;
  };
  // Choice 2 reads a second line for the new name, and both lines are trimmed. An empty line, an
  // unknown choice and an ended input all cancel, so an unclear answer does not replace a stored
  // secret.
  const std::vector<Case> cases = {
      {"1\n", "replace", ""}, {" 2 \n  NEW_NAME \n", "rename", "NEW_NAME"},
      {"3\n", "skip", ""},    {"4\n", "cancel", ""},
      {"\n", "cancel", ""},   {"x\n", "cancel", ""},
      {"", "cancel", ""},
  };
  for (const Case& c : cases) {
    Scripted s(c.input);
    auto got = s.prompt.Collision("API_KEY");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Choice, c.choice) << c.input;
    EXPECT_EQ(got->NewName, c.newName);
  }
  Scripted s("2\nB\n");
  ASSERT_TRUE(s.prompt.Collision("A"));
  // The name question follows directly on "Choice: " because scripted input is not echoed. On a
  // terminal the typed line would break between them.
  EXPECT_EQ(s.err.str(),
            "Secret A already exists.\n\n1. Replace existing value\n2. Save under a different "
            "name\n3. Skip this secret\n4. Cancel\n\nChoice: New key name: ");
}

TEST(TerminalPrompt_SecretValue, PipedValueKeepsItsBlanksAndLosesItsLineEnd) {
  struct Case {
    std::string input;
    std::string value;
  };
  // Blanks and tabs belong to the value, and just the line end is cut, either LF or CRLF. From
  // "crlf\r\nnext\n" the first line alone is taken. An empty input gives an empty value and no
  // error.
  const std::vector<Case> cases = {
      {"  s3cret value \t\n", "  s3cret value \t"},
      {"crlf\r\nnext\n", "crlf"},
      {"no newline", "no newline"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Scripted s(c.input);
    auto got = s.prompt.SecretValue("REGION");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->str(), c.value);
    EXPECT_EQ(s.err.str(), "Value: ");  // no line break after a value that was not typed
  }
}

TEST(TerminalPrompt_Interactive, OnlyATerminalCounts) {
  Scripted piped("x\n");
  EXPECT_FALSE(piped.prompt.Interactive());

  // /dev/null is a character device but not a terminal.
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  ttyutil::FdIStream in(devNull);
  std::ostringstream out, err;
  TerminalPrompt prompt(in, out, err);
  EXPECT_FALSE(prompt.Interactive());
  EXPECT_FALSE(TerminalPromptIsInteractive(std::make_shared<TerminalPrompt>(in, out, err)));
  // Input that is not a terminal has no echo to turn off, so the value is read as from a pipe.
  // /dev/null ends at once, hence the empty value.
  auto value = prompt.SecretValue("API_TOKEN");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->str(), "");
  ::close(devNull);
}

// A pseudo-terminal whose replica side is the prompt's input and error stream.
class PtyPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&primary_, &replica_, nullptr, nullptr, nullptr), 0);
    in_ = std::make_unique<ttyutil::FdIStream>(replica_);
    err_ = std::make_unique<ttyutil::FdOStream>(replica_);
    prompt_ = std::make_shared<TerminalPrompt>(*in_, out_, *err_);
  }
  // Taken down in reverse order of building: the prompt before the streams it was built over, and
  // the streams before the descriptor they use is closed.
  void TearDown() override {
    prompt_.reset();
    err_.reset();
    in_.reset();
    ::close(primary_);
    ::close(replica_);
  }

  // Reads what the terminal shows until `marker` appeared or nothing more comes for a while.
  std::string readScreen(std::string_view marker) {
    std::string seen;
    char buf[256];
    while (seen.find(marker) == std::string::npos) {
      pollfd p{primary_, POLLIN, 0};
      // Waits up to 120000 ms, two minutes, for more output. A prompt that does not appear thus
      // ends in a failed comparison with what was seen so far instead of a test that hangs.
      if (::poll(&p, 1, 120000) <= 0) break;
      ssize_t n = ::read(primary_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
  }
  // Writing to the primary side is what a keyboard does: the terminal passes the bytes to the
  // replica side and echoes them back if echo is on.
  void type(std::string_view text) {
    ASSERT_EQ(::write(primary_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Asks the terminal itself for its ECHO flag, so the check does not depend on what the prompt
  // believes it has set.
  bool echoOn() {
    termios t{};
    EXPECT_EQ(::tcgetattr(replica_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  int primary_ = -1;
  int replica_ = -1;
  std::unique_ptr<ttyutil::FdIStream> in_;
  std::ostringstream out_;
  std::unique_ptr<ttyutil::FdOStream> err_;
  std::shared_ptr<TerminalPrompt> prompt_;
};

TEST_F(PtyPrompt, TypedValueIsHiddenForAnyNameAndKeepsItsBlanks) {
  EXPECT_TRUE(prompt_->Interactive());
  EXPECT_TRUE(TerminalPromptIsInteractive(prompt_));
  ASSERT_TRUE(echoOn());

  // Starts as a failure, so a reader that did not deliver a result cannot pass for a successful
  // one.
  base::Result<base::SecureBytes> value = base::Fail(base::NewError("not run"));
  // SecretValue blocks until a line arrives, so it runs on its own thread while this one plays the
  // person at the keyboard.
  std::thread reader([&] { value = prompt_->SecretValue("REGION"); });
  // Typing waits until the question is visible. Text written earlier, while echo might still be
  // on, would be shown by the terminal and fail the check below.
  std::string before = readScreen("Value: ");
  type("  hunter2 typed  \n");
  // The join must come before value is read, since the other thread writes to it.
  reader.join();
  std::string after = readScreen("\n");

  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(value->str(), "  hunter2 typed  ");
  EXPECT_EQ(before, "Value: ");
  EXPECT_EQ(after.find("hunter2"), std::string::npos) << after;
  // The terminal turns the line feed into CR LF on output. As the typed line end was hidden too,
  // the prompt writes this break itself.
  EXPECT_EQ(after, "\r\n");  // the prompt's own line break, nothing echoed
  EXPECT_TRUE(echoOn());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PtyPrompt, ATerminalWhoseEchoCannotBeTurnedOffRefusesToRead) {
  // The last argument replaces the step that turns echo off. On success it would return the
  // function that turns echo back on; here it fails for any descriptor.
  TerminalPrompt stuck(*in_, out_, *err_, [](int) -> base::Result<std::function<void()>> {
    return base::Fail(base::NewError("tcsetattr: operation not supported"));
  });
  // Called on the test's own thread with nothing typed: a prompt that went on to read in spite of
  // the failure would block here.
  auto value = stuck.SecretValue("API_TOKEN");

  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(),
            "cannot hide the value of \"API_TOKEN\" while it is typed (turn off terminal echo: "
            "tcsetattr: operation not supported); pass it with --from-stdin or --from-file "
            "instead");
  EXPECT_TRUE(echoOn());
}

TEST_F(PtyPrompt, EchoComesBackWhenTheInputEnds) {
  base::Result<base::SecureBytes> value = base::Fail(base::NewError("not run"));
  std::thread reader([&] { value = prompt_->SecretValue("KEY"); });
  readScreen("Value: ");
  // The terminal reads lines, and this byte on an empty line makes the pending read return zero
  // bytes. That counts as an empty value, and echo must be restored on this path as well as after
  // a complete line.
  type("\x04");  // end of input at the start of a line
  reader.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->str(), "");
  EXPECT_TRUE(echoOn());
}

}  // namespace
}  // namespace velk::app::secretops
