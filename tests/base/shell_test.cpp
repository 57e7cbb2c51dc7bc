#include "base/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::base {
namespace {

TEST(ShellWord, QuotesAllButPlainWords) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"plain name", "API_KEY", "API_KEY"},
      {"every safe punctuation", "a_b-c.d/e:f@g%h+i=j,k", "a_b-c.d/e:f@g%h+i=j,k"},
      {"empty is quoted", "", "''"},
      {"blank", "two words", "'two words'"},
      {"command separator", "X;rm -rf ~", "'X;rm -rf ~'"},
      {"substitution", "$(id)", "'$(id)'"},
      {"single quote", "it's", "'it'\\''s'"},
      {"non-ascii", "h\u00e9", "'h\u00e9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellWord(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velk::base
