#include "app/cli/prompter.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace velk::app {
namespace {

TEST(PromptBool, AnswersAndDefaults) {
  struct Case {
    std::string input;
    bool defaultValue;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Y\n", false, true},      {"  yes  \n", false, true}, {"TRUE\n", false, true},
      {"1\n", false, true},      {"N\n", true, false},       {"No\n", true, false},
      {"False\n", true, false},  {"0\n", true, false},       {"maybe\n", true, true},
      {"maybe\n", false, false}, {"\n", true, true},         {"\n", false, false},
      {"y/N\n", false, false},   {"Y/n\n", true, true},      {"", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    setupPrompter p = newSetupPrompter(&in, &out);
    auto got = promptBool(p, "Bind this project?", c.defaultValue);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.want) << "input " << c.input << " default " << c.defaultValue;
    EXPECT_EQ(out.str(),
              std::string("Bind this project? [") + (c.defaultValue ? "Y/n" : "y/N") + "]: \n");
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
    setupPrompter p = newSetupPrompter(&in, &out);
    auto got = promptStringWithEOF(p, "Name", c.defaultAnswer, c.shown);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(got->text, c.wantText) << c.input;
    EXPECT_EQ(got->eof, c.wantEOF) << c.input;
    EXPECT_EQ(out.str(), c.wantOut) << c.input;
  }
}

TEST(PromptString, ReadAheadAnswersTheNextQuestion) {
  std::istringstream in("first\nsecond\n");
  std::ostringstream out;
  setupPrompter a = newSetupPrompter(&in, &out);
  setupPrompter b = newSetupPrompter(&in, &out);
  EXPECT_EQ(*promptString(a, "A", ""), "first");
  EXPECT_EQ(*promptStringWithDisplayDefault(b, "B", "full", "short"), "second");
  EXPECT_EQ(out.str(), "A: \nB [short]: \n");
}

TEST(PromptString, DefaultsAndErrors) {
  setupPrompter p = newSetupPrompter(nullptr, nullptr);
  EXPECT_EQ(p.reader, &std::cin);
  EXPECT_EQ(p.file, std::optional<int>(0));
  EXPECT_NE(p.out, nullptr);

  std::istringstream in("x\n");
  std::ostringstream failing;
  failing.setstate(std::ios::badbit);
  setupPrompter broken = newSetupPrompter(&in, &failing);
  EXPECT_FALSE(promptString(broken, "Q", ""));

  std::istringstream text("y\n");
  EXPECT_EQ(newSetupPrompter(&text, nullptr).file, std::nullopt);
  setupPrompter silent = newSetupPrompter(&text, nullptr);
  EXPECT_EQ(*promptBool(silent, "Q", false), true);
}

}  // namespace
}  // namespace velk::app
