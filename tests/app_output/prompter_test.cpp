/*
 * Drives the yes/no and text prompts with string streams in place of a terminal, checking both the
 * returned answer and the exact text written. Each table case builds a fresh prompter over its own
 * input and output, so no answer carries over between cases. Later tests share one input between
 * prompters and pass null or failing streams.
 */
#include "app/cli/prompter.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>

#include "app/cli/errors.hpp"

namespace velk::app {
namespace {

// The machine the prompts run on.
const base::Environment machine_ = base::Environment::System();

TEST(PromptBool, AnswersAndDefaults) {
  struct Case {
    std::string input;
    bool defaultValue;
    bool want;
  };
  // Case and surrounding blanks don't matter, and a last line without a line feed ("n") still
  // counts. A blank line or the immediate end of input takes the default.
  const std::vector<Case> cases = {
      {"Y\n", false, true}, {"  yes  \n", false, true}, {"YES\n", false, true},
      {"N\n", true, false}, {"No\n", true, false},      {"n", true, false},
      {"\n", true, true},   {"\n", false, false},       {"", true, true},
      {"", false, false},   {"   \n", true, true},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    cli::setupPrompter p = cli::newSetupPrompter(&in, &out, machine_);
    auto got = cli::promptBool(p, "Bind this project?", c.defaultValue);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.want) << "input " << c.input << " default " << c.defaultValue;
    EXPECT_EQ(out.str(),
              std::string("Bind this project? [") + (c.defaultValue ? "Y/n" : "y/N") + "]: \n");
  }
}

// An answer that is neither yes nor no never stands for the default: the question is asked
// again, and after three such answers (or the end of the input after one) it fails as a usage
// error.
TEST(PromptBool, OtherAnswersAskAgainThenFail) {
  struct Case {
    std::string input;
    bool defaultValue;
    std::optional<bool> want;  // none: fails
    int asked;
  };
  // A blank line after a bad answer still takes the default ("nah\n\n" gives true), but the end of
  // input there fails: "nah\n" asks twice, and the second question finds nothing to read. In the
  // fourth case the "y" comes too late, as three bad answers have already used up the tries.
  const std::vector<Case> cases = {
      {"nah\nn\n", true, false, 2},
      {"maybe\ntrue\nyes\n", false, true, 3},
      {"nah\n\n", true, true, 2},
      {"nah\nmaybe\n1\ny\n", true, std::nullopt, 3},
      {"nah\n", true, std::nullopt, 2},
      {"nah", true, std::nullopt, 2},
      {"y/N\nY/n\n0\n", false, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    cli::setupPrompter p = cli::newSetupPrompter(&in, &out, machine_);
    auto got = cli::promptBool(p, "Protect", c.defaultValue);
    const std::string question =
        std::string("Protect [") + (c.defaultValue ? "Y/n" : "y/N") + "]: \n";
    std::string want;
    // The reminder goes between questions, not after the last one: three questions carry two
    // reminders, even when the third answer fails.
    for (int i = 0; i < c.asked; ++i) {
      if (i > 0) want += "Please answer y or n.\n";
      want += question;
    }
    EXPECT_EQ(out.str(), want);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(cli::appErrorExitCode(got.error()), 2);
    EXPECT_NE(got.error().message().find("is not a yes or no answer"), std::string::npos)
        << got.error().message();
  }
}

TEST(PromptString, QuestionFormsAndEndOfInput) {
  struct Case {
    std::string input;
    std::string defaultAnswer;
    std::string shown;
    std::string wantText;
    bool wantEOF;
    std::string wantOut;
  };
  // End of input is reported only when nothing at all was read: "" sets it, while three blanks
  // without a line feed give the default with it unset. The shown form appears only in the
  // question; the answer is the full default, "/home/ann/x" for "~/x".
  const std::vector<Case> cases = {
      {"\n", "", "", "", false, "Name: \n"},
      {"  ann  \n", "", "", "ann", false, "Name: \n"},
      {"last line", "d", "d", "last line", false, "Name [d]: \n"},
      {"", "/home/ann/x", "~/x", "/home/ann/x", true, "Name [~/x]: \n"},
      {"   ", "d", "d", "d", false, "Name [d]: \n"},
      {"\n", "d", "d", "d", false, "Name [d]: \n"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    cli::setupPrompter p = cli::newSetupPrompter(&in, &out, machine_);
    auto got = cli::promptStringWithEOF(p, "Name", c.defaultAnswer, c.shown);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(got->text, c.wantText) << c.input;
    EXPECT_EQ(got->eof, c.wantEOF) << c.input;
    EXPECT_EQ(out.str(), c.wantOut) << c.input;
  }
}

// Two prompters on one stream must take consecutive lines, so whatever the first reads beyond its
// own line has to remain available to the second.
TEST(PromptString, ReadAheadAnswersTheNextQuestion) {
  std::istringstream in("first\nsecond\n");
  std::ostringstream out;
  cli::setupPrompter a = cli::newSetupPrompter(&in, &out, machine_);
  cli::setupPrompter b = cli::newSetupPrompter(&in, &out, machine_);
  EXPECT_EQ(*cli::promptString(a, "A", ""), "first");
  EXPECT_EQ(*cli::promptStringWithDisplayDefault(b, "B", "full", "short"), "second");
  EXPECT_EQ(out.str(), "A: \nB [short]: \n");
}

TEST(PromptString, DefaultsAndErrors) {
  cli::setupPrompter p = cli::newSetupPrompter(nullptr, nullptr, machine_);
  EXPECT_EQ(p.reader, &std::cin);
  EXPECT_EQ(p.file, std::optional<int>(0));
  EXPECT_NE(p.out, nullptr);

  std::istringstream in("x\n");
  std::ostringstream failing;
  // With this bit set every write fails, so the prompt must return an error although "x" is
  // waiting to be read.
  failing.setstate(std::ios::badbit);
  cli::setupPrompter broken = cli::newSetupPrompter(&in, &failing, machine_);
  EXPECT_FALSE(cli::promptString(broken, "Q", ""));

  std::istringstream text("y\n");
  // A string stream has no descriptor. Making this prompter must also consume nothing, since the
  // next one reads the same "y".
  EXPECT_EQ(cli::newSetupPrompter(&text, nullptr, machine_).file, std::nullopt);
  cli::setupPrompter silent = cli::newSetupPrompter(&text, nullptr, machine_);
  EXPECT_EQ(*cli::promptBool(silent, "Q", false), true);
}

}  // namespace
}  // namespace velk::app
